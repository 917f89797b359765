// The tray's side of the resume worker's hand-off line: chunks of the
// worker's standard output are taken in the order they arrive, and the
// line counts only when the output is exactly that line, split anywhere.
// Anything before it, after it in the same chunk, or instead of it ends the
// listening for good, so a confused or hostile worker can never make the
// tray quit. Not thread-safe: the owner feeds it from one thread.
#ifndef PARVEL_APP_UPDATES_HANDOFF_READER_H_
#define PARVEL_APP_UPDATES_HANDOFF_READER_H_

#include <string>
#include <string_view>

namespace parvel::app::updates {

class HandoffReader {
 public:
  HandoffReader();

  // Takes the next chunk; true exactly once, for the chunk that completes
  // the line. Chunks after that, or after the listening ended, are dropped.
  bool Take(std::string_view chunk);
  // Ends the listening (the worker ended, or the tray stops watching).
  void Stop() { listening_ = false; }
  bool Listening() const { return listening_; }
  // Whether the line was recognised.
  bool HandedOff() const { return handed_off_; }

 private:
  const std::string& line_;
  std::string buffer_;
  bool listening_ = true;
  bool handed_off_ = false;
};

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_HANDOFF_READER_H_
