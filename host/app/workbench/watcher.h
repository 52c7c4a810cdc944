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
 * descriptor; one thread calls its functions.
 *
 * A loop that sleeps between frames (the window's) asks WakeOnChange for a
 * call as soon as a change arrives, made from the watcher's own thread, and
 * sleeps at most MillisToSettle: it then sees a change when it happens and a
 * settled file when it settles, instead of at its next pass.
 */
#ifndef GAUGE_HOST_APP_WORKBENCH_WATCHER_H
#define GAUGE_HOST_APP_WORKBENCH_WATCHER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace gauge_workbench {

class FileWatcher {
 public:
  explicit FileWatcher(int settleMillis);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  /* Replaces the set of watched files (paths as the caller names them; they
   * are reported the same way). A file in both the old and the new set keeps
   * what was seen of it: a change not yet reported, or made since the last
   * Poll, is still reported. False when inotify is not to be had (natively)
   * or a directory of them does not exist. */
  bool Watch(const std::vector<std::string>& files);
  /* Files that changed and have settled since the last call. */
  std::vector<std::string> Poll();
  /* Starts a thread that calls wake whenever the inotify descriptor has news,
   * then waits for the next Poll to read it before it looks again, so one
   * arrival is one call. wake must be safe from another thread (SDL_PushEvent
   * is) and must not call the watcher. Once per watcher; the destructor stops
   * the thread. False when there is no inotify or no thread. */
  bool WakeOnChange(std::function<void()> wake);
  /* Ends that thread (waiting for a call in progress): after it returns wake
   * is never called again. The destructor does it too. */
  void StopWaking();
  /* How long until the earliest settling change may be reported: 0 when one
   * is due, -1 when nothing is settling (or what is waits for its file to
   * come back, which is itself an arrival). */
  int MillisToSettle() const;
  /* A change was seen and is still settling (for "waiting for the build" in the window). */
  bool Settling() const { return !changed_.empty(); }
  /* When the last change of a file reported by the latest Poll was seen. */
  std::chrono::steady_clock::time_point lastChange() const { return lastReported_; }

 private:
  void Drain();
  void WakeLoop();
  /* Forgets the changes of files no longer watched. */
  void KeepChangesOf(const std::vector<std::string>& files);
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
  int stopPipe_[2] = {-1, -1}; /* written by the destructor to end WakeLoop's poll */
  std::function<void()> wake_;
  std::thread waker_;
  std::mutex mutex_; /* guards read_ and stopping_ between Drain and WakeLoop */
  std::condition_variable readCondition_;
  bool read_ = true;
  bool stopping_ = false;
  int settleMillis_;
  std::map<int, std::string> directories_;              /* watch descriptor -> directory */
  std::map<std::string, std::string> files_;            /* directory/name as found -> name as given */
  std::map<std::string, std::chrono::steady_clock::time_point> changed_; /* given name -> last change */
  std::chrono::steady_clock::time_point lastReported_{};
};

}  // namespace gauge_workbench

#endif
