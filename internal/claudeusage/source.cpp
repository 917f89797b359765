/*
 * Answers how many of an assistant request's output tokens were thinking tokens, by reading recent
 * JSONL transcripts under a configured root. Lookup answers from cache_ under mu_ and, at most
 * every 250 ms, hands a Pass to the worker thread, which runs refresh. refresh calls scanFiles,
 * where a Scan walks the tree, keeps the newest files and reads each from the cursor the last pass
 * left. Lines that pass a cheap text test go to parseUsage and are folded by request ID with
 * mergeUsage. refresh then ages and trims the cache, and installs it only if no Clear or
 * cancellation came in between.
 */
#include "internal/claudeusage/source.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "internal/base/json_read.h"
#include "internal/base/record.h"
#include "internal/platform/linux/beneath_file_system.h"

namespace parvel::claudeusage {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// The least time between the starts of two passes, measured on config_.now in Lookup.
constexpr auto kPassSpacing = milliseconds(250);
constexpr auto kMaxAge = minutes(15);      // cache entries and transcripts
constexpr auto kQuerySkew = minutes(5);    // query time against entry time
constexpr auto kFutureSkew = seconds(60);  // a line's time after now
constexpr size_t kMaxEntries = 4096;       // cache, and fresh entries a pass
constexpr size_t kWalkEntries = 512;
constexpr size_t kMaxDepthSlashes = 4;  // folders read: fewer "/" than this
constexpr size_t kMaxCandidates = 64;
// Bytes one pass may read across all files; kFileBytes caps each file and is also the length of
// tail read from a new file.
constexpr int64_t kPassBytes = 4 << 20;
constexpr int64_t kFileBytes = 1 << 20;
constexpr size_t kReadBuffer = 32 << 10;
// A line longer than this is skipped whole, up to its line feed.
constexpr size_t kMaxLine = 256 << 10;

// parseUsage refuses a line whose stop_reason is not in this list; an empty stop_reason is not in
// it.
constexpr std::string_view kStopReasons[] = {
    "end_turn",
    "tool_use",
    "max_tokens",
    "pause_turn",
    "stop_sequence",
    "refusal",
    "model_context_window_exceeded",
};

// A file found by the walk, with the stat taken then; scanFile compares that stat again to catch a
// file replaced in between.
struct candidate {
  std::string path;
  platform::FileInfo info;
};

// Whether line may be an assistant line: it holds "assistant" in quotes,
// or a \u escape that could spell it otherwise. Most lines of a transcript
// are not, and need no parsing.
bool MayBeAssistantLine(std::string_view line) {
  static constexpr std::string_view kType = "\"assistant\"";
  static const std::boyer_moore_horspool_searcher kSearch(kType.begin(), kType.end());
  if (std::search(line.begin(), line.end(), kSearch) != line.end()) return true;
  for (size_t i = line.find('\\'); i != std::string_view::npos; i = line.find('\\', i + 2)) {
    if (i + 1 < line.size() && line[i + 1] == 'u') return true;
  }
  return false;
}

// The age of t at now; negative for a time after now.
std::chrono::nanoseconds Age(base::Time t, base::Time now) { return base::TimeBetween(t, now); }

// The members of a transcript line that count; Claude Code's others are
// ignored. A count read as null stays absent.
struct ThinkingDetails {
  std::optional<uint64_t> thinking_tokens;
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("thinking_tokens", &ThinkingDetails::thinking_tokens));
  }
};
struct MessageUsage {
  std::optional<uint64_t> output_tokens;
  ThinkingDetails output_tokens_details;
  static constexpr auto JsonMembers() {
    return base::MemberTable(
        base::Member("output_tokens", &MessageUsage::output_tokens),
        base::Member("output_tokens_details", &MessageUsage::output_tokens_details));
  }
};
struct Message {
  std::string id;
  std::string stop_reason;
  MessageUsage usage;
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("id", &Message::id),
                             base::Member("stop_reason", &Message::stop_reason),
                             base::Member("usage", &Message::usage));
  }
};
struct TranscriptLine {
  std::string type;
  std::string request_id;
  std::string session_id;
  std::string timestamp;
  Message message;
  // The tables map JSON member names to fields for base::ReadJson; "requestId" and "sessionId"
  // fill fields spelled differently.
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("type", &TranscriptLine::type),
                             base::Member("requestId", &TranscriptLine::request_id),
                             base::Member("sessionId", &TranscriptLine::session_id),
                             base::Member("timestamp", &TranscriptLine::timestamp),
                             base::Member("message", &TranscriptLine::message));
  }
};

// What one pass reads, and the bounds it stops at.
class Scan {
 public:
  // ctx_ is kept by reference, so the context must outlive the Scan.
  Scan(const base::Context& ctx, SteadyTime deadline, base::Time now)
      : ctx_(ctx), deadline_(deadline), now_(now) {}

  // Entries found in this pass, keyed by request ID; Offer folds repeats of an ID.
  Source::UsageMap fresh;

  // A pass stops at 4096 fresh entries, at its deadline, or when its context ends; scanFile and
  // scanFiles check it between steps.
  bool Stopped() const {
    return fresh.size() >= kMaxEntries || std::chrono::steady_clock::now() >= deadline_ ||
           ctx_.Done();
  }

  // A breadth-first walk from the root's ".". One budget of 512 entries is shared by every
  // ReadDir, and each ReadDir gets only what is left.
  std::vector<candidate> findFiles(platform::ConfinedRoot& root) {
    std::vector<candidate> found;
    std::deque<std::string> queue{"."};
    size_t budget = kWalkEntries;
    while (!queue.empty() && budget > 0 && !ctx_.Done() &&
           std::chrono::steady_clock::now() < deadline_) {
      const std::string dir = std::move(queue.front());
      queue.pop_front();
      auto entries = root.ReadDir(dir, budget);
      if (!entries) continue;
      budget -= entries->size();
      for (const platform::DirEntry& entry : *entries) {
        if (entry.kind == platform::FileKind::kSymlink) continue;
        std::string path = dir == "." ? entry.name : dir + "/" + entry.name;
        if (entry.kind == platform::FileKind::kDirectory) {
          // The slash count sets the depth: "a/b/c/d" has three slashes and is queued, but
          // "a/b/c/d/e" has four and is not, so files are found inside up to four levels of
          // folders.
          if (static_cast<size_t>(std::count(path.begin(), path.end(), '/')) < kMaxDepthSlashes) {
            queue.push_back(std::move(path));
          }
          continue;
        }
        if (entry.name.size() <= 5 || !entry.name.ends_with(".jsonl")) continue;
        // Lstat does not follow a link that has appeared since ReadDir, and its modification time
        // decides freshness.
        auto info = root.Lstat(path);
        if (!info || info->kind != platform::FileKind::kRegular) continue;
        if (Age(info->modified, now_) > kMaxAge) continue;
        found.push_back({std::move(path), *info});
      }
    }
    // Sorted newest first, so the cut to 64 keeps the files modified most recently.
    std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
      return a.info.modified > b.info.modified;
    });
    if (found.size() > kMaxCandidates) found.resize(kMaxCandidates);
    return found;
  }

  // Reads one transcript from start, at most allowed bytes; returns the
  // cursor to keep and the bytes consumed.
  std::pair<Source::cursor, int64_t> scanFile(platform::ConfinedRoot& root, const candidate& c,
                                              const Source::cursor& start, int64_t allowed) {
    // Returned when the file cannot be read now: the old offset with the walk's stat, and no bytes
    // counted against the budget.
    const Source::cursor unchanged{c.info, start.offset, start.discard};
    // The file read must be the one the walk saw, and the path must still
    // name it.
    auto status = root.Lstat(c.path);
    // The path is checked before opening and the open file after, so a file swapped in between is
    // not read under the old cursor.
    if (!status || status->kind != platform::FileKind::kRegular || !status->SameFile(c.info)) {
      return {unchanged, 0};
    }
    auto file = root.OpenFile(c.path);
    if (!file) return {unchanged, 0};
    auto opened = (*file)->Stat();
    if (!opened || opened->kind != platform::FileKind::kRegular || !opened->SameFile(*status)) {
      return {unchanged, 0};
    }
    if (start.offset < 0) return {unchanged, 0};

    const int64_t limit = start.offset + allowed;
    int64_t next_read = start.offset;  // file offset of the next read
    int64_t pos = start.offset;        // file offset past the last chunk taken
    // committed trails pos by an unfinished last line: reading "x\ny" from offset 0 to the end
    // leaves committed 2 and pos 3, so the cursor keeps 2 while 3 bytes count as consumed.
    int64_t committed = start.offset;  // file offset past the last line feed
    // discard is true while the rest of a line is being skipped, either a line too long or one
    // whose start lies before a tail read began.
    bool discard = start.discard;
    size_t used = 0, have = 0;  // buffer_[used, have) not yet taken
    line_.clear();
    while (!Stopped()) {
      if (used == have) {
        const int64_t want = std::min<int64_t>(kReadBuffer, limit - next_read);
        if (want <= 0) break;
        auto n =
            (*file)->ReadAt(next_read, std::span<char>(buffer_.data(), static_cast<size_t>(want)));
        // A read error or the end of the file ends this call; a later pass goes on from the
        // cursor.
        if (!n || *n == 0) break;
        next_read += static_cast<int64_t>(*n);
        used = 0;
        have = *n;
      }
      // A chunk runs up to and including the next line feed, or to the end
      // of what the buffer holds.
      const char* begin = buffer_.data() + used;
      const void* nl = std::memchr(begin, '\n', have - used);
      // For a buffer "ab\ncd" with used 0, the first chunk is "ab\n" (end 3) and the next is "cd"
      // (end 5), which is incomplete.
      const size_t end =
          nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - buffer_.data()) + 1
                        : have;
      const std::string_view chunk(begin, end - used);
      used = end;
      pos += static_cast<int64_t>(chunk.size());
      const bool complete = chunk.back() == '\n';
      std::string_view line;
      // Once the gathered line would pass 256 KiB it is dropped, and discard stays on until the
      // next line feed.
      if (discard || line_.size() + chunk.size() > kMaxLine) {
        line_.clear();
        discard = true;
      } else if (complete && line_.empty()) {
        line = chunk;  // whole in the buffer: no copy
      } else {
        line_.append(chunk);
        line = line_;
      }
      if (complete) {
        // The line feed is cut off before the line is offered.
        if (!discard) Offer(line.substr(0, line.size() - 1));
        discard = false;
        committed = pos;
        line_.clear();
      }
    }
    // A line without its line feed is read again, whole, by a later pass;
    // a line being skipped goes on being skipped from where this one ended.
    return {Source::cursor{c.info, discard ? pos : committed, discard}, pos - start.offset};
  }

 private:
  // The cheap text test runs first, then the full parse; a request ID seen again in the same pass
  // is folded with mergeUsage.
  void Offer(std::string_view line) {
    if (!MayBeAssistantLine(line)) return;
    auto entry = parseUsage(parser_, line, now_);
    if (!entry) return;
    auto [it, inserted] = fresh.try_emplace(entry->RequestID, *entry);
    if (!inserted) it->second = mergeUsage(it->second, *entry);
  }

  const base::Context& ctx_;
  const SteadyTime deadline_;
  const base::Time now_;
  std::array<char, kReadBuffer> buffer_;
  // Gathers a line across chunks and reads; as a member, its storage is reused between lines and
  // files.
  std::string line_;
  base::JsonValueParser parser_;
};

// One pass over the newest transcripts under root: the fresh entries, and
// the cursors to keep.
std::pair<Source::UsageMap, Source::CursorMap> scanFiles(
    platform::ConfinedFileSystem& files, const std::string& root_path, const base::Context& ctx,
    const Source::CursorMap& previous, base::Time now,
    std::chrono::steady_clock::duration pass_time) {
  if (ctx.Done()) return {};
  // When the root cannot be opened, both maps come back empty; refresh then installs the empty
  // cursors, so the next pass reads each file afresh.
  auto root = files.OpenRoot(root_path);
  if (!root) return {};
  auto scan = std::make_unique<Scan>(ctx, std::chrono::steady_clock::now() + pass_time, now);
  const std::vector<candidate> candidates = scan->findFiles(**root);

  // Only cursors of files found now are carried over, so a file that drops out of the newest 64
  // loses its cursor.
  Source::CursorMap cursors;
  for (const candidate& c : candidates) {
    if (auto it = previous.find(c.path); it != previous.end()) cursors.emplace(c.path, it->second);
  }
  int64_t budget = kPassBytes;
  for (const candidate& c : candidates) {
    if (budget <= 0 || scan->Stopped()) break;
    auto it = cursors.find(c.path);
    const bool known = it != cursors.end();
    // A cursor at or past the end, on the same file with the same size and modification time,
    // means nothing new, so the file is skipped at no cost to the budget.
    if (known && it->second.offset >= c.info.size && it->second.info.SameFile(c.info) &&
        it->second.info.size == c.info.size && it->second.info.modified == c.info.modified) {
      continue;  // fully read and untouched
    }
    Source::cursor start;
    if (!known || !it->second.info.SameFile(c.info) || c.info.size < it->second.offset) {
      // New, replaced or truncated: its last MiB, from a line start.
      start.offset = c.info.size <= kFileBytes ? 0 : c.info.size - kFileBytes;
      start.discard = c.info.size > kFileBytes;
    } else {
      start = it->second;
    }
    // Each file gets at most 1 MiB, and less when the pass budget is nearly spent.
    auto [next, consumed] = scan->scanFile(**root, c, start, std::min(budget, kFileBytes));
    budget -= consumed;
    // The new cursor replaces the old one even when nothing was read, so the stat it keeps is the
    // current one.
    cursors.insert_or_assign(c.path, next);
  }
  return {std::move(scan->fresh), std::move(cursors)};
}

}  // namespace

// Accepts 1 to 255 characters, each an ASCII letter, a digit, '_' or '-'; the table is built at
// compile time.
bool ValidIdentifier(std::string_view text) {
  static constexpr auto kAllowed = [] {
    std::array<bool, 256> allowed{};
    for (int c = 0; c < 256; ++c) {
      allowed[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    }
    return allowed;
  }();
  if (text.empty() || text.size() > 255) return false;
  for (char c : text) {
    if (!kAllowed[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::optional<Source::usage> parseUsage(base::JsonValueParser& parser, std::string_view line,
                                        base::Time now) {
  auto value = parser.Parse(line);
  if (!value) return std::nullopt;
  TranscriptLine read;
  if (!base::ReadJson(**value, read, base::UnknownMembers::kIgnore)) return std::nullopt;
  const std::string& message_id = read.message.id;
  const std::optional<uint64_t>& output = read.message.usage.output_tokens;
  const std::optional<uint64_t>& thinking =
      read.message.usage.output_tokens_details.thinking_tokens;
  if (read.type != "assistant") return std::nullopt;
  // The request, session and message IDs must all pass ValidIdentifier, so an empty ID refuses the
  // line.
  if (!ValidIdentifier(read.request_id) || !ValidIdentifier(read.session_id) ||
      !ValidIdentifier(message_id)) {
    return std::nullopt;
  }
  if (std::find(std::begin(kStopReasons), std::end(kStopReasons), read.message.stop_reason) ==
      std::end(kStopReasons)) {
    return std::nullopt;
  }
  auto at = base::ParseRFC3339(read.timestamp);
  // A line older than 15 minutes, or more than 60 seconds ahead of now, is refused.
  if (!at || Age(*at, now) > kMaxAge || Age(now, *at) > kFutureSkew) return std::nullopt;
  // Both counts are required and thinking may not exceed output: output 100 with thinking 120 is
  // refused.
  if (!output || !thinking || *output < *thinking) return std::nullopt;
  return Source::usage{std::move(read.request_id),
                       std::move(read.session_id),
                       *output,
                       *at,
                       *thinking,
                       std::move(read.message.id),
                       false};
}

// Folds two entries for one request ID. A different session or message, or an earlier conflict,
// yields the fresh entry marked as a conflict, and the mark then stays. Otherwise the later entry
// wins, and two entries with the same time but different counts become a conflict, which Lookup
// refuses.
Source::usage mergeUsage(const Source::usage& held, const Source::usage& fresh) {
  if (held.SessionID != fresh.SessionID || held.MessageID != fresh.MessageID || held.conflict) {
    Source::usage merged = fresh;
    merged.conflict = true;
    return merged;
  }
  if (fresh.At < held.At) return held;
  Source::usage merged = fresh;
  if (fresh.At == held.At &&
      (fresh.Thinking != held.Thinking || fresh.OutputTokens != held.OutputTokens)) {
    merged.conflict = true;
  }
  return merged;
}

Source::Source(SourceConfig config)
    : config_([&] {
        // The defaults are filled in before config_ is built, so later code never sees an empty
        // clock or file system.
        if (!config.now) config.now = base::Now;
        if (!config.files) config.files = std::make_shared<platform::linux_os::BeneathFileSystem>();
        return std::move(config);
      }()) {
  // The worker starts in the body, after every member has been initialized.
  worker_ = std::jthread([this](std::stop_token stop) { Work(std::move(stop)); });
  // When the context ends, ended_ makes Lookup refuse at once without taking mu_, and the worker
  // is asked to stop.
  ctx_watch_ = config_.ctx.OnDone([this] {
    ended_.store(true, std::memory_order_release);
    worker_.request_stop();
  });
}

Source::~Source() { Close(); }

void Source::Close() {
  // Runs only once, so the destructor's call after an explicit Close does nothing.
  std::call_once(close_once_, [this] {
    ctx_watch_.Reset();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Cancels a pass in flight so that it can end early instead of holding up the join below.
      if (scan_cancel_) scan_cancel_();
    }
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
  });
}

std::optional<uint64_t> Source::Lookup(const Query& query) {
  if (ended_.load(std::memory_order_acquire) || !ValidIdentifier(query.RequestID) ||
      base::IsZero(query.At)) {
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  const base::Time now = config_.now();
  // A clock set back counts as time passed: waiting for it to catch up
  // would stop the passes for as long as it was set back.
  const bool spaced = base::IsZero(last_scan_) || now < last_scan_ ||
                      base::TimeBetween(last_scan_, now) >= kPassSpacing;
  // A pass starts only when none is running, the worker has not stopped and the spacing has
  // passed: with the last pass at 10.000 s, a lookup at 10.200 s starts none and one at 10.250 s
  // starts one.
  if (!scanning_ && !stopped_ && spaced) {
    scanning_ = true;
    last_scan_ = now;
    auto [pass_ctx, cancel] = base::Context::WithCancel(config_.ctx);
    scan_cancel_ = std::move(cancel);
    // The pass carries the generation, the cursors in files_ and now, so it runs without mu_.
    pending_ = Pass{std::move(pass_ctx), generation_, files_, now};
    work_.notify_one();
  }
  // The answer comes from the cache as it stands; a pass just started can only affect later
  // lookups.
  auto it = cache_.find(query.RequestID);
  if (it == cache_.end()) return std::nullopt;
  const usage& entry = it->second;
  // Conflicted entries, and entries older than 15 minutes at now, are refused.
  if (entry.conflict || Age(entry.At, now) > kMaxAge) return std::nullopt;
  const auto skew = base::TimeBetween(entry.At, query.At);
  // The query's time must lie within 5 minutes of the entry's, in either direction.
  if (skew > kQuerySkew || skew < -kQuerySkew) return std::nullopt;
  if (query.OutputTokens != entry.OutputTokens) return std::nullopt;
  // An empty session ID in the query skips the session check.
  if (!query.SessionID.empty() && query.SessionID != entry.SessionID) return std::nullopt;
  return entry.Thinking;
}

void Source::Clear() {
  std::lock_guard lock(mu_);
  // The new generation makes refresh discard the result of any pass already running; resetting
  // last_scan_ lets the next Lookup start a pass at once.
  ++generation_;
  if (scan_cancel_) scan_cancel_();
  cache_.clear();
  files_.clear();
  last_scan_ = base::kZeroTime;
}

void Source::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !scanning_; });
}

void Source::Work(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The stop_token overload returns false once a stop is requested, which ends the loop; mu_ is
  // released while refresh runs so Lookup is not held up.
  while (work_.wait(lock, stop, [this] { return pending_.has_value(); })) {
    Pass pass = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    refresh(std::move(pass));
    lock.lock();
  }
  // Stopped: a pass handed over but not started ends here, dropped.
  stopped_ = true;
  // A pass handed over but never run must still clear scanning_ and wake WaitIdle, or WaitIdle
  // would block for ever.
  if (pending_) {
    pending_.reset();
    scanning_ = false;
    if (auto cancel = std::exchange(scan_cancel_, nullptr)) cancel();
    idle_.notify_all();
  }
}

void Source::refresh(Pass pass) {
  bool current;
  {
    std::lock_guard lock(mu_);
    // A pass made stale by Clear or by cancellation skips the scan but still reaches the end of
    // refresh, which clears scanning_.
    current = pass.generation == generation_ && !pass.ctx.Done();
  }
  UsageMap fresh;
  CursorMap cursors;
  if (current) {
    std::tie(fresh, cursors) = scanFiles(*config_.files, config_.root, pass.ctx, pass.cursors,
                                         pass.now, config_.pass_time);
  }

  UsageMap next;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : cache_) {
      // Entries older than 15 minutes at the pass's time are dropped before the fresh ones are
      // merged in.
      if (Age(entry.At, pass.now) <= kMaxAge) next.emplace(id, entry);
    }
  }
  for (auto& [id, entry] : fresh) {
    auto [it, inserted] = next.try_emplace(id, entry);
    if (!inserted) it->second = mergeUsage(it->second, entry);
  }
  if (next.size() > kMaxEntries) {
    std::vector<std::pair<base::Time, std::string>> by_time;
    by_time.reserve(next.size());
    for (const auto& [id, entry] : next) by_time.emplace_back(entry.At, id);
    // With 4100 entries, excess is 4: nth_element puts the four oldest (by time, then ID) in
    // front, and those are erased.
    const auto excess = static_cast<std::ptrdiff_t>(next.size() - kMaxEntries);
    std::nth_element(by_time.begin(), by_time.begin() + excess - 1, by_time.end());
    for (auto it = by_time.begin(); it != by_time.begin() + excess; ++it) next.erase(it->second);
  }

  std::lock_guard lock(mu_);
  scanning_ = false;
  base::CancelFunc cancel = std::exchange(scan_cancel_, nullptr);
  // The cache was copied without the lock, so a Clear or a cancellation since then leaves this
  // result unused; scanning_ is cleared and WaitIdle is woken either way.
  if (pass.generation == generation_ && !pass.ctx.Done()) {
    cache_ = std::move(next);
    files_ = std::move(cursors);
  }
  if (cancel) cancel();
  idle_.notify_all();
}

}  // namespace parvel::claudeusage
