/* fault.cpp - the words for how a worker died, and the fault record's wire
 * form. Shared by both platforms; nothing here runs in a signal handler
 * (the handlers write the same layout by hand, see fault_wire.h). */
#include <csignal>
#include <cstdio>
#include <cstring>

#include "process/confine.h"
#include "process/fault_wire.h"
#include "process/worker_process.h"

namespace gauge_process {

const uint8_t* const* crashBacklogData = nullptr;
const size_t* crashBacklogSize = nullptr;

void SetCrashBacklog(const uint8_t* const* data, const size_t* size) {
  crashBacklogData = data;
  crashBacklogSize = size;
}

void MakeFrameHeader(uint32_t type, uint32_t size, uint8_t header[kFrameHeaderBytes], uint32_t sequence) {
  const FrameHeader frame{size, type, sequence};
  std::memcpy(header, &frame, sizeof frame);
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
#if !defined(_WIN32)
    case SIGBUS: return "SIGBUS";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGKILL: return "SIGKILL";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
#endif
    default: return "signal " + std::to_string(signal);
  }
}

std::string ExceptionName(uint32_t code) {
  switch (code) {
    case 0xC0000005u: return "access violation";
    case 0xC00000FDu: return "stack overflow";
    case 0xC000001Du: return "illegal instruction";
    case 0xC0000096u: return "privileged instruction";
    case 0xC0000094u: return "integer division by zero";
    case 0xC0000095u: return "integer overflow";
    case 0xC000008Eu: return "floating-point division by zero";
    case 0xC0000090u: return "floating-point invalid operation";
    case 0xC0000006u: return "in-page error";
    case 0xC0000409u: return "stack buffer overrun";
    case 0xC0000374u: return "heap corruption";
    case 0x80000003u: return "breakpoint";
    case 0x80000004u: return "single step";
    case 0xC000008Cu: return "array bounds exceeded";
    case 0xC0000025u: return "non-continuable exception";
    case 0x20474343u: return "C++ exception";
    case 0xE06D7363u: return "C++ exception";
    default: return "";
  }
}

namespace {

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string ExceptionText(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  const std::string name = ExceptionName(code);
  return std::string("exception ") + text + (name.empty() ? "" : " (" + name + ")");
}

}  // namespace

std::string DescribeFault(const Fault& fault) {
  std::string text;
  switch (fault.kind) {
    case Fault::Kind::kSignal: text = SignalName(int(fault.code)); break;
    case Fault::Kind::kException: text = ExceptionText(fault.code); break;
    case Fault::Kind::kAbort: text = "SIGABRT (abort)"; break;
  }
  if (fault.kind == Fault::Kind::kSignal && fault.code == SIGABRT) text += " (abort)";
#if !defined(_WIN32)
  /* The crash guard puts a refused system call's number where an access fault's address goes. */
  if (fault.kind == Fault::Kind::kSignal && fault.code == SIGSYS && fault.address != 0) {
    const std::string call = ConfinedCallName(long(fault.address));
    text += " (the worker may not call " + (call.empty() ? "system call " + std::to_string(fault.address) : call) + ")";
  }
#endif
  if (!fault.module.empty()) {
    text += " at " + fault.module + "+" + HexText(fault.moduleOffset);
  } else if (fault.instruction != 0) {
    text += " at " + HexText(fault.instruction);
  }
  return text;
}

std::vector<uint8_t> EncodeFault(const Fault& fault) {
  FaultWire wire{};
  wire.kind = static_cast<uint32_t>(fault.kind);
  wire.code = fault.code;
  wire.instruction = fault.instruction;
  wire.address = fault.address;
  wire.moduleOffset = fault.moduleOffset;
  const size_t length = std::min(fault.module.size(), sizeof wire.module - 1);
  std::memcpy(wire.module, fault.module.data(), length);
  wire.moduleLength = static_cast<uint32_t>(length);
  std::vector<uint8_t> bytes(sizeof wire);
  std::memcpy(bytes.data(), &wire, sizeof wire);
  return bytes;
}

bool DecodeFault(const std::vector<uint8_t>& payload, Fault* fault) {
  FaultWire wire{};
  if (payload.size() != sizeof wire) return false;
  std::memcpy(&wire, payload.data(), sizeof wire);
  if (wire.kind < 1 || wire.kind > 3 || wire.moduleLength >= sizeof wire.module) return false;
  fault->kind = static_cast<Fault::Kind>(wire.kind);
  fault->code = wire.code;
  fault->instruction = wire.instruction;
  fault->address = wire.address;
  fault->moduleOffset = wire.moduleOffset;
  fault->module.assign(wire.module, wire.moduleLength);
  return true;
}

std::string ExitStatus::Text() const {
  switch (kind) {
    case Kind::kExited: return "exit status " + std::to_string(code);
    case Kind::kSignal: return SignalName(int(code));
    case Kind::kException: return ExceptionText(code);
    case Kind::kKilled: return "killed by the supervisor";
    case Kind::kUnknown: break;
  }
  return "ended in an unknown way";
}

}  // namespace gauge_process
