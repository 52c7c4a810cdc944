/* confine.cpp - what the confinement does alike on both platforms (see confine.h). */
#include "process/confine.h"

#include "process/fault_wire.h"
#include "process/stream_channel.h"
#include "process/worker_process.h"

namespace gauge_process {

void SendMemorySpent(RawStream* stream) {
  if (stream == nullptr) return;
  /* What the worker had batched but not yet sent goes first, in order. */
  if (crashBacklogData != nullptr && crashBacklogSize != nullptr && *crashBacklogData != nullptr)
    stream->SendFromCrashHandler(*crashBacklogData, *crashBacklogSize);
  stream->SendFrameFromCrashHandler(kMemorySpentMessage, nullptr, 0);
}

}  // namespace gauge_process
