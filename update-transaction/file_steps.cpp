/*
 * Builds the two FileSteps tables. One makes the system calls directly and ignores the step name.
 * The other wraps a given table and reports each successful step by name to an observer, so a test
 * can act between steps.
 */
#include "update-transaction/file_steps.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "internal/base/files.h"

namespace parvel::update_transaction {

FileSteps RealFileSteps() {
  FileSteps steps;
  steps.write_and_flush = [](std::string_view, int fd, std::string_view bytes,
                             const std::string& path) -> base::Status {
    // The fsync after WriteAll is what makes the write durable: a later rename of this temporary
    // file exposes only bytes that are already on disk.
    PARVEL_RETURN_IF_ERROR(base::WriteAll(fd, bytes, path));
    if (::fsync(fd) != 0) return base::Fail(base::SysError("fsync", path, errno));
    return base::Ok();
  };
  steps.rename = [](std::string_view, const std::string& from, const std::string& to,
                    unsigned flags) -> base::Status {
    // With AT_FDCWD, relative paths resolve from the working directory. The flags pass straight
    // through, so the caller picks RENAME_NOREPLACE or RENAME_EXCHANGE.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
      return base::Fail(base::SysError("rename", from + " to " + to, errno));
    }
    return base::Ok();
  };
  steps.unlink = [](std::string_view, const std::string& path) -> base::Status {
    if (::unlink(path.c_str()) != 0) return base::Fail(base::SysError("unlink", path, errno));
    return base::Ok();
  };
  steps.remove_all = [](std::string_view, const std::string& path) {
    return base::RemoveAll(path);
  };
  return steps;
}

FileSteps ObservedFileSteps(FileSteps inner, std::function<void(std::string_view step)> after) {
  // The inner table is moved into one shared const copy that every wrapping lambda holds, so it
  // lives as long as any returned entry.
  auto shared = std::make_shared<const FileSteps>(std::move(inner));
  // The status passes through unchanged; after runs only on success, so a failed step is never
  // reported as done.
  auto done = [after = std::move(after)](std::string_view step, base::Status st) {
    if (st) after(step);
    return st;
  };
  FileSteps steps;
  steps.write_and_flush = [shared, done](std::string_view step, int fd, std::string_view bytes,
                                         const std::string& path) {
    return done(step, shared->write_and_flush(step, fd, bytes, path));
  };
  steps.rename = [shared, done](std::string_view step, const std::string& from,
                                const std::string& to, unsigned flags) {
    return done(step, shared->rename(step, from, to, flags));
  };
  steps.unlink = [shared, done](std::string_view step, const std::string& path) {
    return done(step, shared->unlink(step, path));
  };
  steps.remove_all = [shared, done](std::string_view step, const std::string& path) {
    return done(step, shared->remove_all(step, path));
  };
  return steps;
}

}  // namespace parvel::update_transaction
