// The text test behind the attribute values that may carry free text
// (service names, safe facts, pull-request titles).
#ifndef PARVEL_INTERNAL_OTELRECEIVER_PLAIN_TEXT_H_
#define PARVEL_INTERNAL_OTELRECEIVER_PLAIN_TEXT_H_

#include <cstddef>
#include <string_view>

#include "internal/identity/text_rules.h"

namespace parvel::otelreceiver {

// 1 to max_bytes bytes of valid UTF-8 with no character below U+0020 and no
// U+007F; characters from U+0080 up are allowed.
inline bool PlainText(std::string_view s, size_t max_bytes) {
  if (s.empty() || s.size() > max_bytes) return false;
  // One scan for the controls; UTF-8 is decoded only when a byte needs it.
  bool ascii = true;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
    ascii &= b < 0x80;
  }
  return ascii || identity::ValidUTF8(s);
}

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_PLAIN_TEXT_H_
