// An in-app update downloads a release image of up to 512 MiB: prepare
// streams it into the work folder in 64 KiB blocks with the size enforced
// byte by byte, then checks the Ed25519 signature over the mapped file.
// BM_Prepare takes a 256 MiB image through prepare from a loopback release
// server, over HTTPS with a test CA (/1) and plain HTTP (/0); the disk-image
// check is left out (its cost is the image tool's). Throughput in bytes/s.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "app/updates/in_app_update_download.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/scoped_env.h"
#include "tests/fakes/release_server.h"

namespace parvel::app::updates {
namespace {

using service_client::InAppUpdateAsset;
using service_client::InAppUpdateChannel;

constexpr size_t kImageSize = 256u << 20;

void BM_Prepare(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  auto dir = base::MakeTempDir("parvel-download-bench");
  if (!dir) return state.SkipWithError("no temp folder");
  auto server = fakes::ReleaseServer::Start({.tls_dir = tls ? *dir + "/tls" : ""});
  if (!server) return state.SkipWithError(server.error().Text().c_str());
  base::ScopedEnv origin("PARVEL_RELEASE_TEST_ORIGIN", (*server)->Origin());
  base::ScopedEnv ca("PARVEL_RELEASE_TEST_CA_FILE",
                     tls ? std::optional<std::string>((*server)->CAFile()) : std::nullopt);

  std::string image(kImageSize, '\0');
  randombytes_buf_deterministic(reinterpret_cast<unsigned char*>(image.data()), image.size(),
                                std::array<unsigned char, randombytes_SEEDBYTES>{}.data());
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(public_key, secret_key);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(image.data()),
                       image.size(), secret_key);
  auto url = service_client::DmgURL(InAppUpdateChannel::kDev, "1.0.6");
  if (!url) return state.SkipWithError("no asset address");
  auto asset = InAppUpdateAsset::Make(
      InAppUpdateChannel::kDev, "1.0.6", *url, static_cast<int64_t>(image.size()),
      base::Base64Encode(std::string_view(reinterpret_cast<char*>(signature), sizeof signature)));
  if (!asset) return state.SkipWithError("no asset");
  (*server)->Serve(url->substr((*server)->Origin().size()), {200, {}, std::move(image)});
  const std::string key(reinterpret_cast<char*>(public_key), sizeof public_key);
  DownloadOptions options{
      .check_image = [](const base::Context&, const std::string&, const InAppUpdateAsset&,
                        std::string_view) { return base::Ok(); },
      .temp_dir = *dir};

  for (auto _ : state) {
    auto update = Prepare(base::Context::Background(), *asset, key, [](std::optional<double>) {},
                          options);
    if (!update) return state.SkipWithError(update.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
  (void)base::RemoveAll(*dir);
}
BENCHMARK(BM_Prepare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace parvel::app::updates

BENCHMARK_MAIN();
