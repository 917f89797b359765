/*
 * Finds, writes and removes one marked OTel block in Codex's TOML configuration by scanning lines,
 * not by parsing TOML. tomlLines cuts the bytes into lines tagged with their offsets.
 * tomlValueState carries open strings, arrays and inline tables from line to line, so a line that
 * only looks like a header inside a value is ignored. managedLayout locates the markers, and
 * hasUnmanagedOTelTable and validManagedTail reject any other definition of "otel".
 * parseManagedBlock accepts a block only when its bytes equal what blockHead would write for the
 * values it holds. RenderOTelConfig and RemoveOTelConfig then splice by byte offset, and every
 * refusal hands back the input unchanged.
 */
#include "internal/connectors/codex/otel_config.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <fmt/format.h>

#include "internal/base/utf8.h"
#include "internal/connectors/claude_code/otel_settings.h"

namespace parvel::codex {
namespace {

// managedLayout compares these with trimmed lines, but parseManagedBlock needs the begin marker at
// the very start of its line, so an indented begin marker is counted and then rejected.
constexpr std::string_view kBeginMarker = "# BEGIN PARVEL MANAGED OTEL";
constexpr std::string_view kEndMarker = "# END PARVEL MANAGED OTEL";
// Matched against the whole trimmed line: "hooks = true #  Parvel Memory default", with two
// spaces, is kept.
constexpr std::string_view kMemoryDefaultLine = "hooks = true # Parvel Memory default";
// The text between a signal's endpoint and its bearer; its opening quote closes the endpoint
// string, and managedSignal splits a line where this text occurs exactly once.
constexpr std::string_view kSignalMiddle =
    R"(", protocol = "binary", headers = { "authorization" = "Bearer )";
constexpr std::string_view kSignalEnd = R"(" } } })";

// The patterns read lines byte by byte, as Latin-1: a byte that is not valid
// UTF-8 still counts as one character, so every line gets an answer.
RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// In both header patterns the first group is the first key of the name.
const RE2& managedTailTable() {
  // A key is bare, a basic string with escapes, or a literal string, and a dot must be followed by
  // another key, so "[a.]" does not match; the static local is compiled once, on first call.
  static const RE2 re(
      R"(^\[\s*((?:[A-Za-z0-9_-]+|"(?:[^"\\\r\n]|\\[^\r\n])*"|'[^'\r\n]*'))(?:\s*\.\s*(?:[A-Za-z0-9_-]+|"(?:[^"\\\r\n]|\\[^\r\n])*"|'[^'\r\n]*'))*\s*\]\s*(?:#.*)?$)",
      latin1());
  return re;
}

const RE2& managedTailArrayTable() {
  static const RE2 re(
      R"(^\[\[\s*((?:[A-Za-z0-9_-]+|"(?:[^"\\\r\n]|\\[^\r\n])*"|'[^'\r\n]*'))(?:\s*\.\s*(?:[A-Za-z0-9_-]+|"(?:[^"\\\r\n]|\\[^\r\n])*"|'[^'\r\n]*'))*\s*\]\]\s*(?:#.*)?$)",
      latin1());
  return re;
}

const RE2& memoryFeaturesTable() {
  // Only the one-key table, in bare, basic or literal spelling; "[features.x]" does not match.
  static const RE2 re(R"(^\[\s*(?:features|"features"|'features')\s*\]\s*(?:#.*)?$)", latin1());
  return re;
}

// The same six characters std::isspace accepts in the C locale, without consulting any locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) { return trim(s).empty(); }

bool isBareKeyChar(char c) {
  // The characters of a TOML bare key.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// -1 for any character that is not a hexadecimal digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string stripSlash(std::string_view endpoint) {
  if (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint);
}

// Lines 1 to 7 of the block.
std::string blockHead(std::string_view endpoint, std::string_view bearer, bool capture) {
  // Builds one exporter line: for endpoint E and path "/v1/logs" the quoted value is "E/v1/logs",
  // followed by kSignalMiddle, the bearer and kSignalEnd, then a line feed.
  auto signal = [&](std::string_view field, std::string_view path) {
    return fmt::format("{} = {{ otlp-http = {{ endpoint = \"{}{}{}{}{}\n", field, endpoint, path,
                       kSignalMiddle, bearer, kSignalEnd);
  };
  // The head always ends with a line feed; parseManagedBlock rebuilds it from the values it read
  // and compares byte for byte.
  return fmt::format("{}\n[otel]\nenvironment = \"parvel\"\nlog_user_prompt = {}\n", kBeginMarker,
                     capture ? "true" : "false") +
         signal("exporter", "/v1/logs") + signal("metrics_exporter", "/v1/metrics") +
         "trace_exporter = \"none\"\n";
}

std::string blockTail() { return std::string(kEndMarker) + "\n"; }

// The first key of a table header line (trimmed), or nothing when the line is
// not a header the patterns read.
std::optional<std::string_view> headerKey(std::string_view line) {
  // A line that starts with "[[" is tried only as an array of tables; if it fails that pattern,
  // the result is nothing.
  const RE2& pattern = line.starts_with("[[") ? managedTailArrayTable() : managedTailTable();
  re2::StringPiece key;
  // FullMatch makes the pattern cover the whole trimmed line; the captured key points into line,
  // so it lives only as long as line does.
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), pattern, &key)) {
    return std::nullopt;
  }
  return std::string_view(key.data(), key.size());
}

// The key token that a key line (trimmed) begins with: bare, "basic" or
// 'literal'.
std::optional<std::string_view> leadingKey(std::string_view line) {
  // A quoted token ends at its closing quote, with quotes kept; a basic string skips the character
  // after each backslash, and an unclosed quote gives nothing. A bare token is the run of bare-key
  // characters, so "otel.x = 1" gives "otel" and "otel_key = 1" gives "otel_key".
  if (line.empty()) return std::nullopt;
  char first = line.front();
  if (first == '"' || first == '\'') {
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '\r' || line[i] == '\n') break;
      if (first == '"' && line[i] == '\\') {
        ++i;
      } else if (line[i] == first) {
        return line.substr(0, i + 1);
      }
    }
    return std::nullopt;
  }
  size_t n = 0;
  while (n < line.size() && isBareKeyChar(line[n])) ++n;
  if (n == 0) return std::nullopt;
  return line.substr(0, n);
}

void appendUTF8(std::string& out, uint32_t cp) {
  utf8proc_uint8_t buf[4];
  // utf8proc_encode_char returns how many bytes it wrote; resolveKey passes only code points up to
  // 0x10FFFF outside the surrogate range.
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The key a key token names: quotes stripped, a basic string's escapes
// resolved. Nothing for an escape TOML does not define.
std::optional<std::string> resolveKey(std::string_view token) {
  // A quoted token has both quotes, so stripping one byte from each end leaves the content;
  // literal strings have no escapes.
  if (token.starts_with('\'')) return std::string(token.substr(1, token.size() - 2));
  if (!token.starts_with('"')) return std::string(token);
  std::string_view inner = token.substr(1, token.size() - 2);
  std::string key;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      key += inner[i];
      continue;
    }
    // A backslash as the last character of the content has nothing to escape.
    if (++i == inner.size()) return std::nullopt;
    switch (inner[i]) {
      case 'b':
        key += '\b';
        break;
      case 't':
        key += '\t';
        break;
      case 'n':
        key += '\n';
        break;
      case 'f':
        key += '\f';
        break;
      case 'r':
        key += '\r';
        break;
      case '"':
        key += '"';
        break;
      case '\\':
        key += '\\';
        break;
      case 'u':
      case 'U': {
        size_t digits = inner[i] == 'u' ? 4 : 8;
        if (inner.size() - i - 1 < digits) return std::nullopt;
        uint32_t cp = 0;
        for (size_t k = 1; k <= digits; ++k) {
          int d = hexDigit(inner[i + k]);
          if (d < 0) return std::nullopt;
          cp = cp * 16 + static_cast<uint32_t>(d);
        }
        // Values past the Unicode range and surrogate halves are not characters.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        appendUTF8(key, cp);
        i += digits;
        break;
      }
      default:
        // For example "\e" in "ot\el": the key cannot be resolved, so callers treat it as possibly
        // otel.
        return std::nullopt;
    }
  }
  return key;
}

// A first key that is "otel", or that cannot be read, so may be.
bool otelOrUnreadable(std::string_view token) {
  // An unresolvable key is treated as otel, so the editor refuses rather than write a second table
  // that could clash.
  std::optional<std::string> key = resolveKey(token);
  return !key || *key == "otel";
}

struct signalValues {
  std::string endpoint;
  std::string bearer;
};

// managedSignal: the endpoint and bearer of the block's line for field.
std::optional<signalValues> managedSignal(std::string_view block, std::string_view field) {
  std::string prefix = std::string(field) + R"( = { otlp-http = { endpoint = ")";
  for (const tomlLine& line : tomlLines(block)) {
    std::string_view text = trim(line.text);
    // The size check keeps the prefix and kSignalEnd from overlapping on a short line.
    if (text.size() < prefix.size() + kSignalEnd.size() || !text.starts_with(prefix) ||
        !text.ends_with(kSignalEnd)) {
      continue;
    }
    std::string_view middle =
        text.substr(prefix.size(), text.size() - prefix.size() - kSignalEnd.size());
    size_t split = middle.find(kSignalMiddle);
    // A second kSignalMiddle would leave the split between endpoint and bearer ambiguous, so that
    // line is skipped; the first line that qualifies wins.
    if (split == middle.npos ||
        middle.find(kSignalMiddle, split + kSignalMiddle.size()) != middle.npos) {
      continue;
    }
    return signalValues{std::string(middle.substr(0, split)),
                        std::string(middle.substr(split + kSignalMiddle.size()))};
  }
  return std::nullopt;
}

bool validManagedBearer(std::string_view bearer) {
  return validateTOMLValue(bearer) && claude_code::validRotatableBearer(bearer);
}

EditResult conflict(std::string_view current) {
  // A conflict gives back the caller's bytes, with the flag false.
  return {std::string(current), false, base::Fail(ErrOTelConflict)};
}

// The file's lines after a leading byte-order mark, at their offsets in the
// file. Codex's reader skips the mark, so the scans must too: a first line
// "\xEF\xBB\xBF[otel]" is the user's own table.
std::vector<tomlLine> fileLines(std::string_view current) {
  const base::MarkedText marked = base::SplitByteOrderMark(current);
  std::vector<tomlLine> lines = tomlLines(marked.text);
  // Offsets are shifted past the mark, so they index current itself.
  for (tomlLine& line : lines) line.offset += marked.mark.size();
  return lines;
}

// Nothing but white space after the mark.
bool blankFile(std::string_view current) { return blank(base::SplitByteOrderMark(current).text); }

}  // namespace

// Each line keeps its line feed, and a "\r\n" ending stays in the text until trim. "a\n\nbc" gives
// offsets 0, 2 and 3; empty content gives no lines.
std::vector<tomlLine> tomlLines(std::string_view content) {
  std::vector<tomlLine> lines;
  for (size_t at = 0; at < content.size();) {
    size_t next = content.find('\n', at);
    next = next == content.npos ? content.size() : next + 1;
    lines.push_back({at, content.substr(at, next - at)});
    at = next;
  }
  return lines;
}

// Outside strings, a quote opens a string (three quotes make it multiline), "#" ends the scan, and
// brackets and braces change the depths. A header such as "[[a.b]]" opens and closes two arrays,
// ending level. Inside a basic string a backslash skips the next character.
bool tomlValueState::scanLine(std::string_view line) {
  // Two more of c follow line[i].
  auto tripled = [&](size_t i, char c) {
    return i + 2 < line.size() && line[i + 1] == c && line[i + 2] == c;
  };
  // Closes one array or inline table; false when none is open.
  auto close = [](int& depth) {
    if (depth == 0) return false;
    --depth;
    return true;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == 0) {
      if (c == '"' || c == '\'') {
        quote = c;
        // Example: after `a = """` the state stays in a multiline string, so a following "[otel]"
        // line is string content, not a header.
        multiline = tripled(i, c);
        if (multiline) i += 2;
      } else if (c == '#') {
        break;
      } else if (c == '[') {
        ++arrayDepth;
      } else if (c == '{') {
        ++inlineTableDepth;
      } else if ((c == ']' && !close(arrayDepth)) || (c == '}' && !close(inlineTableDepth))) {
        return false;
      }
      continue;
    }
    if (quote == '"' && c == '\\') {
      ++i;
    } else if (c == quote && !multiline) {
      quote = 0;
    } else if (c == quote && tripled(i, c)) {
      i += 2;
      while (i + 1 < line.size() && line[i + 1] == c) ++i;
      quote = 0;
      multiline = false;
    }
  }
  // Only a multiline string may stay open into the next line.
  return quote == 0 || multiline;
}

bool managedBlockLayout::valid() const {
  return (startCount == 0 && endCount == 0) || (hasBlock() && start < end);
}

managedBlockLayout managedLayout(std::string_view current) {
  managedBlockLayout layout;
  for (const tomlLine& line : fileLines(current)) {
    std::string_view text = trim(line.text);
    // The post-increment records the offset of the first marker only, while counting every marker.
    if (text == kBeginMarker && layout.startCount++ == 0) {
      layout.start = static_cast<std::ptrdiff_t>(line.offset);
    }
    if (text == kEndMarker && layout.endCount++ == 0) {
      // end is just past the end marker line, including its line feed if it has one.
      layout.end = static_cast<std::ptrdiff_t>(line.offset + line.text.size());
    }
  }
  return layout;
}

bool hasUnmanagedOTelTable(std::string_view current, const managedBlockLayout& layout) {
  tomlValueState state;
  bool after_header = false;
  // From the block's own "[otel]" line to the next header, a key line lands
  // in the service's table, also past the end marker.
  bool in_managed_table = false;
  // Header lines are read for their first key. Key lines are read only before the first header,
  // where a dotted or inline key can still define otel at the top level.
  for (const tomlLine& line : fileLines(current)) {
    std::string_view text = trim(line.text);
    if (state.outsideValues()) {
      auto offset = static_cast<std::ptrdiff_t>(line.offset);
      // A line belongs to the block when its offset falls in [start, end).
      bool in_block = layout.hasBlock() && offset >= layout.start && offset < layout.end;
      bool header = text.starts_with('[');
      std::optional<std::string_view> key;
      if (header) {
        key = headerKey(text);
      } else if (!after_header) {
        key = leadingKey(text);
      }
      if (!in_block && key && otelOrUnreadable(*key)) return true;
      if (header) {
        // Only the block's own exact "[otel]" line opens the service's table; any other header
        // ends it.
        in_managed_table = in_block && text == "[otel]";
      } else if (in_managed_table && !in_block && !text.empty() && !text.starts_with('#')) {
        return true;
      }
      after_header = after_header || header;
    }
    // Every line is scanned, including lines inside values, so depths stay correct; a line that
    // does not scan counts as a clash.
    if (!state.scanLine(text)) return true;
  }
  // Anything appended now would land inside the open value.
  return !state.outsideValues();
}

bool validManagedTail(std::string_view tail) {
  tomlValueState state;
  bool after_header = false;
  for (const tomlLine& line : tomlLines(tail)) {
    std::string_view text = trim(line.text);
    // Blank and comment lines are skipped only outside strings: inside a multiline string a line
    // such as `# """` can close the string, and it must reach scanLine.
    if (state.quote == 0 && (text.empty() || text.starts_with('#'))) continue;
    if (state.outsideValues() && text.starts_with('[')) {
      std::optional<std::string_view> key = headerKey(text);
      // A header that cannot be read, or that names otel, would define or extend the service's
      // table.
      if (!key || otelOrUnreadable(*key)) return false;
      after_header = true;
    } else if (!after_header) {
      // A key line before any tail header would land in the block's "[otel]".
      return false;
    }
    if (!state.scanLine(text)) return false;
  }
  // A tail that ends inside a value would swallow the end marker.
  return state.outsideValues();
}

bool validateTOMLValue(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    // utf8proc_iterate returns a negative count for bytes that are not UTF-8. C0 controls, DEL, C1
    // controls, the quote and the backslash would all need escapes; for example "a\xc2\x85" fails
    // at code point 0x85. Empty text passes.
    if (used <= 0 || cp < 0x20 || cp == '"' || cp == '\\' || (cp >= 0x7F && cp <= 0x9F)) {
      return false;
    }
    p += used;
    left -= used;
  }
  return true;
}

std::optional<managedOTelBlock> parseManagedBlock(std::string_view current) {
  managedBlockLayout layout = managedLayout(current);
  // hasBlock means exactly one marker of each kind; valid adds that the begin marker comes first.
  if (!layout.hasBlock() || !layout.valid() || hasUnmanagedOTelTable(current, layout)) {
    return std::nullopt;
  }
  std::string_view block = current.substr(static_cast<size_t>(layout.start),
                                          static_cast<size_t>(layout.end - layout.start));
  std::optional<signalValues> logs = managedSignal(block, "exporter");
  std::optional<signalValues> metrics = managedSignal(block, "metrics_exporter");
  // Both paths must be present before they are cut off, leaving each signal's base endpoint.
  if (!logs || !metrics || !logs->endpoint.ends_with("/v1/logs") ||
      !metrics->endpoint.ends_with("/v1/metrics")) {
    return std::nullopt;
  }
  logs->endpoint.resize(logs->endpoint.size() - std::string_view("/v1/logs").size());
  metrics->endpoint.resize(metrics->endpoint.size() - std::string_view("/v1/metrics").size());
  // The two signals must agree on base and bearer: a metrics line for port 43181 next to logs for
  // 43180 is not the service's block.
  if (logs->endpoint != metrics->endpoint || logs->bearer != metrics->bearer ||
      !claude_code::validDevelopmentLoopbackEndpoint(logs->endpoint) ||
      !validManagedBearer(logs->bearer)) {
    return std::nullopt;
  }
  std::string head = blockHead(logs->endpoint, logs->bearer, false);
  // The heads for the two capture values differ only in the log_user_prompt line, so at most one
  // can match.
  if (!block.starts_with(head)) head = blockHead(logs->endpoint, logs->bearer, true);
  // The end marker stands alone on its line: the head ends with a line feed,
  // and so does whatever follows it.
  std::string end = blockTail();
  // The block must begin with the rebuilt head byte for byte, so an edited value, an extra key or
  // an indented begin marker fails. The end marker must start a line and end with a line feed.
  // With an empty tail this still holds, because the head ends with a line feed.
  if (!block.starts_with(head) || block.size() < head.size() + end.size() ||
      !block.ends_with("\n" + end)) {
    return std::nullopt;
  }
  std::string_view tail = block.substr(head.size(), block.size() - head.size() - end.size());
  if (!validManagedTail(tail)) return std::nullopt;
  return managedOTelBlock{layout, std::move(logs->endpoint), std::move(logs->bearer),
                          std::string(tail)};
}

EditResult RenderOTelConfig(std::string_view current, std::string_view endpoint,
                            std::string_view bearer, bool capture) {
  // Both values are checked before anything else, as they are written between quotes without
  // escapes.
  if (!validateTOMLValue(endpoint) || !validateTOMLValue(bearer)) return conflict(current);
  std::string target = stripSlash(endpoint);
  // An endpoint of only "/" is empty once the slash is dropped.
  if (target.empty()) return conflict(current);
  managedBlockLayout layout = managedLayout(current);
  if (!layout.valid() || hasUnmanagedOTelTable(current, layout)) return conflict(current);
  std::string block = blockHead(target, bearer, capture) + blockTail();
  if (!layout.hasBlock()) {
    // The line feed test looks past the mark: a file that is only the mark gets the block right
    // after it, with no line feed.
    std::string_view text = base::SplitByteOrderMark(current).text;
    std::string out(current);
    if (!text.empty() && !text.ends_with('\n')) out += '\n';
    return {out + block, false, base::Ok()};
  }
  std::optional<managedOTelBlock> old = parseManagedBlock(current);
  // An existing block that is not exactly the service's is never overwritten.
  if (!old) return conflict(current);
  std::string out(current.substr(0, static_cast<size_t>(layout.start)));
  out += block;
  // The old tail goes after the new block, so tables another writer put inside the block end up
  // after it.
  out += old->tail;
  out += current.substr(static_cast<size_t>(layout.end));
  return {std::move(out), false, base::Ok()};
}

EditResult RemoveOTelConfig(std::string_view current) {
  managedBlockLayout layout = managedLayout(current);
  // Without a block, no clash check runs: the file comes back unchanged, flagged when it is blank.
  if (!layout.valid()) return conflict(current);
  if (!layout.hasBlock()) return {std::string(current), blankFile(current), base::Ok()};
  std::optional<managedOTelBlock> old = parseManagedBlock(current);
  if (!old) return conflict(current);
  std::string out(current.substr(0, static_cast<size_t>(layout.start)));
  out += old->tail;
  out += current.substr(static_cast<size_t>(layout.end));
  // A blank result returns no bytes at all, so a leading mark is dropped too.
  if (blankFile(out)) return {{}, true, base::Ok()};
  return {std::move(out), false, base::Ok()};
}

bool IsParvelManaged(std::string_view current) { return parseManagedBlock(current).has_value(); }

bool IsParvelManagedBinding(std::string_view current, std::string_view endpoint,
                            std::string_view bearer) {
  std::string target = stripSlash(endpoint);
  // Arguments that could never have been written never match a block.
  if (!claude_code::validDevelopmentLoopbackEndpoint(target) || !validManagedBearer(bearer)) {
    return false;
  }
  std::optional<managedOTelBlock> block = parseManagedBlock(current);
  return block && block->endpoint == target && block->bearer == bearer;
}

EditResult RemoveHooks(std::string_view current) { return hookconfig::Remove(current, "codex"); }

// Rebuilds the file line by line behind its mark, re-deciding at each header outside values
// whether the features table is open, and dropping every exact default line inside that table.
std::string RemoveMemoryDefault(std::string_view current) {
  tomlValueState state;
  bool in_features = false;
  bool dropped = false;
  std::string out(base::SplitByteOrderMark(current).mark);
  for (const tomlLine& line : fileLines(current)) {
    std::string_view text = trim(line.text);
    if (state.outsideValues()) {
      if (text.starts_with('[')) {
        in_features =
            RE2::FullMatch(re2::StringPiece(text.data(), text.size()), memoryFeaturesTable());
      } else if (in_features && text == kMemoryDefaultLine) {
        dropped = true;
        continue;
      }
    }
    // A line that does not scan, or a file that ends inside a value, returns current untouched.
    if (!state.scanLine(text)) return std::string(current);
    out += line.text;
  }
  if (!dropped || !state.outsideValues()) return std::string(current);
  return out;
}

}  // namespace parvel::codex
