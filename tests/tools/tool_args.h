// How the release test tools read their command lines ("--name value"
// flags, a lifetime in seconds) and wait for their end.
#ifndef PARVEL_TESTS_TOOLS_TOOL_ARGS_H_
#define PARVEL_TESTS_TOOLS_TOOL_ARGS_H_

#include <csignal>
#include <chrono>
#include <map>
#include <set>
#include <vector>
#include <optional>
#include <string>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/signal_context.h"

namespace parvel::tools {

// "--name value" pairs of args from index from on, each name in allowed;
// false for anything else.
inline bool ParseFlags(const std::vector<std::string>& args, size_t from,
                       const std::set<std::string>& allowed,
                       std::map<std::string, std::string>& out) {
  for (size_t i = from; i < args.size(); i += 2) {
    if (!args[i].starts_with("--") || !allowed.contains(args[i].substr(2)) ||
        i + 1 >= args.size()) {
      return false;
    }
    out[args[i].substr(2)] = args[i + 1];
  }
  return true;
}

// "--lifetime S": a whole number of seconds above zero; empty text is no
// limit (zero). Nothing for anything else.
inline std::optional<std::chrono::seconds> ParseLifetime(const std::string& text) {
  if (text.empty()) return std::chrono::seconds(0);
  if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long seconds = std::stol(text);
  if (seconds <= 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// Watches SIGINT and SIGTERM from now on; Wait returns at the first of
// them, or once lifetime (zero: none) has passed.
class ServeUntilStopped {
 public:
  static base::Result<ServeUntilStopped> Watch() {
    PARVEL_ASSIGN_OR_RETURN(auto signals, base::SignalContext::Notify(base::Context::Background(),
                                                                      {SIGINT, SIGTERM}));
    return ServeUntilStopped(std::move(signals));
  }
  void Wait(std::chrono::seconds lifetime) const {
    base::Context ctx = signals_->Ctx();
    base::CancelFunc cancel;
    if (lifetime.count() > 0) std::tie(ctx, cancel) = base::Context::WithTimeout(ctx, lifetime);
    ctx.Wait();
    if (cancel) cancel();
  }

 private:
  explicit ServeUntilStopped(std::unique_ptr<base::SignalContext> signals)
      : signals_(std::move(signals)) {}
  std::unique_ptr<base::SignalContext> signals_;
};

}  // namespace parvel::tools

#endif  // PARVEL_TESTS_TOOLS_TOOL_ARGS_H_
