/* channel_hostile_os.cpp - the hostile gauge's reach into its own process
 * (see channel_hostile.cpp): finding the worker's ring as an attacker would,
 * the one shared mapping of the ring's size; making it writable; ending the
 * process with no handler run; and the signal tricks a POSIX system allows.
 */
#include <stdint.h>
#include <string.h>

#include "process/shared_ring.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace hostile {

namespace {

using gauge_process::kRingMappingBytes;

size_t PageRounded(size_t bytes) { return (bytes + 4095) & ~size_t(4095); }

}  // namespace

uint8_t* FindRing() {
#if defined(_WIN32)
  MEMORY_BASIC_INFORMATION region{};
  for (uint8_t* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<uint8_t*>(region.BaseAddress) + region.RegionSize) {
    if (region.Type == MEM_MAPPED && region.State == MEM_COMMIT && region.RegionSize == PageRounded(kRingMappingBytes))
      return static_cast<uint8_t*>(region.BaseAddress);
    if (region.RegionSize == 0) break;
  }
  return nullptr;
#else
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return nullptr;
  char line[512];
  uint8_t* found = nullptr;
  while (found == nullptr && fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long first = 0, end = 0;
    if (sscanf(line, "%llx-%llx", &first, &end) != 2) continue;
    if (strstr(line, "/memfd:") != nullptr && end - first == PageRounded(kRingMappingBytes))
      found = reinterpret_cast<uint8_t*>(uintptr_t(first));
  }
  fclose(maps);
  return found;
#endif
}

void MakeWritable(uint8_t* ring) {
#if defined(_WIN32)
  DWORD before = 0;
  VirtualProtect(ring, kRingMappingBytes, PAGE_READWRITE, &before);
#else
  mprotect(ring, PageRounded(kRingMappingBytes), PROT_READ | PROT_WRITE);
#endif
}

void EndAtOnce() {
#if defined(_WIN32)
  TerminateProcess(GetCurrentProcess(), 0);
#else
  _exit(0);
#endif
}

void IgnoreSegv() {
#if !defined(_WIN32)
  signal(SIGSEGV, SIG_IGN);
#endif
}

void BlockSignals() {
#if !defined(_WIN32)
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
#endif
}

}  // namespace hostile
