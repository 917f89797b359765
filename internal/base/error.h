// Errors as values.
//
// An Error is an immutable, cheaply copyable value: a message text, an
// optional code (a start-up code, a wire code, or the symbolic errno name of
// a system failure) and an optional wrapped cause. Sentinel errors that
// callers compare by identity are declared once as inline constants and
// tested with Is(), which walks the chain of wrapped causes:
//
//   inline const base::Error ErrNotFound("not found");
//   ...
//   if (base::Is(result.error(), ErrNotFound)) ...
//
// Two errors with the same text are different errors unless one wraps the
// other. An error may also carry a detail, structured data for the callers
// that look for it with As() (a failure's status code, a record the peer
// sent). Thread-safe: an Error never changes after construction.
#ifndef PARVEL_INTERNAL_BASE_ERROR_H_
#define PARVEL_INTERNAL_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parvel::base {

// Structured data an error carries; callers find it with As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string text, std::string code = {});

  // The whole text, including the texts of wrapped causes.
  const std::string& Text() const { return rep_->text; }
  // The outermost code set along the chain, or empty.
  const std::string& Code() const;
  // The directly wrapped cause, if any.
  std::optional<Error> Cause() const;

  friend bool Is(const Error& err, const Error& target);
  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WrapText(const Error& cause, std::string text, std::string code);
  friend Error WrapKind(const Error& kind, const Error& cause);
  friend Error Join(const Error& first, const Error& second);
  friend Error WithDetail(std::optional<Error> cause, std::string text, std::string code,
                          std::shared_ptr<const ErrorDetail> detail);
  template <typename T>
  friend const T* As(const Error& err);

 private:
  struct Rep {
    std::string text;
    std::string code;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const ErrorDetail> detail;
    // A second error this one also is (WrapKind); not part of Cause().
    std::shared_ptr<const Rep> also;
  };
  static bool IsRep(const Rep* r, const Rep* target);
  template <typename T>
  static const T* AsRep(const Rep* r);
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// True when err is target or wraps target, at any depth.
bool Is(const Error& err, const Error& target);

// A new error with the text "<context>: <cause text>" that wraps cause.
Error Wrap(const Error& cause, std::string_view context);

// A new error with its own text (and optionally code) that wraps cause, for
// when the cause must stay identifiable but its text is not to be shown.
Error WrapText(const Error& cause, std::string text, std::string code = {});

// A new error with its own text and code that carries detail and, when
// given, wraps cause.
Error WithDetail(std::optional<Error> cause, std::string text, std::string code,
                 std::shared_ptr<const ErrorDetail> detail);

// A new error with the text "<kind text>: <cause text>" that wraps cause and
// also is kind: Is() finds both, as a caller that asks for either expects.
Error WrapKind(const Error& kind, const Error& cause);

// Two failures of one operation as one error: the text "<first>; <second>",
// Cause() the first, and Is() true for anything either one is or wraps.
Error Join(const Error& first, const Error& second);

// The first detail of type T along err's chain, or nullptr. The pointer
// lives as long as err (or a copy of it).
template <typename T>
const T* As(const Error& err) {
  return Error::AsRep<T>(err.rep_.get());
}

template <typename T>
const T* Error::AsRep(const Rep* r) {
  for (; r != nullptr; r = r->cause.get()) {
    if (const T* d = dynamic_cast<const T*>(r->detail.get())) return d;
    if (const T* d = AsRep<T>(r->also.get())) return d;
  }
  return nullptr;
}

// A system failure in the shape "<op> <path>: <reason>", with the errno name
// ("ENOENT", ...) as its code.
Error SysError(std::string_view op, std::string_view path, int err_no);
// A system failure without a path: "<op>: <reason>".
Error SysError(std::string_view op, int err_no);

// The number that an error of kind (at any depth of err) carries in its
// code as prefix followed by a decimal integer; nothing when none does.
std::optional<int> CodeNumber(const Error& err, const Error& kind, std::string_view prefix);

// True when err (or a cause) is a system failure (SysError), whatever its
// errno.
bool IsSysError(const Error& err);

// True when err (or a cause) is a system failure with the given errno.
bool IsErrno(const Error& err, int err_no);
inline bool IsNotExist(const Error& err);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace parvel::base

#include <cerrno>
namespace parvel::base {
inline bool IsNotExist(const Error& err) { return IsErrno(err, ENOENT); }
}  // namespace parvel::base

// Evaluates expr (a Status or Result); returns its error from the caller.
#define PARVEL_RETURN_IF_ERROR(expr)                            \
  do {                                                          \
    if (auto parvel_status_ = (expr); !parvel_status_) {        \
      return ::std::unexpected(std::move(parvel_status_).error()); \
    }                                                           \
  } while (0)

#define PARVEL_CONCAT_INNER_(a, b) a##b
#define PARVEL_CONCAT_(a, b) PARVEL_CONCAT_INNER_(a, b)

// Declares or assigns lhs from a Result, or returns its error from the caller.
#define PARVEL_ASSIGN_OR_RETURN(lhs, expr) \
  PARVEL_ASSIGN_OR_RETURN_IMPL_(PARVEL_CONCAT_(parvel_result_, __LINE__), lhs, expr)
#define PARVEL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)     \
  auto tmp = (expr);                                      \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#endif  // PARVEL_INTERNAL_BASE_ERROR_H_
