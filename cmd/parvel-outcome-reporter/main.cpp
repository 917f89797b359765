// ParvelOutcomeReporter: records one pull-request outcome with the running
// service and prints the service's answer.
//
//   ParvelOutcomeReporter pr --connector <codex|claude_code> --url <github-pr-url>
//
// Exit status 0 with the answer on standard output; 1 with one line on
// standard error for any failure. The whole run is bounded by 10 seconds.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/nativeipc/darwin_client.h"
#include "internal/outcomehelper/outcomehelper.h"

namespace {

using namespace parvel;

class DarwinOutcomeClient final : public outcomehelper::Client {
 public:
  base::Result<contracts::IpcResponse> Call(const base::Context& ctx, std::string_view operation,
                                            std::string_view payload) override {
    return client_.Call(ctx, operation, payload);
  }

 private:
  nativeipc::DarwinClient client_;
};

}  // namespace

int main(int argc, char** argv) {
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), outcomehelper::kRunTimeLimit);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  DarwinOutcomeClient client;
  auto out = outcomehelper::Run(ctx, arguments, &client);
  cancel();
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().Text().c_str());
    return 1;
  }
  // An answer that cannot be written is not a success.
  if (std::fwrite(out->data(), 1, out->size(), stdout) != out->size() || std::fflush(stdout) != 0) {
    return 1;
  }
  return 0;
}
