/* settings.cpp - the engine settings' host options and worker arguments. */
#include "engine/settings.h"

#include <cstdlib>

namespace gauge_engine {

// Carries one EngineSettings to the two places that need it: the options a Host is made with, and
// the words of a worker's command line, which the worker's side reads back into a record of its
// own. Writer and reader share one vocabulary, so a word added to one must be added to the other.
// Switches at their default are not written, so the reading record has to start from the same
// defaults. The time and memory budgets are not among the words.
gauge_host::HostOptions HostOptionsFor(const EngineSettings& settings) {
  gauge_host::HostOptions options;
  options.pluginDirs = settings.paths.plugins;
  options.assetDirs = settings.paths.assets;
  options.rawAddresses = settings.rawAddresses;
  options.surfaceGuard = settings.surfaceGuard;
  return options;
}

void AppendSettingsArguments(const EngineSettings& settings, std::vector<std::string>* args) {
  for (const std::string& dir : settings.paths.plugins) args->insert(args->end(), {"--plugins", dir});
  for (const std::string& dir : settings.paths.assets) args->insert(args->end(), {"--assets", dir});
  if (settings.rawAddresses) args->push_back("--raw-addresses");
  if (settings.debugger) args->push_back(kDebuggerArgument);
  if (settings.surfaceGuard == gauge_host::HostOptions::SurfaceGuard::kCanaryWords)
    args->insert(args->end(), {"--surface-guard", "canaries"});
}

// On success *i rests on the last word used, so the caller's loop still makes its own step:
// "--plugins" at 3 with its directory at 4 leaves *i at 4. An option whose value is missing
// returns false with *i unmoved.
bool TakeSettingsArgument(int argc, char** argv, int* i, EngineSettings* settings) {
  const std::string arg = argv[*i];
  if ((arg == "--plugins" || arg == "--assets") && *i + 1 < argc) {
    (arg == "--plugins" ? settings->paths.plugins : settings->paths.assets).push_back(argv[++*i]);
    return true;
  }
  if (arg == "--raw-addresses") {
    settings->rawAddresses = true;
    return true;
  }
  if (arg == kDebuggerArgument) {
    settings->debugger = true;
    return true;
  }
  if (arg == "--surface-guard" && *i + 1 < argc) {
    const std::string mode = argv[++*i];
    settings->surfaceGuard = mode == "canaries" ? gauge_host::HostOptions::SurfaceGuard::kCanaryWords
                                                : gauge_host::HostOptions::SurfaceGuard::kPagesAfter;
    return true;
  }
  return false;
}

}  // namespace gauge_engine
