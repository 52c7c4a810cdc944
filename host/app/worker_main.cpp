/* worker_main.cpp - gauge-host-worker, the worker processes' program.
 *
 * gauge-host starts a worker for every run (the engine's worker), for
 * every validator check, and for every build the view runs. The workers need the engine and the checks but
 * never a window, so this program links neither SDL2 nor the workbench:
 * starting it costs a handful of shared libraries instead of fifty, and the
 * validator starts dozens of them. gauge-host itself answers the same worker
 * commands, and is used when this program is not beside it.
 */
#include <cstdio>

#include "app/worker_commands.h"
#include "output/console.h"

int main(int argc, char** argv) {
  if (int code = 0; gauge_app::RunWorkerCommand(argc, argv, &code)) return code;
  gauge_output::Print(stderr, "gauge-host-worker: this program is started by gauge-host for its worker processes, not by hand\n");
  return gauge_app::kExitCannotRun;
}
