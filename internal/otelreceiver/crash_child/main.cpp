// Serves the OTLP receiver over a real outbox until it is killed: the
// receiver, privacy filter and raw sink of the service, a device
// authorization that collects, and the codex bearer "codex-secret".
//
//   parvel_intake_crash_child DATABASE
//
// Prints "port N" once it accepts requests.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "internal/base/context.h"
#include "internal/identity/device_authorization_testing.h"
#include "internal/otelreceiver/raw_sink.h"
#include "internal/otelreceiver/receiver_testing.h"
#include "internal/platform/fake/memory_secure_store.h"
#include "internal/storage/database.h"

int main(int argc, char** argv) {
  using namespace parvel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: parvel_intake_crash_child DATABASE\n");
    return 2;
  }
  const base::Context ctx = base::Context::Background();
  auto db = storage::Open(argv[1]);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Text().c_str());
    return 1;
  }
  identity::DeviceEnv device;
  std::unique_ptr<identity::DeviceAuthorization> authorization = device.MakeConnected();
  auto store = std::make_shared<platform::fake::MemorySecureStore>();
  if (!authorization || !store->Put(ctx, "parvel/otel/codex/bearer", "codex-secret")) return 1;

  std::shared_ptr<otelreceiver::RawOTLPSink> sink =
      otelreceiver::NewRawOTLPSink(storage::Outbox(*db, storage::DefaultLimits()));
  sink->SetAuthorization(authorization.get());
  otelreceiver::testing::ServingReceiver serving(store, sink);
  if (serving.port() == 0) return 1;
  std::printf("port %d\n", serving.port());
  std::fflush(stdout);
  // Until the test kills it.
  for (;;) ::pause();
}
