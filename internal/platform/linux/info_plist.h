// A bundle's Info.plist: an XML property list whose top level is a
// dictionary. Only what the service reads of it is kept: the top-level keys,
// and the values of those that are strings.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_INFO_PLIST_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_INFO_PLIST_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::platform::linux_os {

class InfoPlist {
 public:
  // A file that is not an XML property list with a top-level dictionary
  // fails; so does one over 1 MiB.
  static base::Result<InfoPlist> Read(const std::string& path);
  static base::Result<InfoPlist> Parse(std::string_view xml);

  // The value of key when it is a string; nullopt when absent or of another
  // type.
  std::optional<std::string> String(std::string_view key) const;
  bool Has(std::string_view key) const { return values_.contains(key); }

 private:
  // Key -> string value, or nullopt for a value of another type.
  std::map<std::string, std::optional<std::string>, std::less<>> values_;
};

// The Info.plist of the bundle an executable belongs to
// ("<bundle>/Contents/MacOS/<name>" -> "<bundle>/Contents/Info.plist"), or
// nullopt for an executable outside a bundle.
std::optional<std::string> InfoPlistPathFor(std::string_view executable);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_INFO_PLIST_H_
