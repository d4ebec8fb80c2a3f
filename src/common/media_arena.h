#pragma once
// Storage for media payloads. A payload is written once, by the ingest, and freed when the relay
// has sent it; the delay buffer releases in arrival order, so payloads die roughly in the order
// they were born. They are therefore carved one after another from 2 MiB slabs (asked for huge
// pages), and a slab whose payloads are all gone is kept for reuse (up to kMaxSpare of them)
// rather than handed back to the system. When a publisher sends faster than real time, a delay
// fills with tens of megabytes in a moment: without slabs, every 4 KiB page of it is faulted in
// afresh and read back through 4 KiB TLB entries.
//
// Slabs cost room, though: the newest is filled only in part, the oldest is emptied only in part,
// and a spare may wait beside them. At a live encoder's pace the faults are few and spread out,
// so payloads then go on the heap, which holds them more tightly; slabs are used only while
// payloads arrive fast (see wants()).
//
// Blocks of more than kMaxBlock bytes come from the ordinary heap. Thread-safe: payloads are
// freed on whichever thread drops the last reference; an arena must outlive its blocks (the
// shared one is never destroyed). Builds with AddressSanitizer use the heap throughout, so
// overruns are still caught.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

class MediaArena {
 public:
  static constexpr std::size_t kSlabBytes = 2u * 1024 * 1024;
  static constexpr std::size_t kMaxBlock = kSlabBytes / 8;
  static constexpr std::size_t kMaxSpare = 1;
  // Messages shorter than this are not put in the arena (see new_media_body).
  static constexpr std::size_t kMinMessage = 2048;
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kUsesHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr bool kUsesHeap = true;
#else
  static constexpr bool kUsesHeap = false;
#endif
#else
  static constexpr bool kUsesHeap = false;
#endif

  // Payloads arrive fast when kSlabBytes of them came within this time (4 MiB/s, about 34 Mbit/s).
  static constexpr std::chrono::milliseconds kFastWindow{500};

  static MediaArena& instance();

  MediaArena();
  MediaArena(const MediaArena&) = delete;
  MediaArena& operator=(const MediaArena&) = delete;
  ~MediaArena();

  // Counts a new payload of `bytes` and says whether it should go in a slab: whether the last
  // kSlabBytes of payloads counted arrived within the fast window. When they stop arriving that
  // fast, the slab being filled and the spare ones are let go.
  bool wants(std::size_t bytes);
  // For a stream run faster than its pace (benchmarks) or tests: the fast window, scaled.
  void set_fast_window(std::chrono::steady_clock::duration window);

  void* allocate(std::size_t bytes);
  void deallocate(void* p, std::size_t bytes) noexcept;

  // Bytes of slabs mapped now, in use or spare (blocks from the heap not included).
  std::size_t mapped_bytes() const { return mapped_.load(std::memory_order_relaxed); }
  // Room in the slab being filled that no block has taken yet.
  std::size_t unfilled_bytes();

  struct Slab;

 private:
  Slab* new_slab();
  void release(Slab* slab) noexcept;  // its last block is gone
  void retire_current() noexcept;     // the slab being filled is filled no more
  void unmap(Slab* slab) noexcept;

  std::mutex mu_;
  Slab* current_ = nullptr;
  std::size_t used_ = 0;  // bytes of current_ handed out, its header included
  std::vector<Slab*> spare_;
  std::atomic<std::size_t> mapped_{0};
  std::chrono::steady_clock::duration fast_window_ = kFastWindow;
  std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
  std::size_t window_bytes_ = 0;
  bool fast_ = true;  // a publisher often starts with a burst
};

// Allocator over MediaArena::instance(), e.g. for std::allocate_shared_for_overwrite.
template <class T>
struct MediaAllocator {
  static_assert(alignof(T) <= 16, "arena blocks are 16-byte aligned");
  using value_type = T;
  MediaAllocator() = default;
  template <class U>
  MediaAllocator(const MediaAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(MediaArena::instance().allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { MediaArena::instance().deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const MediaAllocator<U>&) const noexcept {
    return true;
  }
};

// Room for the body of a message `length` bytes long, `capacity` bytes of it, not zero-filled.
// Frame-sized messages go in the arena while they arrive fast; small ones (audio frames, sequence
// headers, metadata, commands) on the heap, so that the few kept for a whole stream do not hold a
// slab that long, and so do bodies that will still grow (capacity short of the length): each size
// they pass through would leave dead room in a slab that their final size then keeps.
std::shared_ptr<std::uint8_t[]> new_media_body(std::size_t capacity, std::size_t length);

}  // namespace velmora
