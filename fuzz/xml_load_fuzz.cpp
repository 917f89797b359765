// The XML loader, judged by readers written apart from it: any bytes are
// read exactly when expat and libxml2 both find them one well-formed
// document (xml_judge.h), within what the loader reads:
//   - UTF-16 and UTF-32 after their byte-order mark, UTF-8 otherwise;
//   - characters XML allows (xml_chars.h), none written in UTF-8 bytes that
//     are no character;
//   - no internal subset, no entity but XML's five, and no declared encoding
//     but UTF-8, in a document in UTF-8.
// Both readers take versions that XML's VersionNum ("1." and digits) does
// not, so the harness holds the version to that. Where the two readers
// disagree there is no verdict. A document read in
// UTF-8 reads the same in UTF-16 and UTF-32, where it declares no encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "fuzz/replay.h"
#include "fuzz/xml_chars.h"
#include "fuzz/xml_judge.h"
#include "internal/xml/document.h"

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The options of the property lists, of the feed, and pugixml's default.
constexpr unsigned kOptions[] = {
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment,
    pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_declaration |
        pugi::parse_doctype | pugi::parse_ws_pcdata | pugi::parse_fragment,
    pugi::parse_default,
};

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A wide encoding: its units' size and byte order.
struct Wide {
  size_t unit;
  bool big;
};

std::optional<Wide> WideMark(std::string_view input) {
  if (input.starts_with("\0\0\xFE\xFF"sv)) return Wide{4, true};
  if (input.starts_with("\xFF\xFE\0\0"sv)) return Wide{4, false};
  if (input.starts_with("\xFE\xFF"sv)) return Wide{2, true};
  if (input.starts_with("\xFF\xFE"sv)) return Wide{2, false};
  return std::nullopt;
}

// The document after the mark of a wide encoding, as UTF-8; nothing when
// its units are no characters.
std::optional<std::string> Narrow(std::string_view input, Wide wide) {
  if (input.size() % wide.unit != 0) return std::nullopt;
  auto unit = [&](size_t at) {
    uint32_t u = 0;
    for (size_t k = 0; k < wide.unit; ++k) {
      const size_t shift = 8 * (wide.big ? wide.unit - 1 - k : k);
      u |= static_cast<uint32_t>(static_cast<unsigned char>(input[at + k])) << shift;
    }
    return u;
  };
  std::string out;
  for (size_t at = wide.unit; at < input.size(); at += wide.unit) {
    uint32_t c = unit(at);
    if (wide.unit == 2 && c >= 0xD800 && c < 0xDC00) {
      at += 2;
      if (at >= input.size() || unit(at) < 0xDC00 || unit(at) > 0xDFFF) return std::nullopt;
      c = 0x10000 + (c - 0xD800) * 0x400 + (unit(at) - 0xDC00);
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    AppendUtf8(out, c);
  }
  return out;
}

// UTF-8 text in a wide encoding, after its mark.
std::string Widen(std::string_view text, Wide wide) {
  std::string out;
  auto put = [&](uint32_t u) {
    for (size_t k = 0; k < wide.unit; ++k) {
      const size_t shift = 8 * (wide.big ? wide.unit - 1 - k : k);
      out += static_cast<char>(u >> shift & 0xFF);
    }
  };
  put(0xFEFF);
  for (size_t at = 0; at < text.size();) {
    const parvel::fuzz::Decoded d = parvel::fuzz::DecodeAt(text, at);
    if (wide.unit == 2 && d.c >= 0x10000) {
      put(0xD800 + ((d.c - 0x10000) >> 10));
      put(0xDC00 + ((d.c - 0x10000) & 0x3FF));
    } else {
      put(d.c);
    }
    at += d.bytes;
  }
  return out;
}

bool IsVersionNum(std::string_view v) {
  return v.size() > 2 && v.starts_with("1.") &&
         v.find_first_not_of("0123456789", 2) == std::string_view::npos;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Saved(const pugi::xml_document& doc) {
  struct Writer : pugi::xml_writer {
    void write(const void* data, size_t size) override {
      out.append(static_cast<const char*>(data), size);
    }
    std::string out;
  } writer;
  doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return writer.out;
}

enum class Verdict { kRead, kRefused, kUndecided };

// What the loader must make of a document: its text as UTF-8, whether it
// came in a wide encoding, and what the judge found.
Verdict Expected(std::string_view text, bool wide,
                 std::optional<parvel::fuzz::XmlJudgement>& judged) {
  if (!parvel::fuzz::AllXmlChars(wide ? text : text.substr(text.starts_with(kUtf8Mark) ? 3 : 0))) {
    return Verdict::kRefused;
  }
  // A wide document goes to the judge in UTF-8 with that mark, so that
  // only its own mark is set aside.
  judged =
      parvel::fuzz::JudgeXml(wide ? std::string(kUtf8Mark) + std::string(text) : std::string(text));
  const parvel::fuzz::XmlJudgement& j = *judged;
  if (j.internal_subset || j.other_entity) return Verdict::kRefused;
  if (j.version && !IsVersionNum(*j.version)) return Verdict::kRefused;
  if (j.declared_encoding && (wide || !EqualsIgnoringCase(*j.declared_encoding, "UTF-8"))) {
    return Verdict::kRefused;
  }
  if (j.expat != j.libxml2) return Verdict::kUndecided;
  return j.expat ? Verdict::kRead : Verdict::kRefused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned options = kOptions[size % std::size(kOptions)];
  pugi::xml_document doc;
  const bool loaded = parvel::xml::Load(input, options, pugi::encoding_auto, doc).has_value();
  PARVEL_FUZZ_CHECK(loaded || !doc.first_child());

  const std::optional<Wide> wide = WideMark(input);
  std::optional<std::string> narrowed;
  if (wide) {
    narrowed = Narrow(input, *wide);
    if (!narrowed) {
      PARVEL_FUZZ_CHECK(!loaded);
      return 0;
    }
  }
  const std::string_view text = wide ? std::string_view(*narrowed) : input;
  std::optional<parvel::fuzz::XmlJudgement> judged;
  const Verdict verdict = Expected(text, wide.has_value(), judged);
  if (verdict != Verdict::kUndecided) PARVEL_FUZZ_CHECK(loaded == (verdict == Verdict::kRead));
  if (!loaded || wide) return 0;

  // Read in UTF-8, so also in a wide encoding, to the same tree, unless it
  // declares its encoding.
  const Wide other{size % 2 == 0 ? 2u : 4u, size % 4 >= 2};
  const std::string_view body = input.substr(input.starts_with(kUtf8Mark) ? 3 : 0);
  pugi::xml_document wide_doc;
  const bool wide_loaded =
      parvel::xml::Load(Widen(body, other), options, pugi::encoding_auto, wide_doc).has_value();
  PARVEL_FUZZ_CHECK(wide_loaded == !judged->declared_encoding);
  if (wide_loaded) PARVEL_FUZZ_CHECK(Saved(doc) == Saved(wide_doc));
  return 0;
}
