// The service's one outbound HTTP(S) client, over libcurl.
//
// What a request promises:
//   - Exactly the caller's headers go out, in the caller's order, besides
//     Host and Content-Length (which HTTP/1.1 needs). libcurl's own
//     "Accept: */*", "Expect: 100-continue" and the form Content-Type of a
//     POST are suppressed unless the caller sets them.
//   - No redirect is followed: a 3xx reply is returned like any other.
//   - The whole exchange runs under the client's time limit and ends early
//     when the context ends (cancellation or deadline, whichever comes
//     first), promptly, even while waiting on the network.
//   - The reply body is capped while it arrives: a body longer than the cap
//     stops the transfer and is reported as over cap, apart from a body whose
//     reading failed.
//   - Only http and https; plain http only to a loopback host (127.0.0.0/8,
//     ::1, "localhost") unless the client allows more. TLS peers are checked
//     against the system's CA store. Proxies of the environment are honoured
//     except for loopback hosts.
//
// Outcomes are told apart: Do fails when no reply status arrived (a transport
// failure, the time limit, or the end of the context, each its own error);
// otherwise it returns the Response, whose BodyState says whether the body is
// complete, over the cap, or cut short by a failure.
//
// Thread-safe: any number of threads may call Do on one client at once.
// Connections are kept for reuse between requests; clients made with
// WithOptions share them with the client they came from.
//
//   httpclient::Client client({.timeout = 10s});
//   httpclient::Request req{.method = "POST", .url = url, .body = body};
//   req.headers.push_back({"Content-Type", "application/json"});
//   auto reply = client.Do(ctx, req);
//   if (!reply) ... no reply: reply.error() is ErrTransport, ErrTimeout or ctx's error
//   if (reply->body_state != BodyState::kComplete) ... over cap or cut short
#ifndef PARVEL_INTERNAL_HTTPCLIENT_CLIENT_H_
#define PARVEL_INTERNAL_HTTPCLIENT_CLIENT_H_

#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::httpclient {

// The request was refused before anything was sent: a URL, scheme, host,
// method or header the client does not send.
inline const base::Error ErrRequest("http request not sendable");
// The exchange failed before a reply status arrived (no connection, TLS,
// protocol, or oversized reply headers).
inline const base::Error ErrTransport("http transport failure");
// The transfer library's code of a transport failure, kept in the error's
// code as this prefix and the decimal number.
inline constexpr std::string_view kTransportCodePrefix = "curl:";
// The transfer library's code of err (at any depth), when it carries one.
std::optional<int> TransportCode(const base::Error& err);
// The client's time limit passed. (The end of the caller's context is
// reported as the context's own error, base::ErrCanceled or
// base::ErrDeadlineExceeded.)
inline const base::Error ErrTimeout("http time limit exceeded");
// The reply body was longer than the cap.
inline const base::Error ErrBodyOverCap("http reply body over cap");

inline constexpr size_t kDefaultMaxBodyBytes = 1 << 20;
inline constexpr size_t kMaxHeaderBytes = 64 << 10;

struct Header {
  std::string name{};
  std::string value{};
  bool operator==(const Header&) const = default;
};

// Receives the body in pieces instead of Response::body; an error stops the
// transfer and is reported as the body's error.
using BodySink = std::function<base::Status(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent exactly, in this order. A name must be an HTTP token; a value must
  // not hold CR, LF or NUL.
  std::vector<Header> headers{};
  // Sent for every method other than GET and HEAD (which must not carry
  // one); not copied, so it must outlive Do.
  std::string_view body{};
  // The body cap; 0 takes the client's.
  size_t max_body_bytes = 0;
  // When set, the body streams here and Response::body stays empty.
  BodySink sink{};
};

enum class BodyState {
  kComplete,
  kOverCap,  // more than the cap arrived; the transfer was stopped
  kFailed,   // reading stopped early (transport, time limit, context, sink)
};

struct Response {
  int status = 0;
  // The reply's headers as received, in order.
  std::vector<Header> headers;
  // At most the cap; what arrived before the body stopped when it is not
  // complete.
  std::string body;
  BodyState body_state = BodyState::kComplete;
  // Why the body is not complete: ErrBodyOverCap, or the failure.
  std::optional<base::Error> body_error;

  // The first value of a header, its name compared without regard to case.
  std::optional<std::string_view> Get(std::string_view name) const;
};

struct ClientOptions {
  // The limit of one whole exchange; zero or less means none.
  std::chrono::milliseconds timeout{30000};
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Plain http to hosts other than loopback ones.
  bool allow_plain_http = false;
  // CA bundle file for TLS; empty: the system's store.
  std::string ca_file{};
  // Idle connections kept for reuse.
  size_t max_idle_connections = 4;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;

  const ClientOptions& options() const { return options_; }

  // A client with other options over the same kept connections.
  std::shared_ptr<Client> WithOptions(ClientOptions options) const;

  // Closes the connections kept for reuse; requests in flight keep theirs.
  void CloseIdleConnections() const;

 private:
  struct Pool;
  Client(ClientOptions options, std::shared_ptr<Pool> pool);

  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

// The process's default client: 30 s limit, 1 MiB cap, system CAs.
std::shared_ptr<Client> DefaultClient();

// name in the canonical form of header names: the first letter and every
// letter after a hyphen upper case, the rest lower case
// ("idempotency-key" -> "Idempotency-Key").
std::string CanonicalHeaderKey(std::string_view name);

// True for 127.0.0.0/8, ::1 (also IPv4-mapped loopback) and "localhost".
bool IsLoopbackHost(boost::urls::url_view url);

// Whether url is one this client sends to: http or https with a host, plain
// http only to a loopback host unless allow_plain_http.
bool SendableURL(boost::urls::url_view url, bool allow_plain_http);

}  // namespace parvel::httpclient

#endif  // PARVEL_INTERNAL_HTTPCLIENT_CLIENT_H_
