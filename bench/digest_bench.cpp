// SHA-256 over a large buffer, as bundle identity checks and image checks
// hash every byte of an app: the base digest beside libsodium's portable
// implementation, which it replaced, for reference.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <string>

#include "internal/base/digest.h"

namespace parvel::base {
namespace {

constexpr size_t kChunk = 65536;  // the read size of the file hashers

const std::string& Bytes() {
  static const std::string bytes = [] {
    std::string b(size_t{8} << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 2654435761u >> 13);
    return b;
  }();
  return bytes;
}

void BM_SHA256Stream(benchmark::State& state) {
  const std::string& bytes = Bytes();
  for (auto _ : state) {
    SHA256Hasher hasher;
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
      hasher.Update(std::string_view(bytes).substr(at, kChunk));
    }
    benchmark::DoNotOptimize(hasher.Final());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SHA256Stream);

void BM_LibsodiumSHA256Stream(benchmark::State& state) {
  const std::string& bytes = Bytes();
  for (auto _ : state) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
      crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                                std::min(kChunk, bytes.size() - at));
    }
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LibsodiumSHA256Stream);

// Short texts: device keys, markers, record digests.
void BM_SHA256Short(benchmark::State& state) {
  const std::string text(64, 'k');
  for (auto _ : state) benchmark::DoNotOptimize(SHA256(text));
}
BENCHMARK(BM_SHA256Short);

void BM_LibsodiumSHA256Short(benchmark::State& state) {
  const std::string text(64, 'k');
  unsigned char out[crypto_hash_sha256_BYTES];
  for (auto _ : state) {
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LibsodiumSHA256Short);

}  // namespace
}  // namespace parvel::base

BENCHMARK_MAIN();
