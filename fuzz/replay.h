// What every harness binary shares: the harness's entry points (the
// libFuzzer interface, so a harness runs under any engine that speaks it),
// the check that stops a run when a reader breaks its own promise, and the
// replay of stored inputs that the regression tests run.
#ifndef PARVEL_FUZZ_REPLAY_H_
#define PARVEL_FUZZ_REPLAY_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// Defined by each harness: runs one input; returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optionally defined by a harness: runs once before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace parvel::fuzz {

// Prints what failed and aborts, which the fuzzer records as a finding and
// the regression test as a failure.
[[noreturn]] void CheckFailed(const char* what, const char* file, int line);

void Initialize(int* argc, char*** argv);
void RunOne(std::string_view input);

// For a harness whose first byte picks the reader: runs readers[data[0] %
// N] over the bytes after it; an empty input runs none.
using Reader = void (*)(std::string_view);
template <size_t N>
void RunPicked(const uint8_t* data, size_t size, const Reader (&readers)[N]) {
  if (size == 0) return;
  readers[data[0] % N](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
}

// Runs every file named on the command line, and every file inside each
// folder named (in name order); standard input once when nothing is named.
// 0 when all ran, 1 when a path cannot be read or nothing was found.
int ReplayMain(int argc, char** argv);

}  // namespace parvel::fuzz

#define PARVEL_FUZZ_CHECK(cond) ((cond) ? (void)0 : ::parvel::fuzz::CheckFailed(#cond, __FILE__, __LINE__))

#endif  // PARVEL_FUZZ_REPLAY_H_
