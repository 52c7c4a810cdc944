/* binary_image.cpp - hostile-input readers for ELF and PE headers (see binary_image.h).
 *
 * Every offset and size below comes from the file. They are combined only
 * through Span(), which refuses a range that wraps or ends past the file, and
 * every table is capped before anything is read or allocated for it.
 */
#include "loader/binary_image.h"

#include <algorithm>
#include <cstring>

#include "formats/formats_io.h"

namespace gauge_loader {

// Compares count with what is left after offset instead of adding the two, because a huge offset
// plus count could wrap round and pass.
bool MemoryImage::ReadAt(uint64_t offset, void* out, size_t count) const {
  if (offset > bytes_.size() || bytes_.size() - offset < count) return false;
  // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (count != 0) std::memcpy(out, bytes_.data() + offset, count);
  return true;
}

uint64_t FileImage::size() const { return file_.size(); }

bool FileImage::ReadAt(uint64_t offset, void* out, size_t count) const {
  /* The readers ask for a few bytes at a time (a header, a table entry, a
   * name), mostly close together: each miss reads the window that starts at
   * its page, so a library's headers take one or two reads of the file
   * instead of dozens, each of which is a request to the wineserver under
   * Wine. A request larger than half the window goes to the file as it is. */
  if (offset > file_.size() || file_.size() - offset < count) return false; /* past the end it had when opened */
  const uint64_t start = windowStart_, end = windowStart_ + window_.size();
  if (offset < start || offset > end || end - offset < count) {
    if (count > kWindowBytes / 2) return file_.ReadAt(offset, out, count);
    const uint64_t page = offset & ~uint64_t(4095);
    /* No further than the size the file had when opened: no read that can only find its end. */
    window_.resize(size_t(std::min<uint64_t>(kWindowBytes, file_.size() > page ? file_.size() - page : 0)));
    window_.resize(file_.ReadSome(page, window_.data(), window_.size()));
    windowStart_ = page;
    if (offset - page > window_.size() || window_.size() - (offset - page) < count) return false;
  }
  if (count != 0) std::memcpy(out, window_.data() + (offset - windowStart_), count);
  return true;
}

namespace {

/* Section and symbol tables hold far fewer entries in any real library. */
constexpr uint64_t kMaxSymbols = 1u << 20;
// A symbol string table is loaded whole, so this bounds the memory one table can take.
constexpr uint64_t kMaxStringTableBytes = 16u << 20;
constexpr unsigned kMaxPeSections = 96; /* the PE format's own limit */
// At 56 bytes an entry, the largest table read is 229376 bytes.
constexpr unsigned kMaxProgramHeaders = 4096;

/* True when [offset, offset + length) lies inside an image of size bytes, without wrapping. */
bool Span(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && size - offset >= length; }

/* A block read from the image, with bounds-checked little-endian fields. A
 * field outside the block reads as 0, so a short block can never be overrun. */
struct Block {
  std::vector<uint8_t> bytes;
  // The span check comes before the resize, so a false length in the file can never make the block
  // larger than the image itself. A length of 0 succeeds with an empty block when the offset is
  // within the image.
  bool Load(const Image& image, uint64_t offset, uint64_t length) {
    if (!Span(offset, length, image.size())) return false;
    bytes.resize(size_t(length));
    return image.ReadAt(offset, bytes.data(), bytes.size());
  }
  // Builds the value byte by byte, lowest first, so it depends neither on alignment nor on the
  // host's byte order: 50 45 00 00 gives 0x00004550. Width must be at most 8. Callers that must
  // tell a missing field from a real 0 have to check the block's size themselves.
  uint64_t Field(uint64_t at, unsigned width) const {
    if (!Span(at, width, bytes.size())) return 0;
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint64_t(bytes[size_t(at) + i]) << (8 * i);
    return value;
  }
  uint32_t U16(uint64_t at) const { return uint32_t(Field(at, 2)); }
  uint32_t U32(uint64_t at) const { return uint32_t(Field(at, 4)); }
  uint64_t U64(uint64_t at) const { return Field(at, 8); }
};

// The two formats number the same processors differently, x86-64 being 0x8664 in PE and 62 in ELF,
// so the caller says which table applies.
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

// Asks for 20 bytes, not just the 4 of the magic, so that the class byte at 4 and the machine
// field at 18 can be read once this is true.
bool IsElf(const Block& head) {
  return head.bytes.size() >= 20 && head.bytes[0] == 0x7f && head.bytes[1] == 'E' && head.bytes[2] == 'L' &&
         head.bytes[3] == 'F';
}
// Class 2 marks a 64-bit file, whose header is 64 bytes long. The ELF readers below take their
// fields from the head block and count on all 64 being there.
bool IsElf64(const Block& head) { return IsElf(head) && head.bytes.size() >= 64 && head.bytes[4] == 2; }

/* The PE header's offset, or 0 when the image is no PE file. */
uint64_t PeHeader(const Image& image, const Block& head) {
  // The field at 0x3c holds the PE header's offset and ends at byte 64, hence the minimum length.
  if (head.bytes.size() < 64 || head.bytes[0] != 'M' || head.bytes[1] != 'Z') return 0;
  uint64_t pe = head.U32(0x3c);
  Block signature;
  // An offset of 0 is refused because 0 is this function's answer for "no PE file".
  if (pe == 0 || !signature.Load(image, pe, 4) || signature.U32(0) != 0x00004550) return 0;
  return pe;
}

// Takes up to 64 bytes, which is enough to tell the formats apart. A shorter image gives a shorter
// block and a failed read an empty one, so callers test the block's size before indexing its
// bytes.
Block Head(const Image& image) {
  Block head;
  if (!head.Load(image, 0, std::min<uint64_t>(64, image.size()))) head.bytes.clear();
  return head;
}

/* ---- PE ---------------------------------------------------------------- */

struct PeSection {
  // An address in memory is matched against virtualAddress; rawOffset and rawSize say where the
  // section's bytes lie in the file.
  uint64_t virtualAddress = 0, virtualSize = 0, rawOffset = 0, rawSize = 0;
};

struct PeLayout {
  uint64_t header = 0;
  uint64_t optional = 0;
  unsigned optionalSize = 0;
  std::vector<PeSection> sections;
  // Empty when the layout was read in full. Otherwise sections may hold only the entries before
  // the bad one, so test this before using them.
  std::string problem;

  /* The file offset of an address the file itself holds, or false. */
  bool Offset(uint64_t rva, uint64_t length, uint64_t* offset) const {
    for (const PeSection& s : sections) {
      // The test against virtualAddress comes first so that the subtraction cannot wrap. Only
      // rawSize bytes exist in the file; an address in the part filled with zeros at load time has
      // no offset.
      if (rva < s.virtualAddress || rva - s.virtualAddress >= s.rawSize) continue;
      uint64_t inside = rva - s.virtualAddress;
      // The whole range must stay in the one section. With virtualAddress 0x1000, rawOffset 0x400
      // and rawSize 0x200, address 0x1010 maps to 0x410, but 40 bytes at 0x11F0 are refused
      // because only 16 are left.
      if (s.rawSize - inside < length) return false;
      *offset = s.rawOffset + inside;
      return true;
    }
    return false;
  }
};

// Follows the header to the section table and stops at the first thing that does not fit, leaving
// the reason in problem. PeExports and LayoutProblem both build on it.
PeLayout ReadPeLayout(const Image& image, uint64_t pe) {
  PeLayout layout;
  layout.header = pe;
  Block coff;
  // The 4-byte signature and the 20-byte COFF header together make 24.
  if (!coff.Load(image, pe, 24)) {
    layout.problem = "the PE header runs past the end of the file";
    return layout;
  }
  unsigned count = coff.U16(6);
  layout.optionalSize = coff.U16(20);
  layout.optional = pe + 24;
  if (count > kMaxPeSections) {
    layout.problem = "the PE header claims " + std::to_string(count) + " sections (at most " +
                     std::to_string(kMaxPeSections) + ")";
    return layout;
  }
  Block table;
  // The section table starts right after the optional header, whose length the file states. With
  // the PE header at 0x80 and 240 bytes of optional header, it starts at 0x98 + 0xF0 = 0x188.
  uint64_t tableAt = layout.optional + layout.optionalSize;
  if (!table.Load(image, tableAt, uint64_t(count) * 40)) {
    layout.problem = "the PE section table runs past the end of the file";
    return layout;
  }
  for (unsigned i = 0; i < count; ++i) {
    uint64_t s = uint64_t(i) * 40;
    PeSection section;
    section.virtualSize = table.U32(s + 8);
    section.virtualAddress = table.U32(s + 12);
    section.rawSize = table.U32(s + 16);
    section.rawOffset = table.U32(s + 20);
    // A section with no bytes in the file, such as one of uninitialised data, may carry any
    // offset, so it is not checked.
    if (section.rawSize != 0 && !Span(section.rawOffset, section.rawSize, image.size())) {
      layout.problem = "PE section " + std::to_string(i + 1) + " (" + std::to_string(section.rawSize) +
                       " bytes at offset " + std::to_string(section.rawOffset) + ") runs past the end of the file (" +
                       std::to_string(image.size()) + " bytes)";
      return layout;
    }
    layout.sections.push_back(section);
  }
  return layout;
}

/* A NUL-terminated name at offset, at most kMaxNameBytes long and inside the image. */
bool ReadName(const Image& image, uint64_t offset, std::string* name) {
  // Reads in steps of 64 bytes because the length is unknown until the NUL turns up; the last step
  // shrinks to what the image has left. On false, *name may hold a partial name that must not be
  // used.
  name->clear();
  char chunk[64];
  while (name->size() < kMaxNameBytes && offset < image.size()) {
    size_t want = size_t(std::min<uint64_t>(sizeof chunk, image.size() - offset));
    if (!image.ReadAt(offset, chunk, want)) return false;
    const char* end = static_cast<const char*>(std::memchr(chunk, 0, want));
    name->append(chunk, end ? size_t(end - chunk) : want);
    if (end) return name->size() <= kMaxNameBytes;
    offset += want;
  }
  // The image ended, or the length limit was reached, before a NUL was found.
  return false;
}

// Goes from the optional header to the export directory, then to its table of name addresses, then
// to each name. Every address passes through PeLayout::Offset, and a broken link on the way to the
// table gives an empty list.
std::vector<std::string> PeExports(const Image& image, uint64_t pe) {
  std::vector<std::string> names;
  PeLayout layout = ReadPeLayout(image, pe);
  if (!layout.problem.empty()) return names;
  Block optional;
  if (!optional.Load(image, layout.optional, layout.optionalSize)) return names;
  // 0x20b marks the 64-bit form of the optional header, whose wider fields push the directories
  // from offset 96 to 112. A block too short for the count reads it as 0, which the next check
  // refuses.
  bool plus = optional.U16(0) == 0x20b;
  uint64_t directoryCount = optional.U32(plus ? 108 : 92), directories = plus ? 112 : 96;
  if (directoryCount < 1 || !Span(directories, 8, optional.bytes.size())) return names;
  // The export table is the first data directory, so its address is the first field there.
  uint64_t exportRva = optional.U32(directories);
  uint64_t at = 0;
  Block directory;
  if (exportRva == 0 || !layout.Offset(exportRva, 40, &at) || !directory.Load(image, at, 40)) return names;
  // Capping the count before the multiplication limits the name table to 65536 * 4 = 262144 bytes.
  uint64_t count = std::min<uint64_t>(directory.U32(24), kMaxExportNames);
  uint64_t tableAt = 0;
  Block table;
  if (count == 0 || !layout.Offset(directory.U32(32), count * 4, &tableAt) || !table.Load(image, tableAt, count * 4))
    return names;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t nameAt = 0;
    std::string name;
    // Only the first byte has to map into a section; ReadName bounds the rest by the image. A bad
    // entry is left out and the others are still read.
    if (layout.Offset(table.U32(i * 4), 1, &nameAt) && ReadName(image, nameAt, &name)) names.push_back(name);
  }
  return names;
}

/* ---- ELF (64-bit little-endian: the native host's own kind) ------------- */

std::string ElfLayoutProblem(const Image& image, const Block& head) {
  uint64_t phoff = head.U64(32);
  unsigned entry = head.U16(54), count = head.U16(56);
  // Without program headers there are no segments to check, so the table's offset and entry size
  // do not matter.
  if (count == 0) return "";
  // The offsets read below fit only the 64-bit entry of 56 bytes, so another size is refused
  // instead of being misread.
  if (entry != 56) return "ELF program header entries of " + std::to_string(entry) + " bytes (expected 56)";
  if (count > kMaxProgramHeaders) return "ELF header claims " + std::to_string(count) + " program headers";
  Block table;
  if (!table.Load(image, phoff, uint64_t(count) * entry))
    return "the ELF program headers run past the end of the file (" + std::to_string(image.size()) + " bytes)";
  for (unsigned i = 0; i < count; ++i) {
    uint64_t p = uint64_t(i) * entry;
    uint64_t offset = table.U64(p + 8), fileSize = table.U64(p + 32);
    // Only the bytes held in the file are compared. A segment that is larger in memory is normal,
    // since the rest is filled with zeros.
    if (fileSize != 0 && !Span(offset, fileSize, image.size()))
      return "ELF segment " + std::to_string(i + 1) + " (" + std::to_string(fileSize) + " bytes at offset " +
             std::to_string(offset) + ") runs past the end of the file (" + std::to_string(image.size()) +
             " bytes); the file is truncated or damaged";
  }
  return "";
}

struct ElfSection {
  uint32_t type = 0, link = 0;
  uint64_t offset = 0, size = 0, entrySize = 0;
};

std::vector<std::string> ElfExports(const Image& image, const Block& head) {
  std::vector<std::string> names;
  uint64_t shoff = head.U64(40);
  unsigned entry = head.U16(58), count = head.U16(60);
  Block table;
  if (count == 0 || entry != 64 || !table.Load(image, shoff, uint64_t(count) * entry)) return names;
  // Meant for an index below count: beyond the table every field would read as 0.
  auto section = [&](uint64_t index) {
    ElfSection s;
    uint64_t at = index * entry;
    s.type = table.U32(at + 4);
    s.offset = table.U64(at + 24);
    s.size = table.U64(at + 32);
    s.link = table.U32(at + 40);
    s.entrySize = table.U64(at + 56);
    return s;
  };
  for (unsigned i = 0; i < count && names.size() < kMaxExportNames; ++i) {
    ElfSection symbols = section(i);
    if (symbols.type != 11) continue; /* SHT_DYNSYM */
    // The link must be checked before it is used as a section index below. A table that fails is
    // passed over, and a later one may still supply names.
    if (symbols.entrySize != 24 || symbols.link >= count || !Span(symbols.offset, symbols.size, image.size()) ||
        symbols.size / 24 > kMaxSymbols)
      continue;
    ElfSection strings = section(symbols.link);
    Block text;
    if (strings.type != 3 || strings.size > kMaxStringTableBytes || !text.Load(image, strings.offset, strings.size))
      continue;
    uint64_t symbolCount = symbols.size / 24;
    constexpr uint64_t kBatch = 4096;
    // Entry 0 is the reserved null symbol, so reading starts at 1. Batches keep a large table out
    // of memory: 10000 symbols are read from 1, 4097 and 8193, the last batch holding 1807.
    for (uint64_t first = 1; first < symbolCount && names.size() < kMaxExportNames; first += kBatch) {
      uint64_t batch = std::min(kBatch, symbolCount - first);
      Block chunk;
      if (!chunk.Load(image, symbols.offset + first * 24, batch * 24)) break;
      for (uint64_t k = 0; k < batch && names.size() < kMaxExportNames; ++k) {
        uint64_t sym = k * 24;
        uint32_t name = chunk.U32(sym);
        unsigned info = unsigned(chunk.Field(sym + 4, 1)), shndx = chunk.U16(sym + 6);
        unsigned bind = info >> 4, type = info & 15;
        // Section index 0 means the symbol is imported, not defined here. Binding 1 or 2 is global
        // or weak, and type 1 or 2 is data or a function: info 0x12 is a global function and kept,
        // 0x02 is a local one and dropped.
        if (shndx == 0 || (bind != 1 && bind != 2) || (type != 2 && type != 1)) continue;
        if (name >= text.bytes.size()) continue;
        const char* start = reinterpret_cast<const char*>(text.bytes.data()) + name;
        // One byte more than the longest name leaves room for the NUL, so a name of exactly 1024
        // bytes is still found. A longer or unterminated one is dropped.
        size_t room = std::min<size_t>(text.bytes.size() - name, kMaxNameBytes + 1);
        const void* end = std::memchr(start, 0, room);
        if (end == nullptr) continue;
        names.emplace_back(start, static_cast<const char*>(end) - start);
      }
    }
  }
  return names;
}

}  // namespace

std::string DescribeImage(const Image& image) {
  Block head = Head(image);
  if (IsElf(head)) {
    std::string bits = head.bytes[4] == 1 ? "32-bit" : head.bytes[4] == 2 ? "64-bit" : "unknown-width";
    return bits + " Linux (" + MachineName(false, head.U16(18)) + ")";
  }
  if (uint64_t pe = PeHeader(image, head)) {
    Block coff;
    // Six bytes cover the signature and the machine field at offset 4.
    if (!coff.Load(image, pe, 6)) return {};
    uint32_t machine = coff.U16(4);
    std::string bits = machine == 0x14c ? "32-bit" : "64-bit";
    return bits + " Windows (" + MachineName(true, machine) + ")";
  }
  return {};
}

std::string LayoutProblem(const Image& image) {
  Block head = Head(image);
  if (IsElf(head)) {
    // IsElf64 fails for two reasons and the class byte tells them apart: class 2 here means fewer
    // than 64 bytes of header, while other classes are passed over, as ElfLayoutProblem reads only
    // 64-bit fields.
    if (!IsElf64(head)) return head.bytes[4] == 2 ? "the ELF header is truncated" : "";
    return ElfLayoutProblem(image, head);
  }
  if (uint64_t pe = PeHeader(image, head)) return ReadPeLayout(image, pe).problem;
  return "";
}

std::vector<std::string> ExportNames(const Image& image) {
  Block head = Head(image);
  // A 32-bit ELF fails this test and then lacks the MZ mark that PeHeader looks for, so it ends
  // with an empty list.
  if (IsElf64(head)) return ElfExports(image, head);
  if (uint64_t pe = PeHeader(image, head)) return PeExports(image, pe);
  return {};
}

}  // namespace gauge_loader
