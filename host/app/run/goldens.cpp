/* goldens.cpp - stale goldens, and the folder a golden must stay in. */
#include "app/run/goldens.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "formats/formats_io.h"
#include "output/shell_words.h"

namespace gauge_app {
namespace {

namespace fs = std::filesystem;

/* The path with its symlinks resolved as far as it exists, normalised; a
 * link that leads nowhere is followed too, to where a write through it would go. */
fs::path Resolved(const std::string& path) {
  std::error_code code;
  fs::path file = fs::absolute(fs::u8path(path), code);
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(file, code)); ++hops) {
    const fs::path target = fs::read_symlink(file, code);
    if (code) break;
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  fs::path resolved = fs::weakly_canonical(file, code);
  return code ? file.lexically_normal() : resolved;
}

std::string PathText(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool IsPng(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return extension == ".png";
}

}  // namespace

bool InsideDirectory(const std::string& path, const std::string& directory) {
  const fs::path inner = Resolved(path), outer = Resolved(directory);
  const fs::path relative = inner.lexically_relative(outer);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

std::vector<std::string> StaleGoldens(const Scenario& scenario, const std::string& outDir) {
  std::set<fs::path> used;      /* resolved */
  std::set<std::string> folders; /* as the scenario resolves them */
  for (const Expectation& expectation : scenario.expectations) {
    if (expectation.kind != Expectation::Kind::kImage) continue;
    used.insert(Resolved(expectation.imagePath));
    folders.insert(gauge_formats::DirectoryOf(expectation.imagePath));
  }
  std::vector<std::string> stale;
  for (const std::string& folder : folders) {
    std::error_code code;
    const fs::path resolved = Resolved(folder);
    if (resolved == Resolved(outDir)) continue;
    if (resolved != Resolved(scenario.directory) && !InsideDirectory(folder, scenario.directory)) continue;
    for (fs::directory_iterator it(fs::u8path(folder), code), end; !code && it != end; it.increment(code)) {
      const fs::path& file = it->path();
      if (!IsPng(file) || !it->is_regular_file(code) || used.count(Resolved(PathText(file)))) continue;
      stale.push_back(JoinPath(folder, PathText(file.filename())));
    }
  }
  std::sort(stale.begin(), stale.end());
  stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
  return stale;
}

bool RemoveGolden(const std::string& path, const std::string& directory, std::string* error) {
  /* The folder holding it must be inside; the file itself may be a link,
   * which is removed as a link. */
  const fs::path file = fs::u8path(path);
  const std::string folder = gauge_formats::DirectoryOf(path);
  if (Resolved(folder) != Resolved(directory) && !InsideDirectory(folder, directory)) {
    *error = path + ": outside the scenario's folder " + directory + "; not removed";
    return false;
  }
  std::error_code code;
  if (!fs::remove(file, code) || code) {
    *error = path + ": cannot remove: " + (code ? code.message() : std::string("no such file"));
    return false;
  }
  return true;
}

std::string ShellWord(const std::string& word) { return gauge_output::ShellWord(word); }

}  // namespace gauge_app
