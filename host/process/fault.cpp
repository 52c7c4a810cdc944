/* fault.cpp - the words for how a worker died, and the fault record's wire
 * form. Shared by both platforms; nothing here runs in a signal handler
 * (the handlers write the same layout by hand, see fault_wire.h). */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "process/confine.h"
#include "process/fault_wire.h"
#include "process/worker_process.h"

namespace gauge_process {

// Carries a worker's fault from raw record to readable text. EncodeFault packs a Fault into a
// FaultWire of fixed size, and DecodeFault checks such a record before rebuilding the Fault.
// DescribeFault and StackLines then word it, with FaultSite choosing the frame that matters to the
// plug-in's author. Beside that stands a table of guarded blocks: registering and unregistering
// take a mutex, while FindGuardedBlock reads the table through atomics alone. AddWireFrame and
// FindGuardedBlock neither allocate nor lock, and must stay that way for the crash handlers.
const uint8_t* const* crashBacklogData = nullptr;
const size_t* crashBacklogSize = nullptr;

// Keeps the addresses of the caller's pointer and size, not their values, so a later read through
// them sees the backlog as it is then. Both variables must therefore outlive the registration.
void SetCrashBacklog(const uint8_t* const* data, const size_t* size) {
  crashBacklogData = data;
  crashBacklogSize = size;
}

/* ---- blocks between guard pages ---------------------------------------- */

namespace {

// begin doubles as the slot's in-use flag. The other fields are filled before begin is stored, so
// a reader that loads a nonzero begin finds them written.
struct GuardedBlock {
  std::atomic<uintptr_t> begin{0}; /* 0: a free slot */
  uintptr_t end = 0, guard = 0;
  char owner[64] = {};
};
GuardedBlock guardedBlocks[1024];
std::mutex guardedBlocksMutex;

// Copies at most room - 1 characters and always terminates, so a 64-byte field keeps 63. A null
// source gives an empty text. room must be at least 1, or room - 1 wraps round.
void CopyText(char* to, size_t room, const char* from, uint32_t* length) {
  size_t n = 0;
  while (from != nullptr && from[n] != '\0' && n < room - 1) {
    to[n] = from[n];
    ++n;
  }
  to[n] = '\0';
  *length = uint32_t(n);
}

}  // namespace

namespace {

/* A library of the system's (the C library, Wine's DLLs): the host's side of a stack. */
bool IsSystemLibrary(const std::string& path) {
  // Lower case and forward slashes let one set of patterns serve both platforms:
  // "C:\Windows\System32\a.dll" is tested as "c:/windows/system32/a.dll".
  std::string lower = path;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lower)
    if (c == '\\') c = '/';
  // rfind with position 0 matches only at the start of the path. "/usr/lib" has no closing slash,
  // so it covers /usr/lib64 too. "/windows/" may stand anywhere, because a drive or a Wine prefix
  // comes before it.
  return lower.rfind("/lib/", 0) == 0 || lower.rfind("/lib64/", 0) == 0 || lower.rfind("/usr/lib", 0) == 0 ||
         lower.find("/windows/") != std::string::npos;
}

}  // namespace

// Returns the slot to hand to UnregisterGuardedBlock later, or -1 when the whole table is taken.
// UnregisterGuardedBlock ignores -1, so a caller can pass the result on unchecked.
int RegisterGuardedBlock(const void* begin, size_t size, size_t guardBytes, const char* owner) {
  std::lock_guard<std::mutex> lock(guardedBlocksMutex);
  for (int slot = 0; slot < int(std::size(guardedBlocks)); ++slot) {
    GuardedBlock& block = guardedBlocks[slot];
    if (block.begin.load(std::memory_order_relaxed) != 0) continue;
    block.end = uintptr_t(begin) + size;
    block.guard = guardBytes;
    uint32_t ignored = 0;
    CopyText(block.owner, sizeof block.owner, owner, &ignored);
    // Stored last, with release order: this is what makes the slot visible to FindGuardedBlock,
    // which takes no lock.
    block.begin.store(uintptr_t(begin), std::memory_order_release);
    return slot;
  }
  return -1;
}

void UnregisterGuardedBlock(int slot) {
  if (slot < 0 || slot >= int(std::size(guardedBlocks))) return;
  std::lock_guard<std::mutex> lock(guardedBlocksMutex);
  guardedBlocks[slot].begin.store(0, std::memory_order_release);
}

// Leaves the guard fields as they were when no block matches; the first matching slot wins.
void FindGuardedBlock(FaultWire* wire, uint64_t address) {
  for (const GuardedBlock& block : guardedBlocks) {
    const uintptr_t begin = block.begin.load(std::memory_order_acquire);
    if (begin == 0) continue;
    // Each comparison comes before its subtraction, which keeps the unsigned difference from
    // wrapping. For a block from 0x10000 to 0x11000 with a guard of 0x1000, address 0x11008 is
    // side 1 at distance 8, and 0xFFF8 is side 2 at distance 8. The end itself counts as side 1 at
    // distance 0.
    const uint64_t side = address >= block.end && address - block.end < block.guard ? 1
                          : address < begin && begin - address <= block.guard ? 2 : 0;
    if (side == 0) continue;
    wire->guardSide = uint32_t(side);
    wire->guardDistance = side == 1 ? address - block.end : begin - address;
    CopyText(wire->guardOwner, sizeof wire->guardOwner, block.owner, &wire->guardOwnerLength);
    return;
  }
}

uint64_t hostProgramBase = 0;

bool AddWireFrame(FaultWire* wire, uint64_t pc, uint64_t base, const char* path) {
  if (wire->frameCount >= kWireFrames) return false;
  WireFrame& frame = wire->frames[wire->frameCount++];
  // Set first, so that each early return below leaves a valid frame holding the raw pc. With a
  // known module, base 0x400000 and pc 0x401234 become offset 0x1234.
  frame.module = kNoModule;
  frame.offset = pc;
  if (base == 0 || path == nullptr) return true;
  uint32_t index = 0;
  while (index < wire->moduleCount && wire->modules[index].base != base) ++index;
  if (index == wire->moduleCount) {
    // The module table is full but the frame is kept, without a module. The result is still true,
    // since false would mean that no more frames fit.
    if (index == kWireModules) return true;
    WireModule& module = wire->modules[wire->moduleCount++];
    module.base = base;
    module.host = base == hostProgramBase ? 1 : 0;
    CopyText(module.path, sizeof module.path, path, &module.pathLength);
  }
  frame.module = index;
  frame.offset = pc - base;
  return true;
}

void MakeFrameHeader(uint32_t type, uint32_t size, uint8_t header[kFrameHeaderBytes], uint32_t sequence) {
  // FrameHeader's order is size, type, sequence, which differs from the parameters'. The copy is
  // by memcpy because a byte array need not be aligned for the struct.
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

// An unknown code gives an empty name, and ExceptionText then shows the number alone.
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

// Builds the text in order: the cause, notes in brackets, then the place. A typical result is
// "SIGSEGV at plug.so+0x1a2b in process at plug.cpp:42".
std::string DescribeFault(const Fault& fault) {
  std::string text;
  switch (fault.kind) {
    case Fault::Kind::kSignal: text = SignalName(int(fault.code)); break;
    case Fault::Kind::kException: text = ExceptionText(fault.code); break;
    case Fault::Kind::kAbort: text = "SIGABRT (abort)"; break;
    case Fault::Kind::kStack: text = "running"; break;
    case Fault::Kind::kThrow: text = "thrown"; break;
  }
  if (fault.kind == Fault::Kind::kSignal && fault.code == SIGABRT) text += " (abort)";
#if !defined(_WIN32)
  /* The crash guard puts a refused system call's number where an access fault's address goes. */
  if (fault.kind == Fault::Kind::kSignal && fault.code == SIGSYS && fault.address != 0) {
    const std::string call = ConfinedCallName(long(fault.address));
    text += " (the worker may not call " + (call.empty() ? "system call " + std::to_string(fault.address) : call) + ")";
  }
#endif
  if (fault.stackOverflow) text += " (stack overflow)";
  const StackFrame* site = FaultSite(fault);
  // front() is reached only when site is set, and site points into the stack, so the stack cannot
  // be empty here.
  const bool atSite = site != nullptr && &fault.stack.front() == site;
  if (site != nullptr && !atSite) {
    /* The instruction is the host's (abort() in the C library, say): the
     * plug-in's frame that led there is what the author needs. */
    const std::string offset = site->module + "+" + HexText(site->offset);
    text += site->symbolized() ? " in " + FrameText(*site) + " (" + offset + ")" : " in " + offset;
    return text;
  }
  // A stack taken from a running worker has no faulting instruction, so no address is added.
  if (fault.kind == Fault::Kind::kStack) {
  } else if (!fault.module.empty()) {
    text += " at " + fault.module + "+" + HexText(fault.moduleOffset);
  } else if (fault.instruction != 0) {
    text += " at " + HexText(fault.instruction);
  }
  if (site != nullptr && site->symbolized()) text += " in " + FrameText(*site);
  return text;
}

// The result points into fault.stack and holds only while that vector is unchanged. It is null
// when no frame lies in a known module outside the host.
const StackFrame* FaultSite(const Fault& fault) {
  /* The author's own lines first: the C++ runtime a plug-in carries (its
   * terminate handler, say) has none. */
  for (const StackFrame& frame : fault.stack)
    if (!frame.host && !frame.module.empty() && frame.line != 0) return &frame;
  for (const StackFrame& frame : fault.stack)
    if (!frame.host && !frame.module.empty()) return &frame;
  return nullptr;
}

// Uses the best that is known: "process at plug.cpp:42", then "plug.cpp:42" without a function,
// then "plug.so+0x1a2b", with "?" for an unknown module.
std::string FrameText(const StackFrame& frame) {
  std::string text = frame.function;
  if (frame.line != 0) text += (text.empty() ? "" : " at ") + frame.file + ":" + std::to_string(frame.line);
  if (!text.empty()) return text;
  return (frame.module.empty() ? std::string("?") : frame.module) + "+" + HexText(frame.offset);
}

// maxLines counts lines, not frames, and the frames beyond it are left out without a mark. The two
// branches test opposite conditions, so each pass consumes at least one frame and the loop ends.
std::vector<std::string> StackLines(const Fault& fault, size_t maxLines) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < fault.stack.size() && lines.size() < maxLines) {
    if (!fault.stack[i].host && !fault.stack[i].module.empty()) {
      const std::string line =
          FrameText(fault.stack[i]) + (fault.stack[i].symbolized() ? "  (" + fault.stack[i].module + ")" : "");
      /* A recursion shows as one line with its count. */
      size_t repeats = 1;
      // Only neighbours with the same module and text are folded, so two functions calling each
      // other in turn still take a line each.
      while (i + repeats < fault.stack.size() && fault.stack[i + repeats].module == fault.stack[i].module &&
             FrameText(fault.stack[i + repeats]) == FrameText(fault.stack[i]))
        ++repeats;
      lines.push_back(repeats == 1 ? line : line + " x " + std::to_string(repeats));
      i += repeats;
      continue;
    }
    /* A run of the host's frames (or of none known), named by their modules,
     * not counted: how deep the host calls is no business of the author's. */
    std::vector<std::string> modules;
    for (; i < fault.stack.size() && (fault.stack[i].host || fault.stack[i].module.empty()); ++i) {
      const std::string name = fault.stack[i].module.empty() ? "?" : fault.stack[i].module;
      if (std::find(modules.begin(), modules.end(), name) == modules.end()) modules.push_back(name);
    }
    std::string names;
    for (const std::string& name : modules) names += (names.empty() ? "" : ", ") + name;
    lines.push_back("... host frames (" + names + ")");
  }
  return lines;
}

// Only offsets, module paths and host flags travel for the stack; functions, files and lines do
// not.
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
  for (const StackFrame& frame : fault.stack) {
    if (frame.modulePath.empty()) {
      AddWireFrame(&wire, frame.offset, 0, nullptr);
    } else {
      /* Any base that tells the modules apart will do: the offsets travel. */
      size_t module = 0;
      while (module < wire.moduleCount && frame.modulePath != wire.modules[module].path) ++module;
      // The first module gets base 1 << 40, the second 2 << 40. AddWireFrame subtracts the base
      // again, which gives back any offset below 2^40.
      AddWireFrame(&wire, uint64_t(module + 1) << 40 | frame.offset, uint64_t(module + 1) << 40,
                   frame.modulePath.c_str());
      // AddWireFrame judged the host flag by the made-up base, so the frame's own flag replaces
      // it. The test skips a module that was not added because a table was full.
      if (module < wire.moduleCount) wire.modules[module].host = frame.host ? 1 : 0;
    }
  }
  wire.access = static_cast<uint32_t>(fault.access);
  wire.stackOverflow = fault.stackOverflow ? 1 : 0;
  wire.guardSide = static_cast<uint32_t>(fault.guardSide);
  wire.guardDistance = fault.guardDistance;
  uint32_t ownerLength = 0;
  CopyText(wire.guardOwner, sizeof wire.guardOwner, fault.guardOwner.c_str(), &ownerLength);
  wire.guardOwnerLength = ownerLength;
  std::vector<uint8_t> bytes(sizeof wire);
  std::memcpy(bytes.data(), &wire, sizeof wire);
  return bytes;
}

// Returns false for a payload of the wrong size or with values out of range. A bad module index is
// found only after part of *fault is filled, so its contents must not be used after false.
bool DecodeFault(const std::vector<uint8_t>& payload, Fault* fault) {
  FaultWire wire{};
  if (payload.size() != sizeof wire) return false;
  std::memcpy(&wire, payload.data(), sizeof wire);
  // These checks come before any use: the counts bound the loops below, the lengths bound the text
  // copies, and the ranges keep the casts to enums within known values.
  if (wire.kind < 1 || wire.kind > 5 || wire.moduleLength >= sizeof wire.module || wire.frameCount > kWireFrames ||
      wire.moduleCount > kWireModules || wire.guardSide > 2 || wire.access > 2 || wire.guardOwnerLength >= sizeof wire.guardOwner)
    return false;
  for (uint32_t i = 0; i < wire.moduleCount; ++i)
    if (wire.modules[i].pathLength >= kWirePath) return false;
  fault->kind = static_cast<Fault::Kind>(wire.kind);
  fault->code = wire.code;
  fault->instruction = wire.instruction;
  fault->address = wire.address;
  fault->moduleOffset = wire.moduleOffset;
  fault->module.assign(wire.module, wire.moduleLength);
  fault->stack.clear();
  for (uint32_t i = 0; i < wire.frameCount; ++i) {
    const WireFrame& in = wire.frames[i];
    StackFrame frame;
    frame.offset = in.offset;
    if (in.module != kNoModule) {
      if (in.module >= wire.moduleCount) return false;
      frame.modulePath.assign(wire.modules[in.module].path, wire.modules[in.module].pathLength);
      const size_t slash = frame.modulePath.find_last_of("/\\");
      frame.module = slash == std::string::npos ? frame.modulePath : frame.modulePath.substr(slash + 1);
      // The sender's flag marks the worker's own program; system libraries are recognised here by
      // path, so FaultSite passes over both.
      frame.host = wire.modules[in.module].host != 0 || IsSystemLibrary(frame.modulePath);
    }
    fault->stack.push_back(std::move(frame));
  }
  fault->access = static_cast<Fault::Access>(wire.access);
  fault->stackOverflow = wire.stackOverflow != 0;
  fault->guardSide = static_cast<Fault::GuardSide>(wire.guardSide);
  fault->guardDistance = wire.guardDistance;
  fault->guardOwner.assign(wire.guardOwner, wire.guardOwnerLength);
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
  // Reached for kUnknown and for any value outside the enum.
  return "ended in an unknown way";
}

}  // namespace gauge_process
