// The outcome reporter's command: it takes exactly one command form,
//
//   pr --connector <codex|claude_code> --url <github-pr-url>
//
// (the two flags in either order), accepts only the canonical address of a
// pull request on GitHub's web host, sends one "outcome.pr.record" request
// through a Client and gives back the service's reply payload re-indented
// as it was received. Nothing is read from the environment here.
//
// Failures are errors whose text is the one line the command prints: the
// usage line, "native Agent transport unavailable", "<code>: <recovery>" of
// a refused request, "INVALID_RESPONSE", or the client's own error text.
#ifndef PARVEL_INTERNAL_OUTCOMEHELPER_OUTCOMEHELPER_H_
#define PARVEL_INTERNAL_OUTCOMEHELPER_OUTCOMEHELPER_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/contracts/contracts.h"

namespace parvel::outcomehelper {

inline const base::Error ErrUsage(
    "usage: ParvelOutcomeReporter pr --connector <codex|claude_code> --url <github-pr-url>");
inline const base::Error ErrNoTransport("native Agent transport unavailable");
inline const base::Error ErrInvalidResponse("INVALID_RESPONSE");

inline constexpr std::string_view kOperation = "outcome.pr.record";
// The whole run, from start to the printed answer.
inline constexpr std::chrono::seconds kRunTimeLimit{10};

// The service, as the command sees it.
class Client {
 public:
  virtual ~Client() = default;
  // One operation with its JSON payload; the reply carries either a payload
  // (raw JSON) or an error with its code and recovery.
  virtual base::Result<contracts::IpcResponse> Call(const base::Context& ctx,
                                                    std::string_view operation,
                                                    std::string_view payload) = 0;
};

// The text to print on standard output (ending in a newline), or the error
// to print on standard error. client may be null.
base::Result<std::string> Run(const base::Context& ctx, std::span<const std::string> arguments,
                              Client* client);

// Flag ("--connector", "--url") to value, or nothing when the arguments are
// not the one command form with a known connector and a canonical address.
std::optional<std::map<std::string, std::string, std::less<>>> parseArguments(
    std::span<const std::string> arguments);

// True only for "https://<GitHub web host>/<owner>/<repository>/pull/<n>"
// written exactly so: no port, user, query (not even "?"), fragment or
// percent-escape; owner and repository as GitHub allows them; n from 1 to
// 2^63-1 without leading zero.
bool canonicalPullRequestURL(std::string_view address);

}  // namespace parvel::outcomehelper

#endif  // PARVEL_INTERNAL_OUTCOMEHELPER_OUTCOMEHELPER_H_
