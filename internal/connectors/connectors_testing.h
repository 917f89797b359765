// What the configurator's tests share: scratch files with a mode, a clock
// the test moves, and a configurator over an in-memory secure store with
// its files in a scratch HOME. Test-only.
#ifndef PARVEL_INTERNAL_CONNECTORS_CONNECTORS_TESTING_H_
#define PARVEL_INTERNAL_CONNECTORS_CONNECTORS_TESTING_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/connectors/configurator.h"
#include "internal/platform/fake/memory_secure_store.h"
#include "internal/storage/test_util.h"

namespace parvel::connectors::testing {

using storage::testing::TempDir;

inline base::Context Bg() { return base::Context::Background(); }

// 2026-03-04T05:06:07Z.
inline const base::Time kT0 =
    base::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4).time_since_epoch() +
               std::chrono::hours(5) + std::chrono::minutes(6) + std::chrono::seconds(7));

inline constexpr std::string_view kEndpoint = "http://127.0.0.1:43180";

// Writes path (folders made as needed) and sets its mode exactly.
inline void WriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, bytes, {.mode = mode}));
  ASSERT_TRUE(base::Chmod(path, mode));
}

// The bytes of path, or "<missing>".
inline std::string ReadFile(const std::string& path) {
  auto bytes = base::ReadRegularFile(path, 1 << 24, base::FinalLink::kFollow);
  return bytes ? *bytes : "<missing>";
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in dir that begin with prefix.
inline std::vector<std::string> NamesStarting(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(prefix)) out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

// No temporary file of a managed write or restore is left in dir.
inline void ExpectNoTemporaries(const std::string& dir) {
  EXPECT_EQ(NamesStarting(dir, ".parvel-config-"), std::vector<std::string>{}) << dir;
  EXPECT_EQ(NamesStarting(dir, ".parvel-restore-"), std::vector<std::string>{}) << dir;
}

// The state of a file as a caller would know it now.
inline targetState StateOf(const std::string& path) {
  auto read = inspectTarget(path);
  EXPECT_TRUE(read) << (read ? "" : read.error().Text());
  return read ? read->state : targetState{path};
}

// Root may hand a fixture to another user; an unprivileged run cannot.
inline bool CanChown() { return ::geteuid() == 0; }
inline constexpr uid_t kOtherUser = 65534;

// A clock the test sets and moves.
class Clock {
 public:
  explicit Clock(base::Time at = kT0) : now_(at.time_since_epoch().count()) {}
  base::Time Now() const { return base::Time(std::chrono::nanoseconds(now_.load())); }
  void Set(base::Time at) { now_ = at.time_since_epoch().count(); }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  std::function<base::Time()> Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> now_;
};

// The secure-store key of a connector's record under prefix, and of its
// bearer.
inline std::string Key(std::string_view prefix, std::string_view id) {
  return std::string(prefix) + std::string(id);
}
inline std::string BearerKey(std::string_view id) {
  return "parvel/otel/" + std::string(id) + "/bearer";
}

// A detected surface that the service may configure.
inline contracts::ConnectorSnapshot WritableSurface(std::string_view connector,
                                                    std::string_view surface) {
  contracts::ConnectorSnapshot s;
  s.connector_id = std::string(connector);
  s.surface = std::string(surface);
  s.installed = true;
  s.otel_support = "supported";
  s.configuration_mode = "write";
  return s;
}

// Faults a test injects into the real file primitives: each hook, when
// set, runs before its step, and a hook's failure is the step's.
struct TransactionFaults {
  std::function<base::Status(const std::string& to)> replace;
  std::function<base::Status(const std::string& path)> syncFile;
  std::function<base::Status(const std::string& dir)> syncDir;

  fileTransaction Transaction() {
    fileTransaction tx = newFileTransaction();
    tx.replace = [this, real = tx.replace](const std::string& from,
                                           const std::string& to) -> base::Status {
      if (replace) PARVEL_RETURN_IF_ERROR(replace(to));
      return real(from, to);
    };
    tx.syncFile = [this, real = tx.syncFile](int fd, const std::string& path) -> base::Status {
      if (syncFile) PARVEL_RETURN_IF_ERROR(syncFile(path));
      return real(fd, path);
    };
    tx.syncDir = [this, real = tx.syncDir](const std::string& dir) -> base::Status {
      if (syncDir) PARVEL_RETURN_IF_ERROR(syncDir(dir));
      return real(dir);
    };
    return tx;
  }
};

// A scratch HOME with a configurator over an in-memory secure store.
class ConfiguratorTest : public ::testing::Test {
 protected:
  std::string Home() const { return dir_.path() + "/home"; }
  std::string CodexPath() const { return Home() + "/.codex/config.toml"; }
  std::string HooksPath() const { return Home() + "/.codex/hooks.json"; }
  std::string ClaudePath() const { return Home() + "/.claude/settings.json"; }

  Config BaseConfig() {
    Config c;
    c.PromptAvailable = [] { return true; };
    c.SecureStore = store_;
    c.ReceiverEndpoint = std::string(kEndpoint);
    c.CodexPath = CodexPath();
    c.ClaudePath = ClaudePath();
    c.Now = clock_.Func();
    c.Transaction = faults_.Transaction();
    c.ClaudeManagedSettingsPath = dir_.path() + "/etc/claude-code/managed-settings.json";
    c.CodexSystemHooksPath = dir_.path() + "/etc/codex/hooks.json";
    c.CodexSystemConfigPath = dir_.path() + "/etc/codex/config.toml";
    return c;
  }
  Configurator& Make(Config c) {
    configurator_ = NewConfigurator(std::move(c));
    return *configurator_;
  }
  Configurator& Make() { return Make(BaseConfig()); }
  // Every record the service keeps for a connector.
  std::vector<std::string> Records(std::string_view id) {
    std::vector<std::string> out;
    for (const std::string& key :
         {BearerKey(id), Key(kRestartMarkerPrefix, id), Key(kConfiguredTargetPrefix, id),
          Key(kOwnershipPrefix, id), Key(kHookModePrefix, id)}) {
      if (store_->Value(key)) out.push_back(key);
    }
    return out;
  }

  contracts::ConnectorConfigurePreview Preview(std::vector<std::string> ids,
                                               std::map<std::string, std::string> admin = {}) {
    contracts::ConnectorConfigurePreviewRequest request;
    request.connector_ids = std::move(ids);
    request.admin_targets = std::move(admin);
    auto preview = configurator_->Preview(Bg(), request);
    EXPECT_TRUE(preview) << (preview ? "" : preview.error().Text());
    return preview ? *preview : contracts::ConnectorConfigurePreview{};
  }
  base::Result<contracts::ConnectorConfigureApplyResponse> TryApply(const std::string& id,
                                                                    std::vector<std::string> ids) {
    contracts::ConnectorConfigureApplyRequest request;
    request.preview_id = id;
    request.connector_ids = std::move(ids);
    return configurator_->Apply(Bg(), request);
  }
  // "status/recovery" per connector, in result order.
  std::vector<std::string> Apply(const std::string& id, std::vector<std::string> ids) {
    auto response = TryApply(id, std::move(ids));
    EXPECT_TRUE(response) << (response ? "" : response.error().Text());
    std::vector<std::string> out;
    if (!response) return out;
    for (const auto& r : *response->results) {
      out.push_back(r.connector_id + ":" + r.status + "/" + r.recovery);
    }
    return out;
  }
  std::vector<std::string> PreviewAndApply(std::vector<std::string> ids) {
    return Apply(Preview(ids).preview_id, ids);
  }
  std::string Inspect(std::string_view connector, std::string_view surface = "cli") {
    lifecycle::Inspection got =
        configurator_->Inspect(Bg(), {std::string(connector), "provider", std::string(surface)});
    return got.configuration + "/" + got.recovery;
  }

  TempDir dir_;
  Clock clock_;
  TransactionFaults faults_;
  std::shared_ptr<platform::fake::MemorySecureStore> store_ =
      std::make_shared<platform::fake::MemorySecureStore>();
  std::shared_ptr<Configurator> configurator_;
};

}  // namespace parvel::connectors::testing

#endif  // PARVEL_INTERNAL_CONNECTORS_CONNECTORS_TESTING_H_
