/* worker_win32.cpp - workers on Windows: CreateProcess of the same program,
 * two anonymous pipes and a shared-memory ring (a paging-file section) as
 * the channel, and the crash guard on unhandled structured exceptions and
 * abort(). */
#if defined(_WIN32)
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <random>

#include "process/confine.h"
#include "process/fault_wire.h"
#include "process/output_drain.h"
#include "process/shared_ring.h"
#include "process/stream_channel.h"
#include "process/worker_process.h"
#include "output/console.h"

namespace gauge_process {
namespace {

/* Sets the event the worker with this id waits on to be asked for its stack (below). */
bool RequestStackOf(DWORD processId);

// Runs a worker as a child process and carries frames to and from it over two anonymous pipes plus
// a shared section. Start makes the section and pipes as inheritable handles, writes their numeric
// values into the child's command line and hands its own ends to a StreamChannel through a
// RingStream. In the child, ConnectToSupervisor parses those numbers back and builds the matching
// stream for the worker side. InstallCrashGuard comes after that, because its handlers write the
// fault frame through the channel's raw stream. The process exit code then tells Wait how the
// worker ended.
class PipeStream : public RawStream {
 public:
  PipeStream(HANDLE read, HANDLE write) : read_(read), write_(write) {}
  ~PipeStream() override {
    CloseHandle(read_);
    if (write_ != nullptr) CloseHandle(write_);
  }
  size_t Read(void* data, size_t size) override {
    DWORD got = 0;
    // A broken pipe makes ReadFile fail, so the other side's exit and a real error both come back
    // as 0, the end of the stream.
    if (!ReadFile(read_, data, DWORD(size), &got, nullptr)) return 0;
    return size_t(got);
  }
  bool WriteAll(const void* data, size_t size) override {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      DWORD put = 0;
      // WriteFile may take only part of the bytes, so the loop advances by put; a zero-byte write
      // counts as failure, or the loop would never end.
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
  // WriteAll takes no lock and allocates nothing, so the crash handler can share it.
  void WriteFromCrashHandler(const void* data, size_t size) override { WriteAll(data, size); }

 private:
  // Stays open until destruction, even after Shut, because a reader may still be blocked on it.
  HANDLE read_;
  // Null once Shut has run; every write checks for that and fails instead of using a closed
  // handle.
  HANDLE write_;
};

class MappedSection : public SharedMemory {
 public:
  MappedSection(void* base, void* scratch, void* guards[2]) : base_(base), scratch_(scratch), guards_{guards[0], guards[1]} {}
  ~MappedSection() override {
    UnmapViewOfFile(base_);
    UnmapViewOfFile(scratch_);
    for (void* guard : guards_)
      if (guard != nullptr) VirtualFree(guard, 0, MEM_RELEASE);
  }
  uint8_t* base() override { return static_cast<uint8_t*>(base_); }
  uint8_t* scratch() override { return static_cast<uint8_t*>(scratch_); }
  void Protect(bool writable, size_t offset, size_t length) override {
    /* The system takes every page the bytes touch. */
    DWORD before = 0;
    if (length > 0) VirtualProtect(static_cast<uint8_t*>(base_) + offset, length, writable ? PAGE_READWRITE : PAGE_READONLY, &before);
  }

  /* Maps the section's scratch and ring, the ring at places drawn from
   * placement (random, see MapRing); null when it is none or smaller.
   * The section has no name, so no other process can open it by one. */
  static std::unique_ptr<MappedSection> Map(HANDLE section, uint64_t placement) {
    void* scratch = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kScratchBytes);
    if (scratch == nullptr) return nullptr;
    void* guards[2] = {nullptr, nullptr};
    void* base = MapRing(section, guards, placement);
    if (base == nullptr) {
      UnmapViewOfFile(scratch);
      return nullptr;
    }
    return std::make_unique<MappedSection>(base, scratch, guards);
  }

 private:
  /* The ring's view at a place picked at random, between two reserved,
   * inaccessible stretches; where no such place is found in a few tries,
   * wherever the system puts it. The places follow from placement, a
   * random number: the supervisor draws one for itself and one for its
   * worker, which gets it with its channel's handles, so a worker's start
   * needs no random source of its own (the system's loads three libraries
   * on first use, a tenth of a worker's start under Wine). */
  static void* MapRing(HANDLE section, void* guards[2], uint64_t placement) {
    constexpr uintptr_t kGranule = 64u << 10; /* views and reservations start on these */
    const uintptr_t span = (kRingMappingBytes + kGranule - 1) & ~(kGranule - 1);
    for (int attempt = 0; attempt < 16; ++attempt) {
      /* splitmix64: each attempt's place from the next of a sequence that starts at placement. */
      uint64_t mixed = (placement += 0x9E3779B97F4A7C15ull);
      mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
      mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
      mixed ^= mixed >> 31;
      /* Between 256 MiB and 1.75 GiB: clear of the program and of the system's own at the top. */
      const uintptr_t at = (uintptr_t(0x10000000u) + uintptr_t(mixed % 0x60000000u)) & ~(kGranule - 1);
      void* low = VirtualAlloc(reinterpret_cast<void*>(at), kGranule, MEM_RESERVE, PAGE_NOACCESS);
      if (low == nullptr) continue;
      void* high = VirtualAlloc(reinterpret_cast<void*>(at + kGranule + span), kGranule, MEM_RESERVE, PAGE_NOACCESS);
      void* view = high == nullptr ? nullptr
                                   : MapViewOfFileEx(section, FILE_MAP_ALL_ACCESS, 0, DWORD(kScratchBytes), kRingMappingBytes,
                                                     reinterpret_cast<void*>(at + kGranule));
      if (view != nullptr) {
        guards[0] = low;
        guards[1] = high;
        return view;
      }
      if (high != nullptr) VirtualFree(high, 0, MEM_RELEASE);
      VirtualFree(low, 0, MEM_RELEASE);
    }
    return MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, DWORD(kScratchBytes), kRingMappingBytes);
  }

  void* base_;
  void* scratch_;
  void* guards_[2];
};

/* Reads the worker's output pipe into drain until its end (detached: a
 * blocked ReadFile cannot be interrupted, it ends when the last writer goes). */
void DrainLoop(std::shared_ptr<OutputDrain> drain, HANDLE read) {
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(read, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    drain->Append(buffer, size_t(got));
  }
  CloseHandle(read);
  drain->End();
}

class WindowsWorker : public Worker {
 public:
  WindowsWorker(PROCESS_INFORMATION process, HANDLE job, std::unique_ptr<RawStream> stream, HANDLE output,
                WorkerLimits limits, bool ownScratch)
      : process_(process), job_(job), channel_(std::move(stream)), drain_(std::make_shared<OutputDrain>()),
        ownScratch_(ownScratch) {
    limits_ = std::move(limits);
    std::thread(DrainLoop, drain_, output).detach();
    channel_.Greet(); /* a worker already gone shows as its channel closing */
  }
  ~WindowsWorker() override {
    Kill();
    Wait();
    DrainOutput(2000);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
    if (job_ != nullptr) CloseHandle(job_);
    if (ownScratch_) {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(limits_.scratchDir), ignored);
    }
  }
  Channel& channel() override { return channel_; }
  void Kill() override {
    if (!reaped_ && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      killed_ = true;
      if (job_ != nullptr) TerminateJobObject(job_, kKilledCode);
      TerminateProcess(process_.hProcess, kKilledCode);
    }
  }
  ExitStatus Wait() override {
    ExitStatus status;
    WaitFor(-1, &status);
    return status;
  }
  bool WaitFor(int timeoutMs, ExitStatus* status) override {
    if (!reaped_) {
      if (WaitForSingleObject(process_.hProcess, timeoutMs < 0 ? INFINITE : DWORD(timeoutMs)) != WAIT_OBJECT_0)
        return false;
      /* Anything it managed to start goes with it. */
      if (job_ != nullptr) TerminateJobObject(job_, kKilledCode);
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
    }
    *status = status_;
    return true;
  }
  bool Stopped() const override { return false; }
  /* The most the worker has committed (what the job's memory limit counts). */
  uint64_t MemoryInUse() const override {
    uint64_t peak = 0;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (job_ != nullptr && QueryInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr))
      peak = uint64_t(limits.PeakProcessMemoryUsed);
    /* Where the job keeps no account (Wine), the process's own. */
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (K32GetProcessMemoryInfo(process_.hProcess, &counters, sizeof counters))
      peak = std::max<uint64_t>(peak, uint64_t(counters.PeakPagefileUsage));
    return peak;
  }
  std::string TakeOutput() override { return drain_->Take(); }
  bool DrainOutput(int timeoutMs) override { return drain_->WaitForEnd(timeoutMs); }
  bool RequestStack() override {
    /* The handle held keeps the id from being reused, but an ended worker has no stack to give. */
    return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT && RequestStackOf(process_.dwProcessId);
  }

 private:
  static constexpr DWORD kKilledCode = 0xDEAD;
  PROCESS_INFORMATION process_;
  HANDLE job_;
  StreamChannel channel_;
  std::shared_ptr<OutputDrain> drain_;
  bool ownScratch_;
  bool killed_ = false;
  bool reaped_ = false;
  ExitStatus status_;
};

/* A job that ends its processes when this process's handle to it closes
 * (this process ended, however); for a worker (oneProcess) it also holds it
 * to one process and to its memory budget (0: none). Null when the system
 * makes none. */
HANDLE MakeJob(size_t memoryMegabytes, bool oneProcess = true) {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (oneProcess) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    limits.BasicLimitInformation.ActiveProcessLimit = 1;
  }
  if (memoryMegabytes > 0) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    /* The budget is beyond what the worker holds when it starts; that is some tens of megabytes. */
    limits.ProcessMemoryLimit = SIZE_T(std::min<uint64_t>(uint64_t(memoryMegabytes + 64) << 20, SIZE_MAX));
  }
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    /* Without the memory limit, if that is what the system refused. */
    limits.BasicLimitInformation.LimitFlags &= ~DWORD(JOB_OBJECT_LIMIT_PROCESS_MEMORY);
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  return job;
}

/* The supervisor's environment block with NAME=VALUE pairs replaced or added. */
std::vector<char> Environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> entries;
  if (char* block = GetEnvironmentStringsA()) {
    for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) entries.emplace_back(entry);
    FreeEnvironmentStringsA(block);
  }
  for (const auto& [name, value] : set) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return _strnicmp(entry.c_str(), prefix.c_str(), prefix.size()) == 0; });
    entries.push_back(prefix + value);
  }
  std::vector<char> block;
  for (const std::string& entry : entries) block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  block.push_back('\0');
  return block;
}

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
  // Read before any other system call can overwrite it; callers likewise call LastError before
  // they clean up.
  const DWORD code = GetLastError();
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text, nullptr);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace

// Sleep counts milliseconds, so the pause is rounded up: 1 and 1000 microseconds both give 1, 1001
// gives 2. Zero stays zero and only yields the time slice.
void PauseBriefly(unsigned microseconds) { Sleep(DWORD((microseconds + 999) / 1000)); }

// The tick count is in milliseconds and moves in coarser steps, so two close readings can be
// equal.
uint64_t MonotonicMicroseconds() { return uint64_t(GetTickCount64()) * 1000u; }

uintptr_t CurrentThreadToken() { return uintptr_t(GetCurrentThreadId()); }

std::string LackingConfinementOnce() {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return "";
  return LackingConfinement();
}

std::unique_ptr<Worker> Worker::Start(const std::string& program, const std::vector<std::string>& args,
                                      const WorkerLimits& given, std::string* error) {
  if (const std::string lacking = LackingConfinementOnce(); !lacking.empty())
    gauge_output::Print(stderr, "gauge-host: %s", lacking.c_str());
  WorkerLimits limits = given;
  bool ownScratch = false;
  std::error_code code;
  if (limits.scratchDir.empty()) {
    static std::atomic<unsigned> made{0};
    const std::filesystem::path base = std::filesystem::temp_directory_path(code);
    for (int attempt = 0; attempt < 100 && !ownScratch && !code; ++attempt) {
      const std::filesystem::path dir =
          base / ("gauge-worker-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(made++) + "-" +
                  std::to_string(GetTickCount64() % 100000));
      if (std::filesystem::create_directory(dir, code)) {
        limits.scratchDir = dir.string();
        ownScratch = true;
      }
    }
    if (!ownScratch) {
      *error = "cannot make the worker's scratch folder" + (code ? ": " + code.message() : std::string());
      return nullptr;
    }
  } else {
    std::filesystem::create_directories(std::filesystem::path(limits.scratchDir), code);
  }
  const auto fail = [&](const std::string& what) {
    *error = what;
    if (ownScratch) std::filesystem::remove_all(std::filesystem::path(limits.scratchDir), code);
    return nullptr;
  };
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, DWORD(kSharedFileBytes), nullptr);
  std::random_device random;
  const auto draw = [&random] { return uint64_t(random()) << 32 | uint64_t(random()); };
  std::unique_ptr<MappedSection> mapped = section != nullptr ? MappedSection::Map(section, draw()) : nullptr;
  if (!mapped) {
    if (section != nullptr) CloseHandle(section);
    return fail("cannot make the worker's channel: " + LastError());
  }
  new (mapped->base()) RingControl{};
  HANDLE toWorkerRead = nullptr, toWorkerWrite = nullptr, fromWorkerRead = nullptr, fromWorkerWrite = nullptr;
  HANDLE outputRead = nullptr, outputWrite = nullptr;
  if (!CreatePipe(&toWorkerRead, &toWorkerWrite, &inherit, 1 << 20)) {
    CloseHandle(section);
    return fail("cannot make the worker's channel: " + LastError());
  }
  if (!CreatePipe(&fromWorkerRead, &fromWorkerWrite, &inherit, 1 << 20)) {
    const std::string why = LastError();
    CloseHandle(toWorkerRead);
    CloseHandle(toWorkerWrite);
    CloseHandle(section);
    return fail("cannot make the worker's channel: " + why);
  }
  if (!CreatePipe(&outputRead, &outputWrite, &inherit, 1 << 16)) {
    const std::string why = LastError();
    for (HANDLE handle : {toWorkerRead, toWorkerWrite, fromWorkerRead, fromWorkerWrite, section}) CloseHandle(handle);
    return fail("cannot make the worker's output pipe: " + why);
  }
  /* The supervisor's own ends stay out of the worker. */
  SetHandleInformation(toWorkerWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(fromWorkerRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);

  std::string commandLine = Quote(program);
  for (const std::string& arg : args) commandLine += " " + Quote(arg);
  commandLine += " " + std::string(kChannelArgument) + std::to_string(uintptr_t(toWorkerRead)) + "," +
                 std::to_string(uintptr_t(fromWorkerWrite)) + "," + std::to_string(uintptr_t(section)) + "," +
                 std::to_string(draw());
  std::vector<char> environment = Environment({{kScratchVariable, limits.scratchDir},
                                               {"TMP", limits.scratchDir},
                                               {"TEMP", limits.scratchDir},
                                               {kMemoryVariable, std::to_string(limits.memoryMegabytes)}});

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE null = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  startup.hStdInput = null;
  /* What the worker, its plug-ins and its runtime print is the supervisor's to show. */
  startup.hStdOutput = outputWrite;
  startup.hStdError = outputWrite;
  PROCESS_INFORMATION process{};
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  /* Suspended until it is in its job, so not one instruction runs outside it. */
  const BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                      environment.data(), nullptr, &startup, &process);
  const std::string why = started ? "" : LastError();
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  CloseHandle(toWorkerRead);
  CloseHandle(fromWorkerWrite);
  CloseHandle(outputWrite);
  CloseHandle(section); /* the mapping keeps the section alive */
  if (!started) {
    CloseHandle(toWorkerWrite);
    CloseHandle(fromWorkerRead);
    CloseHandle(outputRead);
    return fail(program + ": cannot start the worker: " + why);
  }
  HANDLE job = MakeJob(limits.memoryMegabytes);
  if (job != nullptr && !AssignProcessToJobObject(job, process.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(process.hThread);
  return std::make_unique<WindowsWorker>(
      process, job,
      std::make_unique<RingStream>(std::make_unique<PipeStream>(fromWorkerRead, toWorkerWrite), std::move(mapped),
                                   RingStream::Side::kSupervisor),
      outputRead, std::move(limits), ownScratch);
}

namespace {

/* "--worker-channel=READ,WRITE,SECTION,PLACEMENT": three handle values and
 * the random number the ring's place is drawn from (MapRing). */
bool ChannelHandles(int argc, char** argv, HANDLE* read, HANDLE* write, HANDLE* section, uint64_t* placement) {
  const size_t prefix = std::strlen(kChannelArgument);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kChannelArgument, prefix) != 0) continue;
    const char* text = argv[i] + prefix;
    HANDLE* handles[] = {read, write, section};
    for (size_t k = 0; k < 4; ++k) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long value = std::strtoull(text, &end, 10);
      if (end == text || errno != 0 || (k < 3 && value == 0) || *end != (k < 3 ? ',' : '\0')) return false;
      if (k < 3) *handles[k] = HANDLE(uintptr_t(value));
      else *placement = value;
      text = end + 1;
    }
    return true;
  }
  return false;
}

}  // namespace

bool IsWorkerStart(int argc, char** argv) {
  HANDLE read = nullptr, write = nullptr, section = nullptr;
  uint64_t placement = 0;
  return ChannelHandles(argc, argv, &read, &write, &section, &placement);
}

std::unique_ptr<Channel> ConnectToSupervisor(int argc, char** argv, std::string* error) {
  HANDLE read = nullptr, write = nullptr, section = nullptr;
  uint64_t placement = 0;
  if (!ChannelHandles(argc, argv, &read, &write, &section, &placement)) {
    *error = "no usable " + std::string(kChannelArgument) + " argument: this command is started by gauge-host itself";
    return nullptr;
  }
  if (GetFileType(read) != FILE_TYPE_PIPE || GetFileType(write) != FILE_TYPE_PIPE) {
    *error = "the worker channel handles are not pipes";
    return nullptr;
  }
  std::unique_ptr<MappedSection> mapped = MappedSection::Map(section, placement);
  if (!mapped) {
    *error = "the worker channel's memory is not the supervisor's ring";
    return nullptr;
  }
  CloseHandle(section);
  /* Workers this worker might start must not inherit the channel. */
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
  auto stream =
      std::make_unique<RingStream>(std::make_unique<PipeStream>(read, write), std::move(mapped), RingStream::Side::kWorker);
  /* Before any plug-in code: the caller loads plug-ins only after this returns. */
  ConfineThisWorker(stream.get(), {intptr_t(read), intptr_t(write)});
  auto channel = std::make_unique<StreamChannel>(std::move(stream));
  if (!channel->AwaitGreeting(kGreetingWaitMs)) {
    *error = "the supervisor did not greet the worker";
    return nullptr;
  }
  return channel;
}

std::string SelfPath() {
  char path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  // A length equal to the buffer size means the path was cut off, so it is refused rather than
  // returned as a wrong path.
  if (length == 0 || length >= sizeof path) return "";
  return std::string(path, length);
}

int RunBesideWithOwnArguments(const std::string& name, std::string* error) {
  wchar_t self[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) {
    *error = "cannot find this program's own directory: " + LastError();
    return -1;
  }
  std::wstring program(self, length);
  program.erase(program.find_last_of(L"\\/") + 1);
  program += std::wstring(name.begin(), name.end()); /* a name of ours: ASCII */
  /* The arguments exactly as this process got them: what follows its own
   * name, which the C runtime reads as quoted up to the next quote, or else
   * up to the first blank. */
  const wchar_t* rest = GetCommandLineW();
  if (*rest == L'"') {
    ++rest;
    while (*rest != L'\0' && *rest != L'"') ++rest;
    if (*rest == L'"') ++rest;
  } else {
    while (*rest != L'\0' && *rest != L' ' && *rest != L'\t') ++rest;
  }
  std::wstring commandLine = L"\"" + program + L"\"" + rest;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &process)) {
    *error = "cannot start " + name + " beside " + SelfPath() + ": " + LastError();
    return -1;
  }
  /* Kill-on-close only: the program is the user's, and its own workers go
   * into jobs of their own inside this one. */
  HANDLE job = MakeJob(0, false);
  if (job != nullptr && !AssignProcessToJobObject(job, process.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  SetConsoleCtrlHandler(nullptr, TRUE);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  if (job != nullptr) CloseHandle(job);
  return int(status);
}

/* ---- the crash guard ---------------------------------------------------- */

namespace {

RawStream* guardStream = nullptr;
/* The thread that runs plug-in code (the one that installed the guard), its
 * stack's top, and the event RequestStack sets to ask for its stack. */
FaultWire guardFault; /* static: the handler must not allocate */
HANDLE guardThread = nullptr;
uintptr_t guardStackBase = 0;
HANDLE stackRequest = nullptr;

void SendGuardFrame() {
  /* What the worker had batched but not yet sent goes first, in order. */
  if (crashBacklogData != nullptr && crashBacklogSize != nullptr && *crashBacklogData != nullptr)
    guardStream->SendFromCrashHandler(*crashBacklogData, *crashBacklogSize);
  guardStream->SendFrameFromCrashHandler(kFaultMessage, &guardFault, sizeof guardFault);
}

void StartFrame(Fault::Kind kind, uint32_t code) {
  std::memset(&guardFault, 0, sizeof guardFault);
  guardFault.kind = uint32_t(kind);
  guardFault.code = code;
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
  FaultWire& wire = guardFault;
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
  FaultWire& wire = guardFault;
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
  CaptureStack(&guardFault, &context, CurrentStackBase());
  SendGuardFrame();
  TerminateProcess(GetCurrentProcess(), 3);
}

/* Waits for the supervisor's ask and answers with where the plug-in's
 * thread stands, which is stopped meanwhile so its stack holds still. */
DWORD WINAPI AnswerStackRequests(void*) {
  static FaultWire answer; /* not guardFault: a crash may fill that at any time */
  while (WaitForSingleObject(stackRequest, INFINITE) == WAIT_OBJECT_0) {
    if (SuspendThread(guardThread) == DWORD(-1)) continue;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    std::memset(&answer, 0, sizeof answer);
    answer.kind = uint32_t(Fault::Kind::kStack);
    if (GetThreadContext(guardThread, &context)) CaptureStack(&answer, &context, guardStackBase);
    ResumeThread(guardThread);
    guardStream->SendFrameFromCrashHandler(kFaultMessage, &answer, sizeof answer);
  }
  return 0;
}

std::string StackRequestName(DWORD processId) { return "Local\\gauge-host-stack-" + std::to_string(processId); }

bool RequestStackOf(DWORD processId) {
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, StackRequestName(processId).c_str());
  if (event == nullptr) return false;
  const bool asked = SetEvent(event) != 0;
  CloseHandle(event);
  return asked;
}

}  // namespace

/* A DLL made by MinGW carries its own C++ runtime, whose throws no program
 * sees; an exception that leaves it ends in its abort(), which the guard takes. */
bool TakeThrowStack(Fault*) { return false; }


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
