/*
 * Reads unit files and two kinds of setting value the way the manager does, and refuses any syntax
 * it does not handle. Parse splits lines into sections of key/value pairs and keeps them in file
 * order, duplicates included, so Get takes the last value and All returns every one.
 * ParseExecStart and ParseEnvironment split a value with Words, which removes quotes and undoes
 * escapes with Unescape, then run Specifiers; ExecStart arguments also go through Variables. Each
 * step fails on the first construct outside its small set.
 */
#include "tests/fakes/systemd_unit.h"

#include <fmt/format.h>

namespace parvel::fakes {
namespace {

// Only space and tab separate words; other white space is part of a word.
bool Space(char c) { return c == ' ' || c == '\t'; }

// "\r" is trimmed too, so lines with CRLF endings read the same.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (Space(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (Space(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The C escape after a backslash at text[i] (i is past the backslash); i
// moves past it.
base::Result<char> Unescape(std::string_view text, size_t& i) {
  if (i >= text.size()) return base::Fail("a backslash ends the line");
  const char c = text[i++];
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '\\':
    case '"':
    case '\'':
    // An escaped space stays inside its word rather than splitting it.
    case ' ':
      return c;
    case 'x': {
      // Exactly two hex digits are required: "\x41" gives 4 * 16 + 1 = 65, and "\x4" fails.
      if (i + 2 > text.size() || Hex(text[i]) < 0 || Hex(text[i + 1]) < 0) {
        return base::Fail("bad \\x escape");
      }
      const char out = static_cast<char>(Hex(text[i]) * 16 + Hex(text[i + 1]));
      i += 2;
      return out;
    }
    default:
      // Octal escapes, Unicode escapes and any other letter fail.
      return base::Fail(fmt::format("escape \\{} is not understood here", c));
  }
}

// The manager's word splitting: quotes ("..." and '...') removed, C escapes
// undone, white space between words.
base::Result<std::vector<std::string>> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < text.size() && Space(text[i])) ++i;
    // Empty or all-blank text gives no words, with no error.
    if (i == text.size()) return words;
    std::string word;
    char quote = 0;
    // Inside quotes, white space is kept as part of the word.
    while (i < text.size() && (quote != 0 || !Space(text[i]))) {
      const char c = text[i++];
      // Quotes can open mid-word and are dropped: a"b c"d is the one word "ab cd"; the other quote
      // character inside them is literal.
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\') {
        PARVEL_ASSIGN_OR_RETURN(char unescaped, Unescape(text, i));
        word += unescaped;
      } else {
        word += c;
      }
    }
    if (quote != 0) return base::Fail("a quote is not closed");
    words.push_back(std::move(word));
  }
}

// Specifiers: only "%%" is understood.
base::Result<std::string> Specifiers(std::string_view word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out += word[i];
    } else if (i + 1 < word.size() && word[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      return base::Fail(fmt::format("specifier in \"{}\" is not understood here", word));
    }
  }
  return out;
}

// Variable references in an argument: only "$$" is understood.
base::Result<std::string> Variables(std::string_view word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '$') {
      out += word[i];
    } else if (i + 1 < word.size() && word[i + 1] == '$') {
      out += '$';
      ++i;
    } else {
      return base::Fail(fmt::format("variable reference in \"{}\" is not understood here", word));
    }
  }
  return out;
}

}  // namespace

base::Result<UnitFileText> UnitFileText::Parse(std::string_view text) {
  UnitFileText unit;
  std::string section;
  size_t line_number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    // A last line without "\n" is still read, and then text becomes empty.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Blank and comment lines are counted as well, so the numbers in errors match the file.
    ++line_number;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // A trailing backslash would continue the line, so it is refused.
    if (line.ends_with('\\')) return base::Fail(fmt::format("line {}: continued", line_number));
    if (line.front() == '[') {
      if (!line.ends_with(']')) return base::Fail(fmt::format("line {}: bad section", line_number));
      // The name between the brackets is not trimmed; "[]" leaves section empty, so any setting
      // after it is refused.
      section = std::string(line.substr(1, line.size() - 2));
      // Creates the section even when it holds no settings, so HasSection finds it.
      unit.sections_[section];
      continue;
    }
    const size_t eq = line.find('=');
    if (section.empty() || eq == std::string_view::npos) {
      return base::Fail(fmt::format("line {}: not a setting", line_number));
    }
    // The split is at the first "=", so "Environment=A=1" gives the key Environment and the value
    // "A=1"; a repeated key is appended, not replaced.
    unit.sections_[section].emplace_back(std::string(Trim(line.substr(0, eq))),
                                         std::string(Trim(line.substr(eq + 1))));
  }
  return unit;
}

std::optional<std::string> UnitFileText::Get(std::string_view section, std::string_view key) const {
  std::vector<std::string> all = All(section, key);
  if (all.empty()) return std::nullopt;
  return all.back();
}

std::vector<std::string> UnitFileText::All(std::string_view section, std::string_view key) const {
  std::vector<std::string> out;
  auto it = sections_.find(section);
  if (it == sections_.end()) return out;
  for (const auto& [k, v] : it->second) {
    if (k == key) out.push_back(v);
  }
  return out;
}

base::Result<std::vector<std::string>> ParseExecStart(std::string_view value) {
  // A lone ";" would separate commands; Parvel writes one command.
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == ';' && (i == 0 || Space(value[i - 1])) &&
        (i + 1 == value.size() || Space(value[i + 1]))) {
      return base::Fail("more than one command");
    }
  }
  PARVEL_ASSIGN_OR_RETURN(std::vector<std::string> words, Words(value));
  if (words.empty()) return base::Fail("no command");
  std::vector<std::string> argv;
  for (size_t i = 0; i < words.size(); ++i) {
    // Specifiers are expanded in every word, the program path included.
    PARVEL_ASSIGN_OR_RETURN(std::string word, Specifiers(words[i]));
    if (i == 0) {
      // The program path: no variables are expanded in it, and the manager
      // refuses quotes, backslashes and control characters there.
      if (!word.starts_with('/') || word.find_first_of("\"'\\") != std::string::npos) {
        return base::Fail(fmt::format("\"{}\" is no program path", word));
      }
    } else {
      PARVEL_ASSIGN_OR_RETURN(word, Variables(word));
    }
    argv.push_back(std::move(word));
  }
  return argv;
}

base::Result<std::vector<std::pair<std::string, std::string>>> ParseEnvironment(
    std::string_view value) {
  PARVEL_ASSIGN_OR_RETURN(std::vector<std::string> words, Words(value));
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& raw : words) {
    PARVEL_ASSIGN_OR_RETURN(std::string word, Specifiers(raw));
    const size_t eq = word.find('=');
    // "=x" and "X" fail; "X=" gives an empty value, and "A=b=c" gives A and "b=c".
    if (eq == 0 || eq == std::string::npos) {
      return base::Fail(fmt::format("\"{}\" is no assignment", word));
    }
    out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return out;
}

}  // namespace parvel::fakes
