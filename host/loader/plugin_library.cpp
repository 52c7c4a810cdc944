#include "plugin_library.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

uint32_t Le16(const std::vector<unsigned char>& b, size_t at) {
  return at + 2 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 : 0;
}
uint32_t Le32(const std::vector<unsigned char>& b, size_t at) {
  return at + 4 <= b.size() ? Le16(b, at) | Le16(b, at + 2) << 16 : 0;
}
uint64_t Le64(const std::vector<unsigned char>& b, size_t at) { return Le32(b, at) | uint64_t(Le32(b, at + 4)) << 32; }

std::string MachineName(bool pe, uint32_t machine) {
  if (pe) {
    switch (machine) {
      case 0x14c: return "x86";
      case 0x8664: return "x86-64";
      case 0xaa64: return "ARM64";
      default: return "machine 0x" + std::to_string(machine);
    }
  }
  switch (machine) {
    case 3: return "x86";
    case 62: return "x86-64";
    case 183: return "ARM64";
    default: return "machine " + std::to_string(machine);
  }
}

bool FileExists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bool(in);
}

/* PE: section table lookup from a relative virtual address to a file offset. */
struct PeImage {
  const std::vector<unsigned char>& bytes;
  size_t sections = 0;
  unsigned sectionCount = 0;
  size_t Offset(uint32_t rva) const {
    for (unsigned i = 0; i < sectionCount; ++i) {
      size_t s = sections + i * 40;
      uint32_t va = Le32(bytes, s + 12), size = std::max(Le32(bytes, s + 8), Le32(bytes, s + 16));
      uint32_t raw = Le32(bytes, s + 20);
      if (rva >= va && rva < va + size) return raw + (rva - va);
    }
    return SIZE_MAX;
  }
};

std::vector<std::string> PeExports(const std::vector<unsigned char>& b) {
  std::vector<std::string> names;
  uint32_t pe = Le32(b, 0x3c);
  if (Le32(b, pe) != 0x00004550) return names;
  unsigned sectionCount = Le16(b, pe + 6), optionalSize = Le16(b, pe + 20);
  size_t optional = pe + 24;
  bool plus = Le16(b, optional) == 0x20b;
  size_t dirs = optional + (plus ? 112 : 96);
  uint32_t exportRva = Le32(b, dirs);
  PeImage image{b, optional + optionalSize, sectionCount};
  if (!exportRva) return names;
  size_t dir = image.Offset(exportRva);
  if (dir == SIZE_MAX) return names;
  uint32_t count = Le32(b, dir + 24);
  size_t table = image.Offset(Le32(b, dir + 32));
  if (table == SIZE_MAX) return names;
  for (uint32_t i = 0; i < count && i < 100000; ++i) {
    size_t at = image.Offset(Le32(b, table + 4 * i));
    if (at >= b.size()) continue;
    size_t end = at;
    while (end < b.size() && b[end]) ++end;
    names.emplace_back(reinterpret_cast<const char*>(&b[at]), end - at);
  }
  return names;
}

std::vector<std::string> ElfExports(const std::vector<unsigned char>& b) {
  std::vector<std::string> names;
  if (b.size() < 64 || b[4] != 2) return names; /* 64-bit ELF only: the native host's own kind */
  uint64_t shoff = Le64(b, 0x28);
  unsigned shentsize = Le16(b, 0x3a), shnum = Le16(b, 0x3c);
  for (unsigned i = 0; i < shnum; ++i) {
    size_t sh = shoff + uint64_t(i) * shentsize;
    if (Le32(b, sh + 4) != 11) continue; /* SHT_DYNSYM */
    uint64_t off = Le64(b, sh + 24), size = Le64(b, sh + 32), entsize = Le64(b, sh + 56);
    unsigned link = Le32(b, sh + 40);
    size_t strsh = shoff + uint64_t(link) * shentsize;
    uint64_t stroff = Le64(b, strsh + 24);
    for (uint64_t s = entsize; entsize && s + entsize <= size; s += entsize) {
      size_t sym = off + s;
      uint32_t name = Le32(b, sym);
      unsigned char info = sym + 4 < b.size() ? b[sym + 4] : 0;
      uint32_t shndx = Le16(b, sym + 6);
      unsigned bind = info >> 4, type = info & 15;
      if (shndx == 0 || (bind != 1 && bind != 2) || (type != 2 && type != 1)) continue;
      size_t at = stroff + name, end = at;
      while (end < b.size() && b[end]) ++end;
      if (at < b.size()) names.emplace_back(reinterpret_cast<const char*>(&b[at]), end - at);
    }
  }
  return names;
}

}  // namespace

std::string PluginLibrary::DescribeBinary(const std::string& path) {
  std::vector<unsigned char> b = ReadFile(path);
  if (b.size() >= 20 && b[0] == 0x7f && b[1] == 'E' && b[2] == 'L' && b[3] == 'F') {
    std::string bits = b[4] == 1 ? "32-bit" : b[4] == 2 ? "64-bit" : "unknown-width";
    return bits + " Linux (" + MachineName(false, Le16(b, 18)) + ")";
  }
  if (b.size() >= 64 && b[0] == 'M' && b[1] == 'Z') {
    uint32_t pe = Le32(b, 0x3c);
    if (Le32(b, pe) == 0x00004550) {
      uint32_t machine = Le16(b, pe + 4);
      std::string bits = machine == 0x14c ? "32-bit" : "64-bit";
      return bits + " Windows (" + MachineName(true, machine) + ")";
    }
  }
  return {};
}

std::string PluginLibrary::ThisPlatform() {
  std::string bits = sizeof(void*) == 4 ? "32-bit" : "64-bit";
#if defined(_WIN32)
  std::string os = "Windows";
#else
  std::string os = "Linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string machine = "x86-64";
#elif defined(__i386__) || defined(_M_IX86)
  std::string machine = "x86";
#elif defined(__aarch64__)
  std::string machine = "ARM64";
#else
  std::string machine = "unknown";
#endif
  return bits + " " + os + " (" + machine + ")";
}

std::vector<std::string> PluginLibrary::ListExports(const std::string& path) {
  std::vector<unsigned char> b = ReadFile(path);
  std::vector<std::string> names;
  if (b.size() >= 4 && b[0] == 0x7f && b[1] == 'E') names = ElfExports(b);
  else if (b.size() >= 64 && b[0] == 'M' && b[1] == 'Z') names = PeExports(b);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::unique_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string* error) {
  if (!FileExists(path)) {
    *error = path + ": no such file";
    return nullptr;
  }
  std::string kind = DescribeBinary(path);
  if (kind.empty()) {
    *error = path + ": not a plug-in library (neither an ELF nor a PE file)";
    return nullptr;
  }
  if (kind != ThisPlatform()) {
    *error = path + ": built for " + kind + ", but this host runs as " + ThisPlatform();
    return nullptr;
  }
#if defined(_WIN32)
  UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE handle = LoadLibraryA(path.c_str());
  SetErrorMode(oldMode);
  if (!handle) {
    *error = path + ": the system loader refused it (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = path + ": the system loader refused it (" + (why ? why : "unknown reason") + ")";
    return nullptr;
  }
#endif
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(path, reinterpret_cast<void*>(handle)));
}

PluginLibrary::~PluginLibrary() {
#if defined(_WIN32)
  FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

void* PluginLibrary::Find(const char* name) const {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
  return dlsym(handle_, name);
#endif
}
