/* settings.h - the engine's one settings record.
 *
 * Every front-end (run, validate, view) fills one EngineSettings once, from
 * its command line, and hands it to the engine; the engine passes it on to
 * its workers and makes the Host's options from it. Nothing else declares
 * where plug-ins and assets are, what a call into plug-in code may take, or
 * how the trace names pointers.
 *
 *   gauge_engine::EngineSettings settings;                 // defaults
 *   settings.paths = gauge_loader::WithDefaults(given);    // --plugins, --assets
 *   settings.callbackTimeoutMs = int(seconds * 1000 + 0.5);
 *
 * Plain data, copied freely.
 */
#ifndef GAUGE_HOST_ENGINE_SETTINGS_H
#define GAUGE_HOST_ENGINE_SETTINGS_H

#include <string>
#include <vector>

#include "core/host.h"
#include "loader/search_paths.h"
#include "process/worker_process.h"

namespace gauge_engine {

/* The default budget of a call into plug-in code. A sanitized build runs
 * plug-in code several times slower, and on a loaded machine an honest
 * DLLInit can then spend 2 s, so its default is five times as long. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GAUGE_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GAUGE_HOST_SANITIZED 1
#endif
#endif
#ifdef GAUGE_HOST_SANITIZED
inline constexpr int kDefaultCallbackTimeoutMs = 10000;
#else
inline constexpr int kDefaultCallbackTimeoutMs = 2000;
#endif

struct EngineSettings {
  /* Where plug-ins and assets are found. Empty lists mean the defaults
   * (gauge_loader::WithDefaults), resolved by whoever starts the engine. */
  gauge_loader::SearchPaths paths;
  /* Time budget of every call into plug-in code. */
  int callbackTimeoutMs = kDefaultCallbackTimeoutMs;
  /* The trace and reports give pointers as process addresses instead of
   * symbolic handles (object#1, block#2+8), which are the same on every target. */
  bool rawAddresses = false;
  /* How a write next to a surface's pixels is caught: guard pages stop it
   * at the writing instruction, so its verdict names the line; canary words
   * (--surface-guard canaries) find it only after the call, for a plug-in
   * that reads a little past its surface on purpose. */
  gauge_host::HostOptions::SurfaceGuard surfaceGuard = gauge_host::HostOptions::SurfaceGuard::kPagesAfter;
  /* The worker leaves a fault to the debugger the author runs gauge-host
   * under (no crash guard), and no budget or silence ends it while it
   * waits at a breakpoint (docs/host.md: stopping in a debugger). */
  bool debugger = false;
  /* The program the engine's workers run; empty: this program itself. */
  std::string workerProgram;
  /* Memory each worker may take beyond what it holds at its start; 0: no limit. */
  size_t memoryMegabytes = gauge_process::kDefaultMemoryMegabytes;
};

/* The Host's options as these settings make them (the fills, guards and
 * observer keep the Host's defaults for the caller to set). */
gauge_host::HostOptions HostOptionsFor(const EngineSettings& settings);

/* The settings a worker needs, as words of its command line, and back: the
 * worker's side takes the words it knows at argv[*i] and steps *i past them,
 * returning false for a word that is not a setting. */
inline constexpr const char* kDebuggerArgument = "--debugger";
void AppendSettingsArguments(const EngineSettings& settings, std::vector<std::string>* args);
bool TakeSettingsArgument(int argc, char** argv, int* i, EngineSettings* settings);

}  // namespace gauge_engine

#endif
