/*
 * Runs a fake batch-ingest endpoint on a loopback HTTP server: each request is counted, checked,
 * matched against the queue of injected answers, optionally held or delayed, answered and then
 * logged. Checking always covers method, path and batch shape; with verification on it also covers
 * the exact header set, the ingest grant, the device signature, the prompt policy on prompt
 * uploads and the batch identity. Tests steer it through Inject, Release and ClearInjected and
 * wait on it with the Await methods; all of these share Impl's mutex and condition variable, and
 * the request log is filled after that mutex is released.
 */
#include "tests/fakes/ingest.h"

#include <sodium.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/json_writer.h"
#include "internal/base/time_text.h"
#include "tests/fakes/device_requests.h"
#include "tests/fakes/time_scale.h"

namespace parvel::fakes {
namespace {

namespace json = boost::json;

constexpr std::string_view kBatches = "/v1/batches";

// Body of a refusal reply: an object whose only member is "code".
std::string Code(std::string_view code) {
  base::JsonWriter w;
  w.BeginObject().Key("code").String(code).EndObject();
  return w.str();
}

// Default body of a 200 reply when the injected answer gives none.
std::string Acknowledgement(std::string_view batch_id) {
  base::JsonWriter w;
  w.BeginObject().Key("status").String("stored").Key("batch_id").String(batch_id).EndObject();
  return w.str();
}

// Null when v is no object or lacks key, so callers can chain lookups and test once.
const json::value* Member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

bool StringIs(const json::value* v, std::string_view want) {
  return v != nullptr && v->is_string() && v->as_string() == want;
}

// Why body is not one batch of one record for the grant's identity, or "";
// batch_id receives its id.
std::string CheckBatch(std::string_view body, const GrantClaims* claims, std::string& batch_id) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return "body is no JSON object";
  // Members are compared in order, so reordered members are refused too.
  std::vector<std::string> keys;
  for (const auto& member : v.as_object()) keys.emplace_back(member.key());
  std::vector<std::string> want = {"batch_id",       "batch_seq", "schema_version",
                                   "daemon_version", "identity",  "records"};
  // daemon_version is optional: without it the batch must hold exactly batch_id, batch_seq,
  // schema_version, identity and records, in that order.
  if (!v.as_object().contains("daemon_version")) want.erase(want.begin() + 3);
  if (keys != want) return "batch members or their order";
  // None of these pointers is null, because the member list above matched.
  const json::value* id = Member(v, "batch_id");
  const json::value* seq = Member(v, "batch_seq");
  const json::value* records = Member(v, "records");
  if (!id->is_string() || !seq->is_int64() || seq->as_int64() < 1 ||
      Member(v, "schema_version")->as_int64() != 2 || !records->is_array() ||
      records->as_array().size() != 1) {
    return "batch values";
  }
  // Set before the record checks, so a batch refused for its record still yields its id.
  batch_id = std::string(id->as_string());
  const json::value& record = records->as_array()[0];
  // The single record must have exactly the members signal and payload.
  if (Member(record, "signal") == nullptr || Member(record, "payload") == nullptr ||
      record.as_object().size() != 2) {
    return "record shape";
  }
  // Claims are null when verification is off, and the identity is then not compared.
  if (claims != nullptr) {
    const json::value* identity = Member(v, "identity");
    if (identity == nullptr || !StringIs(Member(*identity, "org_id"), claims->organization_id) ||
        !StringIs(Member(*identity, "member_id"), claims->user_id) ||
        !StringIs(Member(*identity, "device_id"), claims->device_id)) {
      return "batch identity";
    }
  }
  return {};
}

// Whether body is a batch of prompts.
bool PromptsBatch(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  // A body that does not parse counts as no prompts batch.
  const json::value* records = ec ? nullptr : Member(v, "records");
  return records != nullptr && records->is_array() && records->as_array().size() == 1 &&
         StringIs(Member(records->as_array()[0], "signal"), "prompts");
}

// Why the prompt policy a prompt upload carries does not allow it for the
// grant's identity, or "".
std::string CheckPromptPolicy(std::string_view token, const GrantClaims& claims) {
  // The payload is the segment between the first two dots, for example "b" in "a.b.c"; a token
  // with fewer than two dots is refused.
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return "prompt policy form";
  auto payload = base::Base64URLDecode(token.substr(first + 1, second - first - 1));
  boost::system::error_code ec;
  json::value v = payload ? json::parse(*payload, ec) : json::value();
  if (!payload || ec) return "prompt policy form";
  const json::value* enabled = Member(v, "enabled");
  const json::value* expires = Member(v, "expiresAt");
  // expiresAt is read as milliseconds since the epoch and must be strictly later than now.
  if (!StringIs(Member(v, "installationId"), claims.installation_id) ||
      !StringIs(Member(v, "deviceId"), claims.device_id) ||
      !StringIs(Member(v, "auth0OrganizationId"), claims.organization_id) ||
      !StringIs(Member(v, "auth0UserId"), claims.user_id) || enabled == nullptr ||
      !enabled->is_bool() || !enabled->as_bool() || expires == nullptr || !expires->is_int64() ||
      expires->as_int64() <=
          std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch())
              .count()) {
    return "prompt policy claims";
  }
  return {};
}

}  // namespace

struct FakeIngest::Impl {
  FakeIngestOptions options;
  std::unique_ptr<httpserver::LoopbackServer> server;

  RequestLog log;
  std::mutex mu;
  std::condition_variable changed;
  // Answers that tests queue; each is used by one request and then removed.
  std::deque<IngestAnswer> injected;
  std::vector<std::string> stored;
  // Nonces already seen, passed to the device-signature check.
  std::set<std::string> nonces;
  // Counted before checks or holds, so AwaitArrivals also sees requests that are still being held.
  size_t arrivals = 0;
  // Counts every hold ever begun and is never decreased.
  size_t held = 0;
  // A counter rather than a flag: each Release wakes every hold that began before it.
  uint64_t releases = 0;
  bool stopping = false;

  std::string Check(const IngestRequest& r, std::string& batch_id);
  httpserver::Response Handle(httpserver::Request& request);
};

std::string FakeIngest::Impl::Check(const IngestRequest& r, std::string& batch_id) {
  if (r.method != "POST") return "method " + r.method;
  if (r.path != kBatches) return "path " + r.path;
  // Without verification only the method, the path and the batch shape are checked.
  if (!options.verify) return CheckBatch(r.body, nullptr, batch_id);
  // A prompt upload also carries the current prompt policy.
  const bool prompts = PromptsBatch(r.body);
  // The request must carry exactly these headers; prompt uploads must also carry the prompt
  // policy.
  std::set<std::string> headers = {
      "host",          "content-type",    "content-digest", "parvel-installation",
      "parvel-device", "signature-input", "signature",      "parvel-ingest-grant",
      "content-length"};
  if (prompts) headers.insert("parvel-prompt-policy");
  std::string refusal = ExactHeaders(r.headers, std::move(headers));
  if (!refusal.empty()) return refusal;
  const std::optional<GrantClaims> claims =
      ReadIngestGrant(r.Header("Parvel-Ingest-Grant").value_or(""));
  // An expired grant is refused like a missing one.
  if (!claims || !(base::Now() < claims->expires_at)) return "grant";
  if (r.Header("Parvel-Installation") != claims->installation_id ||
      r.Header("Parvel-Device") != claims->device_id ||
      claims->fingerprint != KeyFingerprint(claims->public_key)) {
    return "identity headers";
  }
  refusal = CheckDeviceSignature(r, claims->public_key, claims->fingerprint, nonces);
  if (!refusal.empty()) return refusal;
  if (prompts) {
    refusal = CheckPromptPolicy(r.Header("Parvel-Prompt-Policy").value_or(""), *claims);
    if (!refusal.empty()) return refusal;
  }
  return CheckBatch(r.body, &*claims, batch_id);
}

httpserver::Response FakeIngest::Impl::Handle(httpserver::Request& request) {
  // The size limit is 16 << 20 = 16777216 bytes; Arrived may already have recorded a refusal.
  IngestRequest r = Arrived(request, 16 << 20);
  std::unique_lock lock(mu);
  ++arrivals;
  changed.notify_all();
  std::string batch_id;
  if (r.refusal.empty()) r.refusal = Check(r, batch_id);
  IngestAnswer answer;
  // A refused request answers 401 unless an injected answer is queued for it; an injected answer
  // replaces even a refusal.
  if (!r.refusal.empty()) answer = {401, Code("invalid_signature")};
  const bool prompts = PromptsBatch(r.body);
  // The first injected answer meant for uploads of this kind.
  for (auto it = injected.begin(); it != injected.end(); ++it) {
    // Answers marked prompts_only are skipped for other uploads and stay queued.
    if (it->prompts_only && !prompts) continue;
    answer = std::move(*it);
    injected.erase(it);
    break;
  }
  // Waits, with mu released, until a later Release or until destruction begins.
  if (answer.hold) {
    ++held;
    changed.notify_all();
    const uint64_t seen = releases;
    changed.wait(lock, [&] { return releases != seen || stopping; });
  }
  if (answer.delay.count() > 0) {
    // The delay ends early once destruction begins.
    changed.wait_for(lock, answer.delay, [&] { return stopping; });
  }
  httpserver::Response response;
  if (answer.drop) {
    response.drop = true;
  } else {
    FakeReply reply{answer.status, answer.body, {}};
    if (answer.status == 200 && reply.body.empty()) reply.body = Acknowledgement(batch_id);
    // A batch id is stored only when the checks passed and the answer was a 200 without an
    // injected body.
    if (r.refusal.empty() && answer.status == 200 && answer.body.empty()) {
      stored.push_back(batch_id);
    }
    r.status = reply.status;
    r.reply = reply.body;
    response = Answer(std::move(reply));
  }
  lock.unlock();
  log.Add(std::move(r));
  return response;
}

FakeIngest::FakeIngest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping is set and waiters are woken so that held or delayed handlers return before the server
// is torn down.
FakeIngest::~FakeIngest() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  // The server is reset here, before impl_ is freed, since its handler holds a raw pointer into
  // Impl.
  impl_->server.reset();
}

base::Result<std::unique_ptr<FakeIngest>> FakeIngest::Start(FakeIngestOptions options) {
  if (sodium_init() < 0) return base::Fail("libsodium unavailable");
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // The handler captures this raw pointer; the destructor stops the server before Impl goes away.
  Impl* raw = impl.get();
  PARVEL_ASSIGN_OR_RETURN(
      impl->server,
      httpserver::LoopbackServer::Start([raw](httpserver::Request& r) { return raw->Handle(r); }));
  return std::unique_ptr<FakeIngest>(new FakeIngest(std::move(impl)));
}

std::string FakeIngest::Endpoint() const { return impl_->server->URL() + std::string(kBatches); }

uint16_t FakeIngest::Port() const { return impl_->server->Port(); }

// Appends times copies, so zero or a negative count adds none.
void FakeIngest::Inject(IngestAnswer answer, int times) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < times; ++i) impl_->injected.push_back(answer);
}

void FakeIngest::ClearInjected() {
  std::lock_guard lock(impl_->mu);
  impl_->injected.clear();
}

void FakeIngest::Release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  impl_->changed.notify_all();
}

std::vector<IngestRequest> FakeIngest::Requests() { return impl_->log.Requests(); }

size_t FakeIngest::Held() {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

// The timeout is passed through Scaled before waiting; returns whether count holds were reached in
// time.
bool FakeIngest::AwaitHeld(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, Scaled(timeout), [&] { return impl_->held >= count; });
}

bool FakeIngest::AwaitArrivals(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, Scaled(timeout), [&] { return impl_->arrivals >= count; });
}

bool FakeIngest::AwaitRequests(size_t count, std::chrono::milliseconds timeout) {
  return impl_->log.Await({}, count, timeout);
}

std::vector<std::string> FakeIngest::Stored() {
  std::lock_guard lock(impl_->mu);
  return impl_->stored;
}

}  // namespace parvel::fakes
