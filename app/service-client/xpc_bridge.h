// ParvelServiceXPCBridge: the app's transport to the per-user service. It
// takes the bytes of one request envelope, makes one call to the service's
// endpoint (a connection of its own, platform::IpcClient), and hands back
// the reply bytes or an error, exactly once, within 2 s ("status.get") or
// 12 s (any other operation).
//
// Which service it talks to: normally exactly the service build packaged in
// the running app's bundle, pinned by its digest; for "status.get" and
// "agent.prepare_restart" sent as recovery requests, any service build of
// the team with the service's identifier. It refuses to send at all once
// the app's executable at its installed place was moved or replaced since
// the bridge was made, or when the app does not run from that place.
//
// Errors (domain "ParvelService") carry a code and a text:
//   2  "The Service XPC response did not contain a response payload."
//        the reply has no "response" data (absent, text, over the cap)
//   3  "Timed out waiting for the Service XPC reply."
//   3  "Connection interrupted"  the service closed after the request
//   4  "Connection invalid"      nobody serves the endpoint, or the request
//                                was cancelled by Invalidate
//   4  "Peer forbidden"          the listening process fails the
//                                requirement; it got no byte
//   4  "The Service XPC connection returned a non-dictionary response."
//   4  "This application was moved or replaced. Open Parvel Desktop APP
//       from Applications."
//   4  "The installed Service identity could not be verified. Reinstall
//       Parvel Desktop APP."
//   4  "Could not create the Service XPC connection or install its
//       code-signing requirement."  (endpoint, requirement or root key
//                                    unusable)
//   4  "Only status and restart handoff permit an older Service."
//   4  "The Service XPC request is too large."  (over 128 KiB, which the
//                                              service never reads)
//
// Threads: the refusals that need no connection (moved app, no pinned
// requirement, unusable set-up, refused recovery operation, a request too
// large) reply on the
// calling thread before Send returns; every other reply comes from a
// request thread of the bridge, which the bridge joins (on its destruction
// at the latest). Send and Invalidate may be called from any thread. A
// reply block may call Send again, but must not destroy the bridge.
#ifndef PARVEL_APP_SERVICE_CLIENT_XPC_BRIDGE_H_
#define PARVEL_APP_SERVICE_CLIENT_XPC_BRIDGE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/ipc_client.h"

namespace parvel::app::service_client {

inline constexpr std::string_view kServiceName = "com.parvel.app.agent";
inline constexpr std::string_view kErrorDomain = "ParvelService";

// Any service build of the signing team.
inline constexpr std::string_view kServiceRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"7QJ2LXK9VD\" and identifier "
    "\"com.parvel.app.agent\"";
// The packaged service and the app's executable, relative to a bundle.
inline constexpr std::string_view kPackagedService = "Contents/Helpers/ParvelService.app";
inline constexpr std::string_view kAppExecutable = "Contents/MacOS/Parvel";

inline constexpr std::chrono::seconds kStatusTimeLimit{2};
inline constexpr std::chrono::seconds kTimeLimit{12};
// The largest request and reply envelopes: the service reads requests up
// to 128 KiB.
inline constexpr size_t kMaxEnvelopeBytes = 128 * 1024;

inline constexpr std::string_view kNoResponsePayload =
    "The Service XPC response did not contain a response payload.";
inline constexpr std::string_view kTimedOut = "Timed out waiting for the Service XPC reply.";
inline constexpr std::string_view kConnectionInterrupted = "Connection interrupted";
inline constexpr std::string_view kConnectionInvalid = "Connection invalid";
inline constexpr std::string_view kPeerForbidden = "Peer forbidden";
inline constexpr std::string_view kNonDictionaryResponse =
    "The Service XPC connection returned a non-dictionary response.";
inline constexpr std::string_view kMovedOrReplaced =
    "This application was moved or replaced. Open Parvel Desktop APP from Applications.";
inline constexpr std::string_view kServiceUnverified =
    "The installed Service identity could not be verified. Reinstall Parvel Desktop APP.";
inline constexpr std::string_view kCouldNotConnect =
    "Could not create the Service XPC connection or install its code-signing requirement.";
inline constexpr std::string_view kOlderServiceRefused =
    "Only status and restart handoff permit an older Service.";
// A request the service would never read (over kMaxEnvelopeBytes).
inline constexpr std::string_view kRequestTooLarge = "The Service XPC request is too large.";

struct BridgeError {
  int code = 0;
  std::string text;
  bool operator==(const BridgeError&) const = default;
};

// What one send ends with: reply bytes, or an error.
struct BridgeOutcome {
  std::optional<std::string> bytes;
  std::optional<BridgeError> error;
};

// The identity of a file as the bridge compares it (lstat).
struct FileImage {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileImage&) const = default;
};

// The image of the file at path, a final link not followed; nothing when
// it cannot be read. The bridge and the app's installation watch compare
// the app's executable this way.
std::optional<FileImage> ReadFileImage(const std::string& path);

class ParvelServiceXPCBridge {
 public:
  // Reply bytes with no error, or no bytes with an error.
  using Reply =
      std::function<void(std::optional<std::string> bytes, std::optional<BridgeError> error)>;

  struct Options {
    std::string service_name = std::string(kServiceName);
    // The running app's bundle; empty when it runs outside one.
    std::string bundle;
    // The folder of the installed app.
    std::string install_parent;
    // Checks the packaged service and every listening peer; one for the
    // bridge's life, so what it verified is not hashed again per request.
    // Null: the code-signing set-up (its root key) is unusable.
    std::shared_ptr<platform::CodeSigning> code_signing;
    // Makes the calls; it checks peers with the same code signing.
    std::shared_ptr<platform::IpcClient> client;
  };

  // Pins the packaged service's digest and records the app's executable
  // image; never fails (what is missing makes sends fail instead).
  explicit ParvelServiceXPCBridge(Options options);
  // Invalidates, then joins every request thread.
  ~ParvelServiceXPCBridge();
  ParvelServiceXPCBridge(const ParvelServiceXPCBridge&) = delete;
  ParvelServiceXPCBridge& operator=(const ParvelServiceXPCBridge&) = delete;

  // Sends with the pinned requirement.
  void SendRequest(std::string request, Reply reply);
  // Sends "status.get" and "agent.prepare_restart" with the service
  // requirement; refuses any other request (code 4) without connecting.
  void SendRecoveryRequest(std::string request, Reply reply);
  // The common path; previous: an older service build is acceptable.
  void Send(std::string request, bool previous, Reply reply);
  // SendRecoveryRequest (recovery) or SendRequest, made on the calling
  // thread; returns its one outcome.
  BridgeOutcome Exchange(std::string request, bool recovery);
  // Cancels every open request; each replies code 4 "Connection invalid"
  // unless its reply was already on its way.
  void Invalidate();

  const std::string& ServiceName() const { return options_.service_name; }
  // The pinned requirement; nullopt when the packaged service could not be
  // verified.
  const std::optional<std::string>& InstalledRequirement() const { return installed_requirement_; }
  // The app's executable as recorded; nullopt unless the app runs from its
  // installed place.
  const std::optional<FileImage>& ApplicationImage() const { return application_image_; }
  // Requests opened and not yet finished.
  size_t ActiveConnections() const;

 private:
  struct Request {
    base::CancelFunc cancel;
    bool active = true;  // in the set Invalidate sweeps
    bool done = false;   // its thread has replied and may be joined
    std::jthread thread;
  };

  // What a send needs once nothing refused it.
  struct Prepared {
    std::string requirement;
    std::chrono::seconds limit;
  };
  // The refusals before any connection, in their order; else what to call
  // with.
  std::variant<Prepared, BridgeError> Prepare(const std::string& request, bool previous) const;
  // Opens a request in the set Invalidate sweeps, and moves the threads of
  // finished requests to finished. Needs mu_.
  Request& Open(std::chrono::seconds limit, base::Context& ctx,
                std::vector<std::jthread>& finished);
  // Makes the call and closes the request.
  BridgeOutcome Call(Request& request, const base::Context& ctx, const std::string& requirement,
                     const std::string& bytes);
  std::string InstalledExecutable() const;

  const Options options_;
  std::optional<std::string> installed_requirement_;
  std::optional<FileImage> application_image_;

  mutable std::mutex mu_;
  std::list<Request> requests_;  // guarded by mu_
};

}  // namespace parvel::app::service_client

#endif  // PARVEL_APP_SERVICE_CLIENT_XPC_BRIDGE_H_
