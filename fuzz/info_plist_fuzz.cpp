// Property-list reading: any bytes are read or refused without harm; what
// is read keeps its types and answers consistently, its keys and strings
// are characters that XML allows, and nothing holding a NUL, which would
// have cut a text or the document short, is read.
#include "fuzz/replay.h"
#include "fuzz/xml_chars.h"
#include "internal/platform/linux/plist.h"

namespace {

using parvel::platform::linux_os::PlistKind;
using parvel::platform::linux_os::PlistValue;

// Every value answers exactly as its kind says, at every level.
void CheckValue(const PlistValue& v, int depth) {
  PARVEL_FUZZ_CHECK(depth <= 257);
  const PlistKind kind = v.Kind();
  PARVEL_FUZZ_CHECK((v.AsDictionary() != nullptr) == (kind == PlistKind::kDictionary));
  PARVEL_FUZZ_CHECK((v.AsArray() != nullptr) == (kind == PlistKind::kArray));
  PARVEL_FUZZ_CHECK((v.AsString() != nullptr) == (kind == PlistKind::kString));
  PARVEL_FUZZ_CHECK(v.AsInteger().has_value() == (kind == PlistKind::kInteger));
  PARVEL_FUZZ_CHECK(v.AsReal().has_value() == (kind == PlistKind::kReal));
  PARVEL_FUZZ_CHECK(v.AsBoolean().has_value() == (kind == PlistKind::kBoolean));
  PARVEL_FUZZ_CHECK(v.AsDate().has_value() == (kind == PlistKind::kDate));
  PARVEL_FUZZ_CHECK((v.AsData() != nullptr) == (kind == PlistKind::kData));
  if (const std::string* text = v.AsString()) {
    PARVEL_FUZZ_CHECK(parvel::fuzz::AllXmlChars(*text));
  }
  if (const auto* dict = v.AsDictionary()) {
    for (const auto& [key, child] : *dict) {
      PARVEL_FUZZ_CHECK(parvel::fuzz::AllXmlChars(key));
      PARVEL_FUZZ_CHECK(v.Find(key) == &child);
      CheckValue(child, depth + 1);
    }
  }
  if (const auto* array = v.AsArray()) {
    for (const auto& child : *array) CheckValue(child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto plist = parvel::platform::linux_os::ParsePlist(input);
  if (!plist) return 0;
  // A NUL byte is a NUL character unless the document is in UTF-16 or
  // UTF-32, which a byte-order mark or a NUL among its first bytes shows.
  const bool wide = input.starts_with("\xff\xfe") || input.starts_with("\xfe\xff") ||
                    (size >= 2 && (data[0] == 0 || data[1] == 0));
  PARVEL_FUZZ_CHECK(wide || input.find('\0') == std::string_view::npos);
  CheckValue(*plist, 0);
  for (std::string_view key : {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion",
                               "CFBundleExecutable", "ParvelDistribution", "LSUIElement", ""}) {
    const PlistValue* value = plist->Find(key);
    const std::string* text = plist->FindString(key);
    PARVEL_FUZZ_CHECK(text == nullptr || (value != nullptr && value->AsString() == text));
  }
  return 0;
}
