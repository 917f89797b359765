// Frames of the local stream transport: every frame in the input is read
// into each record the server reads; a record read writes back as a frame
// (valid JSON, unless its escaped form outgrows the frame limit) that reads
// back to the same record.
#include <algorithm>
#include <string>

#include "fuzz/json_equal.h"
#include "fuzz/replay.h"
#include "internal/contracts/contracts.h"
#include "internal/core/frame_server.h"
#include "internal/core/frames.h"

namespace {

using namespace parvel;

class Bytes : public core::StreamReader, public core::StreamWriter {
 public:
  explicit Bytes(std::string data = {}) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Short reads on purpose: the reader must assemble frames itself.
    const size_t n = std::min({buf.size(), data_.size() - at_, size_t{7}});
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view bytes) override {
    data_ += bytes;
    return bytes.size();
  }
  bool AtEnd() const { return at_ == data_.size(); }

 private:
  std::string data_;
  size_t at_ = 0;
};

template <typename T>
std::string Text(const T& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  return std::move(w).Take();
}

template <typename T>
void RoundTrip(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string prefixed = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  Bytes frame(prefixed + std::string(body));
  T record{};
  if (!core::ReadFrame(frame, record)) return;
  Bytes out;
  auto written = core::WriteFrame(out, record);
  if (!written) {
    PARVEL_FUZZ_CHECK(base::Is(written.error(), core::ErrFrameTooLarge));
    return;
  }
  T again{};
  PARVEL_FUZZ_CHECK(core::ReadFrame(out, again).has_value());
  PARVEL_FUZZ_CHECK(out.AtEnd());
  PARVEL_FUZZ_CHECK(fuzz::JsonTextEquivalent(Text(record), Text(again)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes stream(std::string(reinterpret_cast<const char*>(data), size));
  for (int frames = 0; frames < 8; ++frames) {
    auto body = core::ReadFrameBody(stream);
    if (!body) {
      PARVEL_FUZZ_CHECK(base::Is(body.error(), core::ErrUnexpectedEOF) ||
                        base::Is(body.error(), core::ErrFrameTooLarge));
      break;
    }
    PARVEL_FUZZ_CHECK(!body->empty() && body->size() <= core::kMaxFrameSize);
    RoundTrip<contracts::IpcRequest>(*body);
    RoundTrip<contracts::IpcResponse>(*body);
    RoundTrip<core::AuthResponse>(*body);
  }
  return 0;
}
