// A hash for the fixed tables of short keys that the intake looks up for
// every attribute (allow-lists, value rules, tool names).
#ifndef PARVEL_INTERNAL_BASE_KEY_HASH_H_
#define PARVEL_INTERNAL_BASE_KEY_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace parvel::base {

// Mixes the length with the first and the last eight bytes instead of
// hashing every byte. The tables are fixed, so a key from outside can make a
// lookup compare against no more entries than the table's own collisions.
//
// Not noexcept on purpose: the standard library's unordered containers then
// keep each entry's hash beside it and compare hashes before keys.
struct ShortKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t head = 0, tail = 0;
    const size_t n = s.size();
    if (n >= 8) {
      std::memcpy(&head, s.data(), 8);
      std::memcpy(&tail, s.data() + n - 8, 8);
    } else if (n > 0) {
      std::memcpy(&head, s.data(), n);
    }
    uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ n) * 0xFF51AFD7ED558CCDULL;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_KEY_HASH_H_
