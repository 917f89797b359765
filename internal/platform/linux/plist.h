// Property lists in their XML form, read into typed values: a bundle's
// Info.plist and the launch-agent property lists that the app carries.
//
// Only the XML form is read: the build writes every property list it ships
// in that form, so a binary or old-style list is refused like any other
// malformed input. Every value keeps its type (an integer is never a real or
// a Boolean), so readers can tell a missing key from one of another type.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_PLIST_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_PLIST_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace parvel::platform::linux_os {

enum class PlistKind { kDictionary, kArray, kString, kInteger, kReal, kBoolean, kDate, kData };

// One value of a property list. Immutable once read; copies are deep.
class PlistValue {
 public:
  using Dictionary = std::map<std::string, PlistValue, std::less<>>;
  using Array = std::vector<PlistValue>;
  using Date = std::chrono::sys_seconds;
  struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
  };

  PlistValue(Dictionary v) : value_(std::move(v)) {}
  PlistValue(Array v) : value_(std::move(v)) {}
  PlistValue(std::string v) : value_(std::move(v)) {}
  PlistValue(const char* v) : value_(std::string(v)) {}  // never the Boolean
  PlistValue(int64_t v) : value_(v) {}
  PlistValue(double v) : value_(v) {}
  PlistValue(bool v) : value_(v) {}
  PlistValue(Date v) : value_(v) {}
  PlistValue(Data v) : value_(std::move(v)) {}

  PlistKind Kind() const { return static_cast<PlistKind>(value_.index()); }

  // The value when it is of that kind; nullptr or nullopt otherwise.
  const Dictionary* AsDictionary() const { return std::get_if<Dictionary>(&value_); }
  const Array* AsArray() const { return std::get_if<Array>(&value_); }
  const std::string* AsString() const { return std::get_if<std::string>(&value_); }
  std::optional<int64_t> AsInteger() const { return Get<int64_t>(); }
  std::optional<double> AsReal() const { return Get<double>(); }
  std::optional<bool> AsBoolean() const { return Get<bool>(); }
  std::optional<Date> AsDate() const { return Get<Date>(); }
  const std::string* AsData() const {
    const Data* data = std::get_if<Data>(&value_);
    return data == nullptr ? nullptr : &data->bytes;
  }

  // The value under key of a dictionary; nullptr when this is not a
  // dictionary or has no such key.
  const PlistValue* Find(std::string_view key) const;
  // The text under key of a dictionary, when it is text.
  const std::string* FindString(std::string_view key) const;

  bool operator==(const PlistValue&) const = default;

 private:
  template <typename T>
  std::optional<T> Get() const {
    const T* v = std::get_if<T>(&value_);
    return v == nullptr ? std::nullopt : std::optional<T>(*v);
  }

  // In the order of PlistKind.
  std::variant<Dictionary, Array, std::string, int64_t, double, bool, Date, Data> value_;
};

// How a value reads where a reader wants a Boolean or a number, the way the
// platform's property-list reader converts one.
//
// Converts to true: the Boolean true, or the number 1 (an integer or a
// real).
bool ConvertsToTrue(const PlistValue* value);
// Converts exactly to an integer: an integer; a real with no fraction
// within 64 bits; a Boolean as 0 or 1. Nothing otherwise.
std::optional<int64_t> ExactInteger(const PlistValue* value);
// A number stored with an integer type code: an <integer> only, never a
// real or a Boolean.
std::optional<int64_t> IntegerTypeCode(const PlistValue* value);

// Whether the dictionary dict holds exactly the text want under key.
bool HasText(const PlistValue& dict, std::string_view key, std::string_view want);

// Parses an XML property list: a <plist> element holding one value, with
// nothing but white space, comments and processing instructions beside it.
// Fails on XML that xml::Load refuses, an unknown element, a key without a
// value (or a value without a key), a key given twice in one dictionary, an
// integer outside 64 bits, a real, date or data value that does not read as
// one, and nesting deeper than 256 levels.
base::Result<PlistValue> ParsePlist(std::string_view xml);

// Reads and parses a property-list file of at most 1 MiB, not following a
// final symbolic link.
base::Result<PlistValue> ReadPlist(const std::string& path);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_PLIST_H_
