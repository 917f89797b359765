#include "internal/platform/fake/legacy_product.h"

#include <fmt/format.h>

#include "internal/platform/secure_store.h"

namespace parvel::platform::fake {

std::vector<std::string> FakeJobControl::ItemPaths(std::string_view, std::string_view) {
  return item_paths;
}

base::Result<LaunchItemDefinition> FakeJobControl::ReadItem(const base::Context&,
                                                            const std::string& path) {
  calls.push_back("read " + path);
  auto it = items.find(path);
  if (it == items.end()) return base::Fail("unreadable item");
  return it->second;
}

base::Result<LoadedJob> FakeJobControl::Print(const base::Context&, std::string_view label) {
  calls.push_back(fmt::format("print {}", label));
  if (!scripted_prints.empty()) {
    auto result = scripted_prints.front();
    scripted_prints.pop_front();
    return result;
  }
  if (!loaded) return base::Fail(ErrJobAbsent);
  return *loaded;
}

base::Result<bool> FakeJobControl::Disabled(const base::Context&, std::string_view label) {
  calls.push_back(fmt::format("disabled {}", label));
  if (disabled_error) return base::Fail(*disabled_error);
  return disabled;
}

base::Status FakeJobControl::Disable(const base::Context&, std::string_view label) {
  calls.push_back(fmt::format("disable {}", label));
  if (disable_error) return base::Fail(*disable_error);
  disabled = true;
  return base::Ok();
}

base::Status FakeJobControl::Bootout(const base::Context&, std::string_view label) {
  calls.push_back(fmt::format("bootout {}", label));
  if (bootout_error) return base::Fail(*bootout_error);
  if (!loaded) return base::Fail(ErrJobAbsent);
  loaded.reset();
  if (on_bootout) on_bootout();
  return base::Ok();
}

uint64_t FakeProcesses::Identity(int64_t pid, std::string_view executable) {
  if (auto it = scripted_identities.find(pid); it != scripted_identities.end() && !it->second.empty()) {
    uint64_t id = it->second.front();
    it->second.pop_front();
    return id;
  }
  auto it = processes.find(pid);
  if (it == processes.end() || !it->second.mine || it->second.executable != executable) return 0;
  return it->second.identity;
}

bool FakeProcesses::Alive(int64_t pid, uint64_t identity) {
  auto it = processes.find(pid);
  return identity != 0 && it != processes.end() && it->second.mine &&
         it->second.identity == identity;
}

base::Result<base::SecretBytes> FakeLegacyKeychain::Read(std::string_view service,
                                                         std::string_view account) {
  calls.push_back(fmt::format("read {} {}", service, account));
  if (auto it = read_errors.find(std::string(service)); it != read_errors.end()) {
    return base::Fail(it->second);
  }
  auto it = items.find({std::string(service), std::string(account)});
  if (it == items.end()) return base::Fail(ErrSecureValueNotFound);
  return base::SecretBytes(it->second);
}

base::Status FakeLegacyKeychain::DeleteService(std::string_view service) {
  calls.push_back(fmt::format("delete {}", service));
  if (auto it = delete_errors.find(std::string(service)); it != delete_errors.end()) {
    return base::Fail(it->second);
  }
  bool any = false;
  for (auto it = items.begin(); it != items.end();) {
    if (it->first.first == service) {
      it = items.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (!any) return base::Fail(ErrSecureValueNotFound);
  return base::Ok();
}

}  // namespace parvel::platform::fake
