// One tray per user. The running tray holds an exclusive lock on
// "com.parvel.app.tray.lock" and receives on the datagram socket
// "com.parvel.app.tray.sock", both in the user's private folder
// ($XDG_RUNTIME_DIR/parvel, else ~/.cache/parvel, mode 0700). A later
// launch finds the lock held and sends "reopen" instead of starting a
// second tray; the tray then opens its popover as for a reopened app.
// Only datagrams that the kernel says come from the tray's own user count.
// The tray removes its socket as it ends; after an uninstall it removes
// its lock file too, while it still holds the lock (a launch that opened
// the file before sees, once it holds the lock, that the file is gone and
// opens it again).
#ifndef PARVEL_APP_SHELL_TRAY_INSTANCE_H_
#define PARVEL_APP_SHELL_TRAY_INSTANCE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace parvel::app::shell {

inline constexpr std::string_view kTrayLockName = "com.parvel.app.tray.lock";
inline constexpr std::string_view kTraySocketName = "com.parvel.app.tray.sock";
inline constexpr std::string_view kReopenMessage = "reopen";

// Acquire's answer when another tray of this user holds the lock.
inline const base::Error ErrTrayRunning("another tray of this user is running");

class TrayInstance {
 public:
  // Takes the lock in dir (created private when missing) and binds the
  // socket, replacing a stale one. ErrTrayRunning when the lock is held;
  // another error when the folder or lock file is not private to the user
  // or the socket cannot be set up.
  static base::Result<TrayInstance> Acquire(const std::string& dir);

  TrayInstance(TrayInstance&&) = default;
  TrayInstance& operator=(TrayInstance&&) = delete;
  // Removes the socket (and, when asked, the lock file), then lets go.
  ~TrayInstance();

  // The app is uninstalled: the lock file goes with the socket.
  void RemoveLockWhenReleased() { remove_lock_ = true; }

  // The socket to wait on for reopen messages (non-blocking).
  int ReopenFd() const { return socket_.get(); }
  // Reads every waiting datagram; answers how many were "reopen" from this
  // user. Others are dropped.
  int DrainReopens() const;

 private:
  TrayInstance(std::string dir, base::UniqueFd lock, base::UniqueFd socket)
      : dir_(std::move(dir)), lock_(std::move(lock)), socket_(std::move(socket)) {}

  std::string dir_;
  base::UniqueFd lock_;
  base::UniqueFd socket_;
  bool remove_lock_ = false;
};

// The user's private folder for the tray's lock and socket.
base::Result<std::string> TrayInstanceDir();

// Sends "reopen" to the tray running in dir, trying again while its socket
// is not bound yet, for at most patience.
base::Status SendReopen(const std::string& dir,
                        std::chrono::milliseconds patience = std::chrono::milliseconds(1500));

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_TRAY_INSTANCE_H_
