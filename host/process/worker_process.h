/* worker_process.h - run part of the host in a child process and survive it.
 *
 * A plug-in is someone else's code: it may crash, abort, throw, call exit()
 * or never return. The host therefore runs plug-in code in a worker process
 * and supervises it from the front-end process. This header is the whole
 * mechanism, the same on Linux (posix_spawn, a socket pair and a memory
 * file, signals) and on 32-bit Windows (CreateProcess, anonymous pipes and a
 * paging-file section, structured exceptions). The worker's frames travel
 * through a ring in the shared memory, the supervisor's through the socket
 * or pipe (shared_ring.h says why):
 *
 *   supervisor                                  worker (same program, started with
 *                                                the extra argument Start() appends)
 *   auto worker = Worker::Start(SelfPath(),
 *                               {"worker", ...}, &error);
 *                                               auto channel = ConnectToSupervisor(argv, &error);
 *                                               InstallCrashGuard(channel.get());
 *   worker->channel().Send(kGo, ...);           channel->Receive(&type, &payload, -1);
 *                                               channel->Send(kMyEvent, bytes, n);   // as it happens
 *   while (worker->channel().Receive(&type,
 *          &payload, budgetMs) == kMessage) ... // a fault arrives as kFaultMessage
 *   worker->Kill();  ExitStatus s = worker->Wait();
 *
 * Messages are framed: a 32-bit type, a payload of at most kMaxPayload
 * bytes, and the frame's place in its direction's sequence, which the
 * receiver checks: a frame out of order or too large is a broken channel
 * (Channel::Damage). Types below kFirstUserType belong to this layer. The
 * supervisor's channel reads on a thread of its own, so Receive() can wait with a
 * deadline on both platforms and the worker is never blocked for long by a
 * supervisor that is busy writing files.
 *
 * Ownership: a Worker owns its process and its ends of the channel; destroying it
 * kills and reaps a worker still running. A Channel is used by one thread at
 * a time per direction (one sender, one receiver).
 */
#ifndef GAUGE_HOST_PROCESS_WORKER_PROCESS_H
#define GAUGE_HOST_PROCESS_WORKER_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gauge_process {

/* Message types owned by this layer; callers number theirs from kFirstUserType. */
inline constexpr uint32_t kFaultMessage = 1; /* sent by the crash guard; payload: a Fault (see DecodeFault) */
/* The supervisor's first frame, which ConnectToSupervisor takes: the run's token (8 bytes). */
inline constexpr uint32_t kGreetingMessage = 2;
/* Sent by the worker when an allocation failed against its memory budget
 * (WorkerLimits::memoryMegabytes); no payload. The worker ends right after. */
inline constexpr uint32_t kMemorySpentMessage = 3;
inline constexpr uint32_t kFirstUserType = 16;
inline constexpr size_t kMaxPayload = 64u << 20; /* a frame larger than this is a protocol error */
inline constexpr size_t kFrameHeaderBytes = 12;   /* size, type, sequence: 32 bits each */

/* The argument Worker::Start appends to the worker's command line; the
 * worker hands it (or its whole argv) to ConnectToSupervisor. */
inline constexpr const char* kChannelArgument = "--worker-channel=";

/* One frame of a fault's stack, innermost first. The crash guard fills
 * module, modulePath and offset; Symbolize (symbols.h) fills the rest from
 * the module's debug information. */
struct StackFrame {
  std::string module;     /* file name, no directory; "" when the pc is in no known module */
  std::string modulePath; /* as the worker loaded it */
  uint64_t offset = 0;    /* pc - the module's base (the pc itself when there is no module) */
  std::string function;   /* demangled, "" when unknown */
  std::string file;       /* file name of the source, no directory */
  std::string filePath;   /* as the debug information gives it */
  int line = 0;           /* 0 when unknown */
  /* The host's own code: the worker's program or a library of the system,
   * folded into one line where a verdict shows the plug-in's frames. */
  bool host = false;
  bool symbolized() const { return !function.empty() || line != 0; }
};

/* What the crash guard saw when the worker died of a fault (or, kind kStack,
 * where a hung worker stood when the supervisor asked: see Worker::RequestStack). */
struct Fault {
  /* kThrow: where the last C++ exception was thrown (TakeThrowStack), sent
   * before the engine's word that one left plug-in code. */
  enum class Kind : uint32_t { kSignal = 1, kException = 2, kAbort = 3, kStack = 4, kThrow = 5 };
  /* Where the fault address lies against a block between guard pages. */
  enum class GuardSide : uint32_t { kNone = 0, kPastEnd = 1, kBeforeStart = 2 };
  enum class Access : uint32_t { kUnknown = 0, kRead = 1, kWrite = 2 };
  Kind kind = Kind::kSignal;
  uint32_t code = 0;          /* the signal number, or the Windows exception code */
  uint64_t instruction = 0;   /* where it happened (0 when not known) */
  uint64_t address = 0;       /* the data address of an access fault (0 when not known) */
  std::string module;         /* file name (no directory) of the module holding instruction, "" when none */
  uint64_t moduleOffset = 0;  /* instruction - that module's base */
  std::vector<StackFrame> stack; /* innermost first; stack[0] is at instruction */
  Access access = Access::kUnknown; /* of an access fault */
  bool stackOverflow = false;       /* an access just below the stack pointer: the stack ran out */
  GuardSide guardSide = GuardSide::kNone;
  uint64_t guardDistance = 0; /* bytes from the block's end (past) or to its start (before) */
  std::string guardOwner;     /* what RegisterGuardedBlock was told owns the block */
};
/* "SIGSEGV at autobrake.so+0x1a2f", "exception 0xC0000005 (access violation) at autobrake.dll+0x1a2f",
 * "SIGABRT (abort)"; once symbolised, with " in Draw at brake.cpp:40" for FaultSite. */
std::string DescribeFault(const Fault& fault);
/* The innermost frame of the plug-in's code (not StackFrame::host) that has
 * a source line, else the innermost of its frames; null when it has none. */
const StackFrame* FaultSite(const Fault& fault);
/* "Draw at brake.cpp:40", "Draw", or "brake.so+0x1a2f". */
std::string FrameText(const StackFrame& frame);
/* The stack as a verdict shows it, one line per frame of the plug-in,
 * innermost first, each run of the host's frames folded into one line;
 * at most maxLines lines. */
std::vector<std::string> StackLines(const Fault& fault, size_t maxLines = 12);
std::vector<uint8_t> EncodeFault(const Fault& fault);
bool DecodeFault(const std::vector<uint8_t>& payload, Fault* fault);
/* "SIGSEGV", "SIGABRT", ..., or "signal 42". */
std::string SignalName(int signal);
/* "access violation", "stack overflow", ..., or "" when unknown. */
std::string ExceptionName(uint32_t code);

/* Worker side, called by whoever maps memory a plug-in writes into between
 * inaccessible pages (the host's surfaces): a fault in the guardBytes before
 * begin or after begin + size is then reported as a write outside that
 * block, naming owner (copied, at most 63 bytes). Returns a slot for
 * UnregisterGuardedBlock, or -1 when the table is full (the fault is then
 * reported plainly). Thread-safe; the crash guard reads the table. */
int RegisterGuardedBlock(const void* begin, size_t size, size_t guardBytes, const char* owner);
void UnregisterGuardedBlock(int slot);

/* Worker side: the stack of the thread's last C++ throw, as kind kThrow,
 * for the verdict of an exception that left plug-in code; false when none
 * was seen (a plug-in with a C++ runtime of its own throws unseen). */
bool TakeThrowStack(Fault* fault);


class Channel {
 public:
  enum class Status { kMessage, kTimeout, kClosed };
  virtual ~Channel() = default;
  /* Sends one frame, whole; false once the other side is gone. */
  virtual bool Send(uint32_t type, const void* data, size_t size) = 0;
  bool Send(uint32_t type, const std::vector<uint8_t>& payload) { return Send(type, payload.data(), payload.size()); }
  /* Waits for the next frame for at most timeoutMs (negative: no limit).
   * kClosed when the other side closed its end (or sent a frame that breaks
   * the framing); every frame sent before that is delivered first. */
  virtual Status Receive(uint32_t* type, std::vector<uint8_t>* payload, int timeoutMs) = 0;
  /* After kClosed: why the bytes that came were no channel's ("frame 7 came
   * where frame 5 was due", "frame 3 claims 4294967295 bytes"), or "" when
   * the other side simply closed its end. */
  virtual std::string Damage() const { return ""; }
  /* A number the supervisor drew at random for this worker and greeted it
   * with; the worker's end message carries it back (0 before the greeting). */
  virtual uint64_t token() const { return 0; }
  /* Frames this end has sent (tried to: a failed Send counts) / has handed
   * out of Receive so far. */
  virtual uint32_t sent() const { return 0; }
  virtual uint32_t received() const { return 0; }
  /* Memory both processes map besides the channel, which the worker may
   * write at any time and the supervisor reads once the worker has ended:
   * what the worker had not yet sent when it died without a word (an
   * _exit, a fault no handler saw). The plug-in can write it too: what is
   * read from it is checked like any frame. Null (*size 0) when there is none. */
  virtual uint8_t* scratch(size_t* size) {
    *size = 0;
    return nullptr;
  }
};

/* How a worker process ended. */
struct ExitStatus {
  enum class Kind { kExited, kSignal, kException, kKilled, kUnknown };
  Kind kind = Kind::kUnknown;
  uint32_t code = 0; /* exit code, signal number or exception code */
  /* "exit status 0", "SIGSEGV", "exception 0xC0000005 (access violation)", "killed by the supervisor". */
  std::string Text() const;
};

/* What a worker may use, decided by the supervisor (see confine.h for how
 * each limit is kept on each platform). */
inline constexpr size_t kDefaultMemoryMegabytes = 1024;
struct WorkerLimits {
  /* The one folder the worker may write in. Empty: Start makes a fresh one
   * in the temporary directory, and the Worker removes it when destroyed. */
  std::string scratchDir;
  /* Memory the worker may take beyond what it holds when it starts; 0: no limit. */
  size_t memoryMegabytes = kDefaultMemoryMegabytes;
};

class Worker {
 public:
  /* Starts program with args (argv[0] is made from program) plus the channel
   * argument, confined to limits. The worker's stdin is empty; its stdout
   * and stderr go to a pipe the supervisor drains (TakeOutput), so nothing
   * the worker, its plug-ins or its C library print reaches the host's own
   * lines. The worker ends with the supervisor: it is in a process group
   * (a job object on Windows) that Kill() ends whole, that ends when the
   * supervisor is killed, and that a SIGTERM, SIGINT or SIGHUP of the
   * supervisor ends before the supervisor does. Null with *error (one
   * line) when it cannot start. */
  static std::unique_ptr<Worker> Start(const std::string& program, const std::vector<std::string>& args,
                                       const WorkerLimits& limits, std::string* error);
  static std::unique_ptr<Worker> Start(const std::string& program, const std::vector<std::string>& args,
                                       std::string* error) {
    return Start(program, args, WorkerLimits{}, error);
  }
  virtual ~Worker() = default;
  virtual Channel& channel() = 0;
  /* Ends the worker and whatever it started at once (SIGKILL / TerminateJobObject). Safe to call twice or after it ended. */
  virtual void Kill() = 0;
  /* Waits for the worker to end and reports how; afterwards returns the same.
   * Only after Kill() or once the worker is known to end: see WaitFor. */
  virtual ExitStatus Wait() = 0;
  /* Waits at most timeoutMs for the worker to end; true with *status when it did. */
  virtual bool WaitFor(int timeoutMs, ExitStatus* status) = 0;
  /* The worker is stopped (SIGSTOP, SIGTSTP, a debugger): it runs no code
   * until someone continues it. Always false on Windows. */
  virtual bool Stopped() const = 0;
  /* Bytes of memory the worker holds now (resident; on Windows the most it
   * has committed), 0 when not known. */
  virtual uint64_t MemoryInUse() const = 0;
  /* What the worker wrote to its stdout and stderr since the last call, as
   * written (the supervisor escapes it where it shows it). At most
   * kOutputKept bytes are kept between two calls; a note says how many
   * more were dropped. */
  virtual std::string TakeOutput() = 0;
  /* Waits up to timeoutMs for the worker's output pipe to be drained to its
   * end (the worker and everything that held the pipe has ended), so that
   * TakeOutput then holds all of it. False when it is still open. */
  virtual bool DrainOutput(int timeoutMs) = 0;
  /* Asks the worker for the stack of the thread that runs plug-in code; it
   * answers with one kFaultMessage of kind kStack and runs on. False when it
   * cannot be asked, and always once it has been reaped: its process id may
   * then be another program's, which a stray signal would end. */
  virtual bool RequestStack() = 0;
  const WorkerLimits& limits() const { return limits_; }

 protected:
  WorkerLimits limits_;
};
inline constexpr size_t kOutputKept = 64u << 10;

/* Supervisor side: the confinement mechanisms this machine lacks, each
 * named once for the life of the process, or "" (after the first call, or
 * when nothing is lacking). Start calls it and prints a nonempty answer to
 * stderr as one line per mechanism; front-ends need not call it. */
std::string LackingConfinementOnce();

/* Worker side: the channel to the supervisor named by the kChannelArgument
 * argument among argv. Null with *error when there is none or it is unusable. */
std::unique_ptr<Channel> ConnectToSupervisor(int argc, char** argv, std::string* error);
/* True when argv holds the channel argument, so main() can tell a worker start. */
bool IsWorkerStart(int argc, char** argv);

/* Worker side: on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
 * SIGTRAP, SIGSYS; on an alternate stack, so stack overflows are caught too)
 * or an unhandled structured exception or abort() on Windows, sends one
 * kFaultMessage on channel and ends the process with the signal (POSIX) or
 * the exception code (Windows). Only async-signal-safe work happens in the
 * handler; the channel must outlive the process. Call once, after connecting. */
void InstallCrashGuard(Channel* channel);

/* Worker side: bytes the crash guard writes to the channel as they stand,
 * before its fault frame, so a sender that batches its messages loses none
 * of a batch to a crash. The bytes must be whole frames as the channel
 * frames them: FrameHeader (32-bit size, 32-bit type, 32-bit sequence)
 * then the payload, which MakeFrameHeader writes; the handler gives each
 * frame its sequence as it sends it. The handler reads *data and *size as they
 * are when the fault happens; keep *size at a frame boundary. Null clears. */
void SetCrashBacklog(const uint8_t* const* data, const size_t* size);
/* The kFrameHeaderBytes of a frame header for a payload of size bytes. The
 * sender numbers the frame as it sends it; until then the sequence field
 * holds what the caller puts there (a batch's own number, say). */
void MakeFrameHeader(uint32_t type, uint32_t size, uint8_t header[kFrameHeaderBytes], uint32_t sequence = 0);

/* The running program's own path, for starting a worker of the same program. */
std::string SelfPath();

#if defined(_WIN32)
/* Runs the program called name in this program's directory with this
 * process's own arguments (its command line after the program's name, as
 * given), its standard handles and its environment, in a job that ends it
 * when this process ends however it ends, and waits for it: its exit
 * status, or -1 and *error when it could not be started. Console Ctrl+C
 * reaches both; this process leaves it to the other. gauge-host.exe hands
 * its view command to gauge-view.exe so: the window's libraries would cost
 * every other command's start under Wine more than a check. */
int RunBesideWithOwnArguments(const std::string& name, std::string* error);
#endif

}  // namespace gauge_process

#endif
