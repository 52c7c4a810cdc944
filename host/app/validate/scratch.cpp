/* scratch.cpp - the validator's scratch folder and what removes it when the
 * validator is ended (see scratch.h). */
#include "app/validate/scratch.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace gauge_validate {

namespace fs = std::filesystem;

namespace {

/* The folders of this process that still exist, for the signal watch. */
std::mutex& FoldersLock() {
  static std::mutex lock;
  return lock;
}
std::vector<fs::path>& Folders() {
  static std::vector<fs::path> folders;
  return folders;
}

void RemoveRegistered() {
  std::lock_guard<std::mutex> hold(FoldersLock());
  for (const fs::path& folder : Folders()) {
    /* Again when a worker still at work put a file in while it went. */
    std::error_code ignored;
    for (int attempt = 0; attempt < 3 && fs::exists(folder, ignored); ++attempt) fs::remove_all(folder, ignored);
  }
  Folders().clear();
}

unsigned long ThisProcess() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

bool Running(unsigned long pid) {
#if defined(_WIN32)
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
#else
  if (pid == 0 || pid > 0x7fffffffUL) return false;
  return kill(pid_t(pid), 0) == 0 || errno == EPERM;
#endif
}

std::terminate_handler previousTerminate = nullptr;

[[noreturn]] void RemoveThenTerminate() {
  RemoveRegistered();
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

#if defined(_WIN32)
BOOL WINAPI OnConsoleEvent(DWORD) {
  RemoveRegistered();
  return FALSE; /* and on to the default: the process ends as it would have */
}
#endif

/* Once per process, before the validator starts any thread of its own (a
 * blocked signal is blocked in every thread made after). */
void WatchForEnding() {
  static std::once_flag once;
  std::call_once(once, [] {
    previousTerminate = std::set_terminate(RemoveThenTerminate);
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    /* A signal that ends the validator is handed by its handler (a byte
     * through a pipe is all a handler may safely do) to this one thread,
     * which removes the folders and lets the signal do what it would have
     * done: with the disposition from before restored and raised again, the
     * handler installed before (or the default, ending the process) runs as if
     * it had come straight. Neither the signal mask nor the handlers reach
     * the workers: an exec'd program starts with caught signals at their
     * default. */
    static int pipeEnds[2] = {-1, -1};
    static struct sigaction before[3];
    static const int ending[3] = {SIGINT, SIGTERM, SIGHUP};
    if (pipe(pipeEnds) != 0) return;
    for (int end : pipeEnds) fcntl(end, F_SETFD, FD_CLOEXEC);
    struct sigaction handler = {};
    handler.sa_handler = [](int signal) {
      const int saved = errno;
      const unsigned char byte = static_cast<unsigned char>(signal);
      [[maybe_unused]] const ssize_t written = write(pipeEnds[1], &byte, 1);
      errno = saved;
    };
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) sigaction(ending[i], &handler, &before[i]);
    std::thread([handler] {
      for (;;) {
        unsigned char byte = 0;
        const ssize_t got = read(pipeEnds[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return;
        RemoveRegistered();
        for (int i = 0; i < 3; ++i) {
          if (ending[i] != int(byte)) continue;
          sigaction(ending[i], &before[i], nullptr);
          raise(ending[i]);
          sigaction(ending[i], &handler, nullptr);
        }
      }
    }).detach();
#endif
  });
}

}  // namespace

int SweepStaleScratch(const fs::path& directory) {
  int removed = 0;
  std::error_code code;
  for (fs::directory_iterator it(directory, code), end; !code && it != end; it.increment(code)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kScratchPrefix, 0) != 0) continue;
    const char* digits = name.c_str() + std::char_traits<char>::length(kScratchPrefix);
    const char* last = name.c_str() + name.size();
    unsigned long pid = 0;
    const auto [after, error] = std::from_chars(digits, last, pid);
    if (error != std::errc() || after == digits || after == last || *after != '-') continue;
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind) || pid == ThisProcess() || Running(pid)) continue;
    std::error_code ignored;
    if (fs::remove_all(it->path(), ignored) > 0) ++removed;
  }
  return removed;
}

std::unique_ptr<ScratchFolder> ScratchFolder::Make(std::string* error) {
  WatchForEnding();
  std::error_code code;
  const fs::path temporary = fs::temp_directory_path(code);
  if (code) return *error = "no temporary directory: " + code.message(), nullptr;
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path path =
        temporary / (kScratchPrefix + std::to_string(ThisProcess()) + "-" + std::to_string(counter++));
    /* Registered before it exists, so a signal between the two still removes it. */
    {
      std::lock_guard<std::mutex> hold(FoldersLock());
      Folders().push_back(path);
    }
    if (fs::create_directory(path, code)) {
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, code);
      std::unique_ptr<ScratchFolder> folder(new ScratchFolder(path));
      folder->sweeper_ = std::thread([temporary] { SweepStaleScratch(temporary); });
      return folder;
    }
    {
      std::lock_guard<std::mutex> hold(FoldersLock());
      Folders().pop_back();
    }
    if (code) return *error = temporary.string() + ": cannot make a scratch folder: " + code.message(), nullptr;
  }
  return *error = temporary.string() + ": cannot make a scratch folder", nullptr;
}

ScratchFolder::~ScratchFolder() {
  if (sweeper_.joinable()) sweeper_.join();
  std::lock_guard<std::mutex> hold(FoldersLock());
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  auto& folders = Folders();
  folders.erase(std::remove(folders.begin(), folders.end(), path_), folders.end());
}

}  // namespace gauge_validate
