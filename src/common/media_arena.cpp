#include "common/media_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace velmora {

namespace {
constexpr std::size_t kAlign = 16;
constexpr std::size_t round_up(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
}  // namespace

// Lives at the start of its slab; slabs are kSlabBytes-aligned, so a block finds its slab by
// masking its address.
struct MediaArena::Slab {
  // Blocks handed out and not yet freed, plus one while the slab is the arena's current one.
  std::atomic<std::size_t> refs{1};
};

namespace {
constexpr std::size_t kHeader = 64;  // the Slab, alone on its cache line
static_assert(sizeof(MediaArena::Slab) <= kHeader);
}  // namespace

MediaArena& MediaArena::instance() {
  // Never destroyed: payloads may outlive every other static.
  static auto* arena = new MediaArena;
  return *arena;
}

MediaArena::MediaArena() { spare_.reserve(kMaxSpare); }

MediaArena::~MediaArena() {
  // A slab that still holds blocks stays mapped: they may be freed later.
  if (current_ && current_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ::munmap(current_, kSlabBytes);
  for (auto* s : spare_) ::munmap(s, kSlabBytes);
}

MediaArena::Slab* MediaArena::new_slab() {
  if (!spare_.empty()) {
    auto* s = spare_.back();
    spare_.pop_back();
    s->refs.store(1, std::memory_order_relaxed);
    return s;
  }
  // Map twice the size and trim, to get a slab aligned to its own size.
  void* raw = ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const auto start = (base + kSlabBytes - 1) & ~(std::uintptr_t{kSlabBytes} - 1);
  if (start > base) ::munmap(raw, start - base);
  if (const auto tail = base + 2 * kSlabBytes - (start + kSlabBytes); tail > 0)
    ::munmap(reinterpret_cast<void*>(start + kSlabBytes), tail);
  auto* mem = reinterpret_cast<void*>(start);
  ::madvise(mem, kSlabBytes, MADV_HUGEPAGE);  // a hint; refused or ignored is fine
  mapped_.fetch_add(kSlabBytes, std::memory_order_relaxed);
  return new (mem) Slab;
}

void* MediaArena::allocate(std::size_t bytes) {
  if (kUsesHeap || bytes > kMaxBlock) return ::operator new(bytes);
  const std::size_t n = round_up(bytes == 0 ? 1 : bytes);
  std::lock_guard lock(mu_);
  if (!current_ || used_ + n > kSlabBytes) {
    Slab* next = new_slab();
    retire_current();
    current_ = next;
    used_ = kHeader;
  }
  void* p = reinterpret_cast<std::uint8_t*>(current_) + used_;
  used_ += n;
  current_->refs.fetch_add(1, std::memory_order_relaxed);
  // The pace dropped after the caller was told to use a slab: keep no slab as current, or it
  // would stay mapped while payloads go on the heap. This block still holds its slab.
  if (!fast_) retire_current();
  return p;
}

bool MediaArena::wants(std::size_t bytes) {
  if (kUsesHeap) return false;
  std::lock_guard lock(mu_);
  window_bytes_ += bytes;
  if (window_bytes_ >= kSlabBytes) {
    const auto now = std::chrono::steady_clock::now();
    const bool was_fast = std::exchange(fast_, now - window_start_ <= fast_window_);
    window_start_ = now;
    window_bytes_ = 0;
    if (was_fast && !fast_) {
      // Back to a live pace: what slabs still hold is freed with its payloads.
      retire_current();
      for (auto* s : spare_) unmap(s);
      spare_.clear();
    }
  }
  return fast_;
}

void MediaArena::set_fast_window(std::chrono::steady_clock::duration window) {
  std::lock_guard lock(mu_);
  fast_window_ = window;
}

std::size_t MediaArena::unfilled_bytes() {
  std::lock_guard lock(mu_);
  return current_ ? kSlabBytes - used_ : 0;
}

void MediaArena::deallocate(void* p, std::size_t bytes) noexcept {
  if (kUsesHeap || bytes > kMaxBlock) {
    ::operator delete(p);
    return;
  }
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(p) & ~(std::uintptr_t{kSlabBytes} - 1));
  if (slab->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(mu_);
    release(slab);
  }
}

void MediaArena::release(Slab* slab) noexcept {
  // Called with mu_ held. A spare is kept only while slabs are in use.
  if (fast_ && spare_.size() < kMaxSpare) {
    spare_.push_back(slab);  // room reserved up front: cannot throw
    return;
  }
  unmap(slab);
}

void MediaArena::retire_current() noexcept {
  // Called with mu_ held. The slab goes once its last block does.
  if (current_ && current_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) release(current_);
  current_ = nullptr;
}

void MediaArena::unmap(Slab* slab) noexcept {
  slab->~Slab();
  ::munmap(slab, kSlabBytes);
  mapped_.fetch_sub(kSlabBytes, std::memory_order_relaxed);
}

std::shared_ptr<std::uint8_t[]> new_media_body(std::size_t capacity, std::size_t length) {
  if (length < MediaArena::kMinMessage || capacity < length || !MediaArena::instance().wants(length))
    return std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
  return std::allocate_shared_for_overwrite<std::uint8_t[]>(MediaAllocator<std::uint8_t>{}, capacity);
}

}  // namespace velmora
