/*
 * Serves a test's release files on loopback, plain or over TLS. Start makes the optional CA and
 * server certificate with MakeTestCA, which runs openssl through RunOpenssl, opens the optional
 * log, and then starts a LoopbackServer whose handler is Handle. Handle records and logs each
 * request under mu_, copies out a reply set with Serve, and otherwise reads a file from the site
 * folder when the path passes PlainPath. Serve, Clear and Requests share replies_ and requests_
 * with Handle through mu_, so a test may call them while requests are being served.
 */
#include "tests/fakes/release_server.h"

#include <fcntl.h>

#include <utility>

#include "internal/base/files.h"
#include "internal/base/process.h"

namespace parvel::fakes {
namespace {

constexpr char kOpenssl[] = "/usr/bin/openssl";

// A site path made only of plain segments.
bool PlainPath(std::string_view path) {
  // A path must be absolute, and a NUL byte anywhere refuses it.
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  size_t start = 1;
  // The test is "<=" rather than "<", so a trailing "/" yields one last empty segment, which is
  // refused: "/", "/a/" and "/a//b" all fail, while "/a/b" gives "a" and "b" and passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

base::Result<std::string> RunOpenssl(const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  options.max_stderr = 4096;
  // At most 4096 bytes of stderr are kept, and the run is bounded at 60 seconds.
  auto run = base::RunCommand(base::Context::Background(), kOpenssl, args, options);
  // A failed run passes its error on; on success only the standard output is returned.
  if (!run) return base::Fail(run.error());
  return std::move(run->stdout_bytes);
}

base::Status MakeTestCA(const std::string& dir) {
  PARVEL_RETURN_IF_ERROR(base::EnsurePrivateDir(dir));
  const auto at = [&](const char* name) { return base::JoinPath(dir, name); };
  // Shared by both "req" runs: each makes a new P-256 key, written unencrypted (-nodes).
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  // Returns a copy of a with b appended, so ec_key can end each argument list.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A self-signed CA valid for 7 days, marked CA:TRUE (critical), that may sign certificates and
  // CRLs.
  PARVEL_RETURN_IF_ERROR(RunOpenssl(with(
      {"req", "-x509", "-days", "7", "-subj", "/CN=Parvel test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
       "-keyout", at("ca.key"), "-out", at("ca.pem")},
      ec_key)));
  PARVEL_RETURN_IF_ERROR(RunOpenssl(with(
      {"req", "-subj", "/CN=127.0.0.1", "-keyout", at("server.key"), "-out", at("server.csr")},
      ec_key)));
  PARVEL_RETURN_IF_ERROR(base::WriteFileAtomic(
      at("server.ext"),
      "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
      "keyUsage=critical,digitalSignature\n"));
  // Must run after both "req" runs, because it reads ca.pem, ca.key and server.csr; the serial is
  // fixed at 2.
  PARVEL_RETURN_IF_ERROR(RunOpenssl({"x509", "-req", "-days", "7", "-in", at("server.csr"), "-CA",
                                     at("ca.pem"), "-CAkey", at("ca.key"), "-set_serial", "2",
                                     "-extfile", at("server.ext"), "-out", at("server.pem")}));
  return base::Ok();
}

base::Result<std::unique_ptr<ReleaseServer>> ReleaseServer::Start(ReleaseServerOptions options) {
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<ReleaseServer> server(new ReleaseServer());
  httpserver::Options http;
  if (!options.tls_dir.empty()) {
    PARVEL_RETURN_IF_ERROR(MakeTestCA(options.tls_dir));
    http.tls = httpserver::Options::TlsFiles{base::JoinPath(options.tls_dir, "server.pem"),
                                             base::JoinPath(options.tls_dir, "server.key")};
  }
  if (!options.log_file.empty()) {
    // O_APPEND makes each write land at the end of the file; O_NOFOLLOW refuses a link at the log
    // path.
    server->log_.reset(::open(options.log_file.c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!server->log_) return base::Fail(base::SysError("open " + options.log_file, errno));
  }
  // Moved only here, after tls_dir and log_file were read from options above.
  server->options_ = std::move(options);
  // Images are large and tests download them slowly on purpose.
  http.write_timeout = std::chrono::minutes(10);
  // Started last, once options_ and log_ are set, because Handle reads both; the raw pointer in
  // the handler stays valid because server_ is destroyed first.
  PARVEL_ASSIGN_OR_RETURN(server->server_,
                          httpserver::LoopbackServer::Start(
                              [s = server.get()](httpserver::Request& r) { return s->Handle(r); },
                              http));
  return server;
}

std::string ReleaseServer::CAFile() const {
  return options_.tls_dir.empty() ? std::string() : base::JoinPath(options_.tls_dir, "ca.pem");
}

// The key is the exact target, query included; a second call for the same target replaces the
// first reply.
void ReleaseServer::Serve(const std::string& target, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[target] = std::move(reply);
}

void ReleaseServer::Clear() {
  std::lock_guard lock(mu_);
  replies_.clear();
  requests_.clear();
}

// Returns a copy, so the caller reads it without holding mu_.
std::vector<RecordedRequest> ReleaseServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

httpserver::Response ReleaseServer::Handle(httpserver::Request& request) {
  std::optional<Reply> reply;
  {
    std::lock_guard lock(mu_);
    // Every request is recorded, whatever its method, before anything decides the answer.
    requests_.push_back({request.Method(), request.Target(), request.Headers()});
    if (log_) {
      // A version of 10 is written as 1.0, and any other as 1.1; a failed write is ignored.
      const std::string line = request.Method() + " " + request.Target() + " HTTP/" +
                               (request.Version() == 10 ? "1.0" : "1.1") + "\n";
      (void)base::WriteAll(log_.get(), line, options_.log_file);
    }
    // A non-GET gets 404 even when a reply is set for its target.
    if (request.Method() != "GET") return httpserver::Response::Text(404, "not found\n");
    // The reply is copied, so its body can be moved out after the lock is released and the stored
    // reply stays for later requests.
    if (const auto it = replies_.find(request.Target()); it != replies_.end()) reply = it->second;
  }
  httpserver::Response response;
  if (reply) {
    response.status = reply->status;
    response.headers = std::move(reply->headers);
    response.body = std::move(reply->body);
    return response;
  }
  // Replies match the full target, but files match only the path, so a query never changes which
  // file is served.
  if (options_.site.empty() || !PlainPath(request.Path())) {
    return httpserver::Response::Text(404, "not found\n");
  }
  // The file is read afresh for each request, and a link is not followed; any read error becomes a
  // 404.
  auto file = base::ReadFileNoFollow(options_.site + request.Path());
  if (!file) return httpserver::Response::Text(404, "not found\n");
  response.headers = {{"Content-Type", "application/octet-stream"}};
  response.body = std::move(*file);
  return response;
}

}  // namespace parvel::fakes
