#include "app/updates/handoff_reader.h"

#include "update-transaction/transaction.h"

namespace parvel::app::updates {

HandoffReader::HandoffReader() : line_(update_transaction::PreparedUpdateHandoff::Message()) {}

bool HandoffReader::Take(std::string_view chunk) {
  if (!listening_) return false;
  if (buffer_.size() + chunk.size() > line_.size()) {
    // More than the line can hold: this worker does not hand off.
    listening_ = false;
    return false;
  }
  buffer_.append(chunk);
  if (buffer_ != line_) return false;
  listening_ = false;
  handed_off_ = true;
  return true;
}

}  // namespace parvel::app::updates
