// A console reporter that keeps each benchmark's time per iteration, so that
// a run can end by saying how its benchmarks compare. With repetitions the
// median counts, else the one run.
#ifndef PARVEL_BENCH_RATIO_REPORTER_H_
#define PARVEL_BENCH_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parvel::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Seconds per iteration.
  struct Times {
    double real = 0;
    double cpu = 0;
  };
  // What a ratio is held to: at least or at most value.
  struct Bound {
    double value;
    bool at_least;
  };

  // In colour only to a terminal.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      // The adjusted times are in the run's unit: per second, so many.
      const double per_second = benchmark::GetTimeUnitMultiplier(run.time_unit);
      (median ? medians_ : singles_)[Name(run)] = {run.GetAdjustedRealTime() / per_second,
                                                   run.GetAdjustedCPUTime() / per_second};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The times of a benchmark by its name and arguments ("BM_Intake/1").
  std::optional<Times> Of(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (auto it = singles_.find(name); it != singles_.end()) return it->second;
    return std::nullopt;
  }

  // Prints a's real time over b's, and whether it keeps to bound.
  void PrintRatio(const std::string& a, const std::string& b,
                  std::optional<Bound> bound = std::nullopt) const {
    auto x = Of(a), y = Of(b);
    if (!x || !y || y->real <= 0) return;
    const double ratio = x->real / y->real;
    std::printf("%s / %s = %.2f (real time)", a.c_str(), b.c_str(), ratio);
    if (bound) {
      const bool met = bound->at_least ? ratio >= bound->value : ratio <= bound->value;
      std::printf(" (target at %s %.2f): %s", bound->at_least ? "least" : "most", bound->value,
                  met ? "met" : "missed");
    }
    std::printf("\n");
  }

 private:
  static std::string Name(const Run& run) {
    std::string name = run.run_name.function_name;
    if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
    return name;
  }

  std::map<std::string, Times> medians_;
  std::map<std::string, Times> singles_;
};

}  // namespace parvel::bench

#endif  // PARVEL_BENCH_RATIO_REPORTER_H_
