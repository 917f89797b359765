// An IpcClient for tests: every call is answered by the test's function,
// and the calls are kept for the test to look at.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_FAKE_IPC_CLIENT_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_FAKE_IPC_CLIENT_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/ipc_client.h"

namespace parvel::platform::fake {

class FakeIpcClient final : public IpcClient {
 public:
  using Answer = std::function<base::Result<std::string>(
      const base::Context& ctx, const IpcCallOptions& options, std::string_view request)>;

  struct Recorded {
    IpcCallOptions options;
    std::string request;
  };

  explicit FakeIpcClient(Answer answer) : answer_(std::move(answer)) {}

  base::Result<std::string> Call(const base::Context& ctx, const IpcCallOptions& options,
                                 std::string_view request) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({options, std::string(request)});
    }
    return answer_(ctx, options, request);
  }

  std::vector<Recorded> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const Answer answer_;
  mutable std::mutex mu_;
  std::vector<Recorded> calls_;  // guarded by mu_
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_FAKE_IPC_CLIENT_H_
