/* formats_io.cpp - regular-file reading and atomic writing (see formats_io.h),
 * plus the ByteReader of byte_order.h. */
#include "formats/formats_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "formats/byte_order.h"
#include "output/text.h"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gauge_formats {

bool FailWith(std::string* error, const std::string& name, const std::string& what) {
  // A null error only drops the text; the result is the same. Escaping is applied to the joined
  // string, so it covers control characters in the file name as well as in the reason.
  if (error) *error = gauge_output::EscapeControls(name + ": " + what);
  return false;
}

std::span<const uint8_t> ByteReader::Bytes(size_t count, const char* field) {
  if (!ok_) return {};
  // Comparing with remaining() avoids position_ + count, which could overflow for a huge count.
  // position_ never passes the end, so remaining() cannot wrap either.
  if (count > remaining()) {
    Fail(std::string("truncated: ") + field + " needs " + std::to_string(count) + " bytes at offset " +
         std::to_string(position_) + ", file has " + std::to_string(bytes_.size()));
    return {};
  }
  auto part = bytes_.subspan(position_, count);
  // Moves only on success, so a failed read leaves the position at the field that did not fit.
  position_ += count;
  return part;
}

uint64_t ByteReader::Take(size_t count, const char* field) {
  auto part = Bytes(count, field);
  uint64_t value = 0;
  // The first byte is the lowest: 34 12 in hex gives 0x34 | 0x12 << 8 = 0x1234. After a failure
  // part is empty, the loop does not run and the value stays 0.
  for (size_t i = 0; i < part.size(); ++i) value |= uint64_t(part[i]) << (8 * i);
  return value;
}

bool ByteReader::Header(const char* magic, uint16_t version, const char* kind) {
  auto found = Bytes(4, "magic");
  // Has to come before the memcmp, since a failed read gives an empty span with no four bytes to
  // compare.
  if (!ok_) return false;
  if (std::memcmp(found.data(), magic, 4) != 0) return Fail(std::string("not a ") + kind + " file (bad magic)");
  uint16_t foundVersion = U16("version");
  // A truncated version field reads as 0, so ok_ is tested first to avoid treating that as a
  // version found in the file.
  if (ok_ && foundVersion != version)
    return Fail(std::string(kind) + " version " + std::to_string(foundVersion) + " is not supported (expected " +
                std::to_string(version) + ")");
  return ok_;
}

bool ByteReader::Fail(const std::string& what) {
  // Only the first failure writes the error. Later ones, often consequences of it, leave the text
  // alone.
  if (ok_) FailWith(error_, name_, what);
  ok_ = false;
  return false;
}

std::string FileNameOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  // A path that ends in a separator gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

bool HasSeparator(const std::string& path) { return path.find_first_of("/\\") != std::string::npos; }

bool IsAbsolute(const std::string& path) {
  // The length is checked before path[1] is read, so a one-character path is handled. "C:x" counts
  // as absolute although it has no separator after the drive.
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

std::string JoinPath(const std::string& base, const std::string& path) {
  // A base of "." is left out, so "x.json" stays "x.json" instead of becoming "./x.json".
  if (IsAbsolute(path) || base.empty() || base == ".") return path;
  const char last = base.back();
  return (last == '/' || last == '\\') ? base + path : base + "/" + path;
}

namespace {
/* A path no system call should see: empty, or cut short at a NUL. */
bool RefusedPath(const std::string& path, std::string* error) {
  // FailWith always returns false, so negating it reports the error and answers "refused" in one
  // expression.
  if (path.empty()) return !FailWith(error, "\"\"", "an empty path names no file");
  // The system calls take C strings and would act on the part before the NUL, a different file
  // from the one named. The message shows just that part.
  if (path.find('\0') != std::string::npos) return !FailWith(error, path.c_str(), "the path holds a NUL character");
  return false;
}
}  // namespace

#if defined(_WIN32)

InputFile::~InputFile() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

bool InputFile::Open(const std::string& path, std::string* error) {
  if (RefusedPath(path, error)) return false;
  // Looking at the attributes first gives a directory its own message; CreateFileA, as called
  // below, would only fail with an error number.
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailWith(error, path, "cannot open: no such file");
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FailWith(error, path, "is a directory, not a regular file");
  // The sharing flags let other processes write, rename or delete the file while it is open, so
  // its size can change after it is recorded here.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return FailWith(error, path, "cannot open: error " + std::to_string(GetLastError()));
  LARGE_INTEGER size;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) {
    CloseHandle(handle);
    return FailWith(error, path, "is a pipe or device, not a regular file");
  }
  // The earlier file is closed only once the new one has been accepted, so a failed Open leaves
  // the object reading what it had before.
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = handle;
  size_ = uint64_t(size.QuadPart);
  path_ = path;
  return true;
}

size_t InputFile::ReadSome(uint64_t offset, void* out, size_t count) const {
  size_t done = 0;
  while (handle_ != nullptr && done < count) {
    OVERLAPPED at{};
    // The 64-bit position is split into two halves: 0x100000010 gives Offset 0x10 and OffsetHigh
    // 1. Passing it with each read means no shared file position is relied on.
    at.Offset = DWORD(offset + done);
    at.OffsetHigh = DWORD((offset + done) >> 32);
    // ReadFile takes a 32-bit count, so large requests go in pieces of at most 1 GiB.
    DWORD want = DWORD(std::min<size_t>(count - done, 1u << 30)), got = 0;
    if (!ReadFile(static_cast<HANDLE>(handle_), static_cast<uint8_t*>(out) + done, want, &got, &at) || got == 0) break;
    done += got;
  }
  return done;
}

#else

InputFile::~InputFile() {
  // Descriptor 0 is a valid one, which is why -1 marks "not open".
  if (fd_ >= 0) close(fd_);
}

namespace {
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}
}  // namespace

bool InputFile::Open(const std::string& path, std::string* error) {
  if (RefusedPath(path, error)) return false;
  /* O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one forever. */
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return FailWith(error, path, std::string("cannot open: ") + (errno == ENOENT ? "no such file" : std::strerror(errno)));
  struct stat info;
  // Asks the open descriptor, not the path, so the file that is checked is the one that will be
  // read even if the path is replaced in between.
  if (fstat(fd, &info) != 0) {
    // The reason is copied before close, which may change errno.
    std::string why = std::strerror(errno);
    close(fd);
    return FailWith(error, path, "cannot open: " + why);
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    const char* kind = KindOf(info.st_mode);
    return FailWith(error, path, std::string("is ") + kind + ", not a regular file");
  }
  /* Regular files never block; reads are ordinary from here on. */
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Reached only after all checks, so a refused path leaves an earlier open file in place.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  size_ = uint64_t(info.st_size);
  path_ = path;
  return true;
}

size_t InputFile::ReadSome(uint64_t offset, void* out, size_t count) const {
  size_t done = 0;
  while (fd_ >= 0 && done < count) {
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (offset + done > uint64_t(INT64_MAX)) break;
    // pread takes its own offset and does not move the descriptor's position, which lets this
    // method be const and read in any order.
    ssize_t got = pread(fd_, static_cast<uint8_t*>(out) + done, count - done, off_t(offset + done));
    // A signal that interrupts the read is no failure; the same range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    // End of file and a read error both stop the loop, and the caller sees either as a short
    // count.
    if (got <= 0) break;
    done += size_t(got);
  }
  return done;
}

#endif

bool InputFile::ReadAt(uint64_t offset, void* out, size_t count) const {
  // Written as a subtraction because offset + count could itself wrap and look small.
  if (offset > UINT64_MAX - count) return false;
  return ReadSome(offset, out, count) == count;
}

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* bytes, std::string* error) {
  InputFile file;
  if (!file.Open(path, error)) return false;
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (file.size() > maxBytes) return FailWith(error, path, "file is larger than " + std::to_string(maxBytes) + " bytes");
  /* The size is only a hint: a file may grow while it is read, and some report 0. */
  std::vector<uint8_t> content(size_t(file.size()));
  size_t got = file.ReadSome(0, content.data(), content.size());
  if (got < content.size()) return FailWith(error, path, "read failed (the file shrank while it was read)");
  uint8_t chunk[65536];
  // Reads on past the recorded size until nothing comes back, which picks up growth and files that
  // report size 0.
  while (size_t more = file.ReadSome(content.size(), chunk, sizeof chunk)) {
    // The limit is tested before the chunk is added. With maxBytes 100000 and a reported size of
    // 0, chunks of 65536 and 34464 bytes fit exactly, and one more byte fails.
    if (content.size() + more > maxBytes)
      return FailWith(error, path, "file is larger than " + std::to_string(maxBytes) + " bytes");
    content.insert(content.end(), chunk, chunk + more);
  }
  *bytes = std::move(content);
  return true;
}

bool PathExists(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
#if defined(_WIN32)
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat info;
  // stat follows symbolic links, so a link whose target is gone counts as not existing.
  return stat(path.c_str(), &info) == 0;
#endif
}

bool CanReadRegularFile(const std::string& path, std::string* error) {
  InputFile file;
  // The file is closed again on return, so the answer holds for this moment only.
  return file.Open(path, error);
}

namespace {

std::string TemporaryNameFor(const std::string& path) {
  // The process id separates processes and the counter separates calls within one; it is atomic
  // because several threads may be writing files at once.
  static std::atomic<unsigned> counter{0};
#if defined(_WIN32)
  unsigned pid = unsigned(_getpid());
#else
  unsigned pid = unsigned(getpid());
#endif
  // Appending to the full path keeps the temporary in the target's directory, and so normally on
  // the same file system, which rename needs.
  return path + ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter++);
}

bool ReplaceFile(const std::string& from, const std::string& to) {
#if defined(_WIN32)
  // Without the flag MoveFileExA fails when the target exists; POSIX rename replaces it by itself.
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

/* Creates the temporary file exclusively: whatever already has its name
 * (a link planted there to make the writer overwrite the file it points to)
 * is passed over for the next name, never opened. */
FILE* CreateTemporary(const std::string& path, std::string* temporary) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    *temporary = TemporaryNameFor(path);
#if defined(_WIN32)
    // _O_BINARY prevents newline translation, which would alter the bytes of binary assets.
    const int fd = _open(temporary->c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
#endif
    if (fd >= 0) {
      FILE* file = fdopen(fd, "wb");
      // On success the FILE owns the descriptor and fclose closes it, so it is closed by hand only
      // when fdopen fails.
      if (file == nullptr) close(fd);
      return file;
    }
    // Only a taken name is worth another try. Other errors, such as a missing directory, would
    // repeat, and errno is left for Open to report.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() { Discard(); }

void AtomicFileWriter::Discard() {
  // Closing comes before removing, since Windows does not delete a file that is held open this
  // way. After a successful Commit both members are empty and Discard does nothing.
  if (file_ != nullptr) std::fclose(file_);
  if (!temporary_.empty()) std::remove(temporary_.c_str());
  file_ = nullptr;
  temporary_.clear();
}

bool AtomicFileWriter::Open(const std::string& path, std::string* error) {
  // Reopening abandons a file that was not committed, together with its temporary.
  Discard();
  path_ = path;
  failed_ = false;
  file_ = CreateTemporary(path, &temporary_);
  if (file_ == nullptr) {
    const std::string reason = std::strerror(errno), tried = temporary_;
    temporary_.clear();
    return FailWith(error, path, "cannot create " + tried + ": " + reason);
  }
  return true;
}

bool AtomicFileWriter::Write(std::string_view bytes) {
  if (file_ == nullptr || failed_) return false;
  // An empty view may hold a null pointer, so it skips fwrite. A short write sets failed_, which
  // stays set until the next Open.
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
  return !failed_;
}

bool AtomicFileWriter::Commit(std::string* error) {
  if (file_ == nullptr) return FailWith(error, path_, "not open");
  bool written = !failed_ && std::fflush(file_) == 0;
  // fclose stands first so that it runs even after a failed write. Its result counts too, because
  // closing can report a late write error.
  written = std::fclose(file_) == 0 && written;
  // The stream is gone after fclose, even a failed one, so the pointer is cleared before Discard
  // could close it twice.
  file_ = nullptr;
  // Discard clears temporary_, and the messages below still need the name.
  const std::string temporary = temporary_;
  if (!written) {
    Discard();
    return FailWith(error, path_, "write to " + temporary + " failed");
  }
  // The file is already flushed and closed here, so the rename puts only complete content at
  // path_.
  if (!ReplaceFile(temporary, path_)) {
    const std::string reason = std::strerror(errno);
    Discard();
    return FailWith(error, path_, "cannot replace with " + temporary + ": " + reason);
  }
  // The temporary name no longer belongs to this object; clearing it stops the destructor from
  // removing whatever later uses that name.
  temporary_.clear();
  return true;
}

bool WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes, std::string* error) {
  AtomicFileWriter file;
  if (!file.Open(path, error)) return false;
  // The result can be ignored: a failed write is remembered in failed_, and Commit then removes
  // the temporary and returns false.
  file.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return file.Commit(error);
}

}  // namespace gauge_formats
