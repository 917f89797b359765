// The connector lifecycle service: the service's current picture of every
// assistant surface, one connector snapshot per surface of each connector.
//
// A scan asks every probe, each on a task of its own under the scan
// time-out (15 s), judges each version with the resolver, asks the
// inspector whether the managed configuration is in place, and merges the
// result with what telemetry and refused credentials told the service
// since (rules.h). Between scans the receiver's evidence and credential
// failures update the snapshots, and a surface that stopped sending turns
// idle 300 s after its last telemetry. The snapshots are kept across
// restarts in the state store under "connector.lifecycle.v1" (at most
// 65,536 bytes; anything else stored there is ignored).
//
// At most one scan runs at a time: callers that arrive during it share its
// result. At most one task per probe runs at a time: a probe still running
// from an earlier scan that timed out counts as failed in the next scan
// instead of being started again, so a hung probe costs one thread, not
// one per scan. Every list handed out is a copy in snapshot order.
//
// Thread-safe. Snapshots never waits for a scan. Reports and store writes
// run after the state lock is released; store failures are ignored (the
// state in memory stays). Close (also run by the destructor) ends the
// running probe tasks' scan and joins them; scans after it start no probe.
#ifndef PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_SERVICE_H_
#define PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_SERVICE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/connectors/lifecycle/surface.h"
#include "internal/storage/state_store.h"

namespace parvel::lifecycle {

// The state-store key of the persisted snapshots.
inline constexpr std::string_view kStateKey = "connector.lifecycle.v1";
inline constexpr size_t kMaxStateBytes = 65536;

inline constexpr std::chrono::seconds kDefaultInterval{300};
inline constexpr std::chrono::seconds kDefaultScanTimeout{15};
// A receiving surface turns idle once its last telemetry is older.
inline constexpr std::chrono::seconds kIdleAfter{300};
// A surface's last-seen time reaches the store at most this often.
inline constexpr std::chrono::seconds kLastSeenPersistInterval{60};

// Called once per changed snapshot, in snapshot order; its error is
// ignored. It must not call back into the service.
using ReportFunc = std::function<base::Status(const base::Context&, const ConnectorSnapshot&)>;
// Blocks until the next tick; false when the source has closed or ctx
// ended.
using TickFunc = std::function<bool(const base::Context&)>;

struct Config {
  // Null entries are skipped everywhere.
  std::vector<std::shared_ptr<Probe>> probes;
  std::shared_ptr<ConfigurationInspector> inspector;  // null: never inspected
  CapabilityResolver resolver;                        // empty: DefaultCapability
  std::optional<storage::StateStore> store;           // absent: nothing kept
  ReportFunc report;                                  // empty: no reports
  TickFunc tick;                                      // empty: a ticker of interval
  std::chrono::nanoseconds interval{0};               // not positive: 300 s
  std::chrono::nanoseconds scan_timeout{0};           // not positive: 15 s
  std::function<base::Time()> now;                    // empty: the system clock
};

class Service {
 public:
  // Loads the stored state; a missing, oversized or invalid one leaves the
  // service empty. Never fails.
  explicit Service(Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The current snapshots, after turning receiving surfaces without
  // telemetry for more than 300 s idle.
  std::vector<ConnectorSnapshot> Snapshots();

  // ScanNow(ctx, kScanManual).
  base::Result<std::vector<ConnectorSnapshot>> Refresh(const base::Context& ctx);

  // Runs a scan, or waits for the one in flight and shares its result: the
  // full snapshot list after the scan. Fails only with ctx's error, when ctx
  // ended before the scan began or while waiting for another caller's scan.
  // A caller whose ctx ends while its own scan runs still gets the result
  // (the unanswered probes' surfaces count as failed).
  base::Result<std::vector<ConnectorSnapshot>> ScanNow(const base::Context& ctx,
                                                       std::string_view reason);

  // The periodic scan loop: a start-up scan first unless one succeeded,
  // then a scan per tick, until ctx ends or the tick source closes. Fails
  // only when its start-up scan failed because ctx ended.
  base::Status Run(const base::Context& ctx);

  // Applies telemetry the receiver accepted. False when refused (ended ctx,
  // empty connector id, a surface outside "cli", "ide", "desktop",
  // "unknown", zero time); true otherwise, also when nothing changed.
  bool RecordEvidence(const base::Context& ctx, const Evidence& evidence);
  // Marks a surface with a refused credential; refused as evidence is.
  bool RecordAuthFailure(const base::Context& ctx, const AuthFailure& failure);

  void Close();

 private:
  struct ProbeTask;
  struct Inbox;

  std::vector<ConnectorSnapshot> performScan(const base::Context& ctx);
  bool startProbe(size_t index, const base::Context& scan_ctx, const std::shared_ptr<Inbox>& inbox);
  void update(std::vector<ConnectorSnapshot> next, base::Time scan_time);
  void report(const std::vector<ConnectorSnapshot>& changed);
  void load();
  void save();

  Config config_;                                  // never changes after construction
  std::vector<std::unique_ptr<ProbeTask>> tasks_;  // one per entry of config_.probes

  // The state lock.
  mutable std::shared_mutex state_mu_;
  std::vector<ConnectorSnapshot> snapshots_;
  base::Time last_scan_at_{};
  std::map<std::string, base::Time> last_seen_persisted_;  // "<connector>/<surface>"
  bool startup_scanned_ = false;

  // The scan lock, never held with the state lock nor during a scan.
  std::mutex scan_mu_;
  std::optional<base::Context> scan_done_;  // ends when the scan in flight completes
  std::vector<ConnectorSnapshot> scan_result_;

  // Serialises saves, so the store receives states in the order they were
  // taken.
  std::mutex save_mu_;

  std::atomic<bool> closed_{false};
  base::Context closing_ = base::Context::Background();  // ends at Close, and every scan with it
  base::CancelFunc close_;
};

}  // namespace parvel::lifecycle

#endif  // PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_SERVICE_H_
