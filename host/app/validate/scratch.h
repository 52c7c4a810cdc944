/* scratch.h - the validator's scratch folder in the temporary directory,
 * which no way of ending the validator leaves behind.
 *
 *   std::string error;
 *   std::unique_ptr<gauge_validate::ScratchFolder> scratch = gauge_validate::ScratchFolder::Make(&error);
 *   ... workers copy files into scratch->path() / "bind.side-by-side" ...
 *   scratch.reset();                                   // removed with all it holds
 *
 * A folder is named "gauge-validate-PID-N" after the process that made it.
 * It goes when its ScratchFolder is destroyed; when the validator is ended by
 * SIGTERM, SIGINT or SIGHUP (Ctrl+C or a closed console on Windows) or by an
 * uncaught exception, it goes before the process ends as that would have
 * ended it. What nothing can catch (SIGKILL, TerminateProcess, a power cut)
 * leaves it, and the next Make sweeps every such folder whose process is no
 * longer running (SweepStaleScratch).
 *
 * Made and destroyed by RunValidate on its own thread; the watch for signals
 * is one thread for the life of the process that only removes the folders
 * still registered. Part of gauge_validate.
 */
#ifndef GAUGE_VALIDATE_SCRATCH_H
#define GAUGE_VALIDATE_SCRATCH_H

#include <filesystem>
#include <thread>
#include <memory>
#include <string>

namespace gauge_validate {

inline constexpr const char* kScratchPrefix = "gauge-validate-";

class ScratchFolder {
 public:
  /* Makes a fresh folder in the temporary directory (the environment's
   * TMPDIR, or TMP/TEMP on Windows) and sweeps the stale ones beside it on a
   * thread of its own, which the destructor waits for: a temporary directory
   * may hold thousands of entries, and reading them all is not worth
   * holding up the checks for. Null with *error (one line) when it cannot be
   * made. */
  static std::unique_ptr<ScratchFolder> Make(std::string* error);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  std::thread sweeper_;
};

/* Removes each "gauge-validate-PID-..." folder in directory whose process
 * PID is not running; a folder of a running process, or of a name that
 * holds no process number, is left. Returns how many it removed. */
int SweepStaleScratch(const std::filesystem::path& directory);

}  // namespace gauge_validate

#endif
