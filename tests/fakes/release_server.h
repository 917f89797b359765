// The release downloads on loopback: a site folder served file by file,
// plain or over TLS with a test CA of its own, and replies a test sets for
// exact targets in front of it (redirects, faults). Every request line is
// recorded, and written at once to a log file when one is named.
//
//   auto server = fakes::ReleaseServer::Start({.site = dir + "/site", .tls_dir = dir + "/tls"});
//   setenv("PARVEL_RELEASE_TEST_ORIGIN", (*server)->Origin().c_str(), 1);
//   setenv("PARVEL_RELEASE_TEST_CA_FILE", (*server)->CAFile().c_str(), 1);
//
// A GET whose target has a reply set gets that reply; else the file at the
// site folder + the target's path (the query plays no part), read afresh
// for each request; else 404. Paths with "." or ".." segments, and links,
// are never served.
#ifndef PARVEL_TESTS_FAKES_RELEASE_SERVER_H_
#define PARVEL_TESTS_FAKES_RELEASE_SERVER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/unique_fd.h"
#include "internal/httpserver/server.h"

namespace parvel::fakes {

struct Reply {
  int status = 200;
  std::vector<httpserver::Header> headers;
  std::string body;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<httpserver::Header> headers;
};

// Runs the installed openssl with args; its standard output.
base::Result<std::string> RunOpenssl(const std::vector<std::string>& args);

// Makes a test CA and a certificate for 127.0.0.1 signed by it in dir
// (0700): ca.pem (what clients trust), ca.key, server.pem, server.key.
// openssl makes them; anything there before is replaced.
base::Status MakeTestCA(const std::string& dir);

struct ReleaseServerOptions {
  // The folder whose files are served; empty: set replies only.
  std::string site{};
  // Serves TLS with a test CA made here (MakeTestCA); empty: plain HTTP.
  std::string tls_dir{};
  // Each request line is appended here as it arrives; empty: none.
  std::string log_file{};
};

class ReleaseServer {
 public:
  static base::Result<std::unique_ptr<ReleaseServer>> Start(ReleaseServerOptions options = {});

  // "http://127.0.0.1:<port>" or "https://..." with TLS: the value for
  // PARVEL_RELEASE_TEST_ORIGIN.
  std::string Origin() const { return server_->URL(); }
  // The CA to trust for an https origin; empty for plain HTTP.
  std::string CAFile() const;

  // What GET target answers from now on, before the site's files.
  void Serve(const std::string& target, Reply reply);
  void Clear();
  std::vector<RecordedRequest> Requests() const;

 private:
  ReleaseServer() = default;
  httpserver::Response Handle(httpserver::Request& request);

  ReleaseServerOptions options_;
  base::UniqueFd log_;
  mutable std::mutex mu_;
  std::map<std::string, Reply, std::less<>> replies_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<httpserver::LoopbackServer> server_;  // last: stops before the rest goes
};

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_RELEASE_SERVER_H_
