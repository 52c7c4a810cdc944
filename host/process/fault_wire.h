/* fault_wire.h - the byte layout of a kFaultMessage payload and of every
 * frame header, private to host/process.
 *
 * The crash handlers fill a FaultWire in static storage and write it with
 * plain write()/WriteFile, because nothing that allocates may run in a
 * signal handler: they record raw program counters and the modules holding
 * them, and the supervisor turns those into functions and lines afterwards
 * (symbols.h). Supervisor and worker are the same program on the same
 * machine, so the layout needs no byte-order conversion.
 */
#ifndef GAUGE_HOST_PROCESS_FAULT_WIRE_H
#define GAUGE_HOST_PROCESS_FAULT_WIRE_H

#include <cstddef>
#include <cstdint>

#include "process/worker_process.h"

namespace gauge_process {

struct FrameHeader {
  uint32_t size;     /* payload bytes that follow */
  uint32_t type;
  uint32_t sequence; /* frames sent before this one on its direction of the channel, modulo 2^32 */
};
static_assert(sizeof(FrameHeader) == kFrameHeaderBytes);

inline constexpr uint32_t kWireFrames = 32;  /* innermost first; deeper frames are dropped */
inline constexpr uint32_t kWireModules = 8;  /* distinct modules the frames lie in */
inline constexpr uint32_t kWirePath = 260;
inline constexpr uint32_t kNoModule = 0xFFFFFFFFu;

struct WireModule {
  uint64_t base;
  uint32_t host; /* 1: the worker's own program */
  uint32_t pathLength;
  char path[kWirePath]; /* as the loader knows it, for reading its debug information */
};

struct WireFrame {
  uint64_t offset; /* pc - the module's base (the pc itself when module is kNoModule) */
  uint32_t module; /* index into FaultWire::modules, or kNoModule */
  uint32_t reserved;
};

struct FaultWire {
  uint32_t kind;
  uint32_t code;
  uint64_t instruction;
  uint64_t address;
  uint64_t moduleOffset;
  uint32_t moduleLength;
  char module[260];
  uint32_t frameCount;
  uint32_t moduleCount;
  WireFrame frames[kWireFrames];
  WireModule modules[kWireModules];
  /* A fault address in the guard page of a block registered with
   * RegisterGuardedBlock: which side, how far, whose block. */
  uint32_t access;    /* Fault::Access */
  uint32_t stackOverflow; /* 1: the fault address is just below the faulting thread's stack pointer */
  uint32_t guardSide; /* Fault::GuardSide */
  uint32_t guardOwnerLength;
  uint64_t guardDistance;
  char guardOwner[64];
};

/* What SetCrashBacklog registered; read by the crash handlers. */
extern const uint8_t* const* crashBacklogData;
extern const size_t* crashBacklogSize;

/* Called by the crash handlers only, async-signal-safe (no allocation, no
 * locks): appends a frame at pc in the module loaded at base from path
 * (path null or base 0: a pc in no known module). False once the stack is full. */
bool AddWireFrame(FaultWire* wire, uint64_t pc, uint64_t base, const char* path);
/* The base of the worker's own program, which AddWireFrame marks as the
 * host's; set once by InstallCrashGuard. */
extern uint64_t hostProgramBase;
/* Fills the guard fields when address lies in a guard page of a registered block. */
void FindGuardedBlock(FaultWire* wire, uint64_t address);

}  // namespace gauge_process

#endif
