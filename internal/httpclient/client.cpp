/*
 * Sends HTTP and HTTPS exchanges through libcurl, one easy handle paired with its own multi handle
 * per session, and keeps finished sessions in a shared pool for reuse. Do validates the request,
 * turns its headers into a libcurl list, works out the time limit, takes a session from the pool,
 * sets every option afresh and drives the transfer with a perform/poll loop that the context can
 * wake. The header, body and progress callbacks record what they see in an Exchange on Do's stack;
 * after the loop Do hands the session back and reads the Exchange to choose between a Response and
 * an error.
 */
#include "internal/httpclient/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <mutex>

namespace parvel::httpclient {
namespace {

using Clock = base::Context::Clock;

// curl_global_init runs at most once per process, however many clients are built and on whatever
// threads.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII only: bytes outside A-Z, UTF-8 bytes among them, come back unchanged.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check comes first so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerASCII(x) == LowerASCII(y);
         });
}

// RFC 9110 token characters.
bool TokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty name is refused as well.
bool ValidToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, TokenChar); }

bool ValidHeaderValue(std::string_view v) {
  // The length 3 keeps the NUL in the searched set; a plain literal would end before it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Only space and tab count as optional whitespace here.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One easy handle inside its own multi handle. The multi handle owns the
// connection cache, so a session that is reused reuses its connections.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Session() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// What the callbacks of one exchange share with Do.
struct Exchange {
  const base::Context* ctx = nullptr;
  const BodySink* sink = nullptr;
  const HeadCheck* on_head = nullptr;
  // Set only when the request has a positive head timeout; OnProgress checks it until the head is
  // complete.
  std::optional<Clock::time_point> head_deadline;
  bool head_timed_out = false;
  Response* response = nullptr;
  // The most body bytes accepted; body_bytes never goes above it.
  size_t cap = 0;
  size_t body_bytes = 0;
  size_t header_bytes = 0;
  // Status of the latest status line, 0 when it could not be read.
  int last_status = 0;
  // True once a blank line has ended a head whose status is 200 or more; Do returns a Response
  // only when it is set.
  bool headers_done = false;
  bool over_cap = false;
  bool headers_too_large = false;
  // The error from the sink or from on_head; either one stops the transfer.
  std::optional<base::Error> sink_error;
};

// libcurl calls this once per head line, status line and blank line included; returning anything
// but len stops the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * count;
  // The count runs over every head of the reply, interim 1xx ones included, so the limit applies
  // to their sum.
  x->header_bytes += len;
  if (x->header_bytes > kMaxHeaderBytes) {
    x->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::vector<Header>& headers = x->response->headers;
  if (line.starts_with("HTTP/")) {
    // A new status line: the headers of an interim 1xx reply are forgotten.
    headers.clear();
    x->headers_done = false;
    x->last_status = 0;
    // For "HTTP/1.1 204 No Content" the space is at 8 and the three bytes after it give 204; a
    // shorter line or a non-digit leaves last_status at 0.
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return len;
        status = status * 10 + (c - '0');
      }
      x->last_status = status;
    }
    return len;
  }
  if (line.empty()) {
    // A blank line after a 1xx head only ends the interim reply; the final head is still to come.
    if (x->last_status >= 200) {
      x->headers_done = true;
      if (x->on_head != nullptr && *x->on_head) {
        // A failing on_head stops the transfer, but since headers_done is already true Do still
        // returns a Response carrying this error.
        if (base::Status st = (*x->on_head)(x->last_status, headers); !st) {
          x->sink_error = st.error();
          return 0;
        }
      }
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // An obsolete folded continuation of the previous value.
    headers.back().value += ' ';
    // The continuation joins the previous value with one space, e.g. "a" then " b" gives "a b".
    headers.back().value += TrimOWS(line);
    return len;
  }
  const size_t colon = line.find(':');
  // Lines without a colon are skipped; names are kept as received and values trimmed.
  if (colon == std::string_view::npos) return len;
  headers.push_back(
      {std::string(line.substr(0, colon)), std::string(TrimOWS(line.substr(colon + 1)))});
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * count;
  // Written as a subtraction so body_bytes plus len cannot wrap; with cap 10, 8 bytes kept and a
  // 5-byte chunk, 5 > 2 and none of that chunk is kept.
  if (len > x->cap - x->body_bytes) {
    x->over_cap = true;
    return 0;  // any count other than len stops the transfer
  }
  x->body_bytes += len;
  if (x->sink != nullptr && *x->sink) {
    if (base::Status st = (*x->sink)(std::string_view(data, len)); !st) {
      x->sink_error = st.error();
      return 0;
    }
  } else {
    // Without a sink the body gathers in the Response.
    x->response->body.append(data, len);
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  // libcurl calls this periodically during the transfer; a nonzero return ends it with
  // CURLE_ABORTED_BY_CALLBACK.
  if (x->head_deadline && !x->headers_done && Clock::now() >= *x->head_deadline) {
    x->head_timed_out = true;
    return 1;
  }
  // Also checked here so a context that ends between polls still stops the transfer.
  return x->ctx->Done() ? 1 : 0;
}

// Carries libcurl's numeric code so TransportCode can recover it from the error.
struct CurlCodeDetail final : base::ErrorDetail {
  explicit CurlCodeDetail(int c) : code(c) {}
  int code;
};

base::Error CurlError(const base::Error& kind, CURLcode code, std::string_view what) {
  // The text is the kind's text, a colon, a space and what.
  return base::WithDetail(kind, std::string(kind.Text()) + ": " + std::string(what), "",
                          std::make_shared<CurlCodeDetail>(static_cast<int>(code)));
}

base::Error ContextError(const base::Context& ctx) {
  base::Status st = ctx.Err();
  // When Err holds no error, the result wraps base::ErrCanceled instead.
  return base::Wrap(st ? base::ErrCanceled : st.error(), "http request");
}

// Header lines may carry credentials: they are wiped before they are freed.
void Wipe(std::string& s) {
  // Writes go through a volatile pointer so they are kept even though the string is freed right
  // after.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

struct SlistDeleter {
  // Each node's text is zeroed before the whole list is freed.
  void operator()(curl_slist* list) const {
    for (curl_slist* l = list; l != nullptr; l = l->next) {
      volatile char* p = l->data;
      for (; p != nullptr && *p != '\0'; ++p) *p = 0;
    }
    curl_slist_free_all(list);
  }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  // On failure curl_slist_append returns null and leaves the list as it was, still owned by list.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// The header lines of a request, with libcurl's own additions suppressed
// where the caller did not set them.
base::Result<Slist> HeaderLines(const std::vector<Header>& headers) {
  Slist list;
  bool accept = false, expect = false, content_type = false;
  for (const Header& h : headers) {
    if (!ValidToken(h.name) || !ValidHeaderValue(h.value) || EqualFold(h.name, "Content-Length") ||
        EqualFold(h.name, "Transfer-Encoding")) {
      return base::Fail(ErrRequest);
    }
    // Names are compared without regard to case, so "accept" also counts as the caller's Accept.
    accept = accept || EqualFold(h.name, "Accept");
    expect = expect || EqualFold(h.name, "Expect");
    content_type = content_type || EqualFold(h.name, "Content-Type");
    // "Name;" is libcurl's spelling of a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    const bool appended = Append(list, line);
    // The local copy is wiped whether or not the append worked.
    Wipe(line);
    if (!appended) return base::Fail(ErrTransport);
  }
  // "Name:" removes a header libcurl would add by itself.
  if ((!accept && !Append(list, "Accept:")) || (!expect && !Append(list, "Expect:")) ||
      (!content_type && !Append(list, "Content-Type:"))) {
    return base::Fail(ErrTransport);
  }
  // For the one header {"X-Id",""} the list is "X-Id;", "Accept:", "Expect:", "Content-Type:".
  return list;
}

}  // namespace

// Idle sessions shared by a client and every client made from it with WithOptions; mu guards idle.
struct Client::Pool {
  explicit Pool(size_t max) : max_idle(max) {}

  // The newest idle session comes first; a new one is built outside the lock, so a slow init does
  // not hold up other callers.
  base::Result<std::unique_ptr<Session>> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Session>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    // A half-built session is freed by its destructor, which skips null handles.
    if (s->multi == nullptr || s->easy == nullptr) return base::Fail(ErrTransport);
    return s;
  }

  void Release(std::unique_ptr<Session> s) {
    std::lock_guard lock(mu);
    // A session beyond max_idle is destroyed here, closing its connections; a max_idle of 0 keeps
    // none.
    if (idle.size() < max_idle) idle.push_back(std::move(s));
  }

  void CloseIdle() {
    // closing is declared before the lock, so the sessions are destroyed after the mutex is
    // released.
    std::vector<std::unique_ptr<Session>> closing;
    std::lock_guard lock(mu);
    closing.swap(idle);
  }

  std::mutex mu;
  std::vector<std::unique_ptr<Session>> idle;
  const size_t max_idle;
};

std::optional<std::string_view> Response::Get(std::string_view name) const {
  // Linear search; a repeated header gives its first value.
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // At the start or after a hyphen a lowercase letter is raised; elsewhere letters are lowered,
    // so "content-TYPE" becomes "Content-Type".
    c = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
        : upper                       ? c
                                      : LowerASCII(c);
    upper = c == '-';
  }
  return out;
}

bool IsLoopbackHost(boost::urls::url_view url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: {
      // The first ten bytes are zero for both ::1 and ::ffff:127.x.x.x.
      const auto b = url.host_ipv6_address().to_bytes();
      if (!std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; })) {
        return false;
      }
      // ::1, or an IPv4-mapped loopback address.
      if (b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0) return b[15] == 1;
      return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
    }
    case boost::urls::host_type::name:
      // Only that exact name, case aside; "app.localhost" is not loopback.
      return EqualFold(url.encoded_host(), "localhost");
    default:
      // Other host kinds, IPvFuture among them, are never loopback.
      return false;
  }
}

bool SendableURL(boost::urls::url_view url, bool allow_plain_http) {
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  // https may go to any host.
  if (EqualFold(url.scheme(), "https")) return true;
  return EqualFold(url.scheme(), "http") && (allow_plain_http || IsLoopbackHost(url));
}

// The new pool is sized by this client's options.
Client::Client(ClientOptions options)
    : Client(options, std::make_shared<Pool>(options.max_idle_connections)) {}

Client::Client(ClientOptions options, std::shared_ptr<Pool> pool)
    : options_(std::move(options)), pool_(std::move(pool)) {
  GlobalInit();
}

Client::~Client() = default;

std::shared_ptr<Client> Client::WithOptions(ClientOptions options) const {
  // make_shared cannot reach the private constructor. The shared pool keeps the idle limit of the
  // client that built it.
  return std::shared_ptr<Client>(new Client(std::move(options), pool_));
}

void Client::CloseIdleConnections() const { pool_->CloseIdle(); }

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  auto parsed = boost::urls::parse_absolute_uri(request.url);
  if (!parsed || !SendableURL(*parsed, options_.allow_plain_http) || !ValidToken(request.method)) {
    return base::Fail(ErrRequest);
  }
  // Only these two methods may not carry a body.
  const bool bodiless = request.method == "GET" || request.method == "HEAD";
  if (bodiless && !request.body.empty()) return base::Fail(ErrRequest);
  PARVEL_ASSIGN_OR_RETURN(Slist header_lines, HeaderLines(request.headers));
  // Fails before taking a session when the context has already ended.
  if (ctx.Done()) return base::Fail(ContextError(ctx));

  // The exchange ends at the earlier of the client's limit and the
  // context's deadline; which one it was decides the error.
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> end_at;
  if (options_.timeout.count() > 0) end_at = start + options_.timeout;
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  // A deadline equal to the client's limit counts as the context's; e.g. a 30 s timeout and a
  // deadline 10 s away give end_at at the deadline and timeout_ms 10000.
  const bool deadline_first = deadline && (!end_at || *deadline <= *end_at);
  if (deadline_first) end_at = deadline;
  long timeout_ms = 0;
  if (end_at) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_at - start).count();
    // At least 1 ms, because 0 would tell libcurl there is no limit.
    timeout_ms = static_cast<long>(std::max<int64_t>(left, 1));
  }

  PARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Session> session, pool_->Acquire());
  CURL* e = session->easy;
  CURLM* m = session->multi;
  // Clears the previous request's options while the handle keeps its connections.
  curl_easy_reset(e);

  Response response;
  Exchange x;
  x.ctx = &ctx;
  x.sink = request.sink ? &request.sink : nullptr;
  x.on_head = request.on_head ? &request.on_head : nullptr;
  if (request.head_timeout.count() > 0) x.head_deadline = start + request.head_timeout;
  x.response = &response;
  // The request's cap wins when it is positive.
  x.cap = request.max_body_bytes > 0 ? request.max_body_bytes : options_.max_body_bytes;

  const std::string url = std::string(parsed->buffer());
  bool set = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  // After the first failing setopt the rest are skipped, and set stays false until the check
  // below.
  auto opt = [&](CURLoption option, auto value) {
    set = set && curl_easy_setopt(e, option, value) == CURLE_OK;
  };
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  // The path goes out as written: a signed request signs that text.
  opt(CURLOPT_PATH_AS_IS, 1L);
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // TLS 1.2 is the lowest version accepted.
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) {
    // The file is the only trust: the build's default CA folder is dropped.
    opt(CURLOPT_CAINFO, options_.ca_file.c_str());
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // Loopback hosts bypass any proxy from the environment.
  if (IsLoopbackHost(*parsed)) opt(CURLOPT_NOPROXY, "*");
  opt(CURLOPT_TIMEOUT_MS, timeout_ms);
  if (options_.idle_timeout.count() > 0) {
    // Fewer than 1 byte per second for idle_timeout, rounded up to whole seconds (1500 ms gives 2
    // s), aborts the transfer.
    opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
    opt(CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options_.idle_timeout).count()));
  }
  // header_lines stays alive until Do returns, after the transfer has ended.
  opt(CURLOPT_HTTPHEADER, header_lines.get());
  opt(CURLOPT_HEADERFUNCTION, OnHeader);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&x));
  opt(CURLOPT_WRITEFUNCTION, OnBody);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&x));
  opt(CURLOPT_XFERINFOFUNCTION, OnProgress);
  opt(CURLOPT_XFERINFODATA, static_cast<void*>(&x));
  // Without this the progress callback never runs and the head deadline is never checked.
  opt(CURLOPT_NOPROGRESS, 0L);
  if (request.method == "GET") {
    opt(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS must not be null, or libcurl would read the body from a
    // callback.
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    opt(CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    // Other methods go out as a POST with the method name replaced, e.g. PUT or DELETE.
    if (request.method != "POST") opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!set) return base::Fail(ErrRequest);

  if (curl_multi_add_handle(m, e) != CURLM_OK) return base::Fail(ErrTransport);
  bool finished = false;
  CURLcode code = CURLE_OK;
  {
    // The end of the context wakes the poll at once, whatever it waits for.
    base::DoneRegistration wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
    // Stops when perform fails, nothing is running or the context ended; poll waits up to 1 s for
    // activity.
    for (;;) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK || running == 0 || ctx.Done()) break;
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
  }
  int queued = 0;
  // Only a DONE message for this handle counts; a loop left early leaves finished false.
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      finished = true;
      code = msg->data.result;
    }
  }
  long status = 0;
  // Read before the handle leaves the multi handle; 0 when no status arrived.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, e);
  // Handed back before the outcome is worked out; nothing below uses the session.
  pool_->Release(std::move(session));

  std::optional<base::Error> failure;
  if (!finished) {
    failure = ctx.Done() ? ContextError(ctx) : base::Wrap(ErrTransport, "transfer did not finish");
  } else if (code == CURLE_OK) {
    failure = std::nullopt;
  } else if (x.headers_too_large) {
    failure = base::Wrap(ErrTransport, "reply headers too large");
  } else if (x.head_timed_out) {
    failure = CurlError(ErrTimeout, CURLE_OPERATION_TIMEDOUT, "no reply head in time");
  } else if (code == CURLE_ABORTED_BY_CALLBACK || ctx.Done()) {
    failure = ContextError(ctx);
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    // A libcurl timeout taken from the context's deadline becomes base::ErrDeadlineExceeded; one
    // from the client's limit is ErrTimeout.
    failure = deadline_first ? base::Wrap(base::ErrDeadlineExceeded, "http request")
                             : CurlError(ErrTimeout, code, curl_easy_strerror(code));
  } else {
    failure = CurlError(ErrTransport, code, curl_easy_strerror(code));
  }

  // Once a final head is complete the Response is returned even if the transfer failed after it;
  // over cap is reported ahead of a sink error, and a sink error ahead of the failure.
  if (x.headers_done && status >= 200) {
    response.status = static_cast<int>(status);
    if (x.over_cap) {
      response.body_state = BodyState::kOverCap;
      response.body_error = ErrBodyOverCap;
    } else if (x.sink_error) {
      response.body_state = BodyState::kFailed;
      response.body_error = x.sink_error;
    } else if (failure) {
      response.body_state = BodyState::kFailed;
      response.body_error = failure;
    }
    return response;
  }
  if (failure) return base::Fail(*failure);
  // The transfer ended without error, yet no final head was seen.
  return base::Fail(base::Wrap(ErrTransport, "no reply status"));
}

std::optional<int> TransportCode(const base::Error& err) {
  if (const auto* d = base::As<CurlCodeDetail>(err)) return d->code;
  return std::nullopt;
}

// Built with default options on the first call; every caller shares that one client and its pool.
std::shared_ptr<Client> DefaultClient() {
  // Never destroyed: threads that outlive main may still send.
  static const auto* const client = new std::shared_ptr<Client>(std::make_shared<Client>());
  return *client;
}

}  // namespace parvel::httpclient
