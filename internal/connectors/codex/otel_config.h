// The Codex configuration editor: one marked block in Codex's "config.toml"
// that holds the whole "[otel]" table, pointing Codex's log and metric
// exporters at the loopback receiver with the connector's bearer credential:
//
//   # BEGIN PARVEL MANAGED OTEL
//   [otel]
//   environment = "parvel"
//   log_user_prompt = false
//   exporter = { otlp-http = { endpoint = "E/v1/logs", protocol = "binary",
//     headers = { "authorization" = "Bearer B" } } }          (on one line)
//   metrics_exporter = ...the same with "E/v1/metrics"...
//   trace_exporter = "none"
//   # END PARVEL MANAGED OTEL
//
// The file is never parsed or rewritten as TOML: the editor works line by
// line, touches only the bytes of its block, and refuses to act when anything
// else in the file could clash with its table. Also here: the two other text
// edits the service makes on Codex files, the removal of legacy hooks from
// "hooks.json" and of the memory default line.
//
// Pure functions of bytes; they read and write no files and keep no state
// (the patterns are compiled once, on first use). Every failure hands back
// the caller's own bytes with the error. A byte-order mark at the start of
// the file is set aside, as Codex's reader skips it, and every edit keeps it
// in front.
#ifndef PARVEL_INTERNAL_CONNECTORS_CODEX_OTEL_CONFIG_H_
#define PARVEL_INTERNAL_CONNECTORS_CODEX_OTEL_CONFIG_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/connectors/hookconfig/hookconfig.h"

namespace parvel::codex {

inline const base::Error ErrOTelConflict(
    "Codex OTel configuration conflicts with an existing configuration");

using hookconfig::EditResult;

// current with the managed block for endpoint (one trailing "/" dropped),
// bearer and the prompt-capture flag: an existing block is replaced where it
// stands (a table another writer put inside it moves after it); otherwise
// the block is appended, after a line feed when current does not end with
// one. ErrOTelConflict when endpoint or bearer cannot stand in a TOML string
// unescaped, the endpoint is empty, the markers are not one well-ordered
// pair, an existing block is not the service's, a line does not scan, the
// file ends inside a value, or the file defines "otel" itself outside the
// block (also with key lines after the end marker that join its table).
EditResult RenderOTelConfig(std::string_view current, std::string_view endpoint,
                            std::string_view bearer, bool capture = false);

// current without the managed block (its tail stays). flag: what is left is
// white space only (then no bytes are returned; a file without a block comes
// back as it is). ErrOTelConflict for markers that are not one well-ordered
// pair, or a block that is not the service's.
EditResult RemoveOTelConfig(std::string_view current);

// The file holds one well-formed managed block, for any loopback endpoint and
// well-formed bearer.
bool IsParvelManaged(std::string_view current);
// The same, for exactly this endpoint (one trailing "/" ignored) and bearer.
bool IsParvelManagedBinding(std::string_view current, std::string_view endpoint,
                            std::string_view bearer);

// Codex's "hooks.json" without the legacy quota hook: hookconfig::Remove for
// "codex" (flag: nothing is left).
EditResult RemoveHooks(std::string_view current);

// The configuration without the line "hooks = true # Parvel Memory default"
// inside the table "features". Cannot fail: when in doubt it returns current.
std::string RemoveMemoryDefault(std::string_view current);

// The pieces, exposed for the configurator and for tests.

// A line of the file: the offset of its first byte and its bytes, line feed
// included. The last piece without a line feed is a line too.
struct tomlLine {
  size_t offset;
  std::string_view text;
};
std::vector<tomlLine> tomlLines(std::string_view content);

// Where TOML values stand after the lines scanned so far: inside a string of
// one quote kind (triple-quoted: multiline), and how many arrays and inline
// tables are open.
struct tomlValueState {
  char quote = 0;  // '"', '\'' or 0
  bool multiline = false;
  int arrayDepth = 0;
  int inlineTableDepth = 0;

  // Scans one line (white space trimmed) and carries the state over. False
  // for a line that closes more arrays or inline tables than are open or
  // leaves a single-line string open.
  bool scanLine(std::string_view line);
  bool outsideValues() const { return quote == 0 && arrayDepth == 0 && inlineTableDepth == 0; }
};

// Where the marker lines are: the first begin marker's offset, the offset
// just past the first end marker line (both in the file, mark included), and
// how many of each the file has.
struct managedBlockLayout {
  std::ptrdiff_t start = -1;
  std::ptrdiff_t end = -1;
  int startCount = 0;
  int endCount = 0;

  // No markers, or one of each in order.
  bool valid() const;
  bool hasBlock() const { return startCount == 1 && endCount == 1; }
};
managedBlockLayout managedLayout(std::string_view current);

// A recognised block: where it is, its endpoint (without the signal paths)
// and bearer, and its tail: whole tables another writer of the file put
// between the managed lines and the end marker.
struct managedOTelBlock {
  managedBlockLayout layout;
  std::string endpoint;
  std::string bearer;
  std::string tail;
};
std::optional<managedOTelBlock> parseManagedBlock(std::string_view current);

// The file defines "otel" outside the block: a table or array-of-tables
// header, or a key line before the first header, whose first key is "otel";
// or a key line after the end marker that still belongs to the block's
// table. Also true for a line that does not scan and for a file that ends
// inside a string, array or inline table.
bool hasUnmanagedOTelTable(std::string_view current, const managedBlockLayout& layout);
// tail holds only comments, blank lines and whole tables other than "otel".
bool validManagedTail(std::string_view tail);
// text can stand between double quotes in TOML without escapes.
bool validateTOMLValue(std::string_view text);

}  // namespace parvel::codex

#endif  // PARVEL_INTERNAL_CONNECTORS_CODEX_OTEL_CONFIG_H_
