// Shared by the identity crash test and the child process it kills: the
// device's real stores (SQLite state store and outbox, a file-backed secure
// store) and a kill switch that ends the process with SIGKILL right after
// its n-th durable write. Test-only; not part of the library.
#ifndef PARVEL_INTERNAL_IDENTITY_CRASH_SUPPORT_H_
#define PARVEL_INTERNAL_IDENTITY_CRASH_SUPPORT_H_

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/crash_testing.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/identity/binding_store.h"
#include "internal/identity/pairing_lifecycle.h"
#include "internal/platform/secure_store.h"
#include "internal/storage/database.h"
#include "internal/storage/outbox.h"
#include "internal/storage/state_store.h"

namespace parvel::identity::crash {

// Kills the process after the n-th durable write.
using base::testing::KillSwitch;

// The state store as the identity records see it.
class StateStoreValues : public ValueStore {
 public:
  // kill may be null; then writes are plain store writes.
  StateStoreValues(storage::StateStore store, KillSwitch* kill) : store_(std::move(store)), kill_(kill) {}
  base::Result<std::optional<std::string>> Get(const base::Context& ctx, std::string_view key) override {
    auto v = store_.Get(ctx, key);
    if (!v) {
      // Not-found becomes an empty optional, as ValueStore requires; any other failure is passed
      // on.
      if (base::Is(v.error(), storage::ErrNotFound)) return std::optional<std::string>();
      return base::Fail(v.error());
    }
    return std::optional<std::string>(std::move(*v));
  }
  base::Status Put(const base::Context& ctx, std::string_view key, std::string_view value) override {
    PARVEL_RETURN_IF_ERROR(store_.Put(ctx, key, value));
    // Counts only after a successful write, so the kill lands right after the n-th write reaches
    // the store.
    if (kill_) kill_->Step();
    return base::Ok();
  }
  base::Status Delete(const base::Context& ctx, std::string_view key) override {
    PARVEL_RETURN_IF_ERROR(store_.Delete(ctx, key));
    if (kill_) kill_->Step();
    return base::Ok();
  }

 private:
  storage::StateStore store_;
  KillSwitch* kill_;
};

// One 0600 file per account (hex name), written crash-safely.
class FileSecureStore : public platform::SecureStore {
 public:
  FileSecureStore(std::string dir, KillSwitch* kill) : dir_(std::move(dir)), kill_(kill) {}
  base::Status Delete(const base::Context&, std::string_view account) override {
    if (::unlink(Path(account).c_str()) != 0) {
      // Deleting an absent account fails with ErrSecureValueNotFound and is not counted.
      if (errno == ENOENT) return base::Fail(platform::ErrSecureValueNotFound);
      return base::Fail(base::SysError("unlink", Path(account), errno));
    }
    if (kill_) kill_->Step();
    return base::Ok();
  }
  base::Result<base::SecretBytes> Get(const base::Context&, std::string_view account) override {
    auto bytes = base::ReadFileNoFollow(Path(account));
    if (!bytes) {
      // A missing file reads as ErrSecureValueNotFound, the error the key code checks for.
      if (base::IsNotExist(bytes.error())) return base::Fail(platform::ErrSecureValueNotFound);
      return base::Fail(bytes.error());
    }
    return base::SecretBytes(*bytes);
  }
  base::Status Put(const base::Context&, std::string_view account, std::string_view value) override {
    // The directory is ensured before every write; the step runs only after the atomic write
    // succeeds.
    PARVEL_RETURN_IF_ERROR(base::EnsurePrivateDir(dir_));
    PARVEL_RETURN_IF_ERROR(base::WriteFileAtomic(Path(account), value));
    if (kill_) kill_->Step();
    return base::Ok();
  }

 private:
  // Hex-encoding the account keeps the file name a single path component whatever the account
  // holds.
  std::string Path(std::string_view account) const { return dir_ + "/" + base::HexEncode(account); }
  std::string dir_;
  KillSwitch* kill_;
};

// The device's stores in folder dir.
struct Device {
  // Shared by the outbox and the state store, which use the same database.
  std::shared_ptr<storage::Database> db;
  std::unique_ptr<storage::Outbox> outbox;
  std::unique_ptr<StateStoreValues> state;
  std::unique_ptr<FileSecureStore> secrets;

  // The kill switch reaches the state and secret stores here; outbox writes count only through the
  // quarantine function built by Bindings.
  static base::Result<Device> Open(const std::string& dir, KillSwitch* kill = nullptr) {
    Device d;
    PARVEL_ASSIGN_OR_RETURN(d.db, storage::Open(dir + "/state.db"));
    d.outbox = std::make_unique<storage::Outbox>(d.db, storage::DefaultLimits());
    d.state = std::make_unique<StateStoreValues>(storage::NewStateStore(d.db), kill);
    d.secrets = std::make_unique<FileSecureStore>(dir + "/secrets", kill);
    return d;
  }

  // The returned store points into this Device's state and outbox, so the Device must outlive it;
  // each successful quarantine counts as a durable write.
  DeviceBindingStore Bindings(KillSwitch* kill = nullptr) {
    storage::Outbox* outbox_ptr = outbox.get();
    return DeviceBindingStore(state.get(), [outbox_ptr, kill](const base::Context& ctx, std::string_view destination,
                                                               std::string_view reason) -> base::Status {
      PARVEL_RETURN_IF_ERROR(outbox_ptr->QuarantineDestination(ctx, destination, reason));
      if (kill) kill->Step();
      return base::Ok();
    });
  }
};

inline constexpr char kDevice[] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
// The old id is upper case and the new one lower case, as a response may carry it.
inline constexpr char kOldInstallation[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
inline constexpr char kNewInstallation[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
inline constexpr char kEnvironment[] = "https://control.example.test";

// kill is passed only to Bindings, since the secret store got its own at Open.
inline PairingLifecycleConfig Config(Device& d, KillSwitch* kill = nullptr) {
  PairingLifecycleConfig c;
  c.BindingEnvironment = kEnvironment;
  c.Bindings = d.Bindings(kill);
  c.Secrets = d.secrets.get();
  c.DeviceID = [](const base::Context&) -> base::Result<std::string> { return std::string(kDevice); };
  c.System = [](const base::Context&) -> base::Result<EnrollmentSystem> {
    return EnrollmentSystem{"linux", "12", "bookworm", "amd64", "pc"};
  };
  c.DaemonVersion = "1.4.0";
  return c;
}

// The control plane's approval of request, for the new installation.
inline EnrollmentResponse Approval(const EnrollmentRequest& request) {
  EnrollmentResponse r;
  // The fingerprint comes from the request, so the approval matches the device key.
  r.Installation = {kNewInstallation, request.DeviceID, "active", "2026-12-14T09:00:00Z", request.keyFingerprint()};
  r.Identity = {"org_456", "auth0|next", "Next Org", "Ada"};
  return r;
}

// Pairs an unbound device with the new installation.
inline base::Status PairNew(PairingLifecycle& lc, const base::Context& ctx) {
  // Every durable write in Prepare and Complete counts toward the kill switch.
  PARVEL_ASSIGN_OR_RETURN(PairingPreparation p, lc.Prepare(ctx));
  PARVEL_ASSIGN_OR_RETURN(ActiveBinding bound, lc.Complete(ctx, p.Request, Approval(p.Request)));
  (void)bound;
  return base::Ok();
}

}  // namespace parvel::identity::crash

#endif  // PARVEL_INTERNAL_IDENTITY_CRASH_SUPPORT_H_
