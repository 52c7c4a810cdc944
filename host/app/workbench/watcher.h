/* watcher.h - tells the workbench when a file it shows has been rewritten
 * and has since stayed still, so a build that is still being linked, or a
 * file deleted and not yet written again, is waited out instead of loaded.
 *
 *   gauge_workbench::FileWatcher watcher(50);     // settle time, ms
 *   watcher.Watch({"build/plugins/autobrake.so", "panel.txt"});
 *   for (;;) { for (const std::string& file : watcher.Poll()) reload(file); ... }
 *
 * Natively through inotify on each file's directory (a build that writes a
 * new file and renames it over the old one is seen as well as one that
 * writes in place). On Windows each Poll compares every watched file's size
 * and write time with the last it saw: a handful of files, checked once a
 * frame, costs less than a directory change notification's thread, and
 * behaves the same under Wine. Poll never blocks. A file counts as settled once no
 * change to it was seen for the settle time and it exists and is not empty;
 * Poll reports it once per series of changes. The watcher owns its inotify
 * descriptor; one thread uses it.
 */
#ifndef GAUGE_HOST_APP_WORKBENCH_WATCHER_H
#define GAUGE_HOST_APP_WORKBENCH_WATCHER_H

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace gauge_workbench {

class FileWatcher {
 public:
  explicit FileWatcher(int settleMillis);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  /* Replaces the set of watched files (paths as the caller names them; they
   * are reported the same way). False when inotify is not to be had
   * (natively) or a directory of them does not exist. */
  bool Watch(const std::vector<std::string>& files);
  /* Files that changed and have settled since the last call. */
  std::vector<std::string> Poll();
  /* A change was seen and is still settling (for "waiting for the build" in the window). */
  bool Settling() const { return !changed_.empty(); }
  /* When the last change of a file reported by the latest Poll was seen. */
  std::chrono::steady_clock::time_point lastChange() const { return lastReported_; }

 private:
  void Drain();
#ifdef _WIN32
  struct Stamp {
    bool there = false;
    uintmax_t size = 0;
    int64_t written = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp StampOf(const std::string& file);
  std::map<std::string, Stamp> stamps_;                 /* name as given -> as last seen */
#endif
  int fd_ = -1;
  int settleMillis_;
  std::map<int, std::string> directories_;              /* watch descriptor -> directory */
  std::map<std::string, std::string> files_;            /* directory/name as found -> name as given */
  std::map<std::string, std::chrono::steady_clock::time_point> changed_; /* given name -> last change */
  std::chrono::steady_clock::time_point lastReported_{};
};

}  // namespace gauge_workbench

#endif
