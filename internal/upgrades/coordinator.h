// The upgrade coordinator: runs the build's one upgrade migration at most
// once per source version, keeps every state of it in the state store so
// that the outcome survives restarts, keeps a failure until the app asks
// for a retry, and reduces every failure to one of four fixed reason and
// recovery pairs.
//
// Thread-safe: Run and Status of one coordinator are serialized; the
// migration runs while the lock is held, so a second Run waits for the
// first and then sees its record.
#ifndef PARVEL_INTERNAL_UPGRADES_COORDINATOR_H_
#define PARVEL_INTERNAL_UPGRADES_COORDINATOR_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time_text.h"
#include "internal/storage/state_store.h"
#include "internal/upgrades/status.h"
#include "internal/upgrades/version.h"

namespace parvel::upgrades {

// What a migration that succeeded did.
inline constexpr std::string_view kResultMigrated = "migrated";
inline constexpr std::string_view kResultNotApplicable = "not_applicable";

// A migration failure the app can act on: its error text is the reason.
// Make one with FailureError; find it with base::As<Failure>.
struct Failure : base::ErrorDetail {
  Failure(std::string reason, std::string recovery)
      : reason(std::move(reason)), recovery(std::move(recovery)) {}
  std::string reason;
  std::string recovery;
};
base::Error FailureError(std::string reason, std::string recovery);

// The reason and recovery of err when it is (or wraps) a Failure with one
// of the four accepted pairs; ("verification_failed", "retry_foreground")
// otherwise.
std::pair<std::string, std::string> safeFailure(const base::Error& err);

// The answer to every failure of the coordinator itself.
Status FixedFailedStatus();

// Where the records live; the service passes its state store. An absent key
// is storage::ErrNotFound.
using Store = storage::KeyValueStore;

class Migration {
 public:
  virtual ~Migration() = default;
  virtual bool Applies(const Version& source, const Version& target) const = 0;
  // kResultMigrated or kResultNotApplicable, or an error (best a Failure).
  virtual base::Result<std::string> Execute(const base::Context& ctx) = 0;
  virtual std::string ID() const = 0;
};

// The stored record under "upgrade/migration/<id>".
struct persistedStatus {
  std::string migration_id;
  std::string source_version;
  std::string target_version;
  std::string state;
  std::string result;
  std::string reason;
  std::string recovery;
  std::string updated_at;  // RFC 3339 with up to nine fractional digits

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = persistedStatus;
    return base::MemberTable(
        Member("migration_id", &R::migration_id), Member("source_version", &R::source_version),
        Member("target_version", &R::target_version), Member("state", &R::state),
        Member("result", &R::result, base::kOmitEmpty),
        Member("reason", &R::reason, base::kOmitEmpty),
        Member("recovery", &R::recovery, base::kOmitEmpty), Member("updated_at", &R::updated_at));
  }

  Status ToStatus() const {
    return {migration_id, source_version, target_version, state, result, reason, recovery};
  }
};

// Whether a stored record can be trusted for migration.
bool validStoredState(const Migration& migration, const persistedStatus& record);

class Coordinator {
 public:
  // store and migration may be null: every call then answers the fixed
  // failed status. now defaults to the system clock.
  Coordinator(std::shared_ptr<Store> store, std::shared_ptr<Migration> migration,
              std::function<base::Time()> now = nullptr);

  upgrades::Status Run(const base::Context& ctx, std::string_view source, std::string_view target,
                       bool retry_failed);
  upgrades::Status Status(const base::Context& ctx);

 private:
  struct loaded {
    bool found = false;
    persistedStatus record;
  };
  bool usable() const;
  base::Result<loaded> load(const base::Context& ctx);
  base::Status persist(const base::Context& ctx, const persistedStatus& record);
  std::string key() const;

  std::shared_ptr<Store> store_;
  std::shared_ptr<Migration> migration_;
  std::function<base::Time()> now_;
  std::mutex mu_;
};

}  // namespace parvel::upgrades

#endif  // PARVEL_INTERNAL_UPGRADES_COORDINATOR_H_
