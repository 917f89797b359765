// The hook editor. Earlier builds of the product put command hooks into the
// assistants' hook documents: a quota check before each prompt
// ("UserPromptSubmit") and the outside memory-hook program on session and
// prompt events. This build installs no hooks; it recognises those entries
// and takes them out, leaving every other hook of the user in place.
//
// A hook document is one JSON object (Codex's "hooks.json"; Claude Code's
// "settings.json", whose "hooks" member has the same shape):
//   {"hooks": {EVENT: [{"hooks": [ENTRY, ...], ...group members}, ...]}, ...}
// A document the editor changes is written back whole in one fixed layout:
// members of every object sorted by key bytes, two-space indentation, ": "
// after keys, "{}" and "[]" for empty containers, numbers exactly as read,
// Go-style escapes of "<", ">", "&", U+2028 and U+2029, one final line feed.
// The user's values survive; their order, spacing and escapes do not.
//
// Pure functions of bytes; they never touch files and keep no state.
#ifndef PARVEL_INTERNAL_CONNECTORS_HOOKCONFIG_HOOKCONFIG_H_
#define PARVEL_INTERNAL_CONNECTORS_HOOKCONFIG_HOOKCONFIG_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_node.h"

namespace parvel::hookconfig {

inline const base::Error ErrConflict("hook configuration conflicts with existing settings");

// What an edit returns: the new bytes, a flag that each operation names, and
// a status. On failure the bytes are the caller's own input, so a caller can
// always fall back to the unchanged document.
struct EditResult {
  std::string bytes;
  bool flag = false;
  base::Status status;
};

// A parsed document: its top-level members, numbers kept as their text.
using Document = base::JsonNode::Object;

// The document without the service's managed quota-hook groups under
// "UserPromptSubmit", in the fixed layout. flag: nothing is left (no bytes
// returned). A document that does not parse, whose "hooks" is not an object
// or whose "UserPromptSubmit" is not an array: ErrConflict. Any connector id
// is accepted; for one other than "codex" and "claude_code" nothing is
// managed and the document is only rewritten in the fixed layout.
EditResult Remove(std::string_view current, std::string_view connector);

// True when the document holds exactly one managed quota-hook group under
// "UserPromptSubmit"; anything unreadable holds none.
bool Has(std::string_view current, std::string_view connector);

// The document without the memory-hook commands filed under the connector's
// memory events and without managed quota hooks under "UserPromptSubmit".
// flag: something was removed; when nothing was, the bytes are current's,
// untouched. A connector other than "codex" and "claude_code", a document
// that does not parse, a "hooks" that is not an object or a memory event
// that is not an array: ErrConflict.
EditResult RemoveParvelHooks(std::string_view current, std::string_view connector);

// Reading and writing documents, shared with the Claude Code settings
// editor. parse: a leading byte-order mark is skipped, as the assistants'
// readers skip it; bytes that are white space only are an empty document;
// otherwise exactly one JSON object, of which a repeated member keeps its
// last value. A syntax error fails with the reader's error, anything that is
// not one object with ErrConflict.
base::Result<Document> parse(std::string_view current);
// The document in the fixed layout, after the byte-order mark that current,
// the file it was read from, begins with (if any).
std::string marshal(const Document& doc, std::string_view current);
// Remove's edit of a parsed document (ErrConflict as Remove).
base::Status RemoveManagedGroups(Document& doc, std::string_view connector);

// The recognition rules.
//
// The events on which the memory-hook program ran for a connector:
// "SessionStart", "UserPromptSubmit", "Stop", "PostCompact", "SessionEnd",
// and for "codex" also "SubagentStart" and "SubagentStop"; none for other
// ids.
std::span<const std::string_view> MemoryEventNames(std::string_view connector);
// command is the quota hook's: the canonical single quoting of a valid hook
// path followed by " hook user-prompt-submit " or " preflight " and the
// connector id.
bool managedCommand(std::string_view command, std::string_view connector);
// An absolute path whose last element is "parvel-cli", or the app's hook
// helper.
bool validHookPath(std::string_view path);
// entry runs the memory-hook program for (connector, event).
bool isMemoryCommand(const base::JsonNode& entry, std::string_view connector,
                     std::string_view event);
// value is a number written exactly "5" (5.0, 5e0 and "5" are not).
bool numberIsFive(const base::JsonNode& value);
// value in POSIX single quotes, each ' written as '\''.
std::string quotePOSIX(std::string_view value);
// The value of a single-quoted word, or nothing for any other word.
std::optional<std::string> unquotePOSIX(std::string_view word);

}  // namespace parvel::hookconfig

#endif  // PARVEL_INTERNAL_CONNECTORS_HOOKCONFIG_HOOKCONFIG_H_
