/* binary_image.h - reading a plug-in library's own headers without trusting them.
 *
 * Private to gauge_plugin_loader (and its fuzz harness). PluginLibrary asks
 * these readers what kind of binary a file is, whether its layout stays within
 * the file (a truncated library must be refused before the system loader maps
 * it, or touching a page past the end kills the process), and which names it
 * exports. Every header field is treated as hostile: offsets and sizes are
 * added with overflow checks, tables have upper bounds, and only the parts
 * needed are read, never the whole file.
 *
 *   gauge_loader::MemoryImage image(bytes);
 *   std::string why = gauge_loader::LayoutProblem(image);   // "" when the layout is sound
 *   std::vector<std::string> names = gauge_loader::ExportNames(image);
 */
#ifndef GAUGE_HOST_LOADER_BINARY_IMAGE_H
#define GAUGE_HOST_LOADER_BINARY_IMAGE_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gauge_formats {
class InputFile;
}

namespace gauge_loader {

/* Bytes of a binary read by offset; the readers never ask past size(). */
class Image {
 public:
  virtual ~Image() = default;
  virtual uint64_t size() const = 0;
  /* Exactly count bytes at offset, or false. */
  virtual bool ReadAt(uint64_t offset, void* out, size_t count) const = 0;
};

/* An image over bytes the caller keeps alive. */
class MemoryImage : public Image {
 public:
  explicit MemoryImage(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, void* out, size_t count) const override;

 private:
  std::span<const uint8_t> bytes_;
};

/* An image over an open regular file (gauge_formats::InputFile), read on
 * demand through a window of kWindowBytes that it keeps (never the whole
 * file); one image is read by one thread. */
class FileImage : public Image {
 public:
  static constexpr size_t kWindowBytes = size_t(64) << 10;
  explicit FileImage(const gauge_formats::InputFile& file) : file_(file) {}
  uint64_t size() const override;
  bool ReadAt(uint64_t offset, void* out, size_t count) const override;

 private:
  const gauge_formats::InputFile& file_;
  mutable std::vector<uint8_t> window_; /* the file's bytes from windowStart_ */
  mutable uint64_t windowStart_ = 0;
};

/* "64-bit Linux (x86-64)", "32-bit Windows (x86)", ...; empty when it is neither ELF nor PE. */
std::string DescribeImage(const Image& image);

/* Empty when every part the system loader maps lies inside the file (ELF
 * program headers and segments; PE headers and sections), else one line
 * saying what runs past the end. Only for images DescribeImage recognises. */
std::string LayoutProblem(const Image& image);

/* Exported names (ELF dynamic symbols defined here; PE export-name table), in
 * file order, possibly repeated; empty when they cannot be read. Bounded:
 * at most kMaxExportNames names of at most kMaxNameBytes each. */
inline constexpr size_t kMaxExportNames = 65536;
inline constexpr size_t kMaxNameBytes = 1024;
std::vector<std::string> ExportNames(const Image& image);

}  // namespace gauge_loader

#endif
