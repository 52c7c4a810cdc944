/* The Windows host programs' small-block operator new and delete
 * (host/process/small_blocks_win32.cpp), linked into this test program as
 * into the programs: every new and delete below goes through it. */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Block {
  uint8_t* bytes;
  size_t size;
  uint8_t pattern;
};

void Fill(const Block& block) { std::memset(block.bytes, block.pattern, block.size); }
bool Intact(const Block& block) {
  return std::all_of(block.bytes, block.bytes + block.size, [&](uint8_t b) { return b == block.pattern; });
}

/* The private memory committed in this process, region by region. */
size_t CommittedPrivateBytes() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION region{};
  for (const uint8_t* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    const uint8_t* next = static_cast<const uint8_t*>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return total;
}

/* Every size on both sides of each class boundary and of the largest small
 * block, all alive at once: aligned as new promises, disjoint, each keeping
 * exactly what was written into it while its neighbours are written. */
TEST(SmallBlocks, EverySizeIsAlignedDisjointAndKeepsItsBytes) {
  std::vector<Block> blocks;
  for (size_t size = 0; size <= 600; ++size) {
    for (int copy = 0; copy < 3; ++copy) {
      uint8_t* bytes = static_cast<uint8_t*>(::operator new(size));
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << "size " << size;
      blocks.push_back({bytes, size, uint8_t(blocks.size() * 37 + 1)});
      Fill(blocks.back());
    }
  }
  std::vector<Block> sorted = blocks;
  std::sort(sorted.begin(), sorted.end(), [](const Block& a, const Block& b) { return a.bytes < b.bytes; });
  for (size_t i = 1; i < sorted.size(); ++i)
    ASSERT_LE(sorted[i - 1].bytes + std::max<size_t>(sorted[i - 1].size, 1), sorted[i].bytes) << "blocks overlap";
  for (const Block& block : blocks) {
    EXPECT_TRUE(Intact(block)) << "size " << block.size;
    ::operator delete(block.bytes);
  }
}

/* A freed small block is handed out again for its class: the lists reuse
 * memory instead of taking more. */
TEST(SmallBlocks, AFreedBlockIsReusedForItsSize) {
  std::set<void*> first;
  for (int i = 0; i < 64; ++i) first.insert(::operator new(40));
  for (void* p : first) ::operator delete(p);
  int reused = 0;
  std::vector<void*> again;
  for (int i = 0; i < 64; ++i) {
    again.push_back(::operator new(33 + i % 15)); /* the same 48-byte class */
    reused += first.count(again.back()) != 0;
  }
  for (void* p : again) ::operator delete(p);
  EXPECT_EQ(reused, 64);
}

/* Threads allocating and freeing at once, blocks made on one thread freed
 * on another: no block is handed out twice (its owner's pattern survives
 * until it is freed), whatever the interleaving. */
TEST(SmallBlocks, ThreadsShareTheListsWithoutLosingOrDoublingBlocks) {
  constexpr int kThreads = 4, kRounds = 40000;
  std::vector<std::vector<Block>> handedOver(kThreads);
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &handedOver, &damaged] {
      std::mt19937 random(unsigned(t + 1));
      std::vector<Block> alive;
      for (int round = 0; round < kRounds; ++round) {
        if (alive.size() < 200 && (alive.empty() || random() % 3 != 0)) {
          const size_t size = random() % 700;
          alive.push_back({static_cast<uint8_t*>(::operator new(size)), size, uint8_t(t * 50 + round % 50 + 1)});
          Fill(alive.back());
        } else {
          const size_t at = random() % alive.size();
          if (!Intact(alive[at])) ++damaged;
          ::operator delete(alive[at].bytes);
          alive[at] = alive.back();
          alive.pop_back();
        }
      }
      handedOver[size_t(t)] = std::move(alive);
    });
  }
  for (std::thread& thread : threads) thread.join();
  /* Freed by another thread than the one that made them. */
  for (int t = 0; t < kThreads; ++t) {
    std::thread other([&, t] {
      for (const Block& block : handedOver[size_t((t + 1) % kThreads)]) {
        if (!Intact(block)) ++damaged;
        ::operator delete(block.bytes);
      }
    });
    other.join();
  }
  EXPECT_EQ(damaged.load(), 0);
}

/* A long run of make-and-drop at a bounded number alive stays flat: the
 * memory the process holds does not grow with the number of rounds. */
TEST(SmallBlocks, MemoryStaysFlatOverALongRun) {
  std::mt19937 random(7);
  std::vector<void*> alive(1000, nullptr);
  const auto churn = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      void*& slot = alive[random() % alive.size()];
      ::operator delete(slot);
      slot = ::operator new(random() % 512);
    }
  };
  churn(200000);
  const size_t before = CommittedPrivateBytes();
  churn(2000000);
  const size_t after = CommittedPrivateBytes();
  for (void* p : alive) ::operator delete(p);
  ASSERT_GT(before, 0u);
  EXPECT_LT(after, before + (size_t(2) << 20)) << before << " -> " << after << " bytes";
}

/* What cannot be had: the nothrow forms answer null, the others throw, as
 * the language asks; a large block still comes from the C heap. */
TEST(SmallBlocks, ImpossibleSizesFailAsNewMustAndLargeBlocksStillWork) {
  /* Through a variable: the compiler knows these sizes cannot be had and says so. */
  volatile size_t huge = 0xFFFFFFF0u;
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
  huge = 0x7FFFFFF8u;
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  std::vector<uint8_t*> large;
  for (size_t size : {513u, 4096u, 70000u, 5u << 20}) {
    uint8_t* bytes = new uint8_t[size];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u);
    std::memset(bytes, 0xA5, size);
    large.push_back(bytes);
  }
  for (uint8_t* bytes : large) delete[] bytes;
  delete static_cast<int*>(nullptr); /* deleting null is allowed and does nothing */
}

}  // namespace
