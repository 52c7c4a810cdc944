/* formats_io.cpp - whole-file reading and atomic writing (see formats_io.h),
 * plus the ByteReader of byte_order.h. */
#include "formats_io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "byte_order.h"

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
#include <unistd.h>
#endif

namespace gauge_formats {

bool FailWith(std::string* error, const std::string& name, const std::string& what) {
  if (error) *error = name + ": " + what;
  return false;
}

std::span<const uint8_t> ByteReader::Bytes(size_t count, const char* field) {
  if (!ok_) return {};
  if (count > remaining()) {
    Fail(std::string("truncated: ") + field + " needs " + std::to_string(count) + " bytes at offset " +
         std::to_string(position_) + ", file has " + std::to_string(bytes_.size()));
    return {};
  }
  auto part = bytes_.subspan(position_, count);
  position_ += count;
  return part;
}

uint64_t ByteReader::Take(size_t count, const char* field) {
  auto part = Bytes(count, field);
  uint64_t value = 0;
  for (size_t i = 0; i < part.size(); ++i) value |= uint64_t(part[i]) << (8 * i);
  return value;
}

bool ByteReader::Header(const char* magic, uint16_t version, const char* kind) {
  auto found = Bytes(4, "magic");
  if (!ok_) return false;
  if (std::memcmp(found.data(), magic, 4) != 0) return Fail(std::string("not a ") + kind + " file (bad magic)");
  uint16_t foundVersion = U16("version");
  if (ok_ && foundVersion != version)
    return Fail(std::string(kind) + " version " + std::to_string(foundVersion) + " is not supported (expected " +
                std::to_string(version) + ")");
  return ok_;
}

bool ByteReader::Fail(const std::string& what) {
  if (ok_) FailWith(error_, name_, what);
  ok_ = false;
  return false;
}

std::string FileNameOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* bytes, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return FailWith(error, path, std::string("cannot open: ") + std::strerror(errno));
  std::vector<uint8_t> content;
  uint8_t chunk[65536];
  bool tooLarge = false;
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    if (content.size() + got > maxBytes) {
      tooLarge = true;
      break;
    }
    content.insert(content.end(), chunk, chunk + got);
  }
  bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (tooLarge) return FailWith(error, path, "file is larger than " + std::to_string(maxBytes) + " bytes");
  if (readError) return FailWith(error, path, "read failed");
  *bytes = std::move(content);
  return true;
}

namespace {

std::string TemporaryNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
#if defined(_WIN32)
  unsigned pid = unsigned(_getpid());
#else
  unsigned pid = unsigned(getpid());
#endif
  return path + ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter++);
}

bool ReplaceFile(const std::string& from, const std::string& to) {
#if defined(_WIN32)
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
    const int fd = _open(temporary->c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
#endif
    if (fd >= 0) {
      FILE* file = fdopen(fd, "wb");
      if (file == nullptr) close(fd);
      return file;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes, std::string* error) {
  std::string temporary;
  FILE* file = CreateTemporary(path, &temporary);
  if (!file) return FailWith(error, path, "cannot create " + temporary + ": " + std::strerror(errno));
  bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  written = std::fflush(file) == 0 && written;
  written = std::fclose(file) == 0 && written;
  if (!written) {
    std::remove(temporary.c_str());
    return FailWith(error, path, "write to " + temporary + " failed");
  }
  if (!ReplaceFile(temporary, path)) {
    std::string reason = std::strerror(errno);
    std::remove(temporary.c_str());
    return FailWith(error, path, "cannot replace with " + temporary + ": " + reason);
  }
  return true;
}

}  // namespace gauge_formats
