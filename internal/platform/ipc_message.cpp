/*
 * Converts an IpcMessage to and from its byte layout: big-endian u32 lengths, a one-byte type tag
 * and the raw bytes of each entry. The encoder walks the map in its key order, which is the byte
 * order the decoder demands, so a decoded message encodes back to the same bytes. The decoder
 * reads through Reader, a cursor whose reads return false rather than run past the end, and fails
 * on a short field, an empty key, an unknown tag, a NUL in a string, an out-of-order or repeated
 * key, or a trailing byte.
 */
#include <cstdint>
#include <cstring>

#include "internal/platform/ipc.h"

namespace parvel::platform {
namespace {

// Most significant byte first: 258 becomes 00 00 01 02.
void PutU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U32(uint32_t& v) {
    if (in_.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
    v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
    in_.remove_prefix(4);
    return true;
  }
  bool U8(unsigned char& v) {
    if (in_.empty()) return false;
    v = static_cast<unsigned char>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  // The view points into the input; the decoder copies keys and values into strings before it
  // returns. A length larger than what is left fails instead of allocating it.
  bool Bytes(uint32_t n, std::string_view& v) {
    if (in_.size() < n) return false;
    v = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  bool AtEnd() const { return in_.empty(); }

 private:
  std::string_view in_;
};

}  // namespace

std::string EncodeIpcMessage(const IpcMessage& message) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(message.size()));
  for (const auto& [key, value] : message) {
    PutU32(out, static_cast<uint32_t>(key.size()));
    out += key;
    out.push_back(static_cast<char>(value.type));
    PutU32(out, static_cast<uint32_t>(value.bytes.size()));
    out += value.bytes;
  }
  return out;
}

base::Result<IpcMessage> DecodeIpcMessage(std::string_view bytes) {
  Reader r(bytes);
  uint32_t count = 0;
  if (!r.U32(count)) return base::Fail(ErrIpcMalformed);
  IpcMessage message;
  std::string_view previous;
  // The count is not trusted: the first short read ends the loop, so a large count over few bytes
  // fails before it builds that many entries.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key_len = 0, value_len = 0;
    unsigned char type = 0;
    std::string_view key, value;
    if (!r.U32(key_len) || key_len == 0 || !r.Bytes(key_len, key) || !r.U8(type) ||
        !r.U32(value_len) || !r.Bytes(value_len, value)) {
      return base::Fail(ErrIpcMalformed);
    }
    if (type != static_cast<unsigned char>(IpcValue::Type::kData) &&
        type != static_cast<unsigned char>(IpcValue::Type::kString)) {
      return base::Fail(ErrIpcMalformed);
    }
    const auto t = static_cast<IpcValue::Type>(type);
    if (t == IpcValue::Type::kString && value.find('\0') != std::string_view::npos) {
      return base::Fail(ErrIpcMalformed);
    }
    // Keys in the encoder's order, each after the one before: one byte form
    // per message, and no duplicates.
    if (i > 0 && !(key > previous)) return base::Fail(ErrIpcMalformed);
    previous = key;
    // The hint at end fits because each key is larger than the one before.
    message.emplace_hint(message.end(), std::string(key), IpcValue{t, std::string(value)});
  }
  // Trailing bytes would give a second byte form of the same message.
  if (!r.AtEnd()) return base::Fail(ErrIpcMalformed);
  return message;
}

}  // namespace parvel::platform
