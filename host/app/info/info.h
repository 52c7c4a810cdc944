/* info.h - gauge-host's "info" command: what a plug-in says about itself.
 *
 *   int exitCode = gauge_app::RunInfo("autobrake", settings);
 *
 * Loads the plug-in through its exports as the host does (DLLGetSDKVersion,
 * DLLInitPrivate, DLLInit), prints its SDK version, info block, exports,
 * registered gauge kind and the callbacks DLLInit wrote, one field a line on
 * stdout, then unloads it and prints the reports the host made. Errors go to
 * stderr as one line.
 */
#ifndef GAUGE_HOST_APP_INFO_INFO_H
#define GAUGE_HOST_APP_INFO_INFO_H

#include <string>

#include "engine/settings.h"

namespace gauge_app {

/* The exit status: kExitPassed, or kExitCannotRun when the plug-in does not load. */
int RunInfo(const std::string& plugin, const gauge_engine::EngineSettings& settings);

}  // namespace gauge_app

#endif
