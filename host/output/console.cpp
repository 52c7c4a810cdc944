/* console.cpp - see console.h. */
#include "output/console.h"

#include <cstdarg>
#include <memory>
#include <mutex>

#if defined(_WIN32)
#include <io.h>
#endif

namespace gauge_output {

namespace {

// Set only inside the call_once below and read by Print after it, so no further lock is needed.
// Off Windows both stay false and Print does not flush.
bool stdoutIsConsole = false, stderrIsConsole = false;

}  // namespace

void UseConsoleBuffers() {
#if defined(_WIN32)
  static std::once_flag once;
  std::call_once(once, [] {
    stdoutIsConsole = _isatty(_fileno(stdout)) != 0;
    stderrIsConsole = _isatty(_fileno(stderr)) != 0;
    if (stdoutIsConsole) std::setvbuf(stdout, nullptr, _IOFBF, 16384);
    if (stderrIsConsole) std::setvbuf(stderr, nullptr, _IOFBF, 16384);
  });
#endif
}

int Print(std::FILE* stream, const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
  va_copy(again, args);
  const int size = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (size < 0) {
    va_end(again);
    return size;
  }
  const char* text = small;
  std::unique_ptr<char[]> large;
  // size leaves out the terminator: 1023 bytes still fit in small, 1024 need the heap.
  if (size_t(size) >= sizeof small) {
    large.reset(new char[size_t(size) + 1]);
    std::vsnprintf(large.get(), size_t(size) + 1, format, again);
    text = large.get();
  }
  va_end(again);
  // Must precede the write: setvbuf has to come before other operations on the stream.
  UseConsoleBuffers();
  if (std::fwrite(text, 1, size_t(size), stream) != size_t(size)) return -1;
  if ((stream == stdout && stdoutIsConsole) || (stream == stderr && stderrIsConsole)) std::fflush(stream);
  return size;
}

}  // namespace gauge_output
