#include "internal/memorybridge/records.h"

#include "internal/base/utf8.h"

namespace parvel::memorybridge {

base::Error MakeHTTPError(int status) {
  return base::WithDetail(ErrMemoryService, std::string(ErrMemoryService.Text()), {},
                          std::make_shared<HTTPError>(status));
}

int HTTPStatusOf(const base::Error& err) {
  const HTTPError* http = base::As<HTTPError>(err);
  return http != nullptr ? http->Status : 0;
}

std::string boundedTo(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The longest prefix of whole, well-formed sequences; a broken sequence
  // ends the prefix, as a cut there would leave it invalid.
  size_t end = 0;
  while (end < limit) {
    const size_t n = base::Utf8SequenceLength(text, end);
    if (n == 0 || end + n > limit) break;
    end += n;
  }
  return std::string(text.substr(0, end));
}

std::string timestamp(base::Time t) { return base::FormatRecordTime(t); }

}  // namespace parvel::memorybridge
