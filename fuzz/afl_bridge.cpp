// The bridge between GCC's coverage instrumentation and afl-fuzz.
//
// The harnesses and the libraries they test are built with
// -fsanitize-coverage=trace-pc,trace-cmp, so GCC calls the functions below
// at every basic block and every integer comparison. They fill afl-fuzz's
// shared coverage map (System V shared memory named by __AFL_SHM_ID) the
// way afl's own instrumentation does: one counter per edge between two
// blocks, plus, for comparisons against constants and for memcmp/strcmp,
// one counter per number of matching bytes, so that the fuzzer is rewarded
// for each byte of a magic value it gets right.
//
// main speaks afl-fuzz's fork-server protocol on descriptors 198 and 199
// and runs in persistent mode: one forked child takes up to kPersistentRuns
// inputs from standard input, stopping itself (SIGSTOP) after each so that
// afl-fuzz can read the map and hand it the next one. Run without afl-fuzz
// it replays the files and folders named on its command line (standard
// input when none), like the regression runner.
//
// This file itself must not be instrumented (see fuzz/CMakeLists.txt): the
// callbacks would call themselves.
#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/replay.h"

namespace {

// The markers afl-fuzz looks for in a binary: the map's variable (else it
// calls the target uninstrumented) and the persistent-mode signature.
constexpr char kShmEnv[] = "__AFL_SHM_ID";
const char* volatile persistent_signature = "##SIG_AFL_PERSISTENT##";

// afl-fuzz's fork-server descriptors: it writes "run" on the first and
// reads child ids and wait statuses from the second.
constexpr int kForkServerControl = 198;
constexpr int kForkServerStatus = 199;
constexpr unsigned kPersistentRuns = 20000;
constexpr size_t kMaxInput = 1 << 20;
constexpr size_t kDefaultMapSize = 1 << 16;

uint8_t private_map[kDefaultMapSize];
uint8_t* area = private_map;
uintptr_t area_mask = kDefaultMapSize - 1;
uintptr_t previous = 0;

// The callbacks run at every block: no sanitizer checks in them.
#define PARVEL_BRIDGE_HOT __attribute__((no_sanitize_address, no_sanitize_undefined))

PARVEL_BRIDGE_HOT inline uintptr_t Mix(uintptr_t pc) {
  uint64_t x = pc * 0x9E3779B97F4A7C15ull;
  return static_cast<uintptr_t>(x ^ (x >> 29));
}

PARVEL_BRIDGE_HOT inline void Hit(uintptr_t index) { area[index & area_mask]++; }

// One counter per count of matching bytes at this comparison.
PARVEL_BRIDGE_HOT inline void CompareHit(uintptr_t pc, uint64_t a, uint64_t b, unsigned bytes) {
  unsigned same = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    if (((a >> (8 * i)) & 0xff) == ((b >> (8 * i)) & 0xff)) ++same;
  }
  if (same == 0 || same == bytes) return;  // equality itself shows as an edge
  Hit(Mix(pc) + same);
}

PARVEL_BRIDGE_HOT inline void PrefixHit(uintptr_t pc, const void* s1, const void* s2, size_t n) {
  if (s1 == nullptr || s2 == nullptr) return;
  const auto* a = static_cast<const unsigned char*>(s1);
  const auto* b = static_cast<const unsigned char*>(s2);
  size_t same = 0;
  while (same < n && same < 32 && a[same] == b[same]) ++same;
  if (same == 0 || same == n) return;
  Hit(Mix(pc) + same);
}

// Our map size, told to afl-fuzz in the fork server's greeting; a smaller
// map that afl-fuzz was asked for (AFL_MAP_SIZE) wins. Indices are masked,
// so it is a power of two.
size_t MapSize() {
  const char* text = std::getenv("AFL_MAP_SIZE");
  if (text == nullptr) return kDefaultMapSize;
  unsigned long asked = std::strtoul(text, nullptr, 10);
  size_t size = 64;
  while (size * 2 <= asked && size * 2 <= kDefaultMapSize) size *= 2;
  return size;
}

void AttachSharedMap() {
  const char* id = std::getenv(kShmEnv);
  if (id == nullptr) return;
  void* map = shmat(std::atoi(id), nullptr, 0);
  if (map == reinterpret_cast<void*>(-1)) {
    std::perror("afl bridge: shmat");
    std::_Exit(1);
  }
  area = static_cast<uint8_t*>(map);
  area_mask = MapSize() - 1;
}

bool WriteAll(int fd, const void* data, size_t n) { return write(fd, data, n) == static_cast<ssize_t>(n); }

// Returns in each forked child; the server itself never returns.
void ServeForks() {
  // The greeting: options follow, namely the map size, as (size - 1) << 1
  // in the bits 0x00fffffe.
  constexpr uint32_t kOptionsEnabled = 0x80000001u, kOptionMapSize = 0x40000000u;
  const uint32_t hello = kOptionsEnabled | kOptionMapSize | static_cast<uint32_t>(area_mask << 1);
  if (!WriteAll(kForkServerStatus, &hello, 4)) std::_Exit(1);
  pid_t child = -1;
  bool stopped = false;
  for (;;) {
    uint32_t was_killed = 0;
    if (read(kForkServerControl, &was_killed, 4) != 4) std::_Exit(0);
    int status = 0;
    // afl-fuzz killed a stopped child meanwhile (a time-out): reap it.
    if (stopped && was_killed != 0) {
      stopped = false;
      if (waitpid(child, &status, 0) < 0) std::_Exit(1);
    }
    if (!stopped) {
      child = fork();
      if (child < 0) std::_Exit(1);
      if (child == 0) {
        close(kForkServerControl);
        close(kForkServerStatus);
        return;
      }
    } else {
      kill(child, SIGCONT);
      stopped = false;
    }
    if (!WriteAll(kForkServerStatus, &child, 4)) std::_Exit(1);
    if (waitpid(child, &status, WUNTRACED) < 0) std::_Exit(1);
    stopped = WIFSTOPPED(status);
    if (!WriteAll(kForkServerStatus, &status, 4)) std::_Exit(1);
  }
}

void ReadInput(std::string& buf) {
  buf.clear();
  char chunk[65536];
  for (;;) {
    ssize_t n = read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() >= kMaxInput) {
      buf.resize(kMaxInput);
      break;
    }
  }
}

}  // namespace

extern "C" {

PARVEL_BRIDGE_HOT void __sanitizer_cov_trace_pc() {
  uintptr_t here = Mix(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  Hit(here ^ previous);
  previous = (here & area_mask) >> 1;
}

void __sanitizer_cov_trace_cmp1(uint8_t, uint8_t) {}
void __sanitizer_cov_trace_cmp2(uint16_t, uint16_t) {}
void __sanitizer_cov_trace_cmp4(uint32_t, uint32_t) {}
void __sanitizer_cov_trace_cmp8(uint64_t, uint64_t) {}
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

void __sanitizer_cov_trace_const_cmp1(uint8_t, uint8_t) {}
PARVEL_BRIDGE_HOT void __sanitizer_cov_trace_const_cmp2(uint16_t a, uint16_t b) {
  CompareHit(reinterpret_cast<uintptr_t>(__builtin_return_address(0)), a, b, 2);
}
PARVEL_BRIDGE_HOT void __sanitizer_cov_trace_const_cmp4(uint32_t a, uint32_t b) {
  CompareHit(reinterpret_cast<uintptr_t>(__builtin_return_address(0)), a, b, 4);
}
PARVEL_BRIDGE_HOT void __sanitizer_cov_trace_const_cmp8(uint64_t a, uint64_t b) {
  CompareHit(reinterpret_cast<uintptr_t>(__builtin_return_address(0)), a, b, 8);
}

// cases[0] is the number of cases, cases[1] the operand's width in bits.
PARVEL_BRIDGE_HOT void __sanitizer_cov_trace_switch(uint64_t value, uint64_t* cases) {
  const uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const unsigned bytes = static_cast<unsigned>(cases[1] / 8);
  for (uint64_t i = 0; i < cases[0]; ++i) {
    CompareHit(pc + i, value, cases[2 + i], bytes == 0 ? 1 : bytes);
  }
}

// AddressSanitizer's interceptors call these after the real function.
PARVEL_BRIDGE_HOT void __sanitizer_weak_hook_memcmp(void* pc, const void* a, const void* b, size_t n, int) {
  PrefixHit(reinterpret_cast<uintptr_t>(pc), a, b, n);
}
PARVEL_BRIDGE_HOT void __sanitizer_weak_hook_strncmp(void* pc, const char* a, const char* b, size_t n, int) {
  if (a == nullptr || b == nullptr) return;
  PrefixHit(reinterpret_cast<uintptr_t>(pc), a, b, std::min({n, strnlen(a, n), strnlen(b, n)}));
}
PARVEL_BRIDGE_HOT void __sanitizer_weak_hook_strcmp(void* pc, const char* a, const char* b, int) {
  if (a == nullptr || b == nullptr) return;
  PrefixHit(reinterpret_cast<uintptr_t>(pc), a, b, std::min(std::strlen(a), std::strlen(b)));
}

}  // extern "C"

int main(int argc, char** argv) {
  (void)persistent_signature;
  parvel::fuzz::Initialize(&argc, &argv);
  AttachSharedMap();
  if (fcntl(kForkServerStatus, F_GETFD) == -1) {
    // Not under afl-fuzz: replay what the command line names.
    return parvel::fuzz::ReplayMain(argc, argv);
  }
  ServeForks();

  // A forked child: one input per pass, stopping between passes.
  const bool persistent = std::getenv("__AFL_PERSISTENT") != nullptr;
  std::string input;
  for (unsigned pass = 0; pass < kPersistentRuns; ++pass) {
    if (pass > 0) {
      if (!persistent) break;
      raise(SIGSTOP);
    }
    previous = 0;
    area[0] = 1;
    ReadInput(input);
    parvel::fuzz::RunOne(input);
  }
  // What runs on the way out must not count for the last input.
  area = private_map;
  return 0;
}
