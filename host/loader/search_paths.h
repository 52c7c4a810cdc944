/* search_paths.h - where the host looks for plug-ins and assets.
 *
 * One record of the directories, and free functions over it, so that every
 * front-end and the engine find a plug-in or an asset the same way and no
 * one builds a Host just to find a file.
 *
 *   gauge_loader::SearchPaths paths = gauge_loader::DefaultSearchPaths();
 *   std::string path = gauge_loader::FindPlugin("autobrake", paths.plugins);
 *   if (path.empty()) ... "no plug-in of that name"
 *
 * Plain functions of the file system; safe from any thread.
 */
#ifndef GAUGE_HOST_LOADER_SEARCH_PATHS_H
#define GAUGE_HOST_LOADER_SEARCH_PATHS_H

#include <string>
#include <vector>

namespace gauge_loader {

/* The file-name ending of a plug-in library on this platform. */
#if defined(_WIN32)
inline constexpr const char* kPluginSuffix = ".dll";
#else
inline constexpr const char* kPluginSuffix = ".so";
#endif

struct SearchPaths {
  /* Where a plug-in named without a path separator is looked for, in order. */
  std::vector<std::string> plugins;
  /* Where font, bitmap and sound names are resolved, in order; names only,
   * never paths. */
  std::vector<std::string> assets;
};

/* The directory of the running program. */
std::string ExecutableDirectory();

/* Where a plug-in or asset name is looked for when no directory is given,
 * in order, each only when it exists:
 *   - the gauge project's build tree: the nearest directory at or above the
 *     current one that holds a CMakeCache.txt, or whose build/native
 *     (build/win32 for the Windows program) does, as a scaffolded project's
 *     presets make it; its plugins/ or assets/;
 *   - the SDK's own build tree: <build>/plugins, <build>/assets, two or one
 *     levels above the program's directory (<build>/host/app/);
 *   - the installed SDK: <prefix>/lib/gauge-sdk/<platform>/plugins and
 *     <prefix>/share/gauge-sdk/assets, beside <prefix>/bin/.
 * With none of them there, <exe dir>/../<kind>, so that errors name a path. */
SearchPaths DefaultSearchPaths();
/* The same for a program in programDir: what the test API's worker, a
 * gauge-host-worker elsewhere than the test program, finds. */
SearchPaths DefaultSearchPathsOf(const std::string& programDir);

/* Each list that is empty in paths replaced by its default, as the program
 * in programDir ("": this program) finds it. */
SearchPaths WithDefaults(SearchPaths paths, const std::string& programDir = "");

/* The plug-in file nameOrPath names: a name with a path separator is that
 * path, and so is a bare name that is a regular file in the current
 * directory (validate mygauge.so in its folder), given back as an absolute
 * path; any other bare name is
 * looked for in each of dirs in order. Either way the platform's suffix is
 * tried after the name as written. "" when no such file can be opened for
 * reading. */
std::string FindPlugin(const std::string& nameOrPath, const std::vector<std::string>& dirs);

/* The asset file name (a font, bitmap, sound or the demo's scenario: a name
 * or a relative path under the directories, checked by the caller) in the
 * first of dirs that holds it; "" when none does. An empty directory stands
 * for the current one. */
std::string FindAsset(const std::string& name, const std::vector<std::string>& dirs);

}  // namespace gauge_loader

#endif
