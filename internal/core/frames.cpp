/*
 * Reads and writes length-prefixed JSON frames over a byte stream. Writing checks size and JSON
 * validity before any byte goes out, then writes a 4-byte big-endian length and the body. Reading
 * takes the prefix, checks its range, then reads exactly that many bytes.
 */
#include "internal/core/frames.h"

#include <array>

namespace parvel::core {
namespace {

// Loops because one Read may return fewer bytes than asked; 0 before the buffer is full is an
// early end of stream.
base::Status readFull(StreamReader& reader, std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    PARVEL_ASSIGN_OR_RETURN(size_t n, reader.Read(buf.subspan(done)));
    if (n == 0) return base::Fail(ErrUnexpectedEOF);
    done += n;
  }
  return base::Ok();
}

}  // namespace

base::Status writeAll(StreamWriter& writer, std::string_view bytes) {
  while (!bytes.empty()) {
    PARVEL_ASSIGN_OR_RETURN(size_t n, writer.Write(bytes));
    if (n == 0) return base::Fail(ErrShortWrite);
    // The min keeps a writer that reports more than it was given from overrunning the view.
    bytes.remove_prefix(std::min(n, bytes.size()));
  }
  return base::Ok();
}

base::Status WriteFrame(StreamWriter& writer, std::string_view json) {
  // Both checks come before any write, so a rejected body leaves the stream untouched.
  if (json.empty() || json.size() > kMaxFrameSize) return base::Fail(ErrFrameTooLarge);
  if (!base::ParseOneJsonValue(json)) return base::Fail(ErrInvalidFrame);
  const auto n = static_cast<uint32_t>(json.size());
  const std::array<char, 4> prefix = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                      static_cast<char>(n >> 8), static_cast<char>(n)};
  PARVEL_RETURN_IF_ERROR(writeAll(writer, std::string_view(prefix.data(), prefix.size())));
  return writeAll(writer, json);
}

base::Result<std::string> ReadFrameBody(StreamReader& reader) {
  std::array<char, 4> prefix{};
  PARVEL_RETURN_IF_ERROR(readFull(reader, prefix));
  uint32_t n = 0;
  // The unsigned char cast keeps bytes of 0x80 and above from sign-extending; bytes 00 00 01 2C
  // give 300.
  for (char c : prefix) n = (n << 8) | static_cast<unsigned char>(c);
  if (n == 0 || n > kMaxFrameSize) return base::Fail(ErrFrameTooLarge);
  // Allocated only after the range check, so at most kMaxFrameSize bytes.
  std::string body(n, '\0');
  PARVEL_RETURN_IF_ERROR(readFull(reader, body));
  return body;
}

}  // namespace parvel::core
