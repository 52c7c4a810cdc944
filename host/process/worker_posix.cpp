/* worker_posix.cpp - workers on Linux: a spawned program (the same one, or its lean worker), a
 * socket pair and a shared-memory ring (memfd) as the channel, and the crash guard on signals. */
#if !defined(_WIN32)
#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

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
  explicit MappedMemory(void* base) : base_(base) {}
  ~MappedMemory() override { munmap(base_, kRingMappingBytes); }
  uint8_t* base() override { return static_cast<uint8_t*>(base_); }

  /* Maps the memory file fd; null when it is not one of the ring's size. */
  static std::unique_ptr<MappedMemory> Map(int fd) {
    struct stat status{};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || size_t(status.st_size) != kRingMappingBytes) return nullptr;
    void* base = mmap(nullptr, kRingMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return nullptr;
    return std::make_unique<MappedMemory>(base);
  }

 private:
  void* base_;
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
  *fd = memfd_create("gauge-worker-ring", MFD_CLOEXEC);
  if (*fd < 0) return nullptr;
  std::unique_ptr<MappedMemory> mapped;
  if (ftruncate(*fd, off_t(kRingMappingBytes)) == 0) mapped = MappedMemory::Map(*fd);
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
  PosixWorker(pid_t pid, std::unique_ptr<RawStream> stream) : pid_(pid), channel_(std::move(stream)) {}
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
  return std::make_unique<StreamChannel>(ChannelStream(fd, std::move(mapped), RingStream::Side::kWorker));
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
FaultFrame guardFrame; /* static: the handler must not allocate */
alignas(16) char alternateStack[1 << 16];
/* The thread that runs plug-in code (the one that installed the guard),
 * whose stack a hang's verdict names. */
pthread_t guardThread;
/* The supervisor's ask for that stack (RequestStack). */
constexpr int kStackSignal = SIGUSR2;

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
  FaultWire& wire = guardFrame.fault;
  std::memset(&guardFrame, 0, sizeof guardFrame);
  guardFrame.header.size = sizeof(FaultWire);
  guardFrame.header.type = kFaultMessage;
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
  FaultWire& wire = guardFrame.fault;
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
    guardStream->WriteFromCrashHandler(*crashBacklogData, *crashBacklogSize);
  guardStream->WriteFromCrashHandler(&guardFrame, sizeof guardFrame);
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
  const int saved = errno;
  StartFrame(Fault::Kind::kStack, kStackSignal, context);
  guardStream->WriteFromCrashHandler(&guardFrame, sizeof guardFrame);
  errno = saved;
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

bool RequestStack(long processId) { return processId > 0 && kill(pid_t(processId), kStackSignal) == 0; }

void InstallCrashGuard(Channel* channel) {
  auto* stream = dynamic_cast<StreamChannel*>(channel);
  if (stream == nullptr) return;
  guardStream = stream->stream();
  guardThread = pthread_self();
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
