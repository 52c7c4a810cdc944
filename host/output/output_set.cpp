/* output_set.cpp - staged, locked, all-at-once output directories (see output_set.h).
 *
 * The same code serves Linux and 32-bit Windows; the platform parts are the
 * lock, exclusive creation of a file, and the directory swap.
 */
#include "output/output_set.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <stdio.h> /* renameat2 */
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace gauge_output {
namespace {

/* Large enough that a trace goes out in few system calls, small enough to
 * be nothing next to a run's pictures. */
constexpr size_t kStreamBuffer = 64 * 1024;

std::string PathText(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path PathOf(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string SystemError(int code) { return std::strerror(code); }

/* A name no other set (in this process or another) will pick: the process,
 * a counter, the clock and the system's random source. Exclusive creation
 * makes a clash harmless; this makes it rare. */
std::string FreshSuffix() {
  static std::atomic<unsigned> counter{0};
#if defined(_WIN32)
  const unsigned long pid = static_cast<unsigned long>(_getpid());
#else
  const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  std::random_device random;
  const uint64_t mixed = (uint64_t(random()) << 32) ^ uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         (uint64_t(pid) << 20) ^ counter++;
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  uint64_t rest = mixed;
  for (int i = 0; i < 10; ++i, rest /= 36) suffix += kDigits[rest % 36];
  return suffix;
}

/* A plain file name: no directory part, nothing a file system reads
 * specially. */
bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

#if defined(_WIN32)
std::wstring Wide(const fs::path& path) { return path.wstring(); }
#endif

/* Replaces target by staging in one step where the system can (both exist):
 * afterwards staging holds the earlier set. Falls back to two renames
 * through a fresh name beside them, undoing the first when the second fails.
 * *old is where the earlier set now is. */
bool SwapInto(const fs::path& staging, const fs::path& target, const fs::path& oldName, fs::path* old,
              std::string* reason) {
  std::error_code code;
  if (!fs::exists(fs::symlink_status(target, code))) {
#if defined(_WIN32)
    if (!MoveFileExW(Wide(staging).c_str(), Wide(target).c_str(), 0)) {
      *reason = "error " + std::to_string(GetLastError());
      return false;
    }
#else
    if (std::rename(staging.c_str(), target.c_str()) != 0) {
      *reason = SystemError(errno);
      return false;
    }
#endif
    old->clear();
    return true;
  }
#if !defined(_WIN32) && defined(RENAME_EXCHANGE)
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    *old = staging;
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EXDEV) {
    *reason = SystemError(errno);
    return false;
  }
#endif
#if defined(_WIN32)
  if (!MoveFileExW(Wide(target).c_str(), Wide(oldName).c_str(), 0)) {
    *reason = "cannot move the earlier outputs aside (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  if (!MoveFileExW(Wide(staging).c_str(), Wide(target).c_str(), 0)) {
    *reason = "error " + std::to_string(GetLastError());
    MoveFileExW(Wide(oldName).c_str(), Wide(target).c_str(), 0);
    return false;
  }
#else
  if (std::rename(target.c_str(), oldName.c_str()) != 0) {
    *reason = "cannot move the earlier outputs aside: " + SystemError(errno);
    return false;
  }
  if (std::rename(staging.c_str(), target.c_str()) != 0) {
    *reason = SystemError(errno);
    std::rename(oldName.c_str(), target.c_str());
    return false;
  }
#endif
  *old = oldName;
  return true;
}

}  // namespace

/* ---- the lock ----------------------------------------------------------------- */

/* An exclusive lock on a file beside the target. It lives outside the
 * target because the target itself is replaced; it is never removed, since
 * removing a lock file that another process is opening lets two runs lock
 * two different files. The system releases it when the process dies. */
struct OutputSet::Lock {
#if defined(_WIN32)
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Lock() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle); /* closing releases the lock */
  }
  bool Take(const fs::path& path, const OutputOptions& options, std::string* reason) {
    handle = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      *reason = "cannot open the lock file " + PathText(path) + " (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    OVERLAPPED whole = {};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) return true;
    if (!options.wait) {
      *reason = "another gauge-host run is writing this output directory (it holds " + PathText(path) + ")";
      return false;
    }
    if (options.onWait) options.onWait();
    whole = {};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) return true;
    *reason = "cannot lock " + PathText(path) + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
#else
  int fd = -1;
  ~Lock() {
    if (fd >= 0) close(fd); /* closing releases the lock */
  }
  bool Take(const fs::path& path, const OutputOptions& options, std::string* reason) {
    /* O_NOFOLLOW: a link planted at the lock's name is refused, not followed. */
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      *reason = "cannot open the lock file " + PathText(path) + ": " + SystemError(errno);
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) {
      *reason = "cannot lock " + PathText(path) + ": " + SystemError(errno);
      return false;
    }
    if (!options.wait) {
      *reason = "another gauge-host run is writing this output directory (it holds " + PathText(path) + ")";
      return false;
    }
    if (options.onWait) options.onWait();
    while (flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) {
        *reason = "cannot lock " + PathText(path) + ": " + SystemError(errno);
        return false;
      }
    return true;
  }
#endif
};

/* ---- the streamed file ----------------------------------------------------------- */

StreamedFile::StreamedFile(OutputSet* set, std::string name, int fd) : set_(set), name_(std::move(name)), fd_(fd) {
  if (fd_ >= 0) buffer_.reserve(kStreamBuffer);
}

StreamedFile::~StreamedFile() {
  if (fd_ >= 0) close(fd_);
}

bool StreamedFile::ok() const { return fd_ >= 0 && set_->ok(); }

bool StreamedFile::Write(std::string_view bytes) {
  if (!ok()) return false;
  if (buffer_.size() + bytes.size() > kStreamBuffer && !Drain()) return false;
  if (bytes.size() >= kStreamBuffer) /* too large to be worth a copy */
    return set_->WriteAll(fd_, name_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  buffer_.append(bytes);
  return true;
}

bool StreamedFile::Drain() {
  if (buffer_.empty()) return ok();
  const bool written = ok() && set_->WriteAll(fd_, name_, reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size());
  buffer_.clear();
  return written;
}

bool StreamedFile::Close() {
  if (fd_ < 0) return false;
  const bool drained = Drain();
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0 && drained) return set_->Fail("cannot write " + name_ + ": " + SystemError(errno));
  return drained;
}

/* ---- the set ------------------------------------------------------------------- */

std::unique_ptr<OutputSet> OutputSet::Open(const std::string& target, OutputOptions options, std::string* error) {
  std::unique_ptr<OutputSet> set(new OutputSet());
  set->shown_ = target;
  set->options_ = std::move(options);
  const auto fail = [&](const std::string& what) {
    *error = target + ": " + what;
    return nullptr;
  };
  if (target.empty()) return fail("no output directory named");
  std::error_code code;
  fs::path path = fs::absolute(PathOf(target), code).lexically_normal();
  if (code) return fail("cannot use the path: " + code.message());
  if (!path.has_filename()) path = path.parent_path(); /* "out/" */
  /* A link to a directory stands for that directory: it is the directory
   * that gets replaced, and the link stays. */
  if (fs::is_symlink(fs::symlink_status(path, code))) {
    const fs::path real = fs::canonical(path, code);
    if (code || !fs::is_directory(real, code)) return fail("is a symbolic link to something other than a directory");
    path = real;
  }
  if (!path.has_filename() || path == path.root_path()) return fail("cannot replace a file system's root");
  const fs::file_status status = fs::symlink_status(path, code);
  if (fs::exists(status) && !fs::is_directory(status)) return fail("exists and is not a directory");
  const fs::path parent = path.parent_path();
  fs::create_directories(parent, code);
  if (code) return fail("cannot make the directory " + PathText(parent) + ": " + code.message());
  set->target_ = path;
  const std::string name = PathText(path.filename());

  set->lock_ = std::make_unique<Lock>();
  std::string reason;
  if (!set->lock_->Take(parent / ("." + name + ".lock"), set->options_, &reason)) return fail(reason);

  /* With the lock held, nothing else is using staging or earlier-set
   * directories of this target: any left are from a run that died. */
  const std::string newPrefix = "." + name + ".new-", oldPrefix = "." + name + ".old-";
  for (fs::directory_iterator it(parent, code), end; !code && it != end; it.increment(code)) {
    const std::string entry = PathText(it->path().filename());
    if (entry.starts_with(newPrefix) || entry.starts_with(oldPrefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored); /* a link is removed itself, never followed */
    }
  }

  if (!set->CheckReplaceable(&reason)) return fail(reason);

  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path staging = parent / (newPrefix + FreshSuffix());
    /* True only when this call made the directory: never one that was there. */
    if (fs::create_directory(staging, code)) {
      set->staging_ = staging;
      break;
    }
    if (code) return fail("cannot make the staging directory " + PathText(staging) + ": " + code.message());
  }
  if (set->staging_.empty()) return fail("cannot find a free name for the staging directory");
#if !defined(_WIN32)
  chmod(set->staging_.c_str(), 0700); /* nobody else adds anything while it is staged */
#endif
  return set;
}

bool OutputSet::CheckReplaceable(std::string* reason) const {
  std::error_code code;
  if (!fs::is_directory(fs::symlink_status(target_, code))) return true;
  for (fs::directory_iterator it(target_, code), end; !code && it != end; it.increment(code)) {
    const std::string entry = PathText(it->path().filename());
    const bool file = fs::is_regular_file(it->symlink_status(code));
    if (!file || !options_.isOutputName || !options_.isOutputName(entry)) {
      *reason = "holds " + entry +
                ", which is not an output of gauge-host; a run replaces its output directory's whole contents, "
                "so give an empty or new directory";
      return false;
    }
  }
  if (code) *reason = "cannot read the directory: " + code.message();
  return !code;
}

OutputSet::~OutputSet() {
  if (!committed_) Discard();
}

void OutputSet::Discard() {
  streams_.clear(); /* closes them: Windows removes no directory with open files */
  if (!staging_.empty()) {
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
    staging_.clear();
  }
}

bool OutputSet::Fail(const std::string& what) {
  if (error_.empty()) error_ = shown_ + ": " + what;
  return false;
}

bool OutputSet::Claim(const std::string& name) {
  if (committed_) return Fail("the outputs were already put in place; cannot add " + name);
  if (!IsPlainName(name)) return Fail("\"" + name + "\" is not a plain file name");
  for (const std::string& known : names_)
    if (known == name) return Fail(name + " is written twice");
  names_.push_back(name);
  return true;
}

int OutputSet::Create(const std::string& name) {
  const fs::path path = staging_ / PathOf(name);
  /* Exclusive: the file is new, whatever was planted under its name. */
#if defined(_WIN32)
  const int fd = _wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
#endif
  if (fd < 0) Fail("cannot create " + name + ": " + SystemError(errno));
  return fd;
}

bool OutputSet::WriteAll(int fd, const std::string& name, const uint8_t* bytes, size_t size) {
  if (!ok()) return false;
  while (size > 0) {
    size_t chunk = size > (1u << 30) ? (1u << 30) : size;
    if (options_.failAfterBytes > 0 && written_ + chunk > options_.failAfterBytes) {
      chunk = size_t(options_.failAfterBytes - written_);
      if (chunk == 0) return Fail("cannot write " + name + ": " + SystemError(ENOSPC));
    }
#if defined(_WIN32)
    const int done = _write(fd, bytes, unsigned(chunk));
#else
    const ssize_t done = write(fd, bytes, chunk);
#endif
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return Fail("cannot write " + name + ": " + SystemError(done < 0 ? errno : ENOSPC));
    bytes += done;
    size -= size_t(done);
    written_ += uint64_t(done);
  }
  return true;
}

StreamedFile& OutputSet::Stream(const std::string& name) {
  const int fd = ok() && Claim(name) ? Create(name) : -1;
  streams_.push_back(std::unique_ptr<StreamedFile>(new StreamedFile(this, name, fd)));
  return *streams_.back();
}

bool OutputSet::WriteFile(const std::string& name, std::span<const uint8_t> bytes) {
  if (!ok() || !Claim(name)) return false;
  const int fd = Create(name);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, name, bytes.data(), bytes.size());
  if (close(fd) != 0 && written) return Fail("cannot write " + name + ": " + SystemError(errno));
  return written;
}

bool OutputSet::WriteFile(const std::string& name, std::string_view text) {
  return WriteFile(name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool OutputSet::Commit(std::string* error) {
  const auto fail = [&] {
    *error = error_;
    Discard();
    return false;
  };
  if (committed_) {
    *error = shown_ + ": the outputs were already put in place";
    return false;
  }
  for (const auto& stream : streams_)
    if (stream->fd_ >= 0) stream->Close();
  streams_.clear();
  /* Only what this set wrote goes in place: anything else in the staging
   * directory was put there by someone else (a plug-in, say) and goes. */
  if (ok()) {
    std::error_code listed;
    std::vector<fs::path> planted;
    for (const auto& entry : fs::directory_iterator(staging_, listed))
      if (std::find(names_.begin(), names_.end(), PathText(entry.path().filename())) == names_.end())
        planted.push_back(entry.path());
    for (const fs::path& path : planted) {
      std::error_code removed;
      fs::remove_all(path, removed);
      if (removed) Fail("cannot remove " + PathText(path.filename()) + ", which this run did not write, from its outputs");
    }
  }
  /* Whatever was added to the target while the run went is not the host's to delete. */
  std::string foreign;
  if (ok() && !CheckReplaceable(&foreign)) Fail(foreign);
  if (!ok()) return fail();
#if !defined(_WIN32)
  /* Every file is written: readable as an ordinary directory from now on. */
  chmod(staging_.c_str(), 0755);
#endif
  fs::path old;
  std::string reason;
  const fs::path oldName = target_.parent_path() / ("." + PathText(target_.filename()) + ".old-" + FreshSuffix());
  if (!SwapInto(staging_, target_, oldName, &old, &reason)) {
    Fail("cannot put the new outputs in place: " + reason);
    return fail();
  }
  committed_ = true;
  staging_.clear();
  if (!old.empty()) {
    std::error_code ignored;
    fs::remove_all(old, ignored);
  }
  return true;
}

}  // namespace gauge_output
