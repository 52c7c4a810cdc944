/* worker_commands.h - the worker processes gauge-host starts, told apart by
 * their command line. gauge-host-worker (worker_main.cpp) and gauge-host
 * itself (main.cpp, used when the lean program is not beside it) both answer
 * every one of them, through this one function.
 */
#ifndef GAUGE_APP_WORKER_COMMANDS_H
#define GAUGE_APP_WORKER_COMMANDS_H

#include <cstring>

#include "app/info/info.h"
#include "engine/live_worker.h"
#include "app/run/run.h"
#include "app/validate/validate.h"
#include "process/worker_process.h"

namespace gauge_app {

/* When argv is a worker's start, runs that worker and sets *code to main's
 * exit code: a validator check, the view's engine (one command at a time),
 * or a run's engine. False for any other command line. */
inline bool RunWorkerCommand(int argc, char** argv, int* code) {
  const char* command = argc > 1 ? argv[1] : "";
  if (std::strcmp(command, gauge_validate::kValidateWorkerCommand) == 0) {
    *code = gauge_validate::RunValidateWorker(argc, argv);
  } else if (std::strcmp(command, kInfoWorkerCommand) == 0) {
    *code = RunInfoWorker(argc, argv);
  } else if (std::strcmp(command, gauge_engine::kLiveWorkerCommand) == 0) {
    *code = gauge_engine::RunLiveWorker(argc, argv);
  } else if (gauge_process::IsWorkerStart(argc, argv)) {
    *code = RunWorkerMain(argc, argv);
  } else {
    return false;
  }
  return true;
}

}  // namespace gauge_app

#endif
