/* confine_win32.cpp - a worker confined on Windows: the job object Worker::Start
 * puts it in does the confining (see confine.h and worker_win32.cpp); here the
 * worker's own share: the note a failed allocation sends, and the probe. */
#if defined(_WIN32)
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "process/confine.h"
#include "process/worker_process.h"

namespace gauge_process {
namespace {

RawStream* budgetStream = nullptr;

void OnMemorySpent() {
  SendMemorySpent(budgetStream);
  TerminateProcess(GetCurrentProcess(), 5);
}

}  // namespace

void ConfineThisWorker(RawStream* stream, std::initializer_list<intptr_t> channel) {
  for (intptr_t handle : channel) SetHandleInformation(HANDLE(handle), HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE);
  const char* megabytes = std::getenv(kMemoryVariable);
  if (megabytes != nullptr && std::strtoull(megabytes, nullptr, 10) > 0) {
    budgetStream = stream;
    std::set_new_handler(OnMemorySpent);
  }
}

std::string LackingConfinement() {
  static std::string lacking;
  static std::once_flag probed;
  std::call_once(probed, [] {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) {
      lacking = "this system has no job objects: a worker may start processes, outlive gauge-host and use any memory\n";
      return;
    }
    /* Signals, the network and writes outside the scratch folder have no
     * job limit: that is the platform, not this machine, and docs/host.md says so. */
    CloseHandle(job);
  });
  return lacking;
}

std::string ConfinedCallName(long) { return ""; }

}  // namespace gauge_process
#endif
