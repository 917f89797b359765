// The Claude Code usage scanner: how many of a model request's output
// tokens were spent on thinking, read from Claude Code's own session
// transcripts (JSON Lines under ~/.claude/projects).
//
// A Source keeps a short-lived cache of per-request usage, keyed by the
// request identifier, and answers from it alone: Lookup never touches the
// disk and never waits. A Lookup may hand one background pass to the
// Source's worker thread; a pass walks the tree for the newest transcripts
// and reads their new tails, bounded in every way (512 folder entries, 64
// files, 100 ms, 4 MiB in all and 1 MiB a file, 256 KiB a line, 4,096
// entries), and passes start at least 250 ms apart. Files are only read,
// through a handle on the root that no path or link can leave.
//
// Thread-safe: Lookup, Clear and Close may be called from any thread. The
// worker stops when the context ends or Close runs; the destructor closes.
#ifndef PARVEL_INTERNAL_CLAUDEUSAGE_SOURCE_H_
#define PARVEL_INTERNAL_CLAUDEUSAGE_SOURCE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/json_read.h"
#include "internal/base/time_text.h"
#include "internal/platform/confined_files.h"

namespace parvel::claudeusage {

// The question: the thinking tokens of this request, sent at this time with
// this many output tokens.
struct Query {
  std::string RequestID;
  std::string SessionID;  // may be empty: then any session matches
  uint64_t OutputTokens = 0;
  base::Time At{};  // zero: no time, never matched
};

// What the upload's enrichment asks of a usage source.
class ClaudeUsageSource {
 public:
  virtual ~ClaudeUsageSource() = default;
  // The thinking tokens recorded for the query's request, or nullopt when
  // nothing matches.
  virtual std::optional<uint64_t> Lookup(const Query& query) = 0;
};

// Whether text is a request, session or message identifier: 1 to 255 ASCII
// letters, digits, "_" or "-".
bool ValidIdentifier(std::string_view text);

struct SourceConfig {
  // When it ends the source answers nothing and a running pass stops.
  base::Context ctx = base::Context::Background();
  // Absolute path of the transcript root.
  std::string root;
  // Wall time; the system clock when empty.
  std::function<base::Time()> now;
  // The confined reader; Linux's when empty.
  std::shared_ptr<platform::ConfinedFileSystem> files;
  // How long one pass may walk and read.
  std::chrono::steady_clock::duration pass_time = std::chrono::milliseconds(100);
};

class Source final : public ClaudeUsageSource {
 public:
  explicit Source(SourceConfig config);
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Answers from the cache; starts a background pass when none runs and the
  // last one started at least 250 ms ago.
  std::optional<uint64_t> Lookup(const Query& query) override;

  // Forgets everything read so far and stops the running pass, whose
  // results are then dropped; the next Lookup after it ends starts a pass
  // at once. Quick: never waits for the pass.
  void Clear();

  // Blocks until no pass is running.
  void WaitIdle();

  // Stops the worker and waits for it; a running pass ends at its next
  // check and its results are dropped. Lookup finds nothing afterwards.
  void Close();

  struct usage {
    std::string RequestID;
    std::string SessionID;
    uint64_t OutputTokens = 0;
    base::Time At{};
    uint64_t Thinking = 0;
    std::string MessageID;
    bool conflict = false;
  };
  struct cursor {
    platform::FileInfo info;
    int64_t offset = 0;
    bool discard = false;
  };
  using UsageMap = std::unordered_map<std::string, usage>;
  using CursorMap = std::unordered_map<std::string, cursor>;

 private:
  struct Pass {
    base::Context ctx;
    uint64_t generation = 0;
    CursorMap cursors;
    base::Time now;
  };

  void Work(std::stop_token stop);
  void refresh(Pass pass);

  const SourceConfig config_;

  std::mutex mu_;
  UsageMap cache_;                    // guarded by mu_
  CursorMap files_;                   // guarded by mu_
  base::Time last_scan_{};            // guarded by mu_
  bool scanning_ = false;             // guarded by mu_
  base::CancelFunc scan_cancel_;      // guarded by mu_
  uint64_t generation_ = 0;           // guarded by mu_
  std::optional<Pass> pending_;       // guarded by mu_: a pass for the worker
  bool stopped_ = false;              // guarded by mu_: the worker takes no more passes
  bool closed_ = false;               // guarded by mu_
  std::condition_variable_any work_;  // a pass is pending, or stop
  std::condition_variable idle_;      // a pass ended

  std::once_flag close_once_;
  std::atomic<bool> ended_{false};  // the context ended
  base::DoneRegistration ctx_watch_;
  std::jthread worker_;  // last: starts once everything above exists
};

// One transcript line read as usage, or nullopt when any rule fails: an
// assistant line with valid identifiers, a known stop reason, a time at
// most 15 minutes before now and at most 60 s after it, and an output count
// at least the thinking count.
std::optional<Source::usage> parseUsage(base::JsonValueParser& parser, std::string_view line,
                                        base::Time now);

// Two entries of one request: a session or message disagreement, or a held
// conflict, makes a conflict; an earlier fresh entry loses; at one time,
// different counts conflict.
Source::usage mergeUsage(const Source::usage& held, const Source::usage& fresh);

}  // namespace parvel::claudeusage

#endif  // PARVEL_INTERNAL_CLAUDEUSAGE_SOURCE_H_
