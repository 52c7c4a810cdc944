/* symbols.cpp - reading the modules' debug information for a fault's
 * frames (see symbols.h): libdw natively, dbghelp on Windows. */
#include "process/symbols.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#include <dbghelp.h>
#else
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#endif

namespace gauge_process {
namespace {

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::mutex symbolsMutex; /* neither libdw's sessions nor dbghelp are safe to share across threads */

/* The source lines of one frame: the innermost first, then the calls it
 * was inlined into. Empty when the module says nothing of the address. */
struct Place {
  std::string function, filePath;
  int line = 0;
};

#if !defined(_WIN32)

const Dwfl_Callbacks kOfflineCallbacks = {
    dwfl_build_id_find_elf, dwfl_standard_find_debuginfo, dwfl_offline_section_address, nullptr};

struct Module {
  Dwfl* session = nullptr;
  Dwfl_Module* module = nullptr;
  bool hasLines = false;
  ~Module() {
    if (session != nullptr) dwfl_end(session);
  }
};

/* The modules one Symbolize reads, each once. */
struct Modules {
  std::map<std::string, std::unique_ptr<Module>> byPath;
};

/* The module at path; null when it cannot be read. */
Module* ModuleAt(Modules* modules, const std::string& path) {
  auto& slot = modules->byPath[path];
  if (slot) return slot->module != nullptr ? slot.get() : nullptr;
  slot = std::make_unique<Module>();
  Dwfl* session = dwfl_begin(&kOfflineCallbacks);
  if (session == nullptr) return nullptr;
  Dwfl_Module* module = dwfl_report_offline(session, FileNameOf(path).c_str(), path.c_str(), -1);
  dwfl_report_end(session, nullptr, nullptr);
  slot->session = session;
  if (module == nullptr) return nullptr;
  slot->module = module;
  Dwarf_Addr bias = 0;
  slot->hasLines = dwfl_module_getdwarf(module, &bias) != nullptr;
  return slot.get();
}

std::string Demangled(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && plain != nullptr ? plain : name;
  std::free(plain);
  return text;
}

/* A scope's own name: a C++ function's short name, as its author wrote it. */
std::string ScopeName(Dwarf_Die* scope) {
  Dwarf_Attribute attribute;
  /* Integrated: an inlined copy's or an out-of-line definition's name is on
   * the entry it links to (its origin, its declaration), which libdw follows. */
  if (dwarf_attr_integrate(scope, DW_AT_name, &attribute) != nullptr)
    if (const char* name = dwarf_formstring(&attribute)) return name;
  if (dwarf_attr_integrate(scope, DW_AT_linkage_name, &attribute) != nullptr)
    return Demangled(dwarf_formstring(&attribute));
  return "";
}

std::vector<Place> PlacesOf(Module* m, uint64_t offset) {
  std::vector<Place> places;
  Dwarf_Addr bias = 0;
  dwfl_module_getelf(m->module, &bias);
  const Dwarf_Addr address = offset + bias;
  Place innermost;
  if (Dwfl_Line* line = dwfl_module_getsrc(m->module, address)) {
    int number = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
      innermost.filePath = file;
      innermost.line = number;
    }
  }
  Dwarf_Addr cuBias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(m->module, address, &cuBias);
  Dwarf_Die* scopes = nullptr;
  const int count = cu != nullptr ? dwarf_getscopes(cu, address - cuBias, &scopes) : 0;
  Dwarf_Files* files = nullptr;
  size_t fileCount = 0;
  if (cu != nullptr) dwarf_getsrcfiles(cu, &files, &fileCount);
  Place current = innermost;
  for (int i = 0; i < count; ++i) {
    Dwarf_Die* scope = &scopes[i];
    const int tag = dwarf_tag(scope);
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
    current.function = ScopeName(scope);
    places.push_back(current);
    if (tag == DW_TAG_subprogram) break;
    /* The place of the call this body was inlined into. */
    current = Place{};
    Dwarf_Attribute attribute;
    Dwarf_Word value = 0;
    if (dwarf_attr(scope, DW_AT_call_file, &attribute) != nullptr && dwarf_formudata(&attribute, &value) == 0 &&
        files != nullptr && value < fileCount) {
      if (const char* file = dwarf_filesrc(files, value, nullptr, nullptr)) current.filePath = file;
    }
    if (dwarf_attr(scope, DW_AT_call_line, &attribute) != nullptr && dwarf_formudata(&attribute, &value) == 0)
      current.line = int(value);
  }
  std::free(scopes);
  if (places.empty()) {
    GElf_Sym symbol;
    GElf_Off ignored = 0;
    innermost.function =
        Demangled(dwfl_module_addrinfo(m->module, address, &ignored, &symbol, nullptr, nullptr, nullptr));
    if (!innermost.function.empty() || innermost.line != 0) places.push_back(innermost);
  }
  return places;
}

#else

/* dbghelp keeps its modules by base address; each file gets a base of its
 * own in a range no real module of this process uses. */
struct Module {
  DWORD64 base = 0;
  bool hasLines = false;
};

/* The modules one Symbolize reads, each once, unloaded after. */
struct Modules {
  std::map<std::string, Module> byPath;
  ~Modules();
};

/* dbghelp, loaded the first time a fault is symbolised rather than with the
 * program: only a fault's report needs it, and every start of gauge-host and
 * of each worker would otherwise load it and the libraries it pulls in (under
 * Wine, a part of each process start that a validation pays per worker). */
struct DbgHelp {
  decltype(&SymSetOptions) setOptions = nullptr;
  decltype(&SymInitialize) initialize = nullptr;
  decltype(&SymLoadModuleEx) loadModule = nullptr;
  decltype(&SymUnloadModule64) unloadModule = nullptr;
  decltype(&SymGetModuleInfo64) moduleInfo = nullptr;
  decltype(&SymFromAddr) fromAddress = nullptr;
  decltype(&SymGetLineFromAddr64) lineFromAddress = nullptr;
};

template <typename Function>
bool Bind(HMODULE library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  return *function != nullptr;
}

/* Null when the system has no dbghelp, or one without these. */
const DbgHelp* Help() {
  static const DbgHelp* help = []() -> const DbgHelp* {
    HMODULE library = LoadLibraryA("dbghelp.dll");
    if (library == nullptr) return nullptr;
    static DbgHelp bound;
    const bool all = Bind(library, "SymSetOptions", &bound.setOptions) && Bind(library, "SymInitialize", &bound.initialize) &&
                     Bind(library, "SymLoadModuleEx", &bound.loadModule) &&
                     Bind(library, "SymUnloadModule64", &bound.unloadModule) &&
                     Bind(library, "SymGetModuleInfo64", &bound.moduleInfo) && Bind(library, "SymFromAddr", &bound.fromAddress) &&
                     Bind(library, "SymGetLineFromAddr64", &bound.lineFromAddress);
    return all ? &bound : nullptr;
  }();
  return help;
}

HANDLE Session() {
  static HANDLE session = []() -> HANDLE {
    const DbgHelp* help = Help();
    if (help == nullptr) return nullptr;
    HANDLE self = GetCurrentProcess();
    help->setOptions(SYMOPT_LOAD_LINES | SYMOPT_UNDNAME | SYMOPT_FAIL_CRITICAL_ERRORS);
    return help->initialize(self, nullptr, FALSE) ? self : nullptr;
  }();
  return session;
}

Modules::~Modules() {
  for (auto& [path, m] : byPath)
    if (m.base != 0) Help()->unloadModule(Session(), m.base);
}

Module* ModuleAt(Modules* modules, const std::string& path) {
  auto found = modules->byPath.find(path);
  if (found != modules->byPath.end()) return found->second.base != 0 ? &found->second : nullptr;
  Module& m = modules->byPath[path];
  HANDLE session = Session();
  if (session == nullptr) return nullptr;
  const DWORD64 base = 0x40000000 + DWORD64(modules->byPath.size()) * 0x04000000;
  m.base = Help()->loadModule(session, nullptr, path.c_str(), nullptr, base, 0, nullptr, 0);
  if (m.base == 0) return nullptr;
  IMAGEHLP_MODULE64 info{};
  info.SizeOfStruct = sizeof info;
  if (Help()->moduleInfo(session, m.base, &info)) m.hasLines = info.LineNumbers || info.SymType == SymDia;
  return &m;
}

std::vector<Place> PlacesOf(Module* m, uint64_t offset) {
  std::vector<Place> places;
  HANDLE session = Session();
  const DWORD64 address = m->base + offset;
  Place place;
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 512];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 511;
  DWORD64 displacement = 0;
  if (Help()->fromAddress(session, address, &displacement, symbol)) place.function = symbol->Name;
  IMAGEHLP_LINE64 line{};
  line.SizeOfStruct = sizeof line;
  DWORD lineDisplacement = 0;
  if (Help()->lineFromAddress(session, address, &lineDisplacement, &line) && line.FileName != nullptr) {
    place.filePath = line.FileName;
    place.line = int(line.LineNumber);
  }
  if (!place.function.empty() || place.line != 0) places.push_back(place);
  return places;
}

#endif

bool HasDebugInfo(const std::string& path) {
  Modules modules;
  Module* m = ModuleAt(&modules, path);
  return m != nullptr && m->hasLines;
}

}  // namespace

void Symbolize(Fault* fault) {
  std::lock_guard<std::mutex> lock(symbolsMutex);
  Modules modules;
  std::vector<StackFrame> frames;
  for (size_t i = 0; i < fault->stack.size(); ++i) {
    const StackFrame& frame = fault->stack[i];
    Module* m = frame.modulePath.empty() || frame.host ? nullptr : ModuleAt(&modules, frame.modulePath);
    /* A caller's frame holds the address after its call: the call itself is one byte before. */
    const uint64_t offset = i == 0 || frame.offset == 0 ? frame.offset : frame.offset - 1;
    std::vector<Place> places = m != nullptr ? PlacesOf(m, offset) : std::vector<Place>{};
    if (places.empty()) {
      frames.push_back(frame);
      continue;
    }
    for (const Place& place : places) {
      StackFrame expanded = frame;
      expanded.function = place.function;
      expanded.filePath = place.filePath;
      expanded.file = FileNameOf(place.filePath);
      expanded.line = place.line;
      frames.push_back(std::move(expanded));
    }
  }
  fault->stack = std::move(frames);
}

std::string DebugInfoAdvice(const std::string& modulePath) {
  bool some = false;
  {
    std::lock_guard<std::mutex> lock(symbolsMutex);
    some = HasDebugInfo(modulePath);
  }
  const std::string what = FileNameOf(modulePath) + (some ? " has no source line for this place" : " has no debug information");
#if defined(_WIN32)
  return what + " this host reads: build it with -g -gdwarf-4 (the RelWithDebInfo or Debug build type of the "
                "gauge's presets) to see functions and source lines";
#else
  return what + ": build it with -g (the RelWithDebInfo or Debug build type of the gauge's presets) to see "
                "functions and source lines";
#endif
}

}  // namespace gauge_process
