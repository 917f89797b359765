// Unit files as the systemd manager reads them, for the stand-in systemctl
// and the tests of the units Parvel writes: sections of "Key=value" lines,
// and the two settings whose values are split into words (ExecStart= and
// Environment=) with the manager's quoting, escapes, specifiers and
// variable references.
//
// Only what Parvel's units use is understood; anything else of the
// manager's syntax (a specifier other than "%%", a variable reference, a
// lone ";" between commands, line continuations) is refused rather than
// read wrongly.
#ifndef PARVEL_TESTS_FAKES_SYSTEMD_UNIT_H_
#define PARVEL_TESTS_FAKES_SYSTEMD_UNIT_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace parvel::fakes {

class UnitFileText {
 public:
  static base::Result<UnitFileText> Parse(std::string_view text);

  // The last value of key in section; nullopt when it has none.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // Every value of key in section, in order.
  std::vector<std::string> All(std::string_view section, std::string_view key) const;
  bool HasSection(std::string_view section) const { return sections_.contains(section); }

 private:
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> sections_;
};

// The program and its arguments of an ExecStart= value: argv[0] is the
// program's path, as the manager passes it.
base::Result<std::vector<std::string>> ParseExecStart(std::string_view value);

// The assignments of an Environment= value, "NAME=value" each.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseEnvironment(
    std::string_view value);

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_SYSTEMD_UNIT_H_
