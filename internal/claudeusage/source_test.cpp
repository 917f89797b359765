/*
 * Tests the Claude Code usage scanner at three levels: parseUsage's acceptance rules one case at a
 * time, mergeUsage's conflict and recency rules, and a whole Source run over a real temporary
 * transcript tree. The fixture builds transcript lines with Line and writes them with Append or
 * Replace. It moves a test clock the Source reads, and runs whole passes with Pass, which counts
 * opens of the root through a hooked file system to prove exactly one pass ran. Other hooks on
 * folder reads and file opens let a test hold a pass inside its walk or swap a file under it. A
 * Lookup only starts a pass, so tests wait with WaitIdle or Pass before checking answers.
 */
#include "internal/claudeusage/source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/base/files.h"
#include "internal/platform/fake/hooked_file_system.h"
#include "internal/platform/linux/beneath_file_system.h"

namespace parvel::claudeusage {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// One assistant line of a transcript, as Claude Code writes it.
struct Line {
  // The defaults make a line every rule accepts, so each test overrides only what it varies.
  std::string request = "req_1";
  std::string session = "sess_1";
  std::string message = "msg_1";
  base::Time at{};
  // Output 350 and thinking 120 are the numbers the assertions below expect back, for example Find
  // returning 120.
  uint64_t output = 350;
  uint64_t thinking = 120;

  // Builds the nested shape parseUsage reads. At the top level these are type, requestId,
  // sessionId and timestamp; under message they are id and stop_reason; under message.usage they
  // are output_tokens and output_tokens_details.thinking_tokens. The other keys stand beside them
  // and must be ignored.
  json::object Object() const {
    return json::object{{"type", "assistant"},
                        {"requestId", request},
                        {"sessionId", session},
                        {"uuid", "3f0c6a1e-9d1b-4a51-8f57-2a3c1d0e9b77"},
                        {"timestamp", base::FormatRecordTime(at)},
                        {"message",
                         {{"id", message},
                          {"model", "claude-sonnet-4-5"},
                          {"role", "assistant"},
                          {"content", json::array{{{"type", "text"}, {"text", "Done."}}}},
                          {"stop_reason", "end_turn"},
                          {"usage",
                           {{"input_tokens", 12},
                            {"output_tokens", output},
                            {"output_tokens_details", {{"thinking_tokens", thinking}}}}}}}};
  }
  // The trailing line feed matters: a line is read only once it is written, as
  // ALineIsReadOnlyOnceItsLineFeedIsWritten shows.
  std::string Text() const { return json::serialize(Object()) + "\n"; }
};

// Each case edits one field of a valid line written five seconds ago. The boundaries are a 255
// versus 256 character identifier, thinking of 350 versus 351 against 350 output, an age of
// exactly 15 minutes versus one nanosecond more, and 60 versus 61 seconds ahead.
TEST(ParseUsageTest, AcceptsOnlyLinesThatKeepEveryRule) {
  const base::Time now = base::Now();
  // One parser serves every case, so a rejected line must leave it fit for the next one.
  base::JsonValueParser parser;
  struct Case {
    const char* name;
    std::function<void(json::object&)> edit;
    bool accepted;
  };
  // The helpers return references into the object, so edits change the line in place rather than a
  // copy.
  auto message = [](json::object& o) -> json::object& { return o["message"].as_object(); };
  auto usage = [&](json::object& o) -> json::object& { return message(o)["usage"].as_object(); };
  // at(d) yields an edit that stamps the line at now + d; a negative d makes it older.
  auto at = [&](nanoseconds d) {
    return [=](json::object& o) { o["timestamp"] = base::FormatRecordTime(now + d); };
  };
  const std::vector<Case> cases = {
      {"as written", [](json::object&) {}, true},
      {"unknown keys beside",
       [](json::object& o) {
         o["extra"] = json::array{1, "x"};
       },
       true},
      {"a user line", [](json::object& o) { o["type"] = "user"; }, false},
      {"request id with a dot", [](json::object& o) { o["requestId"] = "req.1"; }, false},
      {"empty session id", [](json::object& o) { o["sessionId"] = ""; }, false},
      {"message id of 256", [&](json::object& o) { message(o)["id"] = std::string(256, 'm'); },
       false},
      {"message id of 255", [&](json::object& o) { message(o)["id"] = std::string(255, 'm'); },
       true},
      {"null stop reason", [&](json::object& o) { message(o)["stop_reason"] = nullptr; }, false},
      {"unknown stop reason", [&](json::object& o) { message(o)["stop_reason"] = "stop"; }, false},
      {"a request id of the wrong type", [](json::object& o) { o["requestId"] = 5; }, false},
      {"a message of the wrong type", [](json::object& o) { o["message"] = "m"; }, false},
      {"output tokens as text", [&](json::object& o) { usage(o)["output_tokens"] = "350"; }, false},
      {"output tokens with a fraction", [&](json::object& o) { usage(o)["output_tokens"] = 350.0; },
       false},
      {"negative output tokens", [&](json::object& o) { usage(o)["output_tokens"] = -1; }, false},
      {"no output tokens", [&](json::object& o) { usage(o).erase("output_tokens"); }, false},
      {"null thinking tokens",
       [&](json::object& o) {
         usage(o)["output_tokens_details"] = {{"thinking_tokens", nullptr}};
       },
       false},
      {"no token details", [&](json::object& o) { usage(o).erase("output_tokens_details"); },
       false},
      {"thinking above output",
       [&](json::object& o) {
         usage(o)["output_tokens_details"] = {{"thinking_tokens", 351}};
       },
       false},
      {"thinking equal to output",
       [&](json::object& o) {
         usage(o)["output_tokens_details"] = {{"thinking_tokens", 350}};
       },
       true},
      {"no timestamp", [](json::object& o) { o.erase("timestamp"); }, false},
      {"timestamp without offset", [](json::object& o) { o["timestamp"] = "2025-01-02T03:04:05"; },
       false},
      {"whole seconds",
       [&](json::object& o) { o["timestamp"] = base::FormatSecondsTime(now - seconds(30)); }, true},
      {"15 min old", at(-minutes(15)), true},
      {"15 min and 1 ns old", at(-minutes(15) - nanoseconds(1)), false},
      {"60 s ahead", at(seconds(60)), true},
      {"61 s ahead", at(seconds(61)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh line for each case, so edits never accumulate from one case to the next.
    json::object line = Line{.at = now - seconds(5)}.Object();
    c.edit(line);
    auto got = parseUsage(parser, json::serialize(line), now);
    EXPECT_EQ(got.has_value(), c.accepted);
    // Only the unedited line has every field checked; the other cases check acceptance alone.
    if (got && std::string_view(c.name) == "as written") {
      EXPECT_EQ(got->RequestID, "req_1");
      EXPECT_EQ(got->SessionID, "sess_1");
      EXPECT_EQ(got->MessageID, "msg_1");
      EXPECT_EQ(got->OutputTokens, 350u);
      EXPECT_EQ(got->Thinking, 120u);
      EXPECT_EQ(got->At, now - seconds(5));
      EXPECT_FALSE(got->conflict);
    }
  }
  // Every stop reason listed here is accepted; the line is stamped at exactly now, an age of zero.
  for (const char* reason : {"end_turn", "tool_use", "max_tokens", "pause_turn", "stop_sequence",
                             "refusal", "model_context_window_exceeded"}) {
    json::object line = Line{.at = now}.Object();
    line["message"].as_object()["stop_reason"] = reason;
    EXPECT_TRUE(parseUsage(parser, json::serialize(line), now)) << reason;
  }
  // These are text that is not one assistant object: empty, cut short, an array, null, and two
  // values on one line.
  for (const char* text : {"", "{", "[]", "null", "{\"type\":\"assistant\"} {}"}) {
    EXPECT_FALSE(parseUsage(parser, text, now)) << text;
  }
}

// Each case merges a fresh entry into held, an entry stamped at t. An earlier fresh entry leaves
// held untouched, and a later one replaces it without conflict. Different counts at the same time
// take the fresh values and set conflict, and a held conflict stays set even when a clean copy
// arrives.
TEST(MergeUsageTest, DisagreementsConflictAndLaterLinesWin) {
  const base::Time t = base::Now();
  // Aggregate order follows usage's fields: RequestID, SessionID, OutputTokens, At, Thinking,
  // MessageID, conflict.
  const Source::usage held{"r", "s", 350, t, 120, "m", false};
  // Copies held and applies one edit, so each expectation differs from held in only the fields
  // named.
  auto with = [&](auto edit) {
    Source::usage u = held;
    edit(u);
    return u;
  };
  struct Case {
    const char* name;
    Source::usage held, fresh, want;
  };
  const std::vector<Case> cases = {
      {"another session", held, with([](auto& u) { u.SessionID = "s2"; }),
       with([](auto& u) { u.SessionID = "s2", u.conflict = true; })},
      {"another message", held, with([](auto& u) { u.MessageID = "m2"; }),
       with([](auto& u) { u.MessageID = "m2", u.conflict = true; })},
      {"held in conflict", with([](auto& u) { u.conflict = true; }), held,
       with([](auto& u) { u.conflict = true; })},
      {"fresh is earlier", held, with([&](auto& u) { u.At = t - seconds(1), u.Thinking = 7; }),
       held},
      {"fresh is later", held, with([&](auto& u) { u.At = t + seconds(1), u.Thinking = 7; }),
       with([&](auto& u) { u.At = t + seconds(1), u.Thinking = 7; })},
      {"same time, other thinking", held, with([](auto& u) { u.Thinking = 7; }),
       with([](auto& u) { u.Thinking = 7, u.conflict = true; })},
      {"same time, other output", held, with([](auto& u) { u.OutputTokens = 351; }),
       with([](auto& u) { u.OutputTokens = 351, u.conflict = true; })},
      {"the same line again", held, held, held},
  };
  // Every field but RequestID is compared, since the cases never change it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Source::usage got = mergeUsage(c.held, c.fresh);
    EXPECT_EQ(got.SessionID, c.want.SessionID);
    EXPECT_EQ(got.MessageID, c.want.MessageID);
    EXPECT_EQ(got.At, c.want.At);
    EXPECT_EQ(got.Thinking, c.want.Thinking);
    EXPECT_EQ(got.OutputTokens, c.want.OutputTokens);
    EXPECT_EQ(got.conflict, c.want.conflict);
  }
}

// A source over a real temporary tree, with a clock the test moves and a
// file system that counts passes and lets a test step in.
class SourceTest : public ::testing::Test {
 protected:
  // The tree is top_/projects with one project folder "p". Top_ also holds what must stay
  // unreachable: links to "outside" and the staging file used by Replace.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-claudeusage");
    ASSERT_TRUE(dir);
    top_ = *dir;
    root_ = top_ + "/projects";
    fs::create_directories(root_ + "/p");
    // Transcripts carry the real time as their modification time, so the
    // test clock starts there.
    now_ns_ = base::Now().time_since_epoch().count();
    files_ = std::make_shared<platform::fake::HookedFileSystem>(
        std::make_shared<platform::linux_os::BeneathFileSystem>());
    // Each pass opens the root once, so counting those opens counts passes.
    files_->before_open_root = [this](std::string_view) { ++passes_; };
  }
  // The Source is destroyed first, which closes it and stops its worker before the tree it reads
  // is removed.
  void TearDown() override {
    source_.reset();
    (void)base::RemoveAll(top_);
  }

  // Built lazily on first use, so a test may replace ctx_ before then, as the context test does.
  Source& source() {
    if (!source_) {
      SourceConfig config;
      config.ctx = ctx_;
      config.root = root_;
      config.now = [this] { return Now(); };
      config.files = files_;
      // Generous, so that a loaded machine never cuts a pass short.
      config.pass_time = minutes(5);
      source_ = std::make_unique<Source>(std::move(config));
    }
    return *source_;
  }

  // The clock is atomic because the worker thread calls Now while the test thread advances it.
  base::Time Now() const { return base::Time(nanoseconds(now_ns_.load())); }
  void Advance(nanoseconds d) { now_ns_ += d.count(); }

  // Runs one whole pass.
  void Pass() {
    // Moving 250 ms ahead keeps the pass gate from ever blocking. The probe has no session and
    // zero output, so its answer is irrelevant; it only starts the pass.
    Advance(milliseconds(250));
    const int before = passes_;
    (void)source().Lookup({"probe", "", 0, Now()});
    source().WaitIdle();
    ASSERT_EQ(passes_, before + 1);
  }

  std::optional<uint64_t> Find(const Line& line, std::string session = "") {
    return source().Lookup({line.request, std::move(session), line.output, line.at});
  }

  void Append(const std::string& rel, std::string_view text) {
    std::ofstream(root_ + "/" + rel, std::ios::binary | std::ios::app) << text;
  }
  // Writes beside the root, on the same file system, then renames over the target. That gives a
  // new file rather than a truncated one, so the Source sees a replacement.
  void Replace(const std::string& rel, std::string_view text) {
    const std::string tmp = top_ + "/replacement";
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, root_ + "/" + rel);
  }
  // Sets access and modification time to t, split into seconds and nanoseconds: 3,000,000,007 ns
  // becomes {3, 7}.
  static void SetModified(const std::string& path, base::Time t) {
    const int64_t ns = t.time_since_epoch().count();
    const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                                      {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // A line for request, stamped five seconds before the test clock by default, well inside the 15
  // minute window.
  Line At(std::string request, nanoseconds ago = seconds(5)) {
    Line line;
    line.request = std::move(request);
    line.at = Now() - ago;
    return line;
  }

  base::Context ctx_ = base::Context::Background();
  std::string top_, root_;
  std::atomic<int64_t> now_ns_{0};
  std::atomic<int> passes_{0};
  std::shared_ptr<platform::fake::HookedFileSystem> files_;
  std::unique_ptr<Source> source_;
};

TEST_F(SourceTest, MatchesOnRequestTimeOutputAndSession) {
  const Line line = At("req_1");
  Append("p/s.jsonl", line.Text());
  // Find answers from the cache, which is empty until this Lookup's pass ends.
  EXPECT_FALSE(Find(line));  // the first question only starts the first pass
  source().WaitIdle();
  struct Case {
    const char* name;
    Query query;
    std::optional<uint64_t> want;
  };
  // The query time may differ from the line's by up to 5 minutes either way, inclusive. A zero
  // time or a malformed request id never matches.
  const std::vector<Case> cases = {
      {"exact", {"req_1", "sess_1", 350, line.at}, 120},
      {"without session", {"req_1", "", 350, line.at}, 120},
      {"another session", {"req_1", "sess_2", 350, line.at}, std::nullopt},
      {"another output", {"req_1", "", 351, line.at}, std::nullopt},
      {"another request", {"req_2", "", 350, line.at}, std::nullopt},
      {"5 min later", {"req_1", "", 350, line.at + minutes(5)}, 120},
      {"5 min earlier", {"req_1", "", 350, line.at - minutes(5)}, 120},
      {"5 min 1 ns later", {"req_1", "", 350, line.at + minutes(5) + nanoseconds(1)}, std::nullopt},
      {"5 min 1 ns earlier",
       {"req_1", "", 350, line.at - minutes(5) - nanoseconds(1)},
       std::nullopt},
      {"no time", {"req_1", "", 350, base::kZeroTime}, std::nullopt},
      {"invalid request id", {"req 1", "", 350, line.at}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source().Lookup(c.query), c.want) << c.name;
  }
  // Entries count for 15 minutes after their time, whatever the question.
  Advance(minutes(15) - seconds(5));
  EXPECT_EQ(Find(line), 120u);
  // That Find moved past the 250 ms gate and started a pass; waiting keeps it from overlapping
  // what follows.
  source().WaitIdle();
  Advance(nanoseconds(1));
  EXPECT_FALSE(Find(line));
  // Even a query stamped now finds nothing: the entry's own age, not the query's, decides expiry.
  EXPECT_FALSE(source().Lookup({"req_1", "", 350, Now()}));
}

// Passes start at 0, 250 and 500 ms of test time. A Lookup 100 ms after a pass starts none, and
// one 250 ms after starts the next.
TEST_F(SourceTest, PassesStartAtMostEvery250Milliseconds) {
  (void)source().Lookup({"req_1", "", 1, Now()});
  source().WaitIdle();
  EXPECT_EQ(passes_, 1);
  Advance(milliseconds(100));
  (void)source().Lookup({"req_1", "", 1, Now()});
  source().WaitIdle();
  EXPECT_EQ(passes_, 1);
  Advance(milliseconds(150));
  (void)source().Lookup({"req_1", "", 1, Now()});
  source().WaitIdle();
  EXPECT_EQ(passes_, 2);

  // Never two at once: a Lookup while a pass runs starts none.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook holds each pass inside its folder read until release. The shared future is captured
  // by value, so the hook outlives this scope safely.
  files_->before_read_dir = [released](std::string_view) { released.wait(); };
  Advance(milliseconds(250));
  (void)source().Lookup({"req_1", "", 1, Now()});
  // Two Lookups, each past the gate, while the first pass is held: only one pass runs, so passes_
  // reaches 3, not 4.
  Advance(milliseconds(250));
  (void)source().Lookup({"req_1", "", 1, Now()});
  release.set_value();
  source().WaitIdle();
  EXPECT_EQ(passes_, 3);

  // A clock set back does not stop the passes.
  Advance(-minutes(10));
  (void)source().Lookup({"req_1", "", 1, Now()});
  source().WaitIdle();
  EXPECT_EQ(passes_, 4);
}

TEST_F(SourceTest, ALineIsReadOnlyOnceItsLineFeedIsWritten) {
  const Line line = At("req_1");
  const std::string text = line.Text();
  // Everything but the line feed: the line is not complete, so the first pass must not take it.
  Append("p/s.jsonl", text.substr(0, text.size() - 1));
  Pass();
  EXPECT_FALSE(Find(line));
  Append("p/s.jsonl", "\n");
  Pass();
  EXPECT_EQ(Find(line), 120u);
}

// The file is 1 MiB past tail_start, so its last mebibyte begins in the middle of the "across"
// line. The reader starts at the next line start, reading "late", skipping "across" and never
// seeing "early".
TEST_F(SourceTest, AFirstSeenLargeFileIsReadFromALineStartInItsLastMebibyte) {
  // 3 MiB of other lines; the line across the 1 MiB mark is skipped, the
  // ones after it are read, the ones before it never.
  const Line early = At("req_early");
  const Line across = At("req_across");
  const Line late = At("req_late");
  const std::string filler =
      json::serialize(json::object{{"type", "user"}, {"text", std::string(1000, 'x')}}) + "\n";
  std::string text = early.Text();
  while (text.size() < (2u << 20)) text += filler;
  // tail_start lies halfway into the "across" line, once that line is appended.
  const size_t tail_start = text.size() + across.Text().size() / 2;  // inside "across"
  text += across.Text() + late.Text();
  // The final size is tail_start plus 1 MiB exactly.
  const size_t size = tail_start + (1u << 20);
  while (text.size() + 2 * filler.size() < size) text += filler;
  const std::string last = json::serialize(json::object{{"type", "user"}, {"text", ""}});
  // The closing user line is padded to hit the size exactly. Its last two characters are dropped,
  // x's are added, and a quote, brace and line feed restore it.
  text += last.substr(0, last.size() - 2) + std::string(size - text.size() - last.size() - 1, 'x') +
          "\"}\n";
  ASSERT_EQ(text.size(), size);
  Append("p/s.jsonl", text);
  ASSERT_GT(text.size(), 3u << 20);
  Pass();
  EXPECT_EQ(Find(late), 120u);
  EXPECT_FALSE(Find(across));
  EXPECT_FALSE(Find(early));
}

TEST_F(SourceTest, TruncationAndReplacementRestartReading) {
  const Line first = At("req_first");
  Append("p/s.jsonl", first.Text());
  Pass();
  ASSERT_EQ(Find(first), 120u);

  // Truncated below the cursor: read again from the start.
  Line shorter = At("req_b");
  // Size 0 and then one short line leave the file shorter than the cursor's offset, which forces a
  // reread from the start.
  fs::resize_file(root_ + "/p/s.jsonl", 0);
  Append("p/s.jsonl", shorter.Text());
  Pass();
  EXPECT_EQ(Find(shorter), 120u);

  // Replaced by a longer file: read from its start, not from the old
  // offset, which now falls inside its first line.
  Line replaced = At("req_replaced");
  // The 100-character message id makes the new first line longer than the old file, so the old
  // offset points inside it.
  replaced.message = "msg_" + std::string(100, 'r');
  const Line after = At("req_after");
  Replace("p/s.jsonl", replaced.Text() + after.Text());
  Pass();
  EXPECT_EQ(Find(replaced), 120u);
  EXPECT_EQ(Find(after), 120u);
}

// a and b share a request and a time but differ in thinking, so they conflict and neither is
// answered. old and newer sit in separate files, and newer is one second later with other counts,
// so newer wins. old's query for 350 output then matches nothing, as the entry now holds 400.
TEST_F(SourceTest, DisagreeingLinesConflictAndLaterLinesWin) {
  Line a = At("req_conflict");
  Line b = a;
  b.thinking = 90;
  Line old = At("req_later", seconds(10));
  Line newer = old;
  newer.at = old.at + seconds(1);
  newer.output = 400;
  newer.thinking = 200;
  Append("p/s.jsonl", a.Text() + b.Text() + old.Text());
  Append("p/t.jsonl", newer.Text());
  Pass();
  EXPECT_FALSE(Find(a));
  EXPECT_FALSE(Find(b));
  EXPECT_EQ(Find(newer), 200u);
  EXPECT_FALSE(Find(old));
}

// Each case file holds one line with its own request. Only real files ending in ".jsonl", at most
// five levels down, inside the root and modified within 15 minutes, are read. A link to a file or
// folder outside is not followed.
TEST_F(SourceTest, ReadsOnlyRegularRecentTranscriptsInsideTheTree) {
  fs::create_directories(root_ + "/a/b/c/d/e");
  fs::create_directories(top_ + "/outside");
  fs::create_symlink(top_ + "/outside/target.jsonl", root_ + "/p/link.jsonl");
  fs::create_directory_symlink(top_ + "/outside", root_ + "/linked");
  // A FIFO that looks like a transcript must not stall the pass.
  ASSERT_EQ(::mkfifo((root_ + "/p/fifo.jsonl").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string file;  // holds one line
    bool read;
  };
  const std::vector<Case> cases = {
      {"five levels down", root_ + "/a/b/c/d/s.jsonl", true},
      {"six levels down", root_ + "/a/b/c/d/e/s.jsonl", false},
      {"a linked transcript", top_ + "/outside/target.jsonl", false},
      {"in a linked folder", top_ + "/outside/s.jsonl", false},
      {"another suffix", root_ + "/p/s.json", false},
      {"stale", root_ + "/p/stale.jsonl", false},
      {"bare suffix", root_ + "/p/.jsonl", true},
  };
  std::vector<Line> lines;
  for (const Case& c : cases) {
    lines.push_back(At(fmt::format("req_{}", lines.size())));
    // Writing through the link at root_/p/link.jsonl would reach the same target, so these writes
    // go to the real outside paths.
    std::ofstream(c.file, std::ios::binary) << lines.back().Text();
  }
  // One second older than the 15 minute window.
  SetModified(root_ + "/p/stale.jsonl", Now() - minutes(15) - seconds(1));

  Pass();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Find(lines[i]).has_value(), cases[i].read) << cases[i].name;
  }
}

// The 511 empty files f0 to f510 plus the folder "p" make 512 entries in the root, filling the
// walk before "p" is opened. Removing f0 leaves room for one entry inside "p".
TEST_F(SourceTest, TheWalkReadsAt512FolderEntriesAndTheNewest64Files) {
  // 511 entries and the folder "p" fill the walk's budget: what lies in
  // "p" is not read until one entry goes.
  const Line line = At("req_deep");
  Append("p/s.jsonl", line.Text());
  // Append with no text just creates an empty file.
  for (int i = 0; i < 511; ++i) Append(fmt::format("f{}", i), "");
  Pass();
  EXPECT_FALSE(Find(line));
  fs::remove(root_ + "/f0");
  Pass();
  EXPECT_EQ(Find(line), 120u);

  // Of 65 transcripts only the 64 newest are read.
  for (int i = 1; i < 511; ++i) fs::remove(root_ + fmt::format("/f{}", i));
  fs::remove(root_ + "/p/s.jsonl");
  std::vector<Line> lines;
  for (int i = 0; i < 65; ++i) {
    lines.push_back(At(fmt::format("req_{}", i)));
    const std::string path = fmt::format("p/n{}.jsonl", i);
    Append(path, lines.back().Text());
    // The modification time of file n is 100 - n seconds ago: n0 is the oldest at 100 s, n64 the
    // newest at 36 s. Only n0 falls outside the 64.
    SetModified(root_ + "/" + path, Now() - seconds(100 - i));
  }
  Pass();
  EXPECT_FALSE(Find(lines[0]));
  for (int i = 1; i < 65; ++i) EXPECT_EQ(Find(lines[i]), 120u) << i;
}

// The 300 KiB line is past the 256 KiB limit. Its first 200 KiB hold no line feed, so the first
// pass ends inside it, and the second pass must still drop the rest before reading the good line.
TEST_F(SourceTest, OverlongLinesAreSkippedAcrossPasses) {
  // A line of 300 KiB, written in two halves with a pass between them, and
  // a good line after it.
  const std::string huge =
      json::serialize(json::object{{"type", "user"}, {"text", std::string(300 << 10, 'x')}});
  const Line line = At("req_after");
  Append("p/s.jsonl", huge.substr(0, 200 << 10));
  Pass();
  Append("p/s.jsonl", huge.substr(200 << 10) + "\n" + line.Text());
  Pass();
  EXPECT_EQ(Find(line), 120u);
}

TEST_F(SourceTest, AFileSwappedAfterTheWalkIsNotRead) {
  const Line first = At("req_first");
  Append("p/s.jsonl", first.Text());
  const Line swapped = At("req_swapped");
  bool swap = true;
  // The hook swaps the file once, between the walk choosing it and its open. The first pass then
  // reads nothing from it, not even "first", which was there all along.
  files_->before_open_file = [&](std::string_view) {
    // std::exchange makes the hook fire on the first open only.
    if (!std::exchange(swap, false)) return;
    Replace("p/s.jsonl", first.Text() + swapped.Text());
  };
  Pass();
  EXPECT_FALSE(Find(first));
  Pass();  // the new file, read under the reset rule
  EXPECT_EQ(Find(first), 120u);
  EXPECT_EQ(Find(swapped), 120u);
}

// The times run from 60 s ago for r0 up to 4.096 s later for r4096. r0 to r2499 go to newer.jsonl;
// the rest go to older.jsonl, dated one second back. The first pass reads newer.jsonl whole and
// older.jsonl up to r4095. The second pass adds r4096 and evicts r0, the oldest entry.
TEST_F(SourceTest, BothCapsHold4096Entries) {
  // 4,097 requests in two files: a pass takes 4,096 of them, the next the
  // last one, and the cache then drops the oldest.
  std::string newer, older;
  std::vector<Line> lines;
  for (int i = 0; i < 4097; ++i) {
    lines.push_back(At(fmt::format("r{}", i), seconds(60) - milliseconds(i)));
    (i < 2500 ? newer : older) += lines.back().Text();
  }
  Append("p/newer.jsonl", newer);
  Append("p/older.jsonl", older);
  SetModified(root_ + "/p/older.jsonl", Now() - seconds(1));
  // Each file stays under 1 MiB, so only the entry caps limit what is read.
  ASSERT_LT(newer.size(), 1u << 20);
  ASSERT_LT(older.size(), 1u << 20);
  Pass();
  EXPECT_EQ(Find(lines[0]), 120u);
  EXPECT_EQ(Find(lines[4095]), 120u);
  EXPECT_FALSE(Find(lines[4096]));
  Pass();
  EXPECT_EQ(Find(lines[4096]), 120u);
  EXPECT_EQ(Find(lines[1]), 120u);
  EXPECT_FALSE(Find(lines[0]));
}

TEST_F(SourceTest, ClearForgetsAndDropsTheRunningPass) {
  const Line line = At("req_1");
  Append("p/s.jsonl", line.Text());
  Pass();
  ASSERT_EQ(Find(line), 120u);
  source().Clear();
  // Clear reopens the gate, so this Find starts a pass though the clock has not moved.
  EXPECT_FALSE(Find(line));  // and starts a pass at once: the clock did not move
  source().WaitIdle();
  EXPECT_EQ(passes_, 2);
  EXPECT_EQ(Find(line), 120u);

  // Clear while a pass is held inside the walk: its results never land.
  source().Clear();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool hold = true;
  // hold is captured by reference and exchanged, so only the first folder read of the next pass
  // waits.
  files_->before_read_dir = [&, released](std::string_view) {
    if (!std::exchange(hold, false)) return;
    entered.set_value();
    released.wait();
  };
  EXPECT_FALSE(Find(line));
  // Waits until the pass is surely inside its walk, so the Clear below hits a running pass.
  entered.get_future().wait();
  source().Clear();
  EXPECT_FALSE(Find(line));  // a pass is still running: none starts
  release.set_value();
  source().WaitIdle();
  EXPECT_EQ(passes_, 3);
  // This Find starts pass four, now that the dropped one has ended.
  EXPECT_FALSE(Find(line));  // the dropped pass left nothing; this one starts anew
  source().WaitIdle();
  EXPECT_EQ(passes_, 4);
  EXPECT_EQ(Find(line), 120u);
}

// ctx_ is set before the first source() call, so the Source is built on the cancellable context.
TEST_F(SourceTest, NothingAnswersOnceTheContextEndsOrTheSourceCloses) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  const Line line = At("req_1");
  Append("p/s.jsonl", line.Text());
  Pass();
  ASSERT_EQ(Find(line), 120u);
  cancel();
  EXPECT_FALSE(Find(line));
  // Past the gate, yet an ended context still starts no pass: passes_ stays at 1.
  Advance(seconds(1));
  EXPECT_FALSE(Find(line));
  source().WaitIdle();
  EXPECT_EQ(passes_, 1);
  source().Close();
  // Closing twice must be harmless.
  source().Close();
}

TEST_F(SourceTest, AMissingRootReadsNothing) {
  // With the root gone, and then replaced by a link to its parent folder, each pass still runs and
  // counts, and nothing is ever found.
  fs::remove_all(root_);
  Pass();
  fs::create_directory_symlink(top_, root_);
  Pass();
  EXPECT_FALSE(Find(At("req_1")));
}

}  // namespace
}  // namespace parvel::claudeusage
