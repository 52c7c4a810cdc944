/* info.h - gauge-host's "info" command: what a plug-in says about itself.
 *
 *   int exitCode = gauge_app::RunInfo("autobrake", settings);
 *
 * Loads the plug-in through its exports as the host does (DLLGetSDKVersion,
 * DLLInitPrivate, DLLInit), prints its SDK version, info block, exports,
 * registered gauge kind and the callbacks DLLInit wrote, one field a line on
 * stdout, then unloads it and prints the reports the host made. Errors go to
 * stderr as one line.
 *
 * Loading runs the plug-in's code (its constructors, DllMain, DLLInit), so
 * that happens in a worker under the callback budget, as a run's does: a
 * crash or a hang there ends the worker, and `info` prints what the file
 * itself says (its path, kind and exports, read without running it) and
 * the verdict instead.
 */
#ifndef GAUGE_HOST_APP_INFO_INFO_H
#define GAUGE_HOST_APP_INFO_INFO_H

#include <string>

#include "engine/settings.h"

namespace gauge_app {

/* The first word of the info worker's command line. */
inline constexpr const char* kInfoWorkerCommand = "info-worker";

/* The exit status: kExitPassed, kExitCannotRun when the plug-in does not
 * load, or kExitFault when its code crashed, hung or exited while loading. */
int RunInfo(const std::string& plugin, const gauge_engine::EngineSettings& settings);

/* Worker side: main() calls this when argv[1] is kInfoWorkerCommand. */
int RunInfoWorker(int argc, char** argv);

}  // namespace gauge_app

#endif
