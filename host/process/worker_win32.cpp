/* worker_win32.cpp - workers on Windows: CreateProcess of the same program,
 * two anonymous pipes and a shared-memory ring (a paging-file section) as
 * the channel, and the crash guard on unhandled structured exceptions and
 * abort(). */
#if defined(_WIN32)
#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "process/fault_wire.h"
#include "process/shared_ring.h"
#include "process/stream_channel.h"
#include "process/worker_process.h"

namespace gauge_process {
namespace {

class PipeStream : public RawStream {
 public:
  PipeStream(HANDLE read, HANDLE write) : read_(read), write_(write) {}
  ~PipeStream() override {
    CloseHandle(read_);
    if (write_ != nullptr) CloseHandle(write_);
  }
  size_t Read(void* data, size_t size) override {
    DWORD got = 0;
    if (!ReadFile(read_, data, DWORD(size), &got, nullptr)) return 0;
    return size_t(got);
  }
  bool WriteAll(const void* data, size_t size) override {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      DWORD put = 0;
      if (write_ == nullptr || !WriteFile(write_, bytes, DWORD(size), &put, nullptr) || put == 0) return false;
      bytes += put;
      size -= put;
    }
    return true;
  }
  /* An anonymous pipe's blocked ReadFile cannot be interrupted portably; it
   * ends when the other side closes its end, which closing ours brings about. */
  void Shut() override {
    if (write_ != nullptr) {
      CloseHandle(write_);
      write_ = nullptr;
    }
  }
  /* The pipe holds a megabyte: it is never full of wake-ups that nobody reads. */
  bool Wake() override {
    const char bell = 1;
    DWORD put = 0;
    return write_ != nullptr && WriteFile(write_, &bell, 1, &put, nullptr) && put == 1;
  }
  void WriteFromCrashHandler(const void* data, size_t size) override { WriteAll(data, size); }

 private:
  HANDLE read_;
  HANDLE write_;
};

class MappedSection : public SharedMemory {
 public:
  explicit MappedSection(void* base) : base_(base) {}
  ~MappedSection() override { UnmapViewOfFile(base_); }
  uint8_t* base() override { return static_cast<uint8_t*>(base_); }

  /* Maps the section; null when it is none or smaller than the ring. */
  static std::unique_ptr<MappedSection> Map(HANDLE section) {
    void* base = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kRingMappingBytes);
    if (base == nullptr) return nullptr;
    return std::make_unique<MappedSection>(base);
  }

 private:
  void* base_;
};

class WindowsWorker : public Worker {
 public:
  WindowsWorker(PROCESS_INFORMATION process, std::unique_ptr<RawStream> stream)
      : process_(process), channel_(std::move(stream)) {}
  ~WindowsWorker() override {
    Kill();
    Wait();
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
  }
  Channel& channel() override { return channel_; }
  void Kill() override {
    if (!reaped_ && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      killed_ = true;
      TerminateProcess(process_.hProcess, kKilledCode);
    }
  }
  ExitStatus Wait() override {
    if (reaped_) return status_;
    WaitForSingleObject(process_.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    reaped_ = true;
    if (killed_ && code == kKilledCode) {
      status_ = {ExitStatus::Kind::kKilled, code};
    } else if (code >= 0xC0000000u) {
      status_ = {ExitStatus::Kind::kException, code};
    } else {
      status_ = {ExitStatus::Kind::kExited, code};
    }
    return status_;
  }
  long processId() const override { return long(process_.dwProcessId); }

 private:
  static constexpr DWORD kKilledCode = 0xDEAD;
  PROCESS_INFORMATION process_;
  StreamChannel channel_;
  bool killed_ = false;
  bool reaped_ = false;
  ExitStatus status_;
};

/* One argument quoted the way the C runtime splits a command line. */
std::string Quote(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) return word;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
    else quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string LastError() {
  char text[256] = {};
  const DWORD code = GetLastError();
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text, nullptr);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace

void PauseBriefly(unsigned microseconds) { Sleep(DWORD((microseconds + 999) / 1000)); }

uint64_t MonotonicMicroseconds() { return uint64_t(GetTickCount64()) * 1000u; }

std::unique_ptr<Worker> Worker::Start(const std::string& program, const std::vector<std::string>& args,
                                      std::string* error) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, DWORD(kRingMappingBytes), nullptr);
  std::unique_ptr<MappedSection> mapped = section != nullptr ? MappedSection::Map(section) : nullptr;
  if (!mapped) {
    *error = "cannot make the worker's channel: " + LastError();
    if (section != nullptr) CloseHandle(section);
    return nullptr;
  }
  new (mapped->base()) RingControl{};
  HANDLE toWorkerRead = nullptr, toWorkerWrite = nullptr, fromWorkerRead = nullptr, fromWorkerWrite = nullptr;
  if (!CreatePipe(&toWorkerRead, &toWorkerWrite, &inherit, 1 << 20)) {
    *error = "cannot make the worker's channel: " + LastError();
    CloseHandle(section);
    return nullptr;
  }
  if (!CreatePipe(&fromWorkerRead, &fromWorkerWrite, &inherit, 1 << 20)) {
    *error = "cannot make the worker's channel: " + LastError();
    CloseHandle(toWorkerRead);
    CloseHandle(toWorkerWrite);
    CloseHandle(section);
    return nullptr;
  }
  /* The supervisor's own ends stay out of the worker. */
  SetHandleInformation(toWorkerWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(fromWorkerRead, HANDLE_FLAG_INHERIT, 0);

  std::string commandLine = Quote(program);
  for (const std::string& arg : args) commandLine += " " + Quote(arg);
  commandLine += " " + std::string(kChannelArgument) + std::to_string(uintptr_t(toWorkerRead)) + "," +
                 std::to_string(uintptr_t(fromWorkerWrite)) + "," + std::to_string(uintptr_t(section));

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE null = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  startup.hStdInput = null;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  const BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  const std::string why = started ? "" : LastError();
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  CloseHandle(toWorkerRead);
  CloseHandle(fromWorkerWrite);
  CloseHandle(section); /* the mapping keeps the section alive */
  if (!started) {
    CloseHandle(toWorkerWrite);
    CloseHandle(fromWorkerRead);
    *error = program + ": cannot start the worker: " + why;
    return nullptr;
  }
  return std::make_unique<WindowsWorker>(
      process, std::make_unique<RingStream>(std::make_unique<PipeStream>(fromWorkerRead, toWorkerWrite), std::move(mapped),
                                            RingStream::Side::kSupervisor));
}

namespace {

/* "--worker-channel=READ,WRITE,SECTION": three handle values. */
bool ChannelHandles(int argc, char** argv, HANDLE* read, HANDLE* write, HANDLE* section) {
  const size_t prefix = std::strlen(kChannelArgument);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kChannelArgument, prefix) != 0) continue;
    const char* text = argv[i] + prefix;
    HANDLE* handles[] = {read, write, section};
    for (size_t k = 0; k < 3; ++k) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(text, &end, 10);
      if (end == text || value == 0 || *end != (k < 2 ? ',' : '\0')) return false;
      *handles[k] = HANDLE(uintptr_t(value));
      text = end + 1;
    }
    return true;
  }
  return false;
}

}  // namespace

bool IsWorkerStart(int argc, char** argv) {
  HANDLE read = nullptr, write = nullptr, section = nullptr;
  return ChannelHandles(argc, argv, &read, &write, &section);
}

std::unique_ptr<Channel> ConnectToSupervisor(int argc, char** argv, std::string* error) {
  HANDLE read = nullptr, write = nullptr, section = nullptr;
  if (!ChannelHandles(argc, argv, &read, &write, &section)) {
    *error = "no usable " + std::string(kChannelArgument) + " argument: this command is started by gauge-host itself";
    return nullptr;
  }
  if (GetFileType(read) != FILE_TYPE_PIPE || GetFileType(write) != FILE_TYPE_PIPE) {
    *error = "the worker channel handles are not pipes";
    return nullptr;
  }
  std::unique_ptr<MappedSection> mapped = MappedSection::Map(section);
  if (!mapped) {
    *error = "the worker channel's memory is not the supervisor's ring";
    return nullptr;
  }
  CloseHandle(section);
  /* Workers this worker might start must not inherit the channel. */
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
  return std::make_unique<StreamChannel>(std::make_unique<RingStream>(std::make_unique<PipeStream>(read, write),
                                                                      std::move(mapped), RingStream::Side::kWorker));
}

std::string SelfPath() {
  char path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return "";
  return std::string(path, length);
}

/* ---- the crash guard ---------------------------------------------------- */

namespace {

RawStream* guardStream = nullptr;
FaultFrame guardFrame;
/* The thread that runs plug-in code (the one that installed the guard), its
 * stack's top, and the event RequestStack sets to ask for its stack. */
HANDLE guardThread = nullptr;
uintptr_t guardStackBase = 0;
HANDLE stackRequest = nullptr;

void SendGuardFrame() {
  /* What the worker had batched but not yet sent goes first, in order. */
  if (crashBacklogData != nullptr && crashBacklogSize != nullptr && *crashBacklogData != nullptr)
    guardStream->WriteFromCrashHandler(*crashBacklogData, *crashBacklogSize);
  guardStream->WriteFromCrashHandler(&guardFrame, sizeof guardFrame);
}

void StartFrame(Fault::Kind kind, uint32_t code) {
  std::memset(&guardFrame, 0, sizeof guardFrame);
  guardFrame.header.size = sizeof(FaultWire);
  guardFrame.header.type = kFaultMessage;
  guardFrame.fault.kind = uint32_t(kind);
  guardFrame.fault.code = code;
}

/* The module holding address and its base; false when none does. */
bool ModuleOf(uintptr_t address, HMODULE* module) {
  *module = nullptr;
  return address >= 0x10000 &&
         GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(address), module) &&
         *module != nullptr;
}

void AddFrameAt(FaultWire* wire, uintptr_t pc) {
  HMODULE module = nullptr;
  char path[MAX_PATH];
  if (ModuleOf(pc, &module)) {
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length != 0 && length < sizeof path) {
      AddWireFrame(wire, pc, uint64_t(uintptr_t(module)), path);
      return;
    }
  }
  AddWireFrame(wire, pc, 0, nullptr);
}

/* Whether the bytes before address end in a call instruction: a word on
 * the stack that does is a return address, not just a number that happens
 * to point into code. */
bool FollowsCall(uintptr_t address) {
  const auto* code = reinterpret_cast<const uint8_t*>(address);
  if (code[-5] == 0xE8) return true;                                   /* call rel32 */
  if (code[-2] == 0xFF && (code[-1] & 0x38) == 0x10) return true;      /* call [reg] */
  if (code[-3] == 0xFF && (code[-2] & 0x38) == 0x10) return true;      /* call [reg+d8] */
  if (code[-6] == 0xFF && (code[-5] & 0x38) == 0x10) return true;      /* call [reg+d32], [abs] */
  if (code[-7] == 0xFF && (code[-6] & 0x38) == 0x10) return true;      /* call [sib+d32] */
  return false;
}

/* The frames above the faulting one, found by scanning the stack for return
 * addresses: optimised MinGW code keeps no frame pointers to follow, and
 * nothing here may take the loader's time that a real unwinder would. */
void ScanStack(FaultWire* wire, uintptr_t sp, uintptr_t top) {
  constexpr uintptr_t kScanBytes = 256 * 1024;
  if (sp == 0 || top <= sp) return;
  const uintptr_t end = top - sp > kScanBytes ? sp + kScanBytes : top;
  for (uintptr_t at = sp & ~uintptr_t(3); at + 4 <= end && wire->frameCount < kWireFrames; at += 4) {
    const uintptr_t word = *reinterpret_cast<const uintptr_t*>(at);
    if (word >= sp && word < top) continue; /* a pointer into the stack itself */
    HMODULE module = nullptr;
    if (!ModuleOf(word, &module) || word < uintptr_t(module) + 0x1000 + 7) continue;
    if (FollowsCall(word)) AddFrameAt(wire, word);
  }
}

void CaptureStack(FaultWire* wire, const CONTEXT* context, uintptr_t top) {
  AddFrameAt(wire, uintptr_t(context->Eip));
  ScanStack(wire, uintptr_t(context->Esp), top);
}

uintptr_t CurrentStackBase() { return uintptr_t(reinterpret_cast<NT_TIB*>(NtCurrentTeb())->StackBase); }

void NameModule(void* instruction) {
  FaultWire& wire = guardFrame.fault;
  wire.instruction = uint64_t(uintptr_t(instruction));
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(instruction), &module) ||
      module == nullptr) {
    return;
  }
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length >= sizeof path) return;
  const char* name = path;
  for (const char* c = path; *c; ++c)
    if (*c == '\\' || *c == '/') name = c + 1;
  size_t count = 0;
  while (name[count] != '\0' && count < sizeof wire.module - 1) {
    wire.module[count] = name[count];
    ++count;
  }
  wire.moduleLength = uint32_t(count);
  wire.moduleOffset = uint64_t(uintptr_t(instruction) - uintptr_t(module));
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  StartFrame(Fault::Kind::kException, uint32_t(record->ExceptionCode));
  FaultWire& wire = guardFrame.fault;
  if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
    wire.address = uint64_t(record->ExceptionInformation[1]);
    wire.access = uint32_t(record->ExceptionInformation[0] == 1 ? Fault::Access::kWrite : Fault::Access::kRead);
    FindGuardedBlock(&wire, wire.address);
  }
  NameModule(record->ExceptionAddress);
  CaptureStack(&wire, pointers->ContextRecord, CurrentStackBase());
  SendGuardFrame();
  TerminateProcess(GetCurrentProcess(), UINT(record->ExceptionCode));
  return EXCEPTION_EXECUTE_HANDLER;
}

void OnAbort(int) {
  StartFrame(Fault::Kind::kAbort, uint32_t(SIGABRT));
  CONTEXT context{};
  context.ContextFlags = CONTEXT_FULL;
  RtlCaptureContext(&context);
  CaptureStack(&guardFrame.fault, &context, CurrentStackBase());
  SendGuardFrame();
  TerminateProcess(GetCurrentProcess(), 3);
}

/* Waits for the supervisor's ask and answers with where the plug-in's
 * thread stands, which is stopped meanwhile so its stack holds still. */
DWORD WINAPI AnswerStackRequests(void*) {
  static FaultFrame answer; /* not guardFrame: a crash may fill that at any time */
  while (WaitForSingleObject(stackRequest, INFINITE) == WAIT_OBJECT_0) {
    if (SuspendThread(guardThread) == DWORD(-1)) continue;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    std::memset(&answer, 0, sizeof answer);
    answer.header.size = sizeof(FaultWire);
    answer.header.type = kFaultMessage;
    answer.fault.kind = uint32_t(Fault::Kind::kStack);
    if (GetThreadContext(guardThread, &context)) CaptureStack(&answer.fault, &context, guardStackBase);
    ResumeThread(guardThread);
    guardStream->WriteFromCrashHandler(&answer, sizeof answer);
  }
  return 0;
}

std::string StackRequestName(DWORD processId) { return "Local\\gauge-host-stack-" + std::to_string(processId); }

}  // namespace

/* A DLL made by MinGW carries its own C++ runtime, whose throws no program
 * sees; an exception that leaves it ends in its abort(), which the guard takes. */
bool TakeThrowStack(Fault*) { return false; }

bool RequestStack(long processId) {
  if (processId <= 0) return false;
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, StackRequestName(DWORD(processId)).c_str());
  if (event == nullptr) return false;
  const bool asked = SetEvent(event) != 0;
  CloseHandle(event);
  return asked;
}

void InstallCrashGuard(Channel* channel) {
  auto* stream = dynamic_cast<StreamChannel*>(channel);
  if (stream == nullptr) return;
  guardStream = stream->stream();
  hostProgramBase = uint64_t(uintptr_t(GetModuleHandleA(nullptr)));
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(OnUnhandledException);
  std::signal(SIGABRT, OnAbort);
  /* A stack overflow's handler needs stack of its own to run on. */
  ULONG reserve = 64 * 1024;
  SetThreadStackGuarantee(&reserve);
  guardStackBase = CurrentStackBase();
  if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &guardThread,
                      THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0)) {
    stackRequest = CreateEventA(nullptr, FALSE, FALSE, StackRequestName(GetCurrentProcessId()).c_str());
    if (stackRequest != nullptr) {
      HANDLE answering = CreateThread(nullptr, 64 * 1024, AnswerStackRequests, nullptr, 0, nullptr);
      if (answering != nullptr) CloseHandle(answering);
    }
  }
}

}  // namespace gauge_process
#endif
