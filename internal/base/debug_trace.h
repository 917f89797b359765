// Debug traces: small files that the service rewrites whole so that a person
// diagnosing a device can read the last pairing or runtime failure.
//
// They live in the service's private folder ($XDG_RUNTIME_DIR/parvel, else
// $HOME/.cache/parvel), never at a fixed name in a shared temporary folder,
// where another local user could plant a file or a link and read what the
// service writes. The folder must be a real folder of ours with no access
// for others; the file is opened without following a link, must be a
// regular file of ours with one link, and is truncated and rewritten with
// mode 0600.
//
// Thread-safe; concurrent writers of one trace leave one of the texts.
#ifndef PARVEL_INTERNAL_BASE_DEBUG_TRACE_H_
#define PARVEL_INTERNAL_BASE_DEBUG_TRACE_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::base {

// The service's private folder for runtime files; fails when neither
// XDG_RUNTIME_DIR nor HOME names an absolute path.
Result<std::string> PrivateRuntimeDir();

// Replaces the trace called name (a plain file name, no folders) with
// contents, creating the private folder when needed. Callers that treat
// traces as best effort ignore the result.
Status WriteDebugTrace(std::string_view name, std::string_view contents);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_DEBUG_TRACE_H_
