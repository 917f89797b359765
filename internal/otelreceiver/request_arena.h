// Arenas for the messages decoded from outside input, whose memory goes
// back to the system when they end.
//
// A body decodes into many small objects. Allocated through malloc and
// freed, they would stay in the heap of the thread that made them (glibc
// keeps a heap per thread and returns little of it), so a burst of large
// requests would leave the service holding what it decoded. These arenas
// take their blocks straight from the system with mmap and unmap them when
// they end. The texts of their strings that outgrow a string's own buffer
// are on the heap: after an arena that grew past 4 MiB, the heap is told to
// give its free pages back too (malloc_trim), one thread at a time.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_REQUEST_ARENA_H_
#define PARVEL_INTERNAL_OTELRECEIVER_REQUEST_ARENA_H_

#include <google/protobuf/arena.h>

#include <cstddef>
#include <optional>

namespace parvel::otelreceiver {

// A block of memory mapped from the system, unmapped with it.
class MappedBlock {
 public:
  // Throws std::bad_alloc, as new does, when the system has no memory.
  explicit MappedBlock(size_t bytes);
  MappedBlock(MappedBlock&& other) noexcept;
  MappedBlock& operator=(MappedBlock&& other) noexcept;
  ~MappedBlock();

  char* get() const { return block_; }
  size_t size() const { return size_; }

 private:
  char* block_;
  size_t size_;
};

// An arena whose blocks are mapped, from 64 KiB up to 4 MiB each, for
// messages that outlive a request (the prompt queue's copies). May end on
// another thread than the one that made it.
class MappedArena {
 public:
  MappedArena();
  ~MappedArena();
  MappedArena(const MappedArena&) = delete;
  MappedArena& operator=(const MappedArena&) = delete;

  google::protobuf::Arena* get() { return &*arena_; }

 private:
  std::optional<google::protobuf::Arena> arena_;
};

// One request's arena. Its first block is its thread's own, kept from
// request to request and grown to what the largest request of the thread
// took (up to 4 MiB), so that decoding, filtering and preparing an ordinary
// request allocate nothing and free everything at once; the blocks beyond
// it are mapped for the request alone. An arena made while another of the
// same thread is alive maps all its blocks. Ends on the thread that made
// it.
class RequestArena {
 public:
  RequestArena();
  ~RequestArena();
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  google::protobuf::Arena* get() { return &*arena_; }

 private:
  bool holds_block_ = false;  // the thread's first block
  std::optional<google::protobuf::Arena> arena_;
};

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_REQUEST_ARENA_H_
