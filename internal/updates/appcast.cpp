/*
 * Checks a signed appcast body and reads release items out of its XML. VerifiedAppcastPayload
 * finds the last signature footer and checks its shape and length. It then verifies the Ed25519
 * signature with libsodium and returns the bytes before the footer. ParseAppcast loads only those
 * bytes with pugixml and walks the rss, channel and item elements. Namespaces are resolved here:
 * each visited element gets a Scope from Enter, chained by pointer to its parent's, and Resolve
 * maps names through that chain. A Scope must outlive every Scope entered beneath it, which the
 * stack-held scopes of the walk ensure.
 */
#include "internal/updates/appcast.h"

#include <re2/re2.h>
#include <sodium.h>

#include <charconv>
#include <pugixml.hpp>

#include "internal/base/encoding.h"
#include "internal/updates/release_feed.h"
#include "internal/xml/document.h"

namespace parvel::updates {
namespace {

// The namespace that the "xml" prefix is bound to without any declaration.
constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

const RE2& AppcastSignatureFooter() {
  // Allocated once and never freed, so the pattern stays usable during static destruction;
  // QuoteMeta makes the marker line match literally. The 86 characters plus "==" are the 88 base64
  // characters of a 64-byte signature.
  static const RE2* const footer = new RE2(RE2::QuoteMeta(kAppcastSignatureMarkerLine) +
                                           "edSignature: ([A-Za-z0-9+/]{86}==)\\n"
                                           "length: ([0-9]+)\\n"
                                           "-->\\n?");
  return *footer;
}

// The namespace bindings that one element declares, linked to those of its
// ancestors; only elements with declarations add a scope.
struct Scope {
  const Scope* parent = nullptr;
  // Prefix -> namespace; the prefix "" is the default namespace.
  std::vector<std::pair<std::string, std::string>> bindings;

  const std::string* Lookup(std::string_view prefix) const {
    // Walks from the innermost scope outward, so a redeclared prefix hides the outer binding.
    for (const Scope* s = this; s != nullptr; s = s->parent) {
      // The latest declaration on one element wins.
      for (auto it = s->bindings.rbegin(); it != s->bindings.rend(); ++it) {
        if (it->first == prefix) return &it->second;
      }
    }
    // An unbound prefix: Resolve then keeps the prefix text itself as the space.
    return nullptr;
  }
};

// "prefix:local" split at its one colon; a name with no colon, more than
// one, or an empty side has no prefix.
XMLName SplitName(std::string_view raw) {
  const size_t colon = raw.find(':');
  // E.g. "a:b:c" and ":x" come back whole as the local name, with no prefix.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == raw.size() ||
      raw.find(':', colon + 1) != std::string_view::npos) {
    return {"", std::string(raw)};
  }
  return {std::string(raw.substr(0, colon)), std::string(raw.substr(colon + 1))};
}

XMLName Resolve(const Scope& scope, std::string_view raw, bool is_element) {
  XMLName n = SplitName(raw);
  // Declaration attributes keep "xmlns" as their space and are not resolved.
  if (n.space == "xmlns") return n;
  // Unprefixed attributes have no namespace, and an unprefixed "xmlns" is left as it is; an
  // unprefixed element falls through to take the default namespace.
  if (n.space.empty() && (!is_element || n.local == "xmlns")) return n;
  if (n.space == "xml") {
    n.space = kXMLNamespace;
    return n;
  }
  // For an unprefixed element this looks up "", so xmlns="" binds the default to the empty
  // namespace and undoes an outer one.
  if (const std::string* bound = scope.Lookup(n.space)) n.space = *bound;
  return n;
}

// The scope inside element: parent's, plus what element declares.
Scope Enter(const Scope& parent, const pugi::xml_node& element) {
  Scope scope{&parent, {}};
  for (const pugi::xml_attribute& a : element.attributes()) {
    const XMLName n = SplitName(a.name());
    // Declarations are stored in attribute order, which Lookup's reverse scan relies on.
    if (n.space.empty() && n.local == "xmlns") {
      scope.bindings.emplace_back("", a.value());
    } else if (n.space == "xmlns") {
      scope.bindings.emplace_back(n.local, a.value());
    }
  }
  return scope;
}

// The element's own character data (text and CDATA), not its children's.
std::string OwnText(const pugi::xml_node& element) {
  std::string text;
  for (const pugi::xml_node& c : element.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  return text;
}

bool XMLSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A marker element sets its flag unless its text denies it.
bool Marks(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  // An empty or blank marker, such as <delta/>, sets the flag.
  if (begin == std::string_view::npos) return true;
  // Trims the surrounding XML white space, so " false " counts as a denial.
  text = text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
  return text != "false" && text != "0";
}

// An item element, scope being the one inside it.
AppcastItem ReadItem(const Scope& scope, const pugi::xml_node& element, std::string space) {
  AppcastItem item;
  item.space = std::move(space);
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    // Each child gets its own scope, so declarations on the child apply to its own name and
    // attributes.
    const Scope child_scope = Enter(scope, child);
    const XMLName name = Resolve(child_scope, child.name(), true);
    // Enclosures match by local name in any namespace; their namespace is kept in space for the
    // caller to judge.
    if (name.local == "enclosure") {
      AppcastEnclosure enclosure{name.space, {}};
      for (const pugi::xml_attribute& a : child.attributes()) {
        // Attributes, xmlns declarations included, keep document order; duplicates under different
        // prefixes both stay.
        enclosure.attributes.push_back({Resolve(child_scope, a.name(), false), a.value()});
      }
      item.enclosures.push_back(std::move(enclosure));
    } else if (name.space == kAppcastNamespace) {
      if (name.local == "channel") {
        item.channels.push_back(OwnText(child));
      } else if (name.local == "version") {
        item.versions.push_back(OwnText(child));
      } else if (name.local == "displayVersion") {
        item.display_versions.push_back(OwnText(child));
      } else if (name.local == "hardwareRequirements") {
        item.hardware_requirements.push_back(OwnText(child));
      } else if (name.local == "delta") {
        // OR-ed, so one marking element sets the flag even if a later one says "false".
        item.delta = item.delta || Marks(OwnText(child));
      } else if (name.local == "informationOnly") {
        item.information_only = item.information_only || Marks(OwnText(child));
      }
    }
  }
  return item;
}

}  // namespace

std::optional<std::string> DecodeAppcastBase64(std::string_view text, size_t size) {
  // Checks the padded length first: 32 bytes need (32+2)/3*4 = 44 characters and 64 need 88; any
  // other length is refused before decoding.
  if (text.size() != (size + 2) / 3 * 4) return std::nullopt;
  auto decoded = base::Base64Decode(text);
  // The output size is checked as well, so text of the right length that decodes to another byte
  // count still fails.
  if (!decoded || decoded->size() != size) return std::nullopt;
  return std::move(*decoded);
}

std::optional<std::string_view> VerifiedAppcastPayload(std::string_view public_key,
                                                       std::string_view body) {
  // Takes the last occurrence, so a footer inside the signed bytes becomes part of the payload.
  const size_t offset = body.rfind(kAppcastSignatureMarkerLine);
  // Also refuses any key that is not exactly crypto_sign_PUBLICKEYBYTES (32) raw bytes.
  if (offset == std::string_view::npos || public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    return std::nullopt;
  }
  const std::string_view footer = body.substr(offset);
  re2::StringPiece signature_piece, length_piece;
  // FullMatch anchors the pattern to the whole footer, so nothing but the one optional line feed
  // may follow it.
  if (!RE2::FullMatch(footer, AppcastSignatureFooter(), &signature_piece, &length_piece)) {
    return std::nullopt;
  }
  const std::string_view signature_text(signature_piece.data(), signature_piece.size());
  const std::string_view length_text(length_piece.data(), length_piece.size());
  uint64_t length = 0;
  const auto [end, ec] =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  // The whole digit run must parse, fit in 64 bits and equal the footer's offset; from_chars
  // accepts leading zeros.
  if (ec != std::errc() || end != length_text.data() + length_text.size() || length != offset) {
    return std::nullopt;
  }
  // Must decode to exactly crypto_sign_BYTES (64) bytes.
  const auto signature = DecodeAppcastBase64(signature_text, crypto_sign_BYTES);
  if (!signature) return std::nullopt;
  const std::string_view payload = body.substr(0, offset);
  // Runs once per process, on first use; if initialization fails, every later call refuses.
  static const int sodium_ready = sodium_init();
  if (sodium_ready < 0 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(payload.data()),
                                  payload.size(),
                                  reinterpret_cast<const unsigned char*>(public_key.data())) != 0) {
    return std::nullopt;
  }
  // Points into body, so body must outlive the returned view.
  return payload;
}

base::Result<std::vector<AppcastItem>> ParseAppcast(std::string_view payload) {
  // As a fragment, so that what stands beside the root element stays in the
  // tree to be checked; entities of a document type are never expanded.
  constexpr unsigned kOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                pugi::parse_declaration | pugi::parse_doctype |
                                pugi::parse_ws_pcdata | pugi::parse_fragment;
  pugi::xml_document doc;
  if (!xml::Load(payload, kOptions, pugi::encoding_utf8, doc)) {
    return base::Fail(ErrInvalidAppcastResponse);
  }
  pugi::xml_node root;
  // Nodes before the first element are skipped here; after it, only comments and blank text or
  // CDATA may follow.
  for (const pugi::xml_node& n : doc.children()) {
    if (!root) {
      if (n.type() == pugi::node_element) root = n;
      continue;
    }
    const bool blank_text =
        (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) && XMLSpace(n.value());
    if (n.type() != pugi::node_comment && !blank_text) {
      return base::Fail(ErrInvalidAppcastResponse);
    }
  }
  if (!root) return base::Fail(ErrInvalidAppcastResponse);

  const Scope top;
  const Scope root_scope = Enter(top, root);
  // Comparing the resolved name refuses a prefixed root and a root under a non-empty default
  // namespace, while xmlns="" still passes.
  if (Resolve(root_scope, root.name(), true) != XMLName{"", "rss"}) {
    return base::Fail(ErrInvalidAppcastResponse);
  }
  pugi::xml_node channel;
  std::optional<Scope> channel_scope;
  int channels = 0;
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    Scope scope = Enter(root_scope, child);
    const XMLName name = Resolve(scope, child.name(), true);
    // Children named "channel" count in any namespace, so a namespaced one beside a plain one also
    // fails.
    if (name.local != "channel") continue;
    if (++channels > 1 || !name.space.empty()) return base::Fail(ErrInvalidAppcastResponse);
    channel = child;
    // Moving the Scope is sound because its parent pointer names root_scope, not the moved object.
    channel_scope.emplace(std::move(scope));
  }
  if (channels != 1) return base::Fail(ErrInvalidAppcastResponse);

  std::vector<AppcastItem> items;
  for (const pugi::xml_node& child : channel.children()) {
    if (child.type() != pugi::node_element) continue;
    const Scope scope = Enter(*channel_scope, child);
    XMLName name = Resolve(scope, child.name(), true);
    // Items match by local name in any namespace; ReadItem gets the scope inside the item and
    // records the item's namespace.
    if (name.local == "item") items.push_back(ReadItem(scope, child, std::move(name.space)));
  }
  return items;
}

}  // namespace parvel::updates
