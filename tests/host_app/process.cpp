/* process.cpp - RunProcess for Linux (fork/exec) and Windows (CreateProcess). */
#include "process.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Binary mode keeps the bytes as written, so any CRLF is still there for the caller to deal with.
// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned long CurrentProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// An empty value removes the variable on both platforms, since _putenv_s treats an empty string as
// a removal. The change is made to this process, and children started later by RunProcess inherit
// it.
void SetEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  if (value.empty()) unsetenv(name.c_str());
  else setenv(name.c_str(), value.c_str(), 1);
#endif
}

namespace {

/* Output goes through files rather than pipes, so a chatty child can never
 * block on a full pipe while the parent waits for it. */
struct CaptureFiles {
  CaptureFiles() {
    // The process id in the name keeps test processes running side by side apart; the counter does
    // the same for calls within one process.
    static std::atomic<int> counter{0}; /* runs may start from several threads at once */
    const auto base = std::filesystem::temp_directory_path() /
                      ("gauge_host_app_capture_" + std::to_string(CurrentProcessId()) + "_" +
                       std::to_string(counter++));
    out = base.string() + ".out";
    err = base.string() + ".err";
  }
  ~CaptureFiles() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, for
    // instance when the child never created the files.
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    std::filesystem::remove(err, ignored);
  }
  std::string out, err;
};

}  // namespace

#ifdef _WIN32

namespace {

/* Quotes one argument by the rules the C runtime uses to split a command line. */
std::string Quote(const std::string& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line and shift
  // those after it.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there each is doubled and one more escapes the
    // quote, so a\"b gets three backslashes before its quote. Before any other character the run
    // is copied unchanged.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // A trailing run is doubled so that it cannot escape the closing quote: "my dir\" is passed as
  // "my dir\\".
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

HANDLE OpenForChild(const std::string& path) {
  // TRUE makes the handle inheritable; without it the child could not use it as its standard
  // output or error.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir) {
  ProcessResult result;
  CaptureFiles files;
  std::string commandLine = Quote(program);
  for (const std::string& arg : args) commandLine += " " + Quote(arg);
  HANDLE out = OpenForChild(files.out), err = OpenForChild(files.err);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back('\0');
  // With no application name given, the program is taken from the first token of the command line,
  // which is why it is quoted too.
  const BOOL started = CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      workDir.empty() ? nullptr : workDir.c_str(), &startup, &process);
  CloseHandle(out);
  CloseHandle(err);
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exitCode = int(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  /* The child's C runtime writes text with CRLF line ends; tests compare lines. */
  result.out = WithoutCarriageReturns(ReadText(files.out));
  result.err = WithoutCarriageReturns(ReadText(files.err));
  if (!started) result.err = "could not start " + program;
  return result;
}

#else

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir) {
  ProcessResult result;
  CaptureFiles files;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // These pointers borrow the strings' own buffers, so argv must not change or go away before
  // execv.
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(files.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(files.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Redirection comes before chdir, so the capture paths are resolved against the parent's
    // directory. A relative program path, however, is resolved after it, against workDir.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    execv(program.c_str(), pointers.data());
    _exit(127);
  }
  int status = 0;
  // Testing child > 0 first matters when fork fails: waitpid(-1) would wait for any other child of
  // this process.
  const bool reaped = child > 0 && waitpid(child, &status, 0) == child;
  if (reaped && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.out = ReadText(files.out);
  result.err = ReadText(files.err);
  /* A program ended by a signal says nothing itself: the failure names it. */
  if (reaped && WIFSIGNALED(status))
    result.err += "[" + program + " was ended by signal " + std::to_string(WTERMSIG(status)) + "]\n";
  return result;
}

#endif

// Lines count from 1, so 0 can mean that no line holds the text or that the file could not be
// read.
int LineHolding(const std::filesystem::path& path, const std::string& text) {
  std::istringstream lines(ReadText(path));
  int number = 0;
  for (std::string line; std::getline(lines, line);)
    if (++number, line.find(text) != std::string::npos) return number;
  return 0;
}
