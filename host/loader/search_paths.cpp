/* search_paths.cpp - the plug-in and asset search of search_paths.h. */
#include "loader/search_paths.h"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "formats/formats_io.h"

namespace gauge_loader {

namespace {

#if defined(_WIN32)
constexpr const char* kProjectPresetDir = "build/win32";
#else
constexpr const char* kProjectPresetDir = "build/native";
#endif

// Both slashes count on every platform, so a name with a backslash is taken as a path on Linux
// too.
bool HasSeparator(const std::string& path) { return path.find_first_of("/\\") != std::string::npos; }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Tidy(const std::filesystem::path& path) { return path.lexically_normal().string(); }

// The error_code overload reports a missing or unreadable path as false instead of throwing, so a
// probe never ends the search.
bool IsFile(const std::filesystem::path& path) {
  std::error_code code;
  return std::filesystem::is_regular_file(path, code);
}

bool IsDirectory(const std::string& path) {
  std::error_code code;
  return std::filesystem::is_directory(std::filesystem::u8path(path), code);
}

// Climbs from the current directory and stops at the first match. At each level the directory's
// own cache file is tried before the preset directory below it. An empty path means no build tree
// was found.
std::filesystem::path ProjectBuildTree() {
  std::error_code code;
  std::filesystem::path dir = std::filesystem::current_path(code);
  if (code) return {};
  for (int depth = 0; depth < 64 && !dir.empty(); ++depth) {
    if (IsFile(dir / "CMakeCache.txt")) return dir;
    if (IsFile(dir / kProjectPresetDir / "CMakeCache.txt")) return dir / kProjectPresetDir;
    // A root is its own parent; without this test the loop would probe it again until the depth
    // limit.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return {};
}

// The order of the candidates is the search order. Those that are not directories are dropped, so
// the result holds only existing places, or the single fallback.
std::vector<std::string> DefaultDirectories(const std::string& kind, const std::string& programDir) {
  const std::filesystem::path exe = std::filesystem::u8path(programDir);
  const std::filesystem::path project = ProjectBuildTree();
  std::vector<std::filesystem::path> candidates;
  if (!project.empty()) candidates.push_back(project / kind);
  candidates.push_back(exe / ".." / ".." / kind);
  candidates.push_back(exe / ".." / kind);
  if (kind == "plugins") {
    candidates.push_back(exe / ".." / "lib" / "gauge-sdk" / GAUGE_SDK_PLATFORM / kind);
  } else {
    candidates.push_back(exe / ".." / "share" / "gauge-sdk" / kind);
  }
  std::vector<std::string> found;
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code code;
    // Resolving links and ".." gives one spelling per directory, which the text comparison below
    // relies on. If resolving fails, the candidate is only tidied lexically.
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(candidate, code);
    const std::string text = Tidy(code ? candidate : canonical);
    if (!IsDirectory(text)) continue;
    bool seen = false;
    // When the project tree is also the tree the program was built in, two candidates name one
    // directory; the earlier one keeps its place.
    for (const std::string& earlier : found) seen = seen || earlier == text;
    if (!seen) found.push_back(text);
  }
  if (found.empty()) found.push_back(Tidy(exe / ".." / kind));
  return found;
}

}  // namespace

std::string ExecutableDirectory() {
#if defined(_WIN32)
  char buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A result that fills the buffer is a truncated path, so it is dropped like a failure and the
  // function returns ".".
  std::string path(buffer, n < sizeof buffer ? n : 0);
#else
  char buffer[4096];
  // readlink adds no terminator; the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string path(buffer, n > 0 ? size_t(n) : 0);
#endif
  if (path.empty()) return ".";
  const size_t slash = path.find_last_of("/\\");
  // The root keeps its slash: "/host" gives "/", while "/usr/bin/host" gives "/usr/bin".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

SearchPaths DefaultSearchPaths() { return DefaultSearchPathsOf(ExecutableDirectory()); }

SearchPaths DefaultSearchPathsOf(const std::string& programDir) {
  return {DefaultDirectories("plugins", programDir), DefaultDirectories("assets", programDir)};
}

SearchPaths WithDefaults(SearchPaths paths, const std::string& programDir) {
  const std::string dir = programDir.empty() ? ExecutableDirectory() : programDir;
  // A list the caller filled is used as it stands; defaults are never appended to it.
  if (paths.plugins.empty()) paths.plugins = DefaultDirectories("plugins", dir);
  if (paths.assets.empty()) paths.assets = DefaultDirectories("assets", dir);
  return paths;
}

std::string FindPlugin(const std::string& nameOrPath, const std::vector<std::string>& dirs) {
  std::vector<std::string> candidates;
  auto add = [&](const std::string& base) {
    candidates.push_back(base);
    if (!EndsWith(base, kPluginSuffix)) candidates.push_back(base + kPluginSuffix);
  };
  /* A bare name that is a file here is that file, as in any other program
   * the author types it to; only a name that is no file is looked for. It
   * goes on as an absolute path: the system loader would look for a bare
   * name in its own directories instead. */
  std::error_code code;
  const std::filesystem::path here = std::filesystem::u8path(nameOrPath);
  if (HasSeparator(nameOrPath)) add(nameOrPath);
  else if (IsFile(here)) add(Tidy(std::filesystem::absolute(here, code)));
  else
    for (const std::string& dir : dirs) add(dir + "/" + nameOrPath);
  // Directory order outranks spelling: for "x" in a and b on Linux the order is a/x, a/x.so, b/x,
  // b/x.so.
  for (const std::string& path : candidates)
    if (gauge_formats::PathExists(path)) return path;
  return {};
}

std::string FindAsset(const std::string& name, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    const std::string path = dir.empty() ? name : gauge_formats::JoinPath(dir, name);
    if (gauge_formats::PathExists(path)) return path;
  }
  return {};
}

}  // namespace gauge_loader
