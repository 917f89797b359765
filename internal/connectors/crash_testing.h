// Shared by the configurator's crash test and the child process it kills:
// a user's HOME with Codex and Claude Code files, the real file-backed
// secure store, and a kill switch that ends the process with SIGKILL right
// after the n-th durable step of a write or an apply (a file or folder
// flush, a rename, a stored secure value). Test-only.
#ifndef PARVEL_INTERNAL_CONNECTORS_CRASH_TESTING_H_
#define PARVEL_INTERNAL_CONNECTORS_CRASH_TESTING_H_

#include <memory>
#include <string>

#include "internal/base/crash_testing.h"
#include "internal/connectors/configurator.h"
#include "internal/platform/linux/file_secure_store.h"

namespace parvel::connectors::crash {

inline constexpr char kEndpoint[] = "http://127.0.0.1:43180";
inline constexpr char kUserToml[] = "model = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-5\"\n";
inline constexpr char kUserHooks[] =
    R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"'/opt/parvel/parvel-cli' hook user-prompt-submit codex","statusMessage":"Checking Parvel quota","timeout":5}]}],"Stop":[{"hooks":[{"type":"command","command":"notify"}]}]}})";
inline constexpr char kUserSettings[] = "{\"model\": \"opus\"}\n";

inline std::string CodexPath(const std::string& home) { return home + "/.codex/config.toml"; }
inline std::string HooksPath(const std::string& home) { return home + "/.codex/hooks.json"; }
inline std::string ClaudePath(const std::string& home) { return home + "/.claude/settings.json"; }
inline std::string StoreRoot(const std::string& home) { return home + "/secure-store"; }
// A file the write scenario replaces.
inline std::string WritePath(const std::string& home) { return home + "/write/config.toml"; }

using base::testing::KillSwitch;

// The file primitives, each a durable step once it returned.
inline fileTransaction KillingTransaction(KillSwitch* kill) {
  fileTransaction tx = newFileTransaction();
  auto after = [kill](base::Status st) {
    kill->Step();
    return st;
  };
  tx.replace = [after, real = tx.replace](const std::string& from, const std::string& to) {
    return after(real(from, to));
  };
  tx.syncFile = [after, real = tx.syncFile](int fd, const std::string& path) {
    return after(real(fd, path));
  };
  tx.syncDir = [after, real = tx.syncDir](const std::string& dir) { return after(real(dir)); };
  return tx;
}

// The service's secure store; every stored or deleted value a step.
class KillingStore final : public platform::SecureStore {
 public:
  KillingStore(const std::string& home, KillSwitch* kill)
      : store_(StoreRoot(home), "com.parvel.app.agent.secure-store"), kill_(kill) {}
  base::Status Delete(const base::Context& ctx, std::string_view account) override {
    base::Status st = store_.Delete(ctx, account);
    if (kill_ != nullptr) kill_->Step();
    return st;
  }
  base::Result<base::SecretBytes> Get(const base::Context& ctx, std::string_view account) override {
    return store_.Get(ctx, account);
  }
  base::Status Put(const base::Context& ctx, std::string_view account,
                   std::string_view value) override {
    base::Status st = store_.Put(ctx, account, value);
    if (kill_ != nullptr) kill_->Step();
    return st;
  }

 private:
  platform::linux_os::FileSecureStore store_;
  KillSwitch* kill_;
};

// The configurator of the service for home, over the real store.
inline std::shared_ptr<Configurator> NewCrashConfigurator(const std::string& home,
                                                          KillSwitch* kill) {
  Config c;
  c.PromptAvailable = [] { return true; };
  c.SecureStore = std::make_shared<KillingStore>(home, kill);
  c.ReceiverEndpoint = kEndpoint;
  c.CodexPath = CodexPath(home);
  c.ClaudePath = ClaudePath(home);
  if (kill != nullptr) c.Transaction = KillingTransaction(kill);
  return NewConfigurator(std::move(c));
}

// Preview and apply of Codex and Claude Code; true when both configured.
inline bool PreviewAndApply(Configurator& c) {
  const base::Context ctx = base::Context::Background();
  contracts::ConnectorConfigurePreviewRequest preview;
  preview.connector_ids = {"codex", "claude_code"};
  auto previewed = c.Preview(ctx, preview);
  if (!previewed) return false;
  contracts::ConnectorConfigureApplyRequest apply;
  apply.preview_id = previewed->preview_id;
  apply.connector_ids = preview.connector_ids;
  auto applied = c.Apply(ctx, apply);
  if (!applied || applied->results->size() != 2) return false;
  for (const auto& r : *applied->results) {
    if (r.status != "configured") return false;
  }
  return true;
}

}  // namespace parvel::connectors::crash

#endif  // PARVEL_INTERNAL_CONNECTORS_CRASH_TESTING_H_
