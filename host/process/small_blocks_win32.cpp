/* small_blocks_win32.cpp - the host programs' own operator new and delete
 * for small blocks on 32-bit Windows.
 *
 * Why: the host's code makes and drops many small strings and vectors (a
 * trace event's texts, a fuzz frame's entry), and the C library a 32-bit
 * program gets under Wine hands each one to the system heap, whose lock and
 * block search cost 80-150 ns a pair, five times the native allocator's:
 * a fifth of a validator's fuzz frame went there. Here a block of up to
 * kLargestSmall bytes comes from a free list of its size class, kept in
 * 64 KiB chunks that serve one class each; anything larger, and anything
 * asked for while the lists are being changed on the same thread (a fault
 * handler that runs inside this code), goes to malloc as before.
 *
 * Who owns what: linked into each host program (gauge-host.exe, its worker
 * and gauge-view.exe), never into a plug-in, which keeps its own C library's
 * heap; no block crosses between the two (plug-ins allocate through
 * HostAllocate, which is the host's). Chunks are never given back: a worker
 * lives for one job, and the lists keep a long run's memory as flat as the
 * largest set of small blocks alive at once.
 *
 * A pointer's chunk says whether it is one of these blocks: the address
 * space of a 32-bit process has 65,536 chunks of 64 KiB, and a table of one
 * byte each holds the size class of the chunks made here (0: not ours).
 */
#if defined(_WIN32) && !defined(_WIN64)

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kChunkBytes = size_t(64) << 10;
constexpr int kChunkShift = 16;
constexpr size_t kRegionBytes = size_t(1) << 20; /* reserved and committed at once: 16 chunks */
constexpr size_t kLargestSmall = 512;
constexpr size_t kGranule = 16; /* every block is 16-byte aligned, as new's default alignment asks */
constexpr int kClassCount = int(kLargestSmall / kGranule);
static_assert(sizeof(void*) == 4, "the chunk table covers a 32-bit address space");
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ <= kGranule);

struct FreeBlock {
  FreeBlock* next;
};

/* Class c (1..kClassCount) holds blocks of c * kGranule bytes. */
uint8_t chunkClass[size_t(1) << (32 - kChunkShift)];
FreeBlock* freeLists[kClassCount + 1];
uint8_t* spareChunks = nullptr; /* the rest of the last region, kChunkBytes apart */
size_t spareCount = 0;

/* One lock for all lists: uncontended it costs two stores. Its owner is
 * kept so that code that runs on the same thread while it is held (a
 * vectored exception handler after a fault in here) never waits for itself. */
std::atomic<DWORD> owner{0};

bool Lock() {
  const DWORD self = GetCurrentThreadId();
  DWORD expected = 0;
  for (unsigned spins = 0;
       !owner.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed); ++spins) {
    if (expected == self) return false;
    expected = 0;
    /* A holder that lost its processor inside the few instructions it holds
     * the lock for gets it back sooner when the waiters give theirs up. */
    if (spins < 64) YieldProcessor();
    else SwitchToThread();
  }
  return true;
}
void Unlock() { owner.store(0, std::memory_order_release); }

/* A fresh chunk cut into blocks of class c, which go onto its list. Called with the lock held. */
bool AddChunk(int c) {
  if (spareCount == 0) {
    void* region = VirtualAlloc(nullptr, kRegionBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (region == nullptr) return false;
    /* VirtualAlloc places regions on 64 KiB boundaries: each chunk is one table entry. */
    spareChunks = static_cast<uint8_t*>(region);
    spareCount = kRegionBytes / kChunkBytes;
  }
  uint8_t* chunk = spareChunks;
  spareChunks += kChunkBytes;
  --spareCount;
  chunkClass[reinterpret_cast<uintptr_t>(chunk) >> kChunkShift] = uint8_t(c);
  const size_t size = size_t(c) * kGranule;
  FreeBlock* list = freeLists[c];
  for (size_t at = kChunkBytes - kChunkBytes % size; at >= size; at -= size) {
    FreeBlock* block = reinterpret_cast<FreeBlock*>(chunk + at - size);
    block->next = list;
    list = block;
  }
  freeLists[c] = list;
  return true;
}

void* Allocate(size_t size) {
  if (size <= kLargestSmall) {
    const int c = size == 0 ? 1 : int((size + kGranule - 1) / kGranule);
    if (Lock()) {
      FreeBlock* block = freeLists[c];
      if (block == nullptr && AddChunk(c)) block = freeLists[c];
      if (block != nullptr) freeLists[c] = block->next;
      Unlock();
      if (block != nullptr) return block;
    }
  }
  /* 16-byte aligned like the blocks above: a block's alignment must not
   * depend on its size. _aligned_malloc adds its own room to the size
   * without a check, so a size near the top of the address space would
   * wrap into a small block: such a size cannot be had at all. */
  if (size > SIZE_MAX / 2) return nullptr;
  return _aligned_malloc(size == 0 ? 1 : size, kGranule);
}

void Release(void* pointer) {
  if (pointer == nullptr) return;
  const int c = chunkClass[reinterpret_cast<uintptr_t>(pointer) >> kChunkShift];
  if (c == 0) return _aligned_free(pointer);
  FreeBlock* block = static_cast<FreeBlock*>(pointer);
  if (!Lock()) return; /* inside the lists on this thread: left out rather than risk them */
  block->next = freeLists[c];
  freeLists[c] = block;
  Unlock();
}

void* AllocateOrThrow(size_t size) {
  for (;;) {
    if (void* block = Allocate(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }

#endif
