// The Claude usage scanner's two costs beside their floors: a Lookup on a
// full cache of 4,096 entries beside a bare mutex and hash-map find (target
// at most 2x), and one background pass over 64 transcripts of 4 MiB of
// realistic lines in all beside Boost.JSON parsing the same lines (target at
// most 1.5x). Both ratios, of the medians of five runs, are printed after
// the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "internal/base/files.h"
#include "internal/claudeusage/source.h"

namespace parvel::claudeusage {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::seconds;

constexpr int kFiles = 64;
constexpr size_t kFileBytes = 64 << 10;  // 64 files of 64 KiB: 4 MiB

// An assistant line as Claude Code writes it, with its message text.
std::string AssistantLine(const std::string& request, base::Time at, size_t text_bytes) {
  json::object line{
      {"parentUuid", "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b"},
      {"isSidechain", false},
      {"userType", "external"},
      {"cwd", "/Users/dev/work/app"},
      {"sessionId", "0f9e8d7c-6b5a-4c3d-9e2f-1a0b9c8d7e6f"},
      {"version", "2.0.14"},
      {"gitBranch", "main"},
      {"type", "assistant"},
      {"requestId", request},
      {"uuid", "3f0c6a1e-9d1b-4a51-8f57-2a3c1d0e9b77"},
      {"timestamp", base::FormatRecordTime(at)},
      {"message",
       {{"id", "msg_" + request},
        {"type", "message"},
        {"role", "assistant"},
        {"model", "claude-sonnet-4-5-20250929"},
        {"content", json::array{{{"type", "thinking"},
                                 {"thinking", std::string(120, 't')},
                                 {"signature", std::string(200, 's')}},
                                {{"type", "text"}, {"text", std::string(text_bytes, 'a')}}}},
        {"stop_reason", "end_turn"},
        {"stop_sequence", nullptr},
        {"usage",
         {{"input_tokens", 4},
          {"cache_creation_input_tokens", 1520},
          {"cache_read_input_tokens", 40211},
          {"output_tokens", 350},
          {"output_tokens_details", {{"thinking_tokens", 120}}},
          {"service_tier", "standard"}}}}}};
  return json::serialize(line) + "\n";
}

// A user line carrying a tool result.
std::string UserLine(size_t text_bytes) {
  json::object line{
      {"parentUuid", "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b"},
      {"sessionId", "0f9e8d7c-6b5a-4c3d-9e2f-1a0b9c8d7e6f"},
      {"type", "user"},
      {"timestamp", "2025-10-14T09:12:33.402Z"},
      {"message",
       {{"role", "user"},
        {"content", json::array{{{"type", "tool_result"},
                                 {"tool_use_id", "toolu_01ABCDEF"},
                                 {"content", std::string(text_bytes, 'r')}}}}}},
      {"toolUseResult", {{"stdout", std::string(text_bytes / 4, 'o')}, {"stderr", ""}}}};
  return json::serialize(line) + "\n";
}

// A tree of transcripts under a fresh temporary folder; removed on exit.
class Tree {
 public:
  Tree() {
    auto dir = base::MakeTempDir("parvel-claude-usage-bench");
    if (!dir) std::abort();
    top_ = *dir;
    root_ = top_ + "/projects";
  }
  ~Tree() { (void)base::RemoveAll(top_); }

  const std::string& root() const { return root_; }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
    lines_.push_back(text);
  }
  // Every file's lines, for the parse floor.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const std::string& text : lines_) {
      size_t start = 0;
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(text.substr(start, nl - start));
      }
    }
    return out;
  }

 private:
  std::string top_, root_;
  std::vector<std::string> lines_;
};

std::unique_ptr<Source> NewSource(const std::string& root, std::function<base::Time()> now) {
  SourceConfig config;
  config.root = root;
  config.now = std::move(now);
  config.pass_time = seconds(30);  // measure whole passes, never a cut one
  return std::make_unique<Source>(std::move(config));
}

void BM_Lookup(benchmark::State& state) {
  Tree tree;
  const base::Time now = base::Now();
  for (int f = 0; f < 8; ++f) {
    std::string text;
    for (int i = 0; i < 512; ++i) {
      text += AssistantLine(fmt::format("req_011C{:04}{:04}", f, i), now - seconds(30), 16);
    }
    tree.Write(fmt::format("-work-app/s{}.jsonl", f), text);
  }
  // A frozen clock: after the first pass no other starts.
  auto source = NewSource(tree.root(), [now] { return now; });
  (void)source->Lookup({"probe", "", 0, now});
  source->WaitIdle();
  const Query query{"req_011C00030200", "", 350, now - seconds(30)};
  if (source->Lookup(query) != 120u) state.SkipWithError("the cache is not full");
  for (auto _ : state) benchmark::DoNotOptimize(source->Lookup(query));
}
// The machine may be shared: each figure is the median of five runs.
BENCHMARK(BM_Lookup)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_MapFind(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<std::string, Source::usage> cache;
  for (int f = 0; f < 8; ++f) {
    for (int i = 0; i < 512; ++i) {
      const std::string id = fmt::format("req_011C{:04}{:04}", f, i);
      cache[id] = Source::usage{id, "s", 350, base::Now(), 120, "m", false};
    }
  }
  const std::string key = "req_011C00030200";
  for (auto _ : state) {
    std::lock_guard lock(mu);
    auto it = cache.find(key);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_MapFind)->Repetitions(5)->ReportAggregatesOnly(true);

// 64 transcripts of 64 KiB: tool results and assistant lines of mixed
// sizes, as a busy session writes them.
Tree& ScanTree() {
  static Tree* tree = [] {
    auto* t = new Tree();
    const base::Time now = base::Now();
    int request = 0;
    for (int f = 0; f < kFiles; ++f) {
      std::string text;
      for (int i = 0; text.size() < kFileBytes; ++i) {
        std::string line = i % 2 == 0 ? UserLine(600 + (i * 97) % 2400)
                                      : AssistantLine(fmt::format("req_{:06}", request++),
                                                      now - seconds(60), 200 + (i * 53) % 1200);
        if (text.size() + line.size() > kFileBytes) break;
        text += line;
      }
      t->Write(fmt::format("-work-app-{}/{:08x}.jsonl", f % 8, f * 2654435761u), text);
    }
    return t;
  }();
  return *tree;
}

void BM_ScanPass(benchmark::State& state) {
  Tree& tree = ScanTree();
  auto source = NewSource(tree.root(), base::Now);
  int64_t bytes = 0;
  for (const std::string& line : tree.Lines()) bytes += static_cast<int64_t>(line.size()) + 1;
  for (auto _ : state) {
    // Forgotten cursors: the pass reads every file whole again.
    source->Clear();
    (void)source->Lookup({"probe", "", 0, base::Now()});
    source->WaitIdle();
  }
  if (!source->Lookup({"req_000001", "", 350, base::Now() - seconds(60)})) {
    state.SkipWithError("the pass read nothing");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ScanPass)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ParseOnly(benchmark::State& state) {
  const std::vector<std::string> lines = ScanTree().Lines();
  int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size()) + 1;
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(json::parse(line));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ParseOnly)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace parvel::claudeusage

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  parvel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_Lookup", "BM_MapFind", parvel::bench::RatioReporter::Bound{2.0, false});
  reporter.PrintRatio("BM_ScanPass", "BM_ParseOnly", parvel::bench::RatioReporter::Bound{1.5, false});
  benchmark::Shutdown();
  return 0;
}
