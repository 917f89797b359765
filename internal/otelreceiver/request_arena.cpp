#include "internal/otelreceiver/request_arena.h"

#include <malloc.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>

namespace parvel::otelreceiver {
namespace {

constexpr size_t kFirstBlockBytes = 64 * 1024;
constexpr size_t kMaxBlockBytes = 4 * 1024 * 1024;

void* MapBlock(size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void UnmapBlock(void* block, size_t bytes) {
  // The next mapping at this address starts without the arena's poison.
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
  ::munmap(block, bytes);
}

google::protobuf::ArenaOptions MappedOptions() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = kFirstBlockBytes;
  options.max_block_size = kMaxBlockBytes;
  options.block_alloc = MapBlock;
  options.block_dealloc = UnmapBlock;
  return options;
}

// Has the heap give its free pages back to the system. One thread trims at
// a time; a call that finds it busy leaves it another round.
void ReleaseFreeHeap() {
  static std::atomic<bool> wanted{false};
  static std::mutex trimming;
  wanted = true;
  for (;;) {
    std::unique_lock lock(trimming, std::try_to_lock);
    if (!lock.owns_lock()) return;
    while (wanted.exchange(false)) ::malloc_trim(0);
    lock.unlock();
    if (!wanted.load()) return;
  }
}

// Ends an arena; after a large one, the heap's free pages go back too.
void End(std::optional<google::protobuf::Arena>& arena) {
  const size_t allocated = arena->SpaceAllocated();
  arena.reset();
  if (allocated > kMaxBlockBytes) ReleaseFreeHeap();
}

// A thread's first block for its requests' arenas, lent to one at a time.
class ThreadBlock {
 public:
  // The options of an arena over the block, or, while another arena of the
  // thread holds it, of one without it.
  google::protobuf::ArenaOptions Lend(bool* lent) {
    google::protobuf::ArenaOptions options = MappedOptions();
    *lent = !lent_;
    if (lent_) return options;
    lent_ = true;
    options.initial_block = block_.get();
    options.initial_block_size = block_.size();
    options.start_block_size = block_.size();
    return options;
  }
  // Back from an arena that allocated that much in all: a larger block is
  // taken when it needed more, and the old one returned, for that arena may
  // still use it.
  std::optional<MappedBlock> Return(size_t allocated) {
    lent_ = false;
    const size_t wanted = std::min(allocated, kMaxBlockBytes);
    if (wanted <= block_.size()) return std::nullopt;
    return std::exchange(block_, MappedBlock(wanted));
  }

  static ThreadBlock& Current() {
    thread_local ThreadBlock block;
    return block;
  }

 private:
  MappedBlock block_{kFirstBlockBytes};
  bool lent_ = false;
};

}  // namespace

MappedBlock::MappedBlock(size_t bytes)
    : block_(static_cast<char*>(MapBlock(bytes))), size_(bytes) {}

MappedBlock::MappedBlock(MappedBlock&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)), size_(other.size_) {}

MappedBlock& MappedBlock::operator=(MappedBlock&& other) noexcept {
  std::swap(block_, other.block_);
  std::swap(size_, other.size_);
  return *this;
}

MappedBlock::~MappedBlock() {
  if (block_ != nullptr) UnmapBlock(block_, size_);
}

MappedArena::MappedArena() { arena_.emplace(MappedOptions()); }

MappedArena::~MappedArena() { End(arena_); }

RequestArena::RequestArena() { arena_.emplace(ThreadBlock::Current().Lend(&holds_block_)); }

RequestArena::~RequestArena() {
  std::optional<MappedBlock> retired;  // the arena may use it until it ends
  if (holds_block_) retired = ThreadBlock::Current().Return(arena_->SpaceAllocated());
  End(arena_);
}

}  // namespace parvel::otelreceiver
