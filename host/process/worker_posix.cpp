/* worker_posix.cpp - workers on Linux: a spawned program (the same one, or its lean worker), a
 * socket pair and a shared-memory ring (memfd) as the channel, and the crash guard on signals. */
#if !defined(_WIN32)
#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "process/confine.h"
#include "process/fault_wire.h"
#include "process/output_drain.h"
#include "process/shared_ring.h"
#include "process/stream_channel.h"
#include "process/worker_process.h"
#include "output/console.h"

#ifndef SYS_SECCOMP
#define SYS_SECCOMP 1 /* si_code of a SIGSYS that a seccomp filter raised */
#endif

namespace gauge_process {
namespace {

/* The supervisor's ask for the stack of a worker's plug-in thread (Worker::RequestStack). */
constexpr int kStackSignal = SIGUSR2;

class SocketStream : public RawStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { close(fd_); }
  size_t Read(void* data, size_t size) override {
    for (;;) {
      const ssize_t got = recv(fd_, data, size, 0);
      if (got > 0) return size_t(got);
      if (got < 0 && errno == EINTR) continue;
      return 0;
    }
  }
  bool WriteAll(const void* data, size_t size) override {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t put = send(fd_, bytes, size, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      bytes += put;
      size -= size_t(put);
    }
    return true;
  }
  void Shut() override { shutdown(fd_, SHUT_RDWR); }
  bool Wake() override {
    const char bell = 1;
    for (;;) {
      if (send(fd_, &bell, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return true;
      if (errno == EINTR) continue;
      /* A full socket holds wake-ups enough. */
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
  void WriteFromCrashHandler(const void* data, size_t size) override {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t put = send(fd_, bytes, size, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return;
      bytes += put;
      size -= size_t(put);
    }
  }

 private:
  int fd_;
};

class MappedMemory : public SharedMemory {
 public:
  MappedMemory(uint8_t* reserved, size_t reservedBytes, uint8_t* scratch)
      : reserved_(reserved), reservedBytes_(reservedBytes), page_(Page()), base_(reserved + page_), scratch_(scratch) {}
  ~MappedMemory() override {
    munmap(reserved_, reservedBytes_);
    munmap(scratch_, kScratchBytes);
  }
  uint8_t* base() override { return base_; }
  uint8_t* scratch() override { return scratch_; }
  void Protect(bool writable, size_t offset, size_t length) override {
    const size_t from = offset & ~(page_ - 1);
    const size_t end = std::min(kRingMappingBytes, (offset + length + page_ - 1) & ~(page_ - 1));
    if (end > from) mprotect(base_ + from, end - from, writable ? PROT_READ | PROT_WRITE : PROT_READ);
  }

  /* Maps the memory file fd: the ring between two inaccessible pages, at a
   * place picked at random rather than next to the libraries, and the
   * scratch; null when it is not one of the right size. */
  static std::unique_ptr<MappedMemory> Map(int fd) {
    struct stat status{};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || size_t(status.st_size) != kSharedFileBytes) return nullptr;
    const size_t page = Page();
    const size_t reservedBytes = kRingMappingBytes + 2 * page;
    void* reserved = mmap(RandomPlace(reservedBytes), reservedBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    auto* bytes = static_cast<uint8_t*>(reserved);
    void* scratch = mmap(nullptr, kScratchBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (scratch == MAP_FAILED ||
        mmap(bytes + page, kRingMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, off_t(kScratchBytes)) == MAP_FAILED) {
      if (scratch != MAP_FAILED) munmap(scratch, kScratchBytes);
      munmap(reserved, reservedBytes);
      return nullptr;
    }
    return std::make_unique<MappedMemory>(bytes, reservedBytes, static_cast<uint8_t*>(scratch));
  }

 private:
  static size_t Page() { return size_t(sysconf(_SC_PAGESIZE)); }
  /* A hint only: the system maps elsewhere when the place is taken. */
  static void* RandomPlace(size_t bytes) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random)) return nullptr;
    if constexpr (sizeof(void*) == 8) {
      /* Within the lower 46 bits, clear of the program and of the stack at the top. */
      const uint64_t low = uint64_t(1) << 32, span = (uint64_t(1) << 46) - low - bytes;
      return reinterpret_cast<void*>(uintptr_t((low + random % span) & ~uint64_t(Page() - 1)));
    }
    return nullptr;
  }
  uint8_t* reserved_;
  size_t reservedBytes_;
  size_t page_; /* asked once: Protect runs in crash handlers too */
  uint8_t* base_;
  uint8_t* scratch_;
};

/* The socket alone when there is no ring. */
std::unique_ptr<RawStream> ChannelStream(int socket, std::unique_ptr<SharedMemory> memory, RingStream::Side side) {
  auto stream = std::make_unique<SocketStream>(socket);
  if (!memory) return stream;
  return std::make_unique<RingStream>(std::move(stream), std::move(memory), side);
}

/* A memory file for the ring, mapped; null when there can be none (a limit
 * on file sizes counts memory files too; the channel then is the socket alone). */
std::unique_ptr<MappedMemory> MakeRing(int* fd) {
  /* No name: nothing in the worker's list of mappings says what it is. */
  *fd = memfd_create("", MFD_CLOEXEC);
  if (*fd < 0) return nullptr;
  std::unique_ptr<MappedMemory> mapped;
  if (ftruncate(*fd, off_t(kSharedFileBytes)) == 0) mapped = MappedMemory::Map(*fd);
  if (!mapped) {
    close(*fd);
    *fd = -1;
    return nullptr;
  }
  new (mapped->base()) RingControl{};
  return mapped;
}

/* The workers alive in this process, for the handler of a signal that ends
 * it: plain slots, because a signal handler may read them at any moment. */
constexpr size_t kTrackedSlots = 512;
std::atomic<pid_t> trackedWorkers[kTrackedSlots];
struct sigaction previousActions[3];
const int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

void Track(pid_t pid) {
  for (auto& slot : trackedWorkers) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void Untrack(pid_t pid) {
  for (auto& slot : trackedWorkers) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

/* SIGTERM, SIGINT or SIGHUP of the supervisor: its workers' groups end
 * first, then the signal takes its course (a handler the program had, or
 * the default end). */
void OnEndingSignal(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  for (auto& slot : trackedWorkers) {
    const pid_t pid = slot.load();
    if (pid > 0) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    if (kEndingSignals[i] != signal) continue;
    const struct sigaction& before = previousActions[i];
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
      before.sa_sigaction(signal, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr) {
      before.sa_handler(signal);
    } else {
      struct sigaction fallback{};
      fallback.sa_handler = SIG_DFL;
      sigaction(signal, &fallback, nullptr);
      raise(signal);
    }
  }
  errno = saved;
}

void WatchEndingSignals() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    for (size_t i = 0; i < 3; ++i) {
      struct sigaction current{};
      sigaction(kEndingSignals[i], nullptr, &current);
      if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
      previousActions[i] = current;
      struct sigaction action{};
      action.sa_sigaction = OnEndingSignal;
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&action.sa_mask);
      sigaction(kEndingSignals[i], &action, nullptr);
    }
  });
}

/* The supervisor's end of the worker's output pipe (non-blocking), read by
 * the drain thread as bytes come and by TakeOutput for what is there at
 * that moment, so that what a plug-in printed before a reply is taken with
 * that reply. fd is -1 once the pipe has ended. */
struct OutputPipe {
  std::mutex mutex;
  int fd = -1;
  /* Moves what the pipe holds now into drain; false at its end (then closed). */
  bool ReadAvailable(OutputDrain* drain) {
    std::lock_guard<std::mutex> lock(mutex);
    char buffer[4096];
    while (fd >= 0) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        drain->Append(buffer, size_t(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      close(fd);
      fd = -1;
    }
    return false;
  }
};

/* Reads the worker's output pipe into drain until its end or until the worker object goes. */
void DrainLoop(std::shared_ptr<OutputDrain> drain, std::shared_ptr<OutputPipe> pipe) {
  for (;;) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(pipe->mutex);
      fd = pipe->fd;
    }
    if (fd < 0) break; /* TakeOutput met the pipe's end */
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, 200);
    if (drain->abandoned) break;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    if (!pipe->ReadAvailable(drain.get())) break;
  }
  {
    std::lock_guard<std::mutex> lock(pipe->mutex);
    if (pipe->fd >= 0) close(pipe->fd);
    pipe->fd = -1;
  }
  drain->End();
}

class PosixWorker : public Worker {
 public:
  PosixWorker(pid_t pid, int pidfd, std::unique_ptr<RawStream> stream, int output, WorkerLimits limits, bool ownScratch)
      : pid_(pid), pidfd_(pidfd), channel_(std::move(stream)), drain_(std::make_shared<OutputDrain>()),
        ownScratch_(ownScratch) {
    limits_ = std::move(limits);
    Track(pid_);
    pipe_->fd = output;
    fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
    drainer_ = std::thread(DrainLoop, drain_, pipe_);
    channel_.Greet(); /* a worker already gone shows as its channel closing */
  }
  ~PosixWorker() override {
    Kill();
    Wait();
    /* Whatever still holds the pipe was in the worker's group and has been ended. */
    DrainOutput(2000);
    drain_->abandoned = true;
    drainer_.join();
    if (pidfd_ >= 0) close(pidfd_);
    if (ownScratch_) {
      std::error_code ignored;
      std::filesystem::remove_all(limits_.scratchDir, ignored);
    }
  }
  Channel& channel() override { return channel_; }
  void Kill() override {
    if (!reaped_) {
      killed_ = true;
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
    }
  }
  ExitStatus Wait() override {
    while (!reaped_ && !WaitFor(-1, &status_)) {
    }
    return status_;
  }
  bool WaitFor(int timeoutMs, ExitStatus* status) override {
    if (reaped_) {
      *status = status_;
      return true;
    }
    if (!Ended(timeoutMs)) return false;
    /* Anything it started goes with it, while its group's number is still its own. */
    kill(-pid_, SIGKILL);
    /* Out of the signal handler's list while the number is still this
     * worker's: once reaped it may be given to any other program. */
    Untrack(pid_);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(raw)) {
      status_ = {ExitStatus::Kind::kExited, uint32_t(WEXITSTATUS(raw))};
    } else if (WIFSIGNALED(raw)) {
      const int signal = WTERMSIG(raw);
      status_ = {killed_ && signal == SIGKILL ? ExitStatus::Kind::kKilled : ExitStatus::Kind::kSignal, uint32_t(signal)};
    }
    *status = status_;
    return true;
  }
  bool Stopped() const override {
    if (reaped_) return false;
    const std::string stat = ProcFile("stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    /* A worker that a debugger holds ('t', or 'T' with a tracer) waits for its author, not for us. */
    const std::string status = ProcFile("status");
    const size_t tracer = status.find("TracerPid:");
    return tracer == std::string::npos || std::strtol(status.c_str() + tracer + 10, nullptr, 10) == 0;
  }
  uint64_t MemoryInUse() const override {
    if (reaped_) return 0;
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(ProcFile("statm").c_str(), "%llu %llu", &size, &resident) != 2) return 0;
    return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
  }
  std::string TakeOutput() override {
    pipe_->ReadAvailable(drain_.get());
    return drain_->Take();
  }
  bool DrainOutput(int timeoutMs) override { return drain_->WaitForEnd(timeoutMs); }
  bool RequestStack() override {
    if (reaped_) return false;
    if (pidfd_ >= 0) return syscall(SYS_pidfd_send_signal, pidfd_, kStackSignal, nullptr, 0) == 0;
    return kill(pid_, kStackSignal) == 0; /* not reaped: the number is still this worker's */
  }

 private:
  /* The worker has ended (it may still wait to be reaped) within timeoutMs; negative: no limit. */
  bool Ended(int timeoutMs) {
    if (pidfd_ >= 0) {
      pollfd wait{pidfd_, POLLIN, 0};
      for (;;) {
        const int ready = poll(&wait, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
      }
    }
    /* No process descriptors (an old kernel): look, then look again a little later. */
    const uint64_t until = MonotonicMicroseconds() + uint64_t(std::max(0, timeoutMs)) * 1000u;
    for (unsigned pause = 200;; pause = std::min(pause * 2, 20000u)) {
      siginfo_t info{};
      if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) return true;
      if (timeoutMs >= 0 && MonotonicMicroseconds() >= until) return false;
      PauseBriefly(pause);
    }
  }
  std::string ProcFile(const char* name) const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/" + name;
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return "";
    char text[1024];
    const size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    return std::string(text, got);
  }

  pid_t pid_;
  int pidfd_;
  StreamChannel channel_;
  std::shared_ptr<OutputDrain> drain_;
  std::shared_ptr<OutputPipe> pipe_ = std::make_shared<OutputPipe>();
  std::thread drainer_;
  bool ownScratch_;
  bool killed_ = false;
  bool reaped_ = false;
  ExitStatus status_;
};

/* NAME=VALUE for the worker's environment, replacing what the supervisor's says for NAME. */
void SetVariable(std::vector<std::string>* environment, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  std::erase_if(*environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
  environment->push_back(prefix + value);
}

}  // namespace

void PauseBriefly(unsigned microseconds) {
  if (microseconds == 0) {
    sched_yield();
    return;
  }
  timespec pause{time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
  nanosleep(&pause, nullptr);
}

uintptr_t CurrentThreadToken() { return uintptr_t(pthread_self()); }

uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

std::string LackingConfinementOnce() {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return "";
  return LackingConfinement();
}

std::unique_ptr<Worker> Worker::Start(const std::string& program, const std::vector<std::string>& args,
                                      const WorkerLimits& given, std::string* error) {
  if (const std::string lacking = LackingConfinementOnce(); !lacking.empty()) {
    for (size_t at = 0; at < lacking.size();) {
      const size_t end = lacking.find('\n', at);
      gauge_output::Print(stderr, "gauge-host: %s\n", lacking.substr(at, end - at).c_str());
      at = end == std::string::npos ? lacking.size() : end + 1;
    }
  }
  WatchEndingSignals();
  WorkerLimits limits = given;
  bool ownScratch = false;
  std::error_code code;
  if (limits.scratchDir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path(code) / "gauge-worker-XXXXXX").string();
    if (code || mkdtemp(pattern.data()) == nullptr) {
      *error = "cannot make the worker's scratch folder: " + std::string(std::strerror(code ? code.value() : errno));
      return nullptr;
    }
    limits.scratchDir = pattern;
    ownScratch = true;
  } else {
    std::filesystem::create_directories(limits.scratchDir, code);
  }
  const auto fail = [&](const std::string& what, int number) {
    *error = what + std::strerror(number);
    if (ownScratch) std::filesystem::remove_all(limits.scratchDir, code);
    return nullptr;
  };
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail("cannot make the worker's channel: ", errno);
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    const int number = errno;
    close(pair[0]);
    close(pair[1]);
    return fail("cannot make the worker's output pipe: ", number);
  }
  int memory = -1;
  std::unique_ptr<MappedMemory> mapped = MakeRing(&memory);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  words.push_back(std::string(kChannelArgument) + std::to_string(pair[1]) +
                  (mapped ? "," + std::to_string(memory) : std::string()));
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  SetVariable(&environment, kScratchVariable, limits.scratchDir);
  SetVariable(&environment, "TMPDIR", limits.scratchDir);
  SetVariable(&environment, kMemoryVariable, std::to_string(limits.memoryMegabytes));
  SetVariable(&environment, kSupervisorVariable, std::to_string(getpid()));
  /* The C library's own last words (a damaged heap) go to stderr, which is the pipe, not to a terminal. */
  SetVariable(&environment, "LIBC_FATAL_STDERR_", "1");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  /* posix_spawn, not fork: the supervisor may hold large mappings (the
   * window libraries, a sanitizer's shadow) that a fork would copy the page
   * tables of for every worker, and it reports a failed exec as its result.
   * Dup'ing the worker's end onto itself clears its close-on-exec flag.
   * The worker leads a process group of its own, which Kill ends whole. */
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  posix_spawn_file_actions_adddup2(&actions, pair[1], pair[1]);
  if (memory >= 0) posix_spawn_file_actions_adddup2(&actions, memory, memory);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int failure = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pair[1]);
  close(output[1]);
  if (memory >= 0) close(memory); /* the mapping keeps the memory */
  if (failure != 0) {
    close(pair[0]);
    close(output[0]);
    return fail(program + ": cannot start the worker: ", failure);
  }
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  return std::make_unique<PosixWorker>(pid, pidfd, ChannelStream(pair[0], std::move(mapped), RingStream::Side::kSupervisor),
                                       output[0], std::move(limits), ownScratch);
}

namespace {

/* One descriptor number of the channel argument, ending at *end. */
bool ParseFd(const char* text, char** end, int* fd) {
  errno = 0;
  const long value = std::strtol(text, end, 10);
  if (errno != 0 || *end == text || value < 3 || value > INT_MAX) return false;
  *fd = int(value);
  return true;
}

/* "--worker-channel=SOCKET,MEMORY", or "--worker-channel=SOCKET" when
 * there is no ring (*memory is then -1). */
bool ChannelFds(int argc, char** argv, int* socket, int* memory) {
  const size_t prefix = std::strlen(kChannelArgument);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kChannelArgument, prefix) != 0) continue;
    char* end = nullptr;
    if (!ParseFd(argv[i] + prefix, &end, socket)) return false;
    *memory = -1;
    if (*end == '\0') return true;
    return *end == ',' && ParseFd(end + 1, &end, memory) && *end == '\0' && *memory != *socket;
  }
  return false;
}

}  // namespace

bool IsWorkerStart(int argc, char** argv) {
  int socket = -1, memory = -1;
  return ChannelFds(argc, argv, &socket, &memory);
}

std::unique_ptr<Channel> ConnectToSupervisor(int argc, char** argv, std::string* error) {
  int fd = -1, memory = -1;
  if (!ChannelFds(argc, argv, &fd, &memory)) {
    *error = "no usable " + std::string(kChannelArgument) + " argument: this command is started by gauge-host itself";
    return nullptr;
  }
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    *error = "the worker channel " + std::to_string(fd) + " is not a socket";
    return nullptr;
  }
  std::unique_ptr<MappedMemory> mapped;
  if (memory >= 0) {
    mapped = MappedMemory::Map(memory);
    if (!mapped) {
      *error = "the worker channel's memory " + std::to_string(memory) + " is not the supervisor's ring";
      return nullptr;
    }
    close(memory);
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::unique_ptr<RawStream> stream = ChannelStream(fd, std::move(mapped), RingStream::Side::kWorker);
  /* Before any plug-in code (the caller loads plug-ins only after this
   * returns), and before the channel's reader thread, which Landlock would
   * otherwise leave outside the confinement it puts this thread in. */
  ConfineThisWorker(stream.get(), {fd});
  auto channel = std::make_unique<StreamChannel>(std::move(stream));
  if (!channel->AwaitGreeting(kGreetingWaitMs)) {
    *error = "the supervisor did not greet the worker";
    return nullptr;
  }
  return channel;
}

std::string SelfPath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  return std::string(path, size_t(length));
}

/* ---- the crash guard ---------------------------------------------------- */

namespace {

RawStream* guardStream = nullptr;
/* A stack request that came while the guarded thread was sending. */
volatile sig_atomic_t stackAskedDuringSend = 0;
FaultWire guardFault; /* static: the handler must not allocate */
alignas(16) char alternateStack[1 << 16];
/* The thread that runs plug-in code (the one that installed the guard),
 * whose stack a hang's verdict names. */
pthread_t guardThread;

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

uintptr_t ContextPc(void* context) {
#if defined(__x86_64__)
  return uintptr_t(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return uintptr_t(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#else
  (void)context;
  return 0;
#endif
}

void AddFrameAt(FaultWire* wire, uintptr_t pc) {
  Dl_info where{};
  if (pc != 0 && dladdr(reinterpret_cast<void*>(pc), &where) != 0 && where.dli_fname != nullptr)
    AddWireFrame(wire, pc, uint64_t(uintptr_t(where.dli_fbase)), where.dli_fname);
  else
    AddWireFrame(wire, pc, 0, nullptr);
}

/* The interrupted thread's frames, from the signal's context: libunwind
 * follows the modules' unwind tables, so frames of code built without frame
 * pointers are found too, and it allocates nothing when unwinding locally. */
void CaptureStack(FaultWire* wire, void* context) {
  unw_cursor_t cursor;
  if (unw_init_local2(&cursor, static_cast<unw_context_t*>(context), UNW_INIT_SIGNAL_FRAME) != 0) {
    AddFrameAt(wire, ContextPc(context));
    return;
  }
  do {
    unw_word_t pc = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &pc) != 0 || pc == 0) break;
    AddFrameAt(wire, uintptr_t(pc));
  } while (wire->frameCount < kWireFrames && unw_step(&cursor) > 0);
}

void StartFrame(Fault::Kind kind, int signal, void* context) {
  FaultWire& wire = guardFault;
  std::memset(&guardFault, 0, sizeof guardFault);
  wire.kind = uint32_t(kind);
  wire.code = uint32_t(signal);
  const uintptr_t pc = ContextPc(context);
  wire.instruction = pc;
  Dl_info where{};
  if (pc != 0 && dladdr(reinterpret_cast<void*>(pc), &where) != 0 && where.dli_fname != nullptr) {
    const char* name = where.dli_fname;
    for (const char* c = where.dli_fname; *c; ++c)
      if (*c == '/') name = c + 1;
    size_t length = 0;
    while (name[length] != '\0' && length < sizeof wire.module - 1) {
      wire.module[length] = name[length];
      ++length;
    }
    wire.moduleLength = uint32_t(length);
    wire.moduleOffset = pc - uintptr_t(where.dli_fbase);
  }
  CaptureStack(&wire, context);
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  StartFrame(Fault::Kind::kSignal, signal, context);
  FaultWire& wire = guardFault;
  /* A call the confinement refused: which one, for the verdict's words. */
  if (signal == SIGSYS && info->si_code == SYS_SECCOMP) wire.address = uint64_t(uint32_t(info->si_syscall));
  if (signal == SIGSEGV || signal == SIGBUS) {
    wire.address = uint64_t(uintptr_t(info->si_addr));
#if defined(__x86_64__) || defined(__i386__)
    /* The page fault's error code: bit 1 is set for a write. */
    wire.access = uint32_t((static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0
                               ? Fault::Access::kWrite
                               : Fault::Access::kRead);
#endif
    FindGuardedBlock(&wire, wire.address);
#if defined(__x86_64__)
    const uintptr_t sp = uintptr_t(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
    const uintptr_t sp = uintptr_t(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ESP]);
#else
    const uintptr_t sp = 0;
#endif
    /* A push or call past the stack's end faults a little below the stack
     * pointer (a sanitizer's frame a little further: its red zones). */
    const uintptr_t at = uintptr_t(wire.address);
    wire.stackOverflow = sp != 0 && (at >= sp ? at - sp < 256 : sp - at < (1u << 20)) ? 1 : 0;
  }
  /* What the worker had batched but not yet sent goes first, in order. */
  if (crashBacklogData != nullptr && crashBacklogSize != nullptr && *crashBacklogData != nullptr)
    guardStream->SendFromCrashHandler(*crashBacklogData, *crashBacklogSize);
  guardStream->SendFrameFromCrashHandler(kFaultMessage, &guardFault, sizeof guardFault);
  /* Die of the same signal, so the exit status tells it too. */
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

/* The process gets the ask; any of its threads may take it, so it is passed
 * on to the one whose stack is wanted. The batch is not sent here: the
 * worker sends it itself if it ever returns from the plug-in. */
void OnStackRequest(int, siginfo_t*, void* context) {
  if (!pthread_equal(pthread_self(), guardThread)) {
    pthread_kill(guardThread, kStackSignal);
    return;
  }
  /* Stopped inside its own send: the answer would land inside that frame.
   * Asked again as soon as the send ends (AskAgainAfterSend). */
  if (guardStream->InsideOwnSend()) {
    stackAskedDuringSend = 1;
    return;
  }
  const int saved = errno;
  StartFrame(Fault::Kind::kStack, kStackSignal, context);
  guardStream->SendFrameFromCrashHandler(kFaultMessage, &guardFault, sizeof guardFault);
  errno = saved;
}

/* A send has just ended: a stack request that came inside it is asked again
 * of the guarded thread, which answers it now that the ring is free (its
 * stack then shows where the worker was, just after that send). */
void AskAgainAfterSend() {
  if (stackAskedDuringSend != 0 && pthread_equal(pthread_self(), guardThread)) {
    stackAskedDuringSend = 0;
    pthread_kill(guardThread, kStackSignal);
  }
}

}  // namespace

/* ---- where C++ exceptions are thrown -------------------------------------- */

namespace {

/* The program defines __cxa_throw, so a plug-in's throw comes here first
 * (the dynamic linker binds it to the program's definition before the C++
 * library's) and its stack is noted before the C++ library throws it. */
thread_local void* throwFrames[kWireFrames];
thread_local int throwFrameCount = 0;

}  // namespace

bool TakeThrowStack(Fault* fault) {
  if (throwFrameCount <= 0) return false;
  FaultWire wire{};
  wire.kind = uint32_t(Fault::Kind::kThrow);
  for (int i = 0; i < throwFrameCount; ++i) AddFrameAt(&wire, uintptr_t(throwFrames[i]));
  throwFrameCount = 0;
  Fault taken;
  std::vector<uint8_t> bytes(sizeof wire);
  std::memcpy(bytes.data(), &wire, sizeof wire);
  if (!DecodeFault(bytes, &taken)) return false;
  /* The first frame is this program's __cxa_throw: the host's. */
  *fault = std::move(taken);
  return true;
}


void InstallCrashGuard(Channel* channel) {
  auto* stream = dynamic_cast<StreamChannel*>(channel);
  if (stream == nullptr) return;
  guardStream = stream->stream();
  guardThread = pthread_self();
  RawStream::afterOwnSend = AskAgainAfterSend;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&InstallCrashGuard), &self) != 0) hostProgramBase = uint64_t(uintptr_t(self.dli_fbase));
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  sigaltstack(&stack, nullptr);
  for (int signal : kFatalSignals) {
    struct sigaction action{};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
  struct sigaction ask{};
  ask.sa_sigaction = OnStackRequest;
  ask.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&ask.sa_mask);
  sigaction(kStackSignal, &ask, nullptr);
}

}  // namespace gauge_process

/* As the compiler itself declares it (the type is a std::type_info*). */
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  gauge_process::throwFrameCount = unw_backtrace(gauge_process::throwFrames, int(gauge_process::kWireFrames));
  real(object, type, destroy);
  __builtin_unreachable();
}

#if defined(__SANITIZE_ADDRESS__)
/* In sanitized builds the crash guard, not the sanitizer, must see a
 * plug-in's fatal signals, or a crash would end the worker with a sanitizer
 * report instead of a verdict. Memory errors are still found: they are not
 * signals. */
extern "C" const char* __asan_default_options() {
  return "allow_user_segv_handler=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}
#endif
#endif
