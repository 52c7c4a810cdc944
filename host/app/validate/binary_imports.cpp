/* binary_imports.cpp - import lists of PE and ELF files, bounds-checked at
 * every read: a truncated or hostile file gives an error, never a wild read. */
#include "app/validate/binary_imports.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace gauge_validate {

namespace {

// Reads a whole file into memory, tells its format from the first bytes and collects the names of
// the libraries it asks for, without loading it. ReadImports fills a Bytes and hands it to ReadElf
// or ReadPe. Both take every offset from the file itself, so each range goes through Bytes::Has
// before Bytes::U reads it, as U does no check of its own. Names found before an error stay in the
// list, so the return value has to be looked at first. IsSystemLibrary stands apart and judges a
// single name against fixed lists.
constexpr size_t kMaxFile = 256u << 20; /* a plug-in larger than this is not read */

struct Bytes {
  std::vector<uint8_t> data;
  // Subtracts instead of adding, because offset + size could wrap around with 64-bit values from
  // an ELF file. In a file of 100 bytes, offset 90 with size 10 passes and size 11 does not; size
  // 0 at offset 100 passes.
  bool Has(uint64_t offset, uint64_t size) const { return offset <= data.size() && size <= data.size() - offset; }
  // Starts at the highest byte and shifts down, so the bytes 34 12 give 0x1234 on any host.
  uint64_t U(uint64_t offset, int size) const { /* little-endian; caller checked Has */
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | data[offset + i];
    return value;
  }
  // Needs no Has: it stops at a zero byte, at the end of the data or after 512 characters, and
  // gives an empty string for an offset past the end.
  std::string Text(uint64_t offset) const {
    std::string text;
    while (offset < data.size() && data[offset] != 0 && text.size() < 512) text += char(data[offset++]);
    return text;
  }
};

// Follows the chain from the DOS header to the PE header, the section table and the import
// descriptors, and adds one name per descriptor.
bool ReadPe(const Bytes& b, const std::string& path, std::vector<std::string>* imports, std::string* error) {
  // The comma operator stores the message and makes the lambda return false, so each caller can
  // fail in one statement.
  const auto bad = [&](const char* what) { return *error = path + ": malformed PE file (" + what + ")", false; };
  if (!b.Has(0x3C, 4)) return bad("no DOS header");
  uint64_t pe = b.U(0x3C, 4);
  if (!b.Has(pe, 24) || std::memcmp(&b.data[pe], "PE\0\0", 4) != 0) return bad("no PE signature");
  // Both fields count from the signature: 4 bytes of signature and a 20-byte file header put the
  // optional header at pe + 24.
  uint64_t sections = b.U(pe + 6, 2), optionalSize = b.U(pe + 20, 2);
  uint64_t optional = pe + 24;
  if (!b.Has(optional, optionalSize) || optionalSize < 2) return bad("truncated optional header");
  uint64_t magic = b.U(optional, 2);
  // The 64-bit format (0x20B) has wider fields ahead of the directories, hence 112 instead of 96.
  // Any other magic is refused on the next line, before this offset is used.
  uint64_t directories = optional + (magic == 0x20B ? 112 : 96);
  if (magic != 0x10B && magic != 0x20B) return bad("unknown optional header");
  // Directory entries take 8 bytes and the import entry is the second, so it ends at directories +
  // 16. It must lie within the declared optional header as well as within the file.
  if (directories + 16 > optional + optionalSize || !b.Has(directories + 8, 8)) return bad("no import directory entry");
  uint64_t importRva = b.U(directories + 8, 4);
  uint64_t sectionTable = optional + optionalSize;
  if (!b.Has(sectionTable, sections * 40)) return bad("truncated section table");
  // Turns a memory address relative to the image into a file offset. With a section at address
  // 0x1000 whose data starts at 0x400, 0x1010 becomes 0x410.
  const auto offsetOf = [&](uint64_t rva, uint64_t* offset) {
    for (uint64_t i = 0; i < sections; ++i) {
      uint64_t s = sectionTable + i * 40;
      uint64_t virtualSize = b.U(s + 8, 4), address = b.U(s + 12, 4), rawSize = b.U(s + 16, 4), raw = b.U(s + 20, 4);
      // The larger size counts, so an address may map beyond the section's bytes in the file;
      // callers therefore check the resulting offset with Has.
      uint64_t span = std::max(virtualSize, rawSize);
      if (rva >= address && rva < address + span) {
        *offset = raw + (rva - address);
        return true;
      }
    }
    return false;
  };
  if (importRva == 0) return true; /* imports nothing */
  uint64_t descriptor = 0;
  if (!offsetOf(importRva, &descriptor)) return bad("import directory outside every section");
  // Descriptors are 20 bytes each and the table carries no count: an all-zero one ends it. The
  // limit stops a table that never ends.
  for (int count = 0;; ++count, descriptor += 20) {
    if (count > 4096 || !b.Has(descriptor, 20)) return bad("unterminated import directory");
    bool empty = true;
    for (int i = 0; i < 20; ++i) empty = empty && b.data[descriptor + i] == 0;
    if (empty) return true;
    uint64_t name = 0;
    if (!offsetOf(b.U(descriptor + 12, 4), &name) || !b.Has(name, 1)) return bad("import name outside every section");
    imports->push_back(b.Text(name));
  }
}

// Finds the first dynamic section through the section headers and reads its needed entries; the
// names lie in the string table that the section links to.
bool ReadElf(const Bytes& b, const std::string& path, std::vector<std::string>* imports, std::string* error) {
  const auto bad = [&](const char* what) { return *error = path + ": malformed ELF file (" + what + ")", false; };
  // 52 bytes is the 32-bit header. It has to be there before byte 4, which tells the 64-bit class
  // with its 64-byte header, can be read.
  if (!b.Has(0, 52)) return bad("truncated header");
  const bool wide = b.data[4] == 2;
  if (wide && !b.Has(0, 64)) return bad("truncated header");
  if (b.data[5] != 1) return bad("not little-endian");
  const int word = wide ? 8 : 4;
  uint64_t sectionOffset = wide ? b.U(0x28, 8) : b.U(0x20, 4);
  uint64_t entrySize = wide ? b.U(0x3A, 2) : b.U(0x2E, 2);
  uint64_t count = wide ? b.U(0x3C, 2) : b.U(0x30, 2);
  // An entry smaller than the known layout would let section() read past the checked range. Larger
  // entries are fine, since entrySize is the stride.
  if (entrySize < uint64_t(wide ? 64 : 40) || !b.Has(sectionOffset, entrySize * count)) return bad("truncated section headers");
  const auto section = [&](uint64_t i, uint64_t* type, uint64_t* offset, uint64_t* size, uint64_t* link) {
    uint64_t s = sectionOffset + i * entrySize;
    *type = b.U(s + 4, 4);
    *offset = wide ? b.U(s + 24, 8) : b.U(s + 16, 4);
    *size = wide ? b.U(s + 32, 8) : b.U(s + 20, 4);
    *link = b.U(s + (wide ? 40 : 24), 4);
  };
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t type, offset, size, link;
    section(i, &type, &offset, &size, &link);
    if (type != 6 /* SHT_DYNAMIC */) continue;
    // The link is an index into the section headers, so it is checked before section() follows it.
    if (link >= count || !b.Has(offset, size)) return bad("dynamic section out of the file");
    uint64_t strType, strOffset, strSize, strLink;
    section(link, &strType, &strOffset, &strSize, &strLink);
    if (!b.Has(strOffset, strSize)) return bad("string table out of the file");
    // Entries are pairs of tag and value, 16 bytes in 64-bit files and 8 in 32-bit ones. A partial
    // pair at the end is ignored.
    for (uint64_t e = offset; e + 2 * word <= offset + size; e += 2 * word) {
      uint64_t tag = b.U(e, word), value = b.U(e + word, word);
      if (tag == 0) break;
      if (tag == 1 /* DT_NEEDED */) {
        if (value >= strSize) return bad("needed name outside its string table");
        imports->push_back(b.Text(strOffset + value));
      }
    }
    return true;
  }
  return true; /* a static object needs nothing */
}

std::string Lower(std::string text) {
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool ReadImports(const std::string& path, std::vector<std::string>* imports, std::string* error) {
  imports->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return *error = path + ": cannot open the file", false;
  Bytes b;
  char buffer[65536];
  // The last read usually comes up short and fails, yet gcount still reports its bytes; without
  // the second condition the tail of the file would be lost.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    b.data.insert(b.data.end(), buffer, buffer + in.gcount());
    if (b.data.size() > kMaxFile) return *error = path + ": larger than 256 MB, not read", false;
  }
  // Has comes first in both tests, so an empty or one-byte file falls through to the last error.
  if (b.Has(0, 4) && std::memcmp(b.data.data(), "\x7f" "ELF", 4) == 0) return ReadElf(b, path, imports, error);
  if (b.Has(0, 2) && b.data[0] == 'M' && b.data[1] == 'Z') return ReadPe(b, path, imports, error);
  return *error = path + ": neither a PE nor an ELF file", false;
}

// Windows names are compared in lower case, Linux names exactly: "KERNEL32.dll" matches,
// "LIBC.so.6" does not.
bool IsSystemLibrary(const std::string& name) {
  const std::string n = Lower(name);
  static const char* const kWindows[] = {
      "kernel32.dll", "user32.dll",  "gdi32.dll",   "advapi32.dll", "ntdll.dll",    "msvcrt.dll",  "ucrtbase.dll",
      "winmm.dll",    "shell32.dll", "ole32.dll",   "oleaut32.dll", "ws2_32.dll",   "comdlg32.dll", "comctl32.dll",
      "version.dll",  "shlwapi.dll", "imm32.dll",   "rpcrt4.dll",   "bcrypt.dll",   "crypt32.dll", "dbghelp.dll",
      "psapi.dll",    "setupapi.dll", "uxtheme.dll", "dwmapi.dll",  "winspool.drv", "opengl32.dll", "ddraw.dll",
      "dsound.dll",   "d3d9.dll"};
  static const char* const kLinux[] = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1",
                                       "libdl.so.2", "libpthread.so.0", "librt.so.1"};
  for (const char* system : kWindows)
    if (n == system) return true;
  if (n.rfind("api-ms-win-", 0) == 0) return true;
  for (const char* system : kLinux)
    if (name == system) return true;
#if defined(__SANITIZE_ADDRESS__)
  /* A sanitized validator checks plug-ins built the same way, runtimes and all. */
  if (name.rfind("libasan.so", 0) == 0 || name.rfind("libubsan.so", 0) == 0) return true;
#endif
  // The loader's name goes on with the architecture, as in ld-linux-x86-64.so.2, so only its start
  // is compared.
  return name.rfind("ld-linux", 0) == 0;
}

}  // namespace gauge_validate
