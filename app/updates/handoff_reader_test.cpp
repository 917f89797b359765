/*
 * Table test for HandoffReader. Each case feeds its chunks in order and checks whether the line
 * was recognised, that Take reported it at most once, and at which chunk. It also checks that a
 * further whole line is refused afterwards. Generated cases split the line at every inner byte.
 */
#include "app/updates/handoff_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parvel::app::updates {
namespace {

// The "whole line" case expects a hand-off, so this text must equal the message the reader
// compares with.
const std::string kLine = "parvel-prepared-handoff\n";

struct Case {
  std::string name;
  std::vector<std::string> chunks;
  bool handoff;
  // The chunk (index) that reports it, when it does.
  int reported_at = -1;
};

std::vector<Case> Cases() {
  // The line twice fails because the combined size exceeds the line's, which ends the listening
  // before any comparison. The line followed by "x" still counts, because listening ended at chunk
  // 0.
  std::vector<Case> cases = {
      {"whole line", {kLine}, true, 0},
      {"a byte in a later chunk", {kLine.substr(0, kLine.size() - 1), "\n"}, true, 1},
      {"bytes after the line in a later chunk are dropped", {kLine, "x"}, true, 0},
      {"a byte before", {"x" + kLine}, false},
      {"a byte before in its own chunk", {"x", kLine}, false},
      {"a byte after in the same chunk", {kLine + "x"}, false},
      {"no line feed", {"parvel-prepared-handoff"}, false},
      {"another line of the same length", {"parvel-prepared-handofX\n"}, false},
      {"another line, then the line", {"hello\n", kLine}, false},
      {"empty chunks change nothing", {"", kLine, ""}, true, 1},
      {"the line twice", {kLine + kLine}, false},
  };
  // Split into two chunks at every byte.
  for (size_t at = 1; at < kLine.size(); ++at) {
    // Splitting at 1 through size-1 leaves two non-empty chunks, so the second always completes
    // the line and is reported at index 1.
    cases.push_back({"split at " + std::to_string(at), {kLine.substr(0, at), kLine.substr(at)},
                     true, 1});
  }
  return cases;
}

TEST(HandoffReaderTest, RecognisesExactlyTheLine) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    HandoffReader reader;
    int reports = 0;
    int reported_at = -1;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      if (reader.Take(c.chunks[i])) {
        ++reports;
        reported_at = static_cast<int>(i);
      }
    }
    EXPECT_EQ(reader.HandedOff(), c.handoff);
    EXPECT_EQ(reports, c.handoff ? 1 : 0);
    if (c.handoff) {
      EXPECT_EQ(reported_at, c.reported_at);
    }
    // Whatever happened, a later line is never reported.
    EXPECT_FALSE(reader.Take(kLine));
  }
}

// Stop ends listening even though the two chunks would together form the line.
TEST(HandoffReaderTest, StoppedReaderReportsNothing) {
  HandoffReader reader;
  ASSERT_FALSE(reader.Take("parvel-"));
  reader.Stop();
  EXPECT_FALSE(reader.Take("prepared-handoff\n"));
  EXPECT_FALSE(reader.HandedOff());
}

}  // namespace
}  // namespace parvel::app::updates
