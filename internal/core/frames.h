// Length-prefixed JSON frames of the local stream transport: a 4-byte
// big-endian length N (1 to kMaxFrameSize) followed by N bytes holding
// exactly one JSON value.
//
// ReadFrame reads nothing beyond its frame, so several frames can follow
// each other on one stream. Neither function keeps state; a stream must not
// be read or written by two threads at once.
#ifndef PARVEL_INTERNAL_CORE_FRAMES_H_
#define PARVEL_INTERNAL_CORE_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace parvel::core {

using base::ReadJson;
using base::WriteJson;

inline constexpr size_t kMaxFrameSize = 65536;

inline const base::Error ErrFrameTooLarge("ipc frame too large");
inline const base::Error ErrInvalidFrame("invalid ipc frame");
// A write that moved no bytes and reported no error.
inline const base::Error ErrShortWrite("short write");
// The end of the stream before a whole frame was read.
inline const base::Error ErrUnexpectedEOF("unexpected EOF");

// A byte stream, as the transport's connections offer it.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Reads at most buf.size() bytes; 0 means the end of the stream.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Writes some of bytes and answers how many.
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

// Writes until every byte is written; the first error is returned, a write
// of zero bytes gives ErrShortWrite.
base::Status writeAll(StreamWriter& writer, std::string_view bytes);

// Writes one frame whose body is the JSON text json. An empty body or one
// over kMaxFrameSize: ErrFrameTooLarge; text that is not exactly one JSON
// value: ErrInvalidFrame.
base::Status WriteFrame(StreamWriter& writer, std::string_view json);
// Writes one frame holding the JSON encoding of a record (described by a
// member table, or with a WriteJson of its own).
template <typename T>
base::Status WriteFrame(StreamWriter& writer, const T& value) {
  base::JsonWriter w;
  WriteJson(w, value);
  return WriteFrame(writer, std::string_view(w.str()));
}

// Reads one frame's body. A failure of the stream (the end of it included,
// as ErrUnexpectedEOF) is returned unchanged; a length of 0 or over
// kMaxFrameSize gives ErrFrameTooLarge and nothing more is read.
base::Result<std::string> ReadFrameBody(StreamReader& reader);

// Reads one frame into a record (described by a member table, or with a
// ReadJson of its own): the body must be exactly one JSON value whose
// members all belong to the record; otherwise ErrInvalidFrame.
template <typename T>
base::Status ReadFrame(StreamReader& reader, T& destination) {
  PARVEL_ASSIGN_OR_RETURN(std::string body, ReadFrameBody(reader));
  auto value = base::ParseOneJsonValue(body);
  if (!value) return base::Fail(ErrInvalidFrame);
  if (!ReadJson(*value, destination, base::UnknownMembers::kRefuse)) return base::Fail(ErrInvalidFrame);
  return base::Ok();
}

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_FRAMES_H_
