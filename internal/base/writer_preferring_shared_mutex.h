// A reader-writer lock on which a waiting writer goes before new readers.
//
// glibc's default rwlock lets new readers in while a writer waits, so a
// steady stream of readers can starve the writer forever. Here, once a
// writer waits, every new lock_shared() waits behind it; readers already
// inside finish, the writer runs, then the queued readers go. Writers are
// served in no particular order among themselves.
//
// Not recursive in either mode: a thread that holds the shared side and asks
// for it again blocks while a writer waits (and that writer waits for the
// first hold), so nested users must carry the fact that they already hold it.
//
// Meets the standard SharedMutex requirements, so std::unique_lock and
// std::shared_lock work with it. All members are thread-safe.
#ifndef PARVEL_INTERNAL_BASE_WRITER_PREFERRING_SHARED_MUTEX_H_
#define PARVEL_INTERNAL_BASE_WRITER_PREFERRING_SHARED_MUTEX_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace parvel::base {

class WriterPreferringSharedMutex {
 public:
  WriterPreferringSharedMutex() = default;
  WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
  WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // How many writers wait for the lock right now. For tests that need to
  // know a writer has queued before they go on; never use it to decide
  // anything else.
  uint32_t WaitingWriters() const;
  // How many lock_shared() calls wait right now; for tests, as above.
  uint32_t WaitingReaders() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  uint32_t readers_ = 0;          // readers holding the lock
  uint32_t waiting_writers_ = 0;  // writers blocked in lock()
  uint32_t waiting_readers_ = 0;  // readers blocked in lock_shared()
  bool writer_ = false;           // a writer holds the lock
};

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_WRITER_PREFERRING_SHARED_MUTEX_H_
