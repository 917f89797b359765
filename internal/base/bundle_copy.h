// Copies an app bundle so that the copy keeps the bundle's identity: every
// folder, file and symbolic link with its permission bits, links copied as
// links (never followed), nothing else.
#ifndef PARVEL_INTERNAL_BASE_BUNDLE_COPY_H_
#define PARVEL_INTERNAL_BASE_BUNDLE_COPY_H_

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::base {

// Copies the folder source to destination, which must not exist (its
// parent must). A source that is a link, a special file anywhere in it (a
// FIFO, socket or device), an existing destination or the end of ctx
// (checked between chunks of every file) fails the copy, and what was
// copied so far is removed. Files are created exclusively, never through
// a link.
Status CopyBundle(const Context& ctx, const std::string& source, const std::string& destination);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_BUNDLE_COPY_H_
