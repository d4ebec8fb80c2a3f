#include "common/media_arena.h"

#include "common/scope_exit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

constexpr std::size_t kSlab = MediaArena::kSlabBytes;

struct Block {
  std::uint8_t* p;
  std::size_t n;
  std::uint8_t fill;
};

Block take(MediaArena& arena, std::size_t n, std::uint8_t fill) {
  auto* p = static_cast<std::uint8_t*>(arena.allocate(n));
  std::memset(p, fill, n);
  return {p, n, fill};
}

// The block still holds what was written into it: no other block overlapped it.
bool intact(const Block& b) {
  for (std::size_t i = 0; i < b.n; ++i)
    if (b.p[i] != b.fill) return false;
  return true;
}

TEST(MediaArena, BlocksFreedInArrivalOrderReuseTheirSlabs) {
  if (MediaArena::kUsesHeap) GTEST_SKIP() << "the arena hands out heap blocks in this build";
  MediaArena arena;
  arena.set_fast_window(std::chrono::hours(1));
  ASSERT_TRUE(arena.wants(kSlab));
  std::deque<Block> live;
  std::size_t peak = 0;
  // 100 slabs' worth of frame-sized blocks of varied length, at most about 1.5 slabs alive at once,
  // as a short delay would hold them.
  std::size_t total = 0, alive = 0;
  for (int i = 0; total < 100 * kSlab; ++i) {
    const std::size_t n = 3000 + (i * 7919) % 60000;
    live.push_back(take(arena, n, static_cast<std::uint8_t>(i)));
    total += n;
    alive += n;
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(live.back().p) % 16, 0u);
    while (alive > kSlab * 3 / 2) {
      ASSERT_TRUE(intact(live.front()));
      alive -= live.front().n;
      arena.deallocate(live.front().p, live.front().n);
      live.pop_front();
    }
    peak = std::max(peak, arena.mapped_bytes());
  }
  // Live blocks span at most three slabs, plus one spare.
  EXPECT_LE(peak, (3 + MediaArena::kMaxSpare) * kSlab);
  for (auto& b : live) {
    EXPECT_TRUE(intact(b));
    arena.deallocate(b.p, b.n);
  }
  // The current slab and at most kMaxSpare freed ones stay mapped; the rest went back.
  EXPECT_LE(arena.mapped_bytes(), (1 + MediaArena::kMaxSpare) * kSlab);
}

TEST(MediaArena, LargeBlocksSmallMessagesAndGrowingBodiesStayOnTheHeap) {
  if (MediaArena::kUsesHeap) GTEST_SKIP() << "the arena hands out heap blocks in this build";
  MediaArena arena;
  auto big = take(arena, MediaArena::kMaxBlock + 1, 7);
  EXPECT_EQ(arena.mapped_bytes(), 0u);
  arena.deallocate(big.p, big.n);

  auto& shared = MediaArena::instance();
  shared.set_fast_window(std::chrono::hours(1));  // every payload arrives fast
  const ScopeExit restore([] { MediaArena::instance().set_fast_window(MediaArena::kFastWindow); });
  ASSERT_TRUE(shared.wants(kSlab));
  std::vector<std::shared_ptr<std::uint8_t[]>> bodies;
  const auto before = shared.mapped_bytes();
  for (int i = 0; i < 4000; ++i) bodies.push_back(new_media_body(1000, 1000));  // audio-frame sized
  // The first pieces of long messages that will still grow: each size would leave dead room.
  for (int i = 0; i < 100; ++i) bodies.push_back(new_media_body(64 * 1024, 1024 * 1024));
  EXPECT_EQ(shared.mapped_bytes(), before);
  for (int i = 0; i < 100; ++i) bodies.push_back(new_media_body(60000, 60000));  // video-frame sized
  EXPECT_GE(shared.mapped_bytes(), before + 2 * kSlab);
}

TEST(MediaArena, SlabsAreUsedAndHeldOnlyWhilePayloadsArriveFast) {
  if (MediaArena::kUsesHeap) GTEST_SKIP() << "the arena hands out heap blocks in this build";
  MediaArena arena;
  arena.set_fast_window(std::chrono::hours(1));
  EXPECT_TRUE(arena.wants(kSlab / 2));  // from the start, before any window has closed
  EXPECT_TRUE(arena.wants(kSlab / 2));
  // Fill the first slab and start a second; the first, emptied, stays as a spare.
  std::vector<Block> blocks;
  while (arena.mapped_bytes() < 2 * kSlab) blocks.push_back(take(arena, 100000, 1));
  const Block in_second = blocks.back();
  blocks.pop_back();
  for (auto& b : blocks) arena.deallocate(b.p, b.n);
  EXPECT_EQ(arena.mapped_bytes(), 2 * kSlab);

  // The next window takes longer than the fast window: the spare goes at once, the slab being
  // filled as soon as its last payload does, and nothing new is asked of the arena.
  arena.set_fast_window(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(arena.wants(kSlab));
  EXPECT_EQ(arena.mapped_bytes(), kSlab);
  EXPECT_TRUE(intact(in_second));
  arena.deallocate(in_second.p, in_second.n);
  EXPECT_EQ(arena.mapped_bytes(), 0u);
  EXPECT_FALSE(arena.wants(kSlab / 2));
  // A block asked for just as the pace dropped still gets its room, and its slab goes with it.
  const Block late = take(arena, 100000, 2);
  EXPECT_EQ(arena.mapped_bytes(), kSlab);
  arena.deallocate(late.p, late.n);
  EXPECT_EQ(arena.mapped_bytes(), 0u);

  arena.set_fast_window(std::chrono::hours(1));
  EXPECT_TRUE(arena.wants(kSlab));
}

TEST(MediaArena, BlocksFreedOnOtherThreads) {
  MediaArena arena;
  std::mutex mu;
  std::deque<Block> handed;
  bool done = false;
  std::atomic<int> damaged{0};
  auto consumer = [&] {
    for (;;) {
      Block b{};
      {
        std::lock_guard lock(mu);
        if (handed.empty() && done) return;
        if (!handed.empty()) {
          b = handed.front();
          handed.pop_front();
        }
      }
      if (!b.p) {
        std::this_thread::yield();
        continue;
      }
      if (!intact(b)) ++damaged;
      arena.deallocate(b.p, b.n);
    }
  };
  std::thread c1(consumer), c2(consumer);
  for (int i = 0; i < 20000; ++i) {
    auto b = take(arena, 2000 + (i * 104729) % 30000, static_cast<std::uint8_t>(i));
    std::lock_guard lock(mu);
    handed.push_back(b);
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  c1.join();
  c2.join();
  EXPECT_EQ(damaged.load(), 0);
  if (!MediaArena::kUsesHeap) {
    EXPECT_LE(arena.mapped_bytes(), (1 + MediaArena::kMaxSpare) * kSlab);
  }
}

}  // namespace
}  // namespace velmora
