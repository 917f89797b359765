// The device runtime loop: keeps a paired device in step with the control
// plane.
//
// One task repeats a pass: write out pending identity changes, expire old
// outbox items and park those of other installations, then confirm the
// installation (until the control plane has confirmed it) or sync its
// policy (once it has), apply the answer to the device authorization and
// make sure the upload dispatchers run. Successful passes follow at the pace
// the control plane sets (1 to 30 s); failures back off 5, 10, 20, 30, 30 s;
// without a usable binding the loop idles at one pass every 30 s. The time a
// pass took is subtracted from the wait, which is at least 1 s. A wake
// signal (a completed pairing) starts a pass at once, except while backing
// off, unless the binding or the login changed meanwhile.
//
// Every failed device-API step rewrites "parvel-runtime-debug.log" (see
// base::WriteDebugTrace) with one line naming the stage, the code, whether
// it may be retried and the reply status.
//
// Thread-safety: Run runs on one task; Wake and Activate may be called from
// any thread and never block. The loop acts only on DeviceRequest snapshots;
// the device authorization ignores the results of a stale one.
#ifndef PARVEL_INTERNAL_SERVICEAPP_DEVICE_RUNTIME_H_
#define PARVEL_INTERNAL_SERVICEAPP_DEVICE_RUNTIME_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/base/time_text.h"
#include "internal/identity/binding.h"
#include "internal/identity/device_authorization.h"
#include "internal/identity/pairing_client.h"
#include "internal/platform/secure_store.h"
#include "internal/storage/outbox.h"

namespace parvel::serviceapp {

using DeviceIDReader = std::function<base::Result<std::string>(const base::Context&)>;

// A queue of empty wake signals holding at most one: a signal sent while one
// is pending is dropped. Thread-safe; Send never blocks.
class WakeQueue {
 public:
  void Send();
  // Takes a pending signal without waiting; true when there was one.
  bool TryTake();
  enum class Woken { kTimer, kSignal, kDone };
  // Waits until the delay elapses, a signal arrives (and is taken) or ctx
  // ends, whichever comes first.
  Woken Wait(const base::Context& ctx, std::chrono::nanoseconds delay);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// waitDeviceSync: true when the delay elapsed or a signal arrived, false when
// ctx ended.
bool waitDeviceSync(const base::Context& ctx, std::chrono::nanoseconds delay, WakeQueue& wake);

struct DeviceRuntimeConfig {
  // The device identity; required.
  identity::DeviceAuthorization* owner = nullptr;
  // The control plane's device API; absent without a control-plane URL.
  std::shared_ptr<identity::DeviceRuntimeClient> client{};
  // Holds the device key; required.
  platform::SecureStore* secrets = nullptr;
  // Makes sure the upload dispatchers run for the binding; absent until the
  // ingest runtime exists (the step is then skipped).
  std::function<base::Status(const base::Context&, const std::optional<identity::ActiveBinding>&)>
      activate_ingest{};
  // Expired and parked at the start of a pass; may be absent.
  storage::Outbox* outbox = nullptr;
  // The system clock when empty.
  std::function<base::Time()> now{};
  // waitDeviceSync when empty.
  std::function<bool(const base::Context&, std::chrono::nanoseconds, WakeQueue&)> wait{};
  DeviceIDReader read_device_id{};
};

class DeviceRuntime {
 public:
  explicit DeviceRuntime(DeviceRuntimeConfig config);

  // The loop; returns when ctx ends.
  void Run(const base::Context& ctx);
  // One non-blocking wake signal.
  void Wake() { wake_.Send(); }
  // The pairing coordinator's callback after a pairing completes: a wake
  // signal; always succeeds.
  base::Status Activate(const base::Context& ctx, const identity::ActiveBinding& binding);

  // One pass; the delay wanted before the next one.
  std::chrono::nanoseconds syncOnce(const base::Context& ctx);

 private:
  std::chrono::nanoseconds backOff();
  void writeDeviceRuntimeFailure(std::string_view stage, const base::Error& err);

  DeviceRuntimeConfig config_;
  WakeQueue wake_;
  std::mutex mu_;  // held for a whole pass
  // The current back-off delay; zero while not backing off. Written only by
  // the loop's task.
  std::chrono::nanoseconds retry_{0};
};

// The stored device key, only when this machine's identifier and the key's
// fingerprint match binding; every refusal is identity::ErrDeviceAuthorization.
base::Result<base::SecretBytes> loadRuntimeDeviceKey(const base::Context& ctx,
                                                     platform::SecureStore* store,
                                                     const DeviceIDReader& read_device_id,
                                                     const identity::ActiveBinding& binding);

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_DEVICE_RUNTIME_H_
