/* watcher.cpp - file watching (see watcher.h): inotify natively, each
 * file's size and write time compared on Windows. */
#include "app/workbench/watcher.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace gauge_workbench {
namespace {

namespace fs = std::filesystem;

/* The directory and name a path's changes are reported under. */
std::pair<std::string, std::string> Split(const std::string& path) {
  // Making the path absolute gives even a bare "panel.txt" a directory to watch, and normalizing
  // folds "a/../panel.txt" into the same key. Symbolic links are not resolved.
  std::error_code code;
  fs::path absolute = fs::absolute(fs::u8path(path), code).lexically_normal();
  if (code) absolute = fs::u8path(path);
  return {absolute.parent_path().string(), absolute.filename().string()};
}

}  // namespace

#ifdef _WIN32

FileWatcher::FileWatcher(int settleMillis) : settleMillis_(settleMillis) { fd_ = 0; }

FileWatcher::~FileWatcher() = default;

FileWatcher::Stamp FileWatcher::StampOf(const std::string& file) {
  std::error_code code;
  const fs::path path = fs::u8path(file);
  Stamp stamp;
  stamp.size = fs::file_size(path, code);
  if (code) return Stamp{};
  const auto written = fs::last_write_time(path, code);
  if (code) return Stamp{};
  stamp.there = true;
  stamp.written = int64_t(written.time_since_epoch().count());
  return stamp;
}

bool FileWatcher::Watch(const std::vector<std::string>& files) {
  /* A file watched before keeps the stamp it was last seen with, so a write
   * made while the caller reloaded it is still a change. */
  Drain();
  std::map<std::string, Stamp> stamps;
  bool all = true;
  for (const std::string& file : files) {
    std::error_code code;
    if (!fs::is_directory(fs::u8path(Split(file).first), code)) all = false;
    const auto kept = stamps_.find(file);
    stamps[file] = kept != stamps_.end() ? kept->second : StampOf(file);
  }
  stamps_ = std::move(stamps);
  KeepChangesOf(files);
  return all;
}

void FileWatcher::Drain() {
  for (auto& [file, seen] : stamps_) {
    const Stamp now = StampOf(file);
    if (now == seen) continue;
    seen = now;
    changed_[file] = std::chrono::steady_clock::now();
  }
}

/* Poll compares the files' stamps itself: no descriptor for a thread to wait on. */
bool FileWatcher::WakeOnChange(std::function<void()>) { return false; }

void FileWatcher::StopWaking() {}

#else

FileWatcher::FileWatcher(int settleMillis) : settleMillis_(settleMillis) {
  // Non-blocking, because Drain reads until nothing is left and would otherwise hang there. On
  // failure fd_ is negative, and Watch and Poll then do nothing.
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FileWatcher::~FileWatcher() {
  StopWaking();
  for (int end : stopPipe_)
    if (end >= 0) close(end);
  if (fd_ >= 0) close(fd_);
}

void FileWatcher::StopWaking() {
  if (waker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    readCondition_.notify_all();
    const char stop = 1;
    (void)!write(stopPipe_[1], &stop, 1);
    waker_.join();
  }
}

bool FileWatcher::WakeOnChange(std::function<void()> wake) {
  if (fd_ < 0 || waker_.joinable() || pipe2(stopPipe_, O_CLOEXEC) != 0) return false;
  wake_ = std::move(wake);
  try {
    waker_ = std::thread([this] { WakeLoop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void FileWatcher::WakeLoop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return;
    read_ = false;
    wake_();
    /* The descriptor stays readable until Poll drains it. */
    readCondition_.wait(lock, [this] { return read_ || stopping_; });
    if (stopping_) return;
  }
}


bool FileWatcher::Watch(const std::vector<std::string>& files) {
  if (fd_ < 0) return false;
  /* What arrived under the old set is read first, and a directory still
   * needed keeps its watch: a write made while the caller reloaded (a linker
   * that writes again, the next build) is still a change, not lost with a
   * watch taken down and put up again. */
  Drain();
  files_.clear();
  std::set<std::string> directories;
  for (const std::string& file : files) {
    const auto [directory, name] = Split(file);
    files_[directory + "/" + name] = file;
    directories.insert(directory);
  }
  bool all = true;
  std::map<int, std::string> watched;
  for (const std::string& directory : directories) {
    /* The same descriptor again when the directory is watched already. */
    const int descriptor = inotify_add_watch(fd_, directory.c_str(),
                                             IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB);
    if (descriptor < 0) {
      all = false;
      continue;
    }
    watched[descriptor] = directory;
  }
  for (const auto& [descriptor, directory] : directories_)
    if (watched.count(descriptor) == 0) inotify_rm_watch(fd_, descriptor);
  directories_ = std::move(watched);
  KeepChangesOf(files);
  return all;
}

void FileWatcher::Drain() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += ssize_t(sizeof(inotify_event) + event->len);
      const auto directory = directories_.find(event->wd);
      if (directory == directories_.end() || event->len == 0) continue;
      const auto file = files_.find(directory->second + "/" + event->name);
      if (file != files_.end()) changed_[file->second] = std::chrono::steady_clock::now();
    }
  }
  if (waker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      read_ = true;
    }
    readCondition_.notify_all();
  }
}

#endif

void FileWatcher::KeepChangesOf(const std::vector<std::string>& files) {
  const std::set<std::string> kept(files.begin(), files.end());
  for (auto it = changed_.begin(); it != changed_.end();) it = kept.count(it->first) != 0 ? std::next(it) : changed_.erase(it);
}

int FileWatcher::MillisToSettle() const {
  const auto now = std::chrono::steady_clock::now();
  int soonest = -1;
  for (const auto& [file, when] : changed_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(when + std::chrono::milliseconds(settleMillis_) - now);
    /* Past its time and still here: its file is missing or empty, and its return is an arrival. */
    if (left.count() < 0) continue;
    /* Rounded up, so that a sleep of this long ends after the settle time, not just before it. */
    const int millis = int(left.count()) + 1;
    if (soonest < 0 || millis < soonest) soonest = millis;
  }
  return soonest;
}

std::vector<std::string> FileWatcher::Poll() {
  std::vector<std::string> settled;
  if (fd_ < 0) return settled;
  Drain();
  const auto now = std::chrono::steady_clock::now();
  for (auto it = changed_.begin(); it != changed_.end();) {
    std::error_code code;
    // Time runs from the Drain that last saw a change: with 50 ms, changes seen at 0 and 30 settle
    // at 80.
    const bool quiet = now - it->second >= std::chrono::milliseconds(settleMillis_);
    /* Deleted or truncated and not yet written again: keep waiting. */
    const bool there = fs::is_regular_file(fs::u8path(it->first), code) && fs::file_size(fs::u8path(it->first), code) > 0;
    // Anything not ready stays in changed_ and is looked at again by the next Poll.
    if (quiet && there && !code) {
      settled.push_back(it->first);
      lastReported_ = it->second;
      it = changed_.erase(it);
    } else {
      ++it;
    }
  }
  return settled;
}

}  // namespace gauge_workbench
