/* guarded_memory.h - test memory flush against a page the process may not touch.
 *
 * Shared by test programs (add ../support/guarded_memory.cpp to SOURCES and
 * this directory to the include path): the runtime's drawing tests put pixel
 * memory here, the binding tests the host's service array, so that any access
 * just past the end (Guard::kAfter) or just before the start (Guard::kBefore)
 * faults at once instead of quietly touching a neighbour.
 *
 *   GuardedMemory table(537 * sizeof(HostServiceFn), GuardedMemory::Guard::kAfter);
 *   ASSERT_NE(table.data(), nullptr) << "no guard page";
 *
 * The object owns the pages and gives them back when destroyed.
 */
#ifndef GAUGE_TESTS_SUPPORT_GUARDED_MEMORY_H
#define GAUGE_TESTS_SUPPORT_GUARDED_MEMORY_H

#include <cstddef>

class GuardedMemory {
 public:
  enum class Guard { kAfter, kBefore };
  GuardedMemory(size_t bytes, Guard guard);
  ~GuardedMemory();
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  /* The first of the bytes, or null when the system gave no guarded pages. */
  void* data() const { return data_; }

 private:
  void* base_ = nullptr;
  size_t mapped_ = 0;
  void* data_ = nullptr;
};

#endif
