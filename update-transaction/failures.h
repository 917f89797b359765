// The transaction's own errors as its steps raise them, and the one test of
// a private entry. Private to the update transaction's sources.
#ifndef PARVEL_UPDATE_TRANSACTION_FAILURES_H_
#define PARVEL_UPDATE_TRANSACTION_FAILURES_H_

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "internal/base/error.h"
#include "update-transaction/workspace.h"

namespace parvel::update_transaction::detail {

inline base::Error Unsafe(std::string_view what) { return base::Wrap(ErrUnsafeLocation, what); }
inline base::Error Io(const base::Error& cause) { return base::WrapKind(ErrIo, cause); }
inline base::Error Unexpected(std::string_view what) {
  return base::Wrap(ErrUnexpectedBuild, what);
}
inline base::Error Recovery(std::string_view what) {
  return base::Wrap(ErrRecoveryRequired, what);
}

// Owned by the effective user, without group or other permission bits.
inline bool OwnedPrivate(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace parvel::update_transaction::detail

#endif  // PARVEL_UPDATE_TRANSACTION_FAILURES_H_
