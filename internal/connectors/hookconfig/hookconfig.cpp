/*
 * Reads and edits hook configuration JSON: a top-level object whose "hooks" object maps event
 * names to arrays of groups, each group holding a "hooks" array of entries. parse turns text into
 * a Document, and marshal writes one back with two-space indent, the original byte-order mark and
 * a trailing newline. Has and Remove deal only with the managed "UserPromptSubmit" group.
 * RemoveParvelHooks strips both memory-hook entries and managed prompt entries across a
 * connector's events. Entries are recognised only by exact shape: fixed type and status strings,
 * and a command that is a canonically single-quoted path followed by a fixed suffix.
 */
#include "internal/connectors/hookconfig/hookconfig.h"

#include <array>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"

namespace parvel::hookconfig {
namespace {

using base::JsonNode;

constexpr std::string_view kPromptEvent = "UserPromptSubmit";
// The one fixed helper path accepted, besides any absolute path whose last element is
// "parvel-cli".
constexpr std::string_view kAppHookPath =
    "/Applications/Parvel.app/Contents/Library/Helpers/ParvelHook";

// Only these two connectors have memory events; RemoveParvelHooks refuses any other with
// ErrConflict.
bool knownConnector(std::string_view connector) {
  return connector == "codex" || connector == "claude_code";
}

// The same six characters as isspace in the C locale, without depending on the locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Empty text also counts as blank, so parse turns it into an empty Document.
bool blank(std::string_view text) {
  for (char c : text) {
    if (!isSpace(c)) return false;
  }
  return true;
}

const JsonNode* member(const JsonNode::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

bool stringMember(const JsonNode::Object& object, std::string_view key, std::string_view want) {
  const JsonNode* value = member(object, key);
  const std::string* s = value == nullptr ? nullptr : value->if_string();
  return s != nullptr && *s == want;
}

// The last element of an absolute path is name.
bool absolutePathNamed(std::string_view path, std::string_view name) {
  // A leading '/' guarantees that rfind succeeds. "/a/b" gives "b", and a trailing slash gives an
  // empty name that matches nothing.
  return path.starts_with('/') && path.substr(path.rfind('/') + 1) == name;
}

// command is quotePOSIX(path) followed by suffix, for some path; returns that
// path.
std::optional<std::string> quotedPathBefore(std::string_view command, std::string_view suffix) {
  // The round trip through quotePOSIX accepts only canonical quoting. "'a''b'" unquotes to "a''b",
  // which requotes differently, so it is refused.
  if (!command.ends_with(suffix)) return std::nullopt;
  std::string_view word = command.substr(0, command.size() - suffix.size());
  std::optional<std::string> path = unquotePOSIX(word);
  if (!path || quotePOSIX(*path) != word) return std::nullopt;
  return path;
}

bool isManagedPromptHook(const JsonNode& entry, std::string_view connector) {
  const JsonNode::Object* object = entry.if_object();
  // Exactly four members: type, statusMessage, timeout and command. Any extra member means the
  // entry is not managed.
  if (object == nullptr || object->size() != 4) return false;
  const JsonNode* timeout = member(*object, "timeout");
  const JsonNode* command = member(*object, "command");
  return stringMember(*object, "type", "command") &&
         stringMember(*object, "statusMessage", "Checking Parvel quota") && timeout != nullptr &&
         numberIsFive(*timeout) && command != nullptr && command->if_string() != nullptr &&
         managedCommand(*command->if_string(), connector);
}

bool isManagedGroup(const JsonNode& group, std::string_view connector) {
  const JsonNode::Object* object = group.if_object();
  // A managed group holds only "hooks", with exactly one managed entry in it.
  if (object == nullptr || object->size() != 1) return false;
  const JsonNode* hooks = member(*object, "hooks");
  const JsonNode::Array* entries = hooks == nullptr ? nullptr : hooks->if_array();
  return entries != nullptr && entries->size() == 1 &&
         isManagedPromptHook(entries->front(), connector);
}

// Drops from one event's groups the entries that drop says are the service's;
// a group left without entries goes too. Returns whether anything was
// dropped.
template <typename Drop>
bool stripEntries(JsonNode::Array& groups, const Drop& drop) {
  // Groups without a "hooks" array are kept untouched. A group is dropped only when it lost
  // entries and became empty, so a group that was already empty stays.
  bool dropped_any = false;
  JsonNode::Array kept_groups;
  for (JsonNode& group : groups) {
    JsonNode::Object* object = group.if_object();
    JsonNode::Array* entries = nullptr;
    if (object != nullptr) {
      auto it = object->find("hooks");
      if (it != object->end()) entries = it->second.if_array();
    }
    if (entries == nullptr) {
      kept_groups.push_back(std::move(group));
      continue;
    }
    JsonNode::Array kept;
    for (JsonNode& entry : *entries) {
      if (!drop(entry)) kept.push_back(std::move(entry));
    }
    bool dropped = kept.size() != entries->size();
    dropped_any = dropped_any || dropped;
    *entries = std::move(kept);
    if (!dropped || !entries->empty()) kept_groups.push_back(std::move(group));
  }
  groups = std::move(kept_groups);
  return dropped_any;
}

}  // namespace

base::Result<Document> parse(std::string_view current) {
  // The byte-order mark is stripped before parsing. A parse error propagates, and a top-level
  // value that is not an object is ErrConflict.
  const std::string_view text = base::SplitByteOrderMark(current).text;
  if (blank(text)) return Document{};
  PARVEL_ASSIGN_OR_RETURN(JsonNode doc, base::ParseJsonNode(text));
  JsonNode::Object* object = doc.if_object();
  if (object == nullptr) return base::Fail(ErrConflict);
  return std::move(*object);
}

std::string marshal(const Document& doc, std::string_view current) {
  base::JsonWriter w("  ");
  w.BeginObject();
  for (const auto& [key, value] : doc) {
    w.Key(key);
    base::WriteJsonNode(w, value);
  }
  w.EndObject();
  // The mark is taken from current, so an edit keeps whatever mark the file had.
  std::string out(base::SplitByteOrderMark(current).mark);
  out += std::move(w).Take();
  out += '\n';
  return out;
}

// A missing "hooks" or event is left alone and returns Ok; the wrong JSON type is ErrConflict. An
// event array left empty, including one that was already empty, is erased, and then "hooks" too if
// nothing else remains.
base::Status RemoveManagedGroups(Document& doc, std::string_view connector) {
  auto hooks_it = doc.find("hooks");
  if (hooks_it == doc.end()) return base::Ok();
  JsonNode::Object* hooks = hooks_it->second.if_object();
  if (hooks == nullptr) return base::Fail(ErrConflict);
  auto event_it = hooks->find(kPromptEvent);
  if (event_it == hooks->end()) return base::Ok();
  JsonNode::Array* groups = event_it->second.if_array();
  if (groups == nullptr) return base::Fail(ErrConflict);
  std::erase_if(*groups, [&](const JsonNode& group) { return isManagedGroup(group, connector); });
  if (groups->empty()) {
    hooks->erase(event_it);
    if (hooks->empty()) doc.erase(hooks_it);
  }
  return base::Ok();
}

EditResult Remove(std::string_view current, std::string_view connector) {
  auto doc = parse(current);
  // On any failure the original text comes back unchanged. Unlike RemoveParvelHooks, no connector
  // check is made.
  if (!doc || !RemoveManagedGroups(*doc, connector)) {
    return {std::string(current), false, base::Fail(ErrConflict)};
  }
  // A document left with no keys yields empty text and true; otherwise the rewritten text and
  // false.
  if (doc->empty()) return {{}, true, base::Ok()};
  return {marshal(*doc, current), false, base::Ok()};
}

bool Has(std::string_view current, std::string_view connector) {
  auto doc = parse(current);
  if (!doc) return false;
  const JsonNode* hooks = member(*doc, "hooks");
  const JsonNode::Object* events = hooks == nullptr ? nullptr : hooks->if_object();
  const JsonNode* event = events == nullptr ? nullptr : member(*events, kPromptEvent);
  const JsonNode::Array* groups = event == nullptr ? nullptr : event->if_array();
  if (groups == nullptr) return false;
  // True only for exactly one managed group; none or two or more give false, as does unparsable
  // text.
  return std::count_if(groups->begin(), groups->end(), [&](const JsonNode& group) {
           return isManagedGroup(group, connector);
         }) == 1;
}

EditResult RemoveParvelHooks(std::string_view current, std::string_view connector) {
  EditResult unchanged{std::string(current), false, base::Ok()};
  auto doc = parse(current);
  if (!doc || !knownConnector(connector)) {
    unchanged.status = base::Fail(ErrConflict);
    return unchanged;
  }
  auto hooks_it = doc->find("hooks");
  if (hooks_it == doc->end()) return unchanged;
  JsonNode::Object* hooks = hooks_it->second.if_object();
  if (hooks == nullptr) {
    unchanged.status = base::Fail(ErrConflict);
    return unchanged;
  }
  bool changed = false;
  // A non-array event aborts the whole edit with the original text, so strips already made to
  // earlier events are discarded along with the local document.
  for (std::string_view event : MemoryEventNames(connector)) {
    auto event_it = hooks->find(event);
    if (event_it == hooks->end()) continue;
    JsonNode::Array* groups = event_it->second.if_array();
    if (groups == nullptr) {
      unchanged.status = base::Fail(ErrConflict);
      return unchanged;
    }
    size_t groups_before = groups->size();
    // Only on "UserPromptSubmit" are managed prompt entries stripped as well as memory entries.
    changed |= stripEntries(*groups, [&](const JsonNode& entry) {
      return isMemoryCommand(entry, connector, event) ||
             (event == kPromptEvent && isManagedPromptHook(entry, connector));
    });
    // An event is erased only if it lost groups and is now empty, so an event that was "[]" before
    // stays.
    if (groups->size() != groups_before && groups->empty()) hooks->erase(event_it);
  }
  // With nothing stripped, the original bytes are returned rather than re-marshalled text.
  if (!changed) return unchanged;
  if (hooks->empty()) doc->erase(hooks_it);
  return {marshal(*doc, current), true, base::Ok()};
}

std::span<const std::string_view> MemoryEventNames(std::string_view connector) {
  static constexpr std::array<std::string_view, 7> kEvents = {
      "SessionStart", "UserPromptSubmit", "Stop",        "PostCompact",
      "SessionEnd",   "SubagentStart",    "SubagentStop"};
  // codex gets all seven events; claude_code gets the first five, "SessionStart" through
  // "SessionEnd".
  if (connector == "codex") return kEvents;
  if (connector == "claude_code") return std::span(kEvents).first(5);
  return {};
}

bool managedCommand(std::string_view command, std::string_view connector) {
  std::string ending = " hook user-prompt-submit " + std::string(connector);
  // Tries the prompt-submit suffix first and falls back to the preflight suffix, e.g.
  // "'/opt/x/parvel-cli' preflight codex".
  if (!command.ends_with(ending)) ending = " preflight " + std::string(connector);
  std::optional<std::string> path = quotedPathBefore(command, ending);
  return path && validHookPath(*path);
}

bool validHookPath(std::string_view path) {
  return absolutePathNamed(path, "parvel-cli") || path == kAppHookPath;
}

bool isMemoryCommand(const JsonNode& entry, std::string_view connector, std::string_view event) {
  const JsonNode::Object* object = entry.if_object();
  if (object == nullptr || !stringMember(*object, "type", "command") ||
      !stringMember(*object, "statusMessage", "Parvel Memory")) {
    return false;
  }
  const JsonNode* command = member(*object, "command");
  if (command == nullptr || command->if_string() == nullptr) return false;
  // E.g. " --client codex --event Stop". Unlike the prompt hook, extra members do not stop a
  // match, but the path may not hold CR, LF or NUL.
  std::string ending = " --client " + std::string(connector) + " --event " + std::string(event);
  std::optional<std::string> path = quotedPathBefore(*command->if_string(), ending);
  return path && absolutePathNamed(*path, "parvel-memory-hook") &&
         path->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool numberIsFive(const JsonNode& value) {
  const JsonNode::Number* number = value.if_number();
  // The exact number text is compared, so 5.0 or 5e0 do not match.
  return number != nullptr && number->text == "5";
}

std::string quotePOSIX(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // Each quote becomes '\'' so that the shell reads it literally: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<std::string> unquotePOSIX(std::string_view word) {
  // Fewer than two characters, or a missing quote at either end, gives nullopt. Stray inner quotes
  // pass through, and callers catch them by requoting.
  if (word.size() < 2 || !word.starts_with('\'') || !word.ends_with('\'')) return std::nullopt;
  std::string_view inner = word.substr(1, word.size() - 2);
  std::string value;
  constexpr std::string_view kEscaped = "'\\''";
  for (size_t i = 0; i < inner.size();) {
    if (inner.substr(i, kEscaped.size()) == kEscaped) {
      value += '\'';
      i += kEscaped.size();
    } else {
      value += inner[i++];
    }
  }
  return value;
}

}  // namespace parvel::hookconfig
