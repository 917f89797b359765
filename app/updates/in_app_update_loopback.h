// A one-shot HTTP/1.1 server on 127.0.0.1 that hands a verified update image
// to the update framework: exactly one correct GET for an unguessable path
// gets the file, everything else is closed unanswered.
//
// One thread of its own serves every connection in turn (the serial queue):
// at most 4 connections are tracked, each for at most 15 s; a request head
// must end within 8,192 bytes; the body goes out in 128 KiB pieces read from
// the file as it is sent, then the write side is shut. The server holds the
// update, so the image lives at least as long as the server.
#ifndef PARVEL_APP_UPDATES_IN_APP_UPDATE_LOOPBACK_H_
#define PARVEL_APP_UPDATES_IN_APP_UPDATE_LOOPBACK_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/updates/in_app_update_download.h"
#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace parvel::app::updates {

inline constexpr size_t kLoopbackHeadLimit = 8192;
inline constexpr size_t kLoopbackChunk = 131072;
inline constexpr std::chrono::seconds kLoopbackConnectionLifetime{15};
inline constexpr size_t kLoopbackMaxConnections = 4;

class InAppUpdateLoopback {
 public:
  // Fixes the path ("/" + upper-case UUID + "/Parvel.dmg"); listens only on
  // Start.
  static base::Result<std::shared_ptr<InAppUpdateLoopback>> Create(
      std::shared_ptr<VerifiedInAppUpdate> update);
  ~InAppUpdateLoopback();

  // Listens and answers "http://127.0.0.1:<port>" + path; ErrInstaller when
  // it cannot. Once only.
  base::Result<std::string> Start();
  // Closes the listener and every connection. Any number of times, also
  // before Start.
  void Stop();

  const std::string& path() const { return path_; }

 private:
  InAppUpdateLoopback(std::shared_ptr<VerifiedInAppUpdate> update, std::string path);
  void Serve(base::UniqueFd listener, std::stop_token stop);

  std::shared_ptr<VerifiedInAppUpdate> update_;
  std::string path_;
  std::mutex mu_;
  base::UniqueFd wake_;  // eventfd: Stop's signal to the thread
  std::jthread thread_;
  bool started_ = false;
};

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_IN_APP_UPDATE_LOOPBACK_H_
