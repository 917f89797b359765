// The durable steps of an update transaction: every call that changes its
// state folder goes through one table, so that a test can fail a step or
// end the process right after one and check that what is left on disk is
// the old state or the new one.
//
// Each entry gets the step's stable name:
//   temp:<record>           the temporary file of a record written and flushed
//   journal:<phase>         the journal renamed into place in that phase
//   record:<name>           another record renamed into place
//   unlink:<name>           a file of the state folder removed
//   sweep:<name>            a file an earlier build left in the state folder
//                           removed
// The kept tray environment ("tray-environment") lives in the session's
// folder, not the state folder; its steps are named all the same.
//   remove:<name>           a folder of the state folder removed whole
//   rename:<from>><to>      a bundle renamed
//   exchange                the candidate and the installed app swapped
//   mkdir:<name>            a folder of the state folder made
//   archive:<name>          a leftover moved into the legacy archive
//   move:<name>             a leftover moved into a channel's state folder
// The real entries ignore the name.
#ifndef PARVEL_UPDATE_TRANSACTION_FILE_STEPS_H_
#define PARVEL_UPDATE_TRANSACTION_FILE_STEPS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::update_transaction {

struct FileSteps {
  // Writes all of bytes to the open file at path and flushes it to disk
  // (fsync). Errors are base::SysError values.
  std::function<base::Status(std::string_view step, int fd, std::string_view bytes,
                             const std::string& path)>
      write_and_flush;
  // renameat2(from, to, flags); flags as renameat2 takes them
  // (RENAME_NOREPLACE, ...). Errors are base::SysError values.
  std::function<base::Status(std::string_view step, const std::string& from, const std::string& to,
                             unsigned flags)>
      rename;
  // unlink(path). Errors are base::SysError values.
  std::function<base::Status(std::string_view step, const std::string& path)> unlink;
  // Removes the folder at path with everything in it; a symbolic link met
  // on the way is removed, never followed.
  std::function<base::Status(std::string_view step, const std::string& path)> remove_all;
  // mkdir(path, mode). Errors are base::SysError values.
  std::function<base::Status(std::string_view step, const std::string& path, mode_t mode)>
      make_dir;
};

// The real system calls.
FileSteps RealFileSteps();

// inner's steps, each followed by after(step name) once it succeeded.
FileSteps ObservedFileSteps(FileSteps inner, std::function<void(std::string_view step)> after);

}  // namespace parvel::update_transaction

#endif  // PARVEL_UPDATE_TRANSACTION_FILE_STEPS_H_
