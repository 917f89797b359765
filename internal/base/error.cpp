/*
 * Implements errors as immutable shared Rep nodes, each holding a text, an optional code, a cause
 * link and a second link named also. Wrapping makes a new node that points at the old ones.
 * Identity tests compare node pointers down cause chains and across also links, so an error
 * matches any kind it was wrapped with or joined to. SysError stores the errno name as the code,
 * so IsErrno and IsSysError can find it anywhere in a chain.
 */
#include "internal/base/error.h"

#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace parvel::base {

Error::Error(std::string text, std::string code)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), std::move(code), nullptr, nullptr, nullptr})) {}

const std::string& Error::Code() const {
  static const std::string kEmpty;
  // The first non-empty code, from the outermost node inward, wins, so a wrapper's code hides its
  // cause's.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (!r->code.empty()) return r->code;
  }
  return kEmpty;
}

std::optional<Error> Error::Cause() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

bool Error::IsRep(const Rep* r, const Rep* target) {
  for (; r != nullptr; r = r->cause.get()) {
    // Follows cause links in a loop and recurses into each also branch, so WrapKind's kind and
    // Join's second error both match.
    if (r == target || IsRep(r->also.get(), target)) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  return Error::IsRep(err.rep_.get(), target.rep_.get());
}

// The cause stays the chain that Cause() follows; the kind hangs on also, where only Is finds it.
Error WrapKind(const Error& kind, const Error& cause) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{
      fmt::format("{}: {}", kind.Text(), cause.Text()), {}, cause.rep_, nullptr, kind.rep_}));
}

// Cause() yields only first; second is reachable only through Is.
Error Join(const Error& first, const Error& second) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{
      fmt::format("{}; {}", first.Text(), second.Text()), {}, first.rep_, nullptr, second.rep_}));
}

Error Wrap(const Error& cause, std::string_view context) {
  return Error(std::make_shared<const Error::Rep>(
      Error::Rep{fmt::format("{}: {}", context, cause.Text()), {}, cause.rep_, nullptr, nullptr}));
}

Error WrapText(const Error& cause, std::string text, std::string code) {
  return Error(std::make_shared<const Error::Rep>(
      Error::Rep{std::move(text), std::move(code), cause.rep_, nullptr, nullptr}));
}

Error WithDetail(std::optional<Error> cause, std::string text, std::string code,
                 std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Error::Rep>(
      Error::Rep{std::move(text), std::move(code), cause ? cause->rep_ : nullptr, std::move(detail), nullptr}));
}

namespace {
std::string Reason(int err_no) {
  std::string reason = std::strerror(err_no);
  // System texts read "No such file or directory"; ours are lower case.
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}
std::string ErrnoName(int err_no) {
  // A number without a name gives a code such as "errno 9999", which IsSysError recognises by its
  // prefix.
  const char* name = strerrorname_np(err_no);
  return name != nullptr ? name : fmt::format("errno {}", err_no);
}
}  // namespace

Error SysError(std::string_view op, std::string_view path, int err_no) {
  return Error(fmt::format("{} {}: {}", op, path, Reason(err_no)), ErrnoName(err_no));
}

Error SysError(std::string_view op, int err_no) {
  return Error(fmt::format("{}: {}", op, Reason(err_no)), ErrnoName(err_no));
}

bool IsSysError(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    const std::string& code = e->Code();
    if (code.starts_with("errno ")) return true;
    // A code not starting with 'E' cannot be an errno name, so the name scan is skipped.
    if (!code.starts_with('E')) continue;
    // The errno names the C library knows: a few hundred at most.
    for (int n = 1; n < 512; ++n) {
      const char* name = strerrorname_np(n);
      if (name != nullptr && code == name) return true;
    }
  }
  return false;
}

bool IsErrno(const Error& err, int err_no) {
  const char* name = strerrorname_np(err_no);
  if (name == nullptr) return false;
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (e->Code() == name) return true;
  }
  return false;
}

std::optional<int> CodeNumber(const Error& err, const Error& kind, std::string_view prefix) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    const std::string& code = e->Code();
    // Only an error that Is the kind and has a code with the prefix counts, and everything after
    // the prefix must parse as an int; with prefix "x " the code "x 42" gives 42, while "x 42a" is
    // skipped.
    if (!code.starts_with(prefix) || !Is(*e, kind)) continue;
    int number = 0;
    const char* begin = code.data() + prefix.size();
    auto [ptr, ec] = std::from_chars(begin, code.data() + code.size(), number);
    if (ec == std::errc() && ptr == code.data() + code.size()) return number;
  }
  return std::nullopt;
}

}  // namespace parvel::base
