/* formats_io.h - safe file reading and atomic writing for everything the host reads.
 *
 * Part of gauge_formats. Every file the stand-in host reads - scenarios, panel
 * definitions, fonts, bitmaps, sounds, golden pictures, plug-in libraries
 * before they are handed to the system loader - comes through InputFile or
 * ReadWholeFile, so that the same rules hold everywhere: only a regular file
 * is opened (a FIFO, device, socket or directory is refused without blocking
 * on it), and no more than a stated number of bytes is ever read. The asset
 * tools and the writers put files in place through WriteFileAtomic, so a
 * reader never sees a half-written asset.
 *
 *   std::vector<uint8_t> bytes;
 *   std::string error;
 *   if (!gauge_formats::ReadWholeFile(path, kLimit, &bytes, &error)) puts(error.c_str());
 *
 * Every error text is one line that starts with the path it is about (its
 * control characters escaped, gauge_output::EscapeControls).
 */
#ifndef GAUGE_HOST_FORMATS_IO_H
#define GAUGE_HOST_FORMATS_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gauge_formats {

/* A regular file open for reading at any offset. Open() refuses what is not a
 * regular file: it opens without blocking (so a FIFO with no writer cannot
 * hang the caller), asks the open file what it is, and refuses a directory,
 * FIFO, socket or device with "path: is a FIFO, not a regular file". The
 * object owns the open file and closes it when destroyed. */
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /* False with *error "path: why" (one line); an empty path is refused too. */
  bool Open(const std::string& path, std::string* error);
  /* The file's size when it was opened. */
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  /* Reads exactly count bytes from offset into out; false when the file ends
   * sooner, offset + count overflows, or the read fails. */
  bool ReadAt(uint64_t offset, void* out, size_t count) const;
  /* Up to count bytes from offset (fewer at the end of the file); the number read. */
  size_t ReadSome(uint64_t offset, void* out, size_t count) const;

 private:
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  uint64_t size_ = 0;
  std::string path_;
};

/* Reads the whole regular file at path into *bytes (through InputFile). Fails
 * (false, *error set, *bytes unchanged) when the file cannot be opened or
 * read, is not a regular file, or holds more than maxBytes, so a huge or
 * endless file never gets loaded. The caller owns *bytes. */
bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* bytes, std::string* error);

/* True when path opens as a regular file (InputFile's checks), for callers
 * that only need to know a file can be read later; else *error as Open's. */
bool CanReadRegularFile(const std::string& path, std::string* error);

/* True when something exists at path (file, directory, FIFO, ...), found
 * without opening it, so asking never blocks; InputFile says later whether it
 * can be read. */
bool PathExists(const std::string& path);

/* Writes bytes to path atomically: into a temporary file beside it, flushed,
 * then renamed over path. On failure path is left as it was and the temporary
 * file is removed. */
bool WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes, std::string* error);

/* A file written piece by piece that appears at path only when Commit says
 * so, whole: the pieces go into a temporary file beside path (made as
 * WriteFileAtomic makes its own), which Commit flushes and renames over
 * path. Destroyed without a successful Commit, it removes the temporary file
 * and path stays as it was. For writers that stream more than they want to
 * hold (a trace of a long run). One thread uses it; the caller owns it. */
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  /* Creates the temporary file; false with *error "path: why" when it cannot. */
  bool Open(const std::string& path, std::string* error);
  /* False once a write failed (later writes are dropped; Commit then fails). */
  bool Write(std::string_view bytes);
  bool Commit(std::string* error);

 private:
  void Discard();
  std::string path_, temporary_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

/* ---- paths in either separator ('/' or '\\'); the host core and the
 * front-ends take theirs from here ---- */

/* The last component of a path ("a/b/FTASCI10.RAW" -> "FTASCI10.RAW"), for
 * messages that name a file the way a plug-in named it. */
std::string FileNameOf(const std::string& path);
/* Everything before the last component: "a/b/c.json" -> "a/b", "/c" -> "/",
 * "c.json" -> ".". */
std::string DirectoryOf(const std::string& path);
/* Whether path has a separator at all: a plug-in named with one is a path,
 * without one a name to search for. */
bool HasSeparator(const std::string& path);
/* Whether path starts at a root ('/' or '\\') or a drive ("C:..."). */
bool IsAbsolute(const std::string& path);
/* base joined with path, unless path is absolute (or has a drive letter). */
std::string JoinPath(const std::string& base, const std::string& path);

}  // namespace gauge_formats

#endif
