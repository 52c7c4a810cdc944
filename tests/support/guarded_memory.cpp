/* guarded_memory.cpp - the page-protected blocks of guarded_memory.h. */
#include "guarded_memory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Places a block of bytes so that it ends or starts exactly at a page without access. The
// constructor maps enough whole pages for the bytes plus one more, locks that one, and sets data_
// last, so a failure at either step leaves it null. The destructor still releases pages that were
// mapped but could not be locked.
size_t PageSize() {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return size_t(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace

GuardedMemory::GuardedMemory(size_t bytes, Guard guard) {
  const size_t page = PageSize();
  const size_t usable = (bytes + page - 1) / page * page;
#ifdef _WIN32
  base_ = VirtualAlloc(nullptr, usable + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (base_ == nullptr) return;
#else
  void* base = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;
  base_ = base;
#endif
  mapped_ = usable + page;
  char* guardPage = guard == Guard::kAfter ? static_cast<char*>(base_) + usable : static_cast<char*>(base_);
#ifdef _WIN32
  DWORD old;
  if (!VirtualProtect(guardPage, page, PAGE_NOACCESS, &old)) return;
#else
  if (mprotect(guardPage, page, PROT_NONE) != 0) return;
#endif
  // With 4096-byte pages, 100 bytes under kAfter start 3996 bytes into the first page.
  data_ = guard == Guard::kAfter ? guardPage - bytes : guardPage + page;
}

GuardedMemory::~GuardedMemory() {
  if (base_ == nullptr) return;
#ifdef _WIN32
  VirtualFree(base_, 0, MEM_RELEASE);
#else
  munmap(base_, mapped_);
#endif
}
