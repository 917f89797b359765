/*
 * Implements the writer-preferring lock on one internal mutex that guards its counters. A writer
 * counts itself as waiting before it blocks, and lock_shared queues while that count is nonzero,
 * so no new reader gets in. Writers wake on writers_cv_ and readers on readers_cv_. The last
 * reader out wakes one writer, and a leaving writer wakes another writer if one waits, or else all
 * readers.
 */
#include "internal/base/writer_preferring_shared_mutex.h"

namespace parvel::base {

void WriterPreferringSharedMutex::lock() {
  std::unique_lock lock(mu_);
  ++waiting_writers_;
  writers_cv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

bool WriterPreferringSharedMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void WriterPreferringSharedMutex::unlock() {
  bool wake_writer;
  {
    std::lock_guard lock(mu_);
    writer_ = false;
    wake_writer = waiting_writers_ != 0;
  }
  // Another writer goes next when one waits; the readers queued behind it
  // are woken when the last writer leaves.
  if (wake_writer) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

void WriterPreferringSharedMutex::lock_shared() {
  std::unique_lock lock(mu_);
  if (writer_ || waiting_writers_ != 0) {
    ++waiting_readers_;
    readers_cv_.wait(lock, [this] { return !writer_ && waiting_writers_ == 0; });
    --waiting_readers_;
  }
  ++readers_;
}

bool WriterPreferringSharedMutex::try_lock_shared() {
  std::lock_guard lock(mu_);
  // Refuses while a writer waits, just as lock_shared would queue, even when only readers hold the
  // lock.
  if (writer_ || waiting_writers_ != 0) return false;
  ++readers_;
  return true;
}

void WriterPreferringSharedMutex::unlock_shared() {
  bool wake_writer;
  {
    std::lock_guard lock(mu_);
    --readers_;
    wake_writer = readers_ == 0 && waiting_writers_ != 0;
  }
  if (wake_writer) writers_cv_.notify_one();
}

uint32_t WriterPreferringSharedMutex::WaitingWriters() const {
  std::lock_guard lock(mu_);
  return waiting_writers_;
}

uint32_t WriterPreferringSharedMutex::WaitingReaders() const {
  std::lock_guard lock(mu_);
  return waiting_readers_;
}

}  // namespace parvel::base
