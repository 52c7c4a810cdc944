/* worker_posix.cpp - workers on Linux: a spawned program (the same one, or its lean worker), a
 * socket pair and a shared-memory ring (memfd) as the channel, and the crash guard on signals. */
#if !defined(_WIN32)
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "process/fault_wire.h"
#include "process/shared_ring.h"
#include "process/stream_channel.h"
#include "process/worker_process.h"

namespace gauge_process {
namespace {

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
      : reserved_(reserved), reservedBytes_(reservedBytes), base_(reserved + Page()), scratch_(scratch) {}
  ~MappedMemory() override {
    munmap(reserved_, reservedBytes_);
    munmap(scratch_, kScratchBytes);
  }
  uint8_t* base() override { return base_; }
  uint8_t* scratch() override { return scratch_; }
  void Protect(bool writable) override { mprotect(base_, kRingMappingBytes, writable ? PROT_READ | PROT_WRITE : PROT_READ); }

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

class PosixWorker : public Worker {
 public:
  PosixWorker(pid_t pid, std::unique_ptr<RawStream> stream) : pid_(pid), channel_(std::move(stream)) {
    channel_.Greet(); /* a worker already gone shows as its channel closing */
  }
  ~PosixWorker() override {
    Kill();
    Wait();
  }
  Channel& channel() override { return channel_; }
  void Kill() override {
    if (!reaped_) {
      killed_ = true;
      kill(pid_, SIGKILL);
    }
  }
  ExitStatus Wait() override {
    if (reaped_) return status_;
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
    return status_;
  }
  long processId() const override { return long(pid_); }

 private:
  pid_t pid_;
  StreamChannel channel_;
  bool killed_ = false;
  bool reaped_ = false;
  ExitStatus status_;
};

}  // namespace

void PauseBriefly(unsigned microseconds) {
  if (microseconds == 0) {
    sched_yield();
    return;
  }
  timespec pause{time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
  nanosleep(&pause, nullptr);
}

uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

std::unique_ptr<Worker> Worker::Start(const std::string& program, const std::vector<std::string>& args,
                                      std::string* error) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = "cannot make the worker's channel: " + std::string(std::strerror(errno));
    return nullptr;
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

  /* posix_spawn, not fork: the supervisor may hold large mappings (the
   * window libraries, a sanitizer's shadow) that a fork would copy the page
   * tables of for every worker, and it reports a failed exec as its result.
   * Dup'ing the worker's end onto itself clears its close-on-exec flag. */
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], pair[1]);
  if (memory >= 0) posix_spawn_file_actions_adddup2(&actions, memory, memory);
  pid_t pid = -1;
  const int failure = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  if (memory >= 0) close(memory); /* the mapping keeps the memory */
  if (failure != 0) {
    close(pair[0]);
    *error = program + ": cannot start the worker: " + std::strerror(failure);
    return nullptr;
  }
  return std::make_unique<PosixWorker>(pid, ChannelStream(pair[0], std::move(mapped), RingStream::Side::kSupervisor));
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
  auto channel = std::make_unique<StreamChannel>(ChannelStream(fd, std::move(mapped), RingStream::Side::kWorker));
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
FaultWire guardFault; /* static: the handler must not allocate */
alignas(16) char alternateStack[1 << 16];

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  FaultWire& wire = guardFault;
  std::memset(&guardFault, 0, sizeof guardFault);
  wire.kind = uint32_t(Fault::Kind::kSignal);
  wire.code = uint32_t(signal);
  if (signal == SIGSEGV || signal == SIGBUS) wire.address = uint64_t(uintptr_t(info->si_addr));
  uintptr_t pc = 0;
#if defined(__x86_64__)
  pc = uintptr_t(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  pc = uintptr_t(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#else
  (void)context;
#endif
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

}  // namespace

void InstallCrashGuard(Channel* channel) {
  auto* stream = dynamic_cast<StreamChannel*>(channel);
  if (stream == nullptr) return;
  guardStream = stream->stream();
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
}

}  // namespace gauge_process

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
