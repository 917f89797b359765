/*
 * Tests the logger's redaction and line format. safeLogValue is checked against byte-counted
 * length limits, letters and digits from several scripts, separators and invalid UTF-8. Log is
 * checked against forbidden and forged field names, and concurrent Log calls are checked for
 * interleaving.
 */
#include "internal/core/daemon_logger.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace parvel::core {
namespace {

TEST(SafeLogValueTest, Redaction) {
  std::string two_byte_128;  // 64 letters of two bytes each
  for (int i = 0; i < 64; ++i) two_byte_128 += "\xC3\xA9";
  struct Case {
    std::string value;
    bool passes;
  };
  const Case cases[] = {
      {"6f1c2e3a-9b7d-4c1e-8f2a-0b1c2d3e4f5a", true},
      {"status.get", true},
      {"a:b_c-d.e", true},
      {"", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {two_byte_128, true},
      {two_byte_128 + "a", false},
      {"Gr\xC3\xBC\xC3\x9F" "e", true},                    // accented Latin letters
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},                  // CJK letters
      {"\xD9\xA3\xD9\xA4", true},                          // Arabic-Indic digits
      {"\xE2\x85\xA0", false},                             // Roman numeral one: a number, not a decimal digit
      {"a b", false},
      {"a/b", false},
      {"a\"b", false},
      {"line\nbreak", false},
      {"\xFF", false},
      {"\xC3", false},                                     // truncated sequence
      {"\xED\xA0\x80", false},                             // encoded surrogate
      {"emoji\xF0\x9F\x98\x80", false},
  };
  // Each passing value must come back unchanged, and every other value must become "redacted".
  for (const auto& c : cases) {
    EXPECT_EQ(safeLogValue(c.value), c.passes ? c.value : "redacted") << c.value;
  }
}

TEST(LoggerTest, WritesOneSortedLineWithOnlyAllowedFields) {
  std::vector<std::string> lines;
  Logger logger([&lines](std::string_view line) { lines.emplace_back(line); });
  // "r 1" holds a space and is redacted. "user", "token" and the forged "event" are dropped, and
  // the remaining members come out sorted by name.
  logger.Log("ipc_request", {{"request_id", "r 1"},
                             {"operation", "status.get"},
                             {"user", "alice"},
                             {"token", "secret"},
                             {"event", "forged"},
                             {"state", "running"},
                             {"reason_code", "X"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"event":"ipc_request","operation":"status.get","reason_code":"X","request_id":"redacted",)"
            R"("state":"running"})"
            "\n");
}

TEST(LoggerTest, AbsentWriterWritesNothing) {
  // Passes if logging with no writer neither crashes nor throws, both directly and through
  // NewLogger.
  Logger logger(nullptr);
  logger.Log("ipc_request", {{"request_id", "r1"}});
  auto made = NewLogger(nullptr);
  made->Log("ipc_request", {});
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  std::string out;
  Logger logger([&out](std::string_view line) {
    // Two appends: an unguarded writer would interleave them.
    out.append(line.substr(0, 5));
    out.append(line.substr(5));
  });
  constexpr int kThreads = 8, kLines = 200;
  // The latch releases all threads together, so their Log calls overlap as much as possible.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) logger.Log("ipc_request", {{"request_id", "t" + std::to_string(t)}});
    });
  }
  for (auto& th : threads) th.join();
  size_t count = 0, pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(pos, end - pos);
    // Every line must begin whole; a piece from another thread would break this prefix.
    EXPECT_EQ(line.rfind(R"({"event":"ipc_request","request_id":"t)", 0), 0u) << line;
    ++count;
    pos = end + 1;
  }
  // 8 threads times 200 lines gives 1600 lines, none lost or merged.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace parvel::core
