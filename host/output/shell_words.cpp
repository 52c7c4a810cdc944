/* shell_words.cpp - the printed commands of shell_words.h. */
#include "output/shell_words.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace gauge_output {

namespace {

// The mutex and the string it guards are function-local statics, built on first use, so no
// start-up order between source files matters.
std::mutex& ProgramLock() {
  static std::mutex lock;
  return lock;
}
// Hands out a reference to the shared string itself; hold ProgramLock for as long as it is read or
// written.
std::string& RememberedProgram() {
  static std::string program;
  return program;
}

/* This program's file, as the system names it ("" when it cannot say). */
std::string OwnPath() {
#if defined(_WIN32)
  wchar_t wide[32768];
  const DWORD n = GetModuleFileNameW(nullptr, wide, DWORD(sizeof wide / sizeof wide[0]));
  // A path too long for the buffer is cut and reported as the full buffer size, so that count is
  // treated as failure rather than returning a shortened path.
  if (n == 0 || n >= sizeof wide / sizeof wide[0]) return {};
  // The first call only measures. Passing n rather than -1 leaves the terminator out of the count,
  // so the string gets exactly the path's bytes.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, int(n), nullptr, 0, nullptr, nullptr);
  std::string path(size_t(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide, int(n), path.data(), bytes, nullptr, nullptr);
  return path;
#else
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink writes no terminator, so the length has to come from n.
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
#endif
}

#if defined(_WIN32)
bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
#endif

}  // namespace

bool UnderWine() {
#if defined(_WIN32)
  // Wine's ntdll exports this name and Windows' own does not. The static keeps the first answer
  // for later calls.
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
#else
  return false;
#endif
}

Shell UserShell() {
#if defined(_WIN32)
  return UnderWine() ? Shell::kPosix : Shell::kWindows;
#else
  return Shell::kPosix;
#endif
}

std::string ShellWord(std::string_view word, Shell shell) {
  /* Backslashes are plain to cmd and PowerShell, and an escape to POSIX shells. */
  const char* const plainMarks = shell == Shell::kWindows ? "-_./=:,+@%\\" : "-_./=:,+@%";
  // An empty word must be quoted or it would vanish from the command line. Zero is excluded first
  // because strchr also matches the terminator of plainMarks.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [&](unsigned char c) {
    return std::isalnum(c) || (c != 0 && std::strchr(plainMarks, c) != nullptr);
  });
  if (plain) return std::string(word);
  std::string quoted;
  if (shell == Shell::kWindows) {
    /* The C runtime's argument splitting: inside double quotes a quote is
     * \", and backslashes are literal except in a run that ends at a quote
     * (or at the closing one), where each stands for half of itself. */
    quoted = "\"";
    // Backslashes are counted and held back, since how many to write depends on what follows the
    // run.
    size_t backslashes = 0;
    for (char c : word) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // One backslash before a quote becomes 1 * 2 + 1 = 3, then the quote; before an ordinary
      // letter it stays 1.
      quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      quoted += c;
      backslashes = 0;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
  }
  quoted = "'";
  // Nothing can be escaped inside single quotes, so it's becomes 'it'\''s': close, an escaped
  // quote, reopen.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ShellWord(std::string_view word) { return ShellWord(word, UserShell()); }

void RememberProgram(std::string_view argv0) {
  std::lock_guard<std::mutex> hold(ProgramLock());
  RememberedProgram() = std::string(argv0);
}

std::string LinuxPath(const std::string& windowsPath) {
#if defined(_WIN32)
  if (!UnderWine() || windowsPath.empty()) return {};
  /* Wine's own answer, for any drive it maps. */
  using ToUnix = char*(CDECL*)(const wchar_t*);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  FARPROC found = kernel == nullptr ? nullptr : GetProcAddress(kernel, "wine_get_unix_file_name");
  const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(found));
  if (toUnix != nullptr) {
    // The length -1 includes the terminator in chars; if conversion fails, wide stays an empty
    // string.
    const int chars = MultiByteToWideChar(CP_UTF8, 0, windowsPath.c_str(), -1, nullptr, 0);
    std::wstring wide(size_t(chars > 0 ? chars : 1), L'\0');
    if (chars > 0) MultiByteToWideChar(CP_UTF8, 0, windowsPath.c_str(), -1, wide.data(), chars);
    if (char* converted = toUnix(wide.c_str())) {
      std::string path(converted);
      // The returned text lives on the process heap and is freed here, once copied.
      HeapFree(GetProcessHeap(), 0, converted);
      if (!path.empty()) return path;
    }
  }
  /* Else drive Z:, which Wine maps to the root unless told otherwise. */
  if (windowsPath.size() >= 3 && (windowsPath[0] == 'Z' || windowsPath[0] == 'z') && windowsPath[1] == ':' &&
      (windowsPath[2] == '\\' || windowsPath[2] == '/')) {
    // Drops only the drive, keeping the slash that becomes the root.
    std::string path = windowsPath.substr(2);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }
  return {};
#else
  (void)windowsPath;
  return {};
#endif
}

std::string ProgramWords() {
  if (UnderWine()) {
    const std::string self = OwnPath();
    const std::string linuxSelf = LinuxPath(self);
    std::string runner;
    // A variable set to nothing counts as unset.
    if (const char* given = std::getenv("GAUGE_WINE_RUN"); given != nullptr && *given != '\0') runner = given;
#if defined(_WIN32)
    if (runner.empty()) {
      const size_t slash = self.find_last_of("\\/");
      const std::string dir = slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
      const std::string beside = dir + "gauge-wine-run";
      // When this yields no Linux path, runner stays empty and falls through to wine.
      if (IsFile(beside)) runner = LinuxPath(beside);
    }
#endif
    if (runner.empty()) runner = "wine";
    return ShellWord(runner, Shell::kPosix) + " " + ShellWord(linuxSelf.empty() ? self : linuxSelf, Shell::kPosix);
  }
  std::string program;
  {
    std::lock_guard<std::mutex> hold(ProgramLock());
    // Copied under the lock, so the rest works on a private string.
    program = RememberedProgram();
  }
  if (program.empty()) program = OwnPath();
  if (program.empty()) program = "gauge-host";
  return ShellWord(program);
}

}  // namespace gauge_output
