/* fault_wire.h - the byte layout of a kFaultMessage payload and of every
 * frame header, private to host/process.
 *
 * The crash handlers fill a FaultWire in static storage and send it as one
 * frame with plain write()/WriteFile or into the ring, because nothing that
 * allocates may run in a signal handler. Supervisor and worker are the same
 * program on the same machine, so the layout needs no byte-order conversion.
 */
#ifndef GAUGE_HOST_PROCESS_FAULT_WIRE_H
#define GAUGE_HOST_PROCESS_FAULT_WIRE_H

#include <cstdint>

#include "process/worker_process.h"

namespace gauge_process {

struct FrameHeader {
  uint32_t size;     /* payload bytes that follow */
  uint32_t type;
  uint32_t sequence; /* frames sent before this one on its direction of the channel, modulo 2^32 */
};
static_assert(sizeof(FrameHeader) == kFrameHeaderBytes);

struct FaultWire {
  uint32_t kind;
  uint32_t code;
  uint64_t instruction;
  uint64_t address;
  uint64_t moduleOffset;
  uint32_t moduleLength;
  char module[260];
};

/* What SetCrashBacklog registered; read by the crash handlers. */
extern const uint8_t* const* crashBacklogData;
extern const size_t* crashBacklogSize;

}  // namespace gauge_process

#endif
