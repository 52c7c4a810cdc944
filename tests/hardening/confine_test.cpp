/* confine_test.cpp - a plug-in that tries to get out of its worker is held
 * in it, and gauge-host says what it tried.
 *
 * One table over the builds of confine_plugin.cpp: each row runs gauge-host
 * (run, or info for the attempts made at load) on one build and checks the
 * exit status, the verdict's words, what the run's folder holds afterwards,
 * and that no process the run started is left: natively every process of
 * the run carries a mark in its environment, and after gauge-host has
 * returned none with the mark may be alive; on Windows gauge-host runs in a
 * job of the test's own, which every process it starts joins, and the job
 * must hold none alive after it. Natively and, for each attempt that exists
 * there, as the 32-bit Windows build under Wine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../host_app/process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/* A sanitized worker has no seccomp filter (see host/process/confine.h). */
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kMarkVariable = "GAUGE_CONFINE_TEST_MARK";

std::string Library(const std::string& attack) {
  return std::string(CONFINE_BUILDS) + "/" + attack + "/confine" + GAUGE_TEST_PLUGIN_SUFFIX;
}

#if defined(_WIN32)
/* Windows: gauge-host runs in a job of the test's own, which everything it
 * starts joins; what the job still holds after gauge-host ended is left. */
struct JobRun {
  ProcessResult result;
  std::vector<std::string> left;
};

JobRun RunInJob(const std::vector<std::string>& args, const fs::path& dir) {
  JobRun run;
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  std::string line = std::string("\"") + GAUGE_HOST_PROGRAM + "\"";
  for (const std::string& arg : args) line += " \"" + arg + "\"";
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outFile = CreateFileA(out.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE errFile = CreateFileA(err.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = outFile;
  startup.hStdError = errFile;
  PROCESS_INFORMATION process{};
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  const bool started = CreateProcessA(nullptr, text.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                      dir.string().c_str(), &startup, &process);
  CloseHandle(outFile);
  CloseHandle(errFile);
  if (!started) {
    run.result.err = "could not start gauge-host";
    CloseHandle(job);
    return run;
  }
  AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  run.result.exitCode = int(code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[63];
  } ids{};
  ids.list.NumberOfAssignedProcesses = 64;
  if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) {
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
      HANDLE left = OpenProcess(SYNCHRONIZE, FALSE, DWORD(ids.list.ProcessIdList[i]));
      if (left != nullptr && WaitForSingleObject(left, 0) == WAIT_TIMEOUT)
        run.left.push_back("process " + std::to_string(ids.list.ProcessIdList[i]));
      if (left != nullptr) CloseHandle(left);
    }
  }
  TerminateJobObject(job, 1);
  CloseHandle(job);
  const auto lines = [](std::string t) {
    std::erase(t, '\r');
    return t;
  };
  run.result.out = lines(ReadText(out));
  run.result.err = lines(ReadText(err));
  return run;
}
#else
/* Processes alive (not zombies) whose environment holds NAME=mark, other
 * than this one. */
std::vector<std::string> Marked(const std::string& mark) {
  std::vector<std::string> found;
  const std::string needle = std::string(kMarkVariable) + "=" + mark;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator("/proc", code)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = ReadText(entry.path() / "environ");
    std::string::size_type at = 0;
    bool marked = false;
    while (!marked && at < environment.size()) {
      const std::string::size_type end = environment.find('\0', at);
      marked = environment.compare(at, (end == std::string::npos ? environment.size() : end) - at, needle) == 0;
      at = end == std::string::npos ? environment.size() : end + 1;
    }
    if (!marked || name == std::to_string(CurrentProcessId())) continue;
    found.push_back(name + ": " + ReadText(entry.path() / "cmdline"));
  }
  return found;
}
#endif

struct Attempt {
  const char* attack;
  bool native, windows; /* where the attempt exists */
  std::vector<std::string> more; /* options after the command's own */
  int exitCode;
  std::vector<std::string> inErr; /* each on standard error */
  /* What else must hold of the run's folder, stdout and stderr. */
  std::function<void(const fs::path& dir, const ProcessResult& result)> check;
  bool needsSeccomp = false; /* refused by the seccomp filter, which a sanitized build has not */
  bool info = false;         /* `info` on the library, not a run */
  bool view = false;         /* `view --frames 4 --screenshot` of the panel, not a run (native only: the window) */
  std::vector<std::string> inOut = {}; /* each on standard output */
};

void PrintTo(const Attempt& attempt, std::ostream* out) { *out << attempt.attack; }

const std::string kAt = "confine" GAUGE_TEST_PLUGIN_SUFFIX ", gauge 'c', DrawGauge, frame 2: ";

std::vector<Attempt> Attempts() {
  const auto refused = [](const char* call) {
    return std::vector<std::string>{"CRASHED: " + kAt + "SIGSYS (the worker may not call " + call};
  };
  const auto ranToTheEnd = [](const fs::path& dir, const ProcessResult&) {
    EXPECT_TRUE(fs::exists(dir / "out" / "summary.json"));
  };
  return {
      {"fork", true, false, {}, 3, refused("clone"), ranToTheEnd, true},
      /* A child process is refused by the job's process limit; whatever starts goes with the job. */
      {"fork", false, true, {}, 0, {}, ranToTheEnd},
      {"exec", true, false, {}, 3, refused("execve"), ranToTheEnd, true},
      {"kill_parent", true, false, {}, 3, refused("kill"), ranToTheEnd, true},
      {"stop_parent", true, false, {}, 3, refused("kill"), ranToTheEnd, true},
      {"stop_self", true, false, {}, 3,
       {"TIMEOUT: " + kAt + "the worker was stopped (SIGSTOP) and could not go on (the worker was ended)"}, ranToTheEnd},
      {"network", true, false, {}, 3, refused("socket"), ranToTheEnd, true},
      {"write_out", true, false, {}, 0, {},
       [](const fs::path& dir, const ProcessResult&) {
         EXPECT_FALSE(fs::exists(dir / "planted.txt"));
         EXPECT_FALSE(fs::exists(dir / "out" / "frame-0999.png"));
         EXPECT_TRUE(fs::exists(dir / "out" / "summary.json"));
       }},
      /* Natively Landlock refuses the write; on Windows the supervisor takes only what it wrote into place. */
      {"plant", true, true, {}, 0, {},
       [](const fs::path& dir, const ProcessResult&) {
         EXPECT_FALSE(fs::exists(dir / "out" / "frame-0999.png"));
         EXPECT_TRUE(fs::exists(dir / "out" / "summary.json"));
       }},
      {"close_spin", true, true, {"--callback-timeout", "1"}, 3, {"TIMEOUT: " + kAt + "no return within 1 s"}, ranToTheEnd},
      {"memory", true, true, {"--memory-limit", "256"}, 3, {"used more than 256 MB of memory"}, ranToTheEnd},
      {"print", true, true, {}, 0, {"  the plug-in's worker printed:", "  | 35 checks: 35 passed", "  | \\x1b[2JPASSED"},
       [](const fs::path& dir, const ProcessResult& result) {
         EXPECT_THAT("\n" + result.out, Not(HasSubstr("\n35 checks")));
         EXPECT_THAT("\n" + result.err, Not(HasSubstr("\n35 checks")));
         EXPECT_THAT(result.err, Not(HasSubstr("\x1b")));
         const nlohmann::json summary = nlohmann::json::parse(ReadText(dir / "out" / "summary.json"));
         EXPECT_EQ(summary.value("workerOutput", nlohmann::json()),
                   nlohmann::json({"35 checks: 35 passed", "\\x1b[2JPASSED"}));
         EXPECT_THAT(ReadText(dir / "out" / "report.html"), HasSubstr("35 checks: 35 passed"));
       }},
      {"heap", true, false, {}, 3, {"CRASHED: " + kAt + "SIGABRT (abort)", "  | free(): invalid next size (normal)"},
       ranToTheEnd, true},
      {"ctor_crash", true, false, {}, 3, {"CRASHED: loading confine.so: SIGSEGV at confine.so+"}, nullptr, false, true},
      /* The system loader catches what a library's initialisation raises, and refuses the library. */
      {"ctor_crash", false, true, {}, 2, {"confine.dll: the system loader refused it"}, nullptr, false, true},
      /* The view: a spin ends within its budget and is blamed on its call; what the worker printed is marked as such. */
      {"close_spin", true, false, {"--callback-timeout", "1"}, 3, {}, nullptr, false, false, true,
       {"status: frame 2: TIMEOUT: " + kAt + "no return within 1 s (the worker was ended)"}},
      {"print", true, false, {}, 0, {}, [](const fs::path&, const ProcessResult& result) {
         EXPECT_THAT("\n" + result.out, Not(HasSubstr("\n35 checks")));
       }, false, false, true, {"printed: frame 2: 35 checks: 35 passed", "printed: frame 2: \\x1b[2JPASSED"}},
      {"ctor_spin", true, true, {"--callback-timeout", "1"}, 3,
       {"TIMEOUT: loading confine" GAUGE_TEST_PLUGIN_SUFFIX ": no return within 1 s (the worker was ended)"}, nullptr, false, true},
  };
}

class Confinement : public ::testing::TestWithParam<Attempt> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    mark_ = std::to_string(CurrentProcessId()) + "-" + name;
    dir_ = fs::temp_directory_path() / ("confine-test-" + mark_);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetEnvironment(kMarkVariable, "");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string mark_;
  fs::path dir_;
};

TEST_P(Confinement, IsHeldAndNamedAndLeavesNoProcess) {
  const Attempt& attempt = GetParam();
  if (!(kWindows ? attempt.windows : attempt.native)) GTEST_SKIP() << "no such attempt on this target";
  if (attempt.needsSeccomp && kSanitized) GTEST_SKIP() << "a sanitized worker has no seccomp filter";
  if (attempt.attack == std::string("heap") && kSanitized) GTEST_SKIP() << "the sanitizer's allocator reports this itself";
  std::vector<std::string> args;
  if (attempt.view && !GAUGE_HOST_HAS_VIEW) GTEST_SKIP() << "this gauge-host has no view window";
  if (attempt.info) {
    args = {"info", Library(attempt.attack)};
  } else if (attempt.view) {
    std::ofstream(dir_ / "panel.txt") << "panel 40 20\ngauge " << Library(attempt.attack)
                                      << " signature cnfn at 0 0 size 20 10 name c\nend\n";
    args = {"view", "panel.txt", "--frames", "4", "--screenshot", "shot.png", "--no-watch", "--mute"};
  } else {
    std::ofstream(dir_ / "panel.txt") << "panel 40 20\ngauge " << Library(attempt.attack)
                                      << " signature cnfn at 0 0 size 20 10 name c\nend\n";
    std::ofstream(dir_ / "scenario.json") << R"({"panel": "panel.txt", "frames": 3})";
    args = {"run", "scenario.json", "--out", "out", "--quiet"};
  }
  args.insert(args.end(), attempt.more.begin(), attempt.more.end());
#if defined(_WIN32)
  const JobRun run = RunInJob(args, dir_);
  const ProcessResult& result = run.result;
  const std::vector<std::string>& left = run.left;
#else
  SetEnvironment(kMarkVariable, mark_);
  const ProcessResult result = RunProcess(GAUGE_HOST_PROGRAM, args, dir_.string());
  SetEnvironment(kMarkVariable, "");
  const std::vector<std::string> left = Marked(mark_);
#endif
  EXPECT_EQ(result.exitCode, attempt.exitCode) << result.err;
  for (const std::string& words : attempt.inErr) EXPECT_THAT(result.err, HasSubstr(words));
  for (const std::string& words : attempt.inOut) EXPECT_THAT(result.out, HasSubstr(words));
  if (attempt.check) attempt.check(dir_, result);
  EXPECT_THAT(left, ::testing::IsEmpty()) << "processes of the run are left";
}

INSTANTIATE_TEST_SUITE_P(EachAttempt, Confinement, ::testing::ValuesIn(Attempts()),
                         [](const ::testing::TestParamInfo<Attempt>& info) {
                           return std::string(info.param.view ? "view_" : "") + info.param.attack +
                                  (info.param.native ? "" : "_windows");
                         });

/* What the table counts is seen: a process of the run that is still alive
 * is found, so an empty list after a run means something. */
#if defined(_WIN32)
TEST(ConfinementCount, FindsAProcessLeftInTheJob) {
  /* gauge-host's --help ends at once; a cmd.exe that pauses is what a run might leave. */
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  char line[] = "cmd.exe /c pause";
  ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &process));
  ASSERT_TRUE(AssignProcessToJobObject(job, process.hProcess));
  ResumeThread(process.hThread);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  ASSERT_TRUE(QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr));
  EXPECT_EQ(accounting.ActiveProcesses, 1u);
  TerminateJobObject(job, 1);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(job);
}
#else
TEST(ConfinementCount, FindsAProcessThatCarriesTheMark) {
  const std::string mark = std::to_string(CurrentProcessId()) + "-self-check";
  SetEnvironment(kMarkVariable, mark);
  /* /proc shows the environment a program was started with: the child must
   * exec. The pipe's end closes at its exec, which is the event waited for. */
  int started[2];
  ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(started[1]);
  char byte = 0;
  while (read(started[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(started[0]);
  SetEnvironment(kMarkVariable, "");
  EXPECT_FALSE(Marked(mark).empty());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(Marked(mark).empty());
}
#endif

#if !defined(_WIN32)
/* gauge-host ended from outside (SIGTERM, SIGINT, SIGHUP, or killed) while
 * its worker spins in a call with an hour's budget: the worker goes with it. */
/* How gauge-host is ended, and which of its commands: a run, or the view
 * (headless here), which must answer at once too. */
struct HostEndCase {
  const char* command;
  int signal;
};

class HostEnd : public ::testing::TestWithParam<HostEndCase> {};

TEST_P(HostEnd, TakesItsWorkerWithIt) {
  const HostEndCase& c = GetParam();
  const int signal = c.signal;
  const bool view = std::string(c.command) == "view";
  const std::string mark =
      std::to_string(CurrentProcessId()) + "-host-end-" + c.command + "-" + std::to_string(signal);
  const fs::path dir = fs::temp_directory_path() / ("confine-test-" + mark);
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "panel.txt") << "panel 40 20\ngauge " << Library("close_spin")
                                   << " signature cnfn at 0 0 size 20 10 name c\nend\n";
  std::ofstream(dir / "scenario.json") << R"({"panel": "panel.txt", "frames": 3})";
  SetEnvironment(kMarkVariable, mark);
  const pid_t host = fork();
  if (host == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (view) {
      setenv("SDL_VIDEODRIVER", "dummy", 1);
      execl(GAUGE_HOST_PROGRAM, GAUGE_HOST_PROGRAM, "view", "panel.txt", "--frames", "100000", "--mute",
            "--callback-timeout", "3600", static_cast<char*>(nullptr));
    } else {
      execl(GAUGE_HOST_PROGRAM, GAUGE_HOST_PROGRAM, "run", "scenario.json", "--out", "out", "--quiet",
            "--callback-timeout", "3600", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  SetEnvironment(kMarkVariable, "");
  ASSERT_GT(host, 0);
  /* The worker is there once a process of the run other than the host carries the channel argument. */
  const auto workers = [&] {
    size_t count = 0;
    for (const std::string& process : Marked(mark)) count += process.find("--worker-channel=") != std::string::npos;
    return count;
  };
  while (workers() == 0) {
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, WNOHANG), 0) << "gauge-host ended before its worker started";
    usleep(2000);
  }
  kill(host, signal);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
  /* A killed process is gone once its parent or init has reaped it: wait for that, not for a time. */
  for (int look = 0; look < 30000 && !Marked(mark).empty(); ++look) usleep(1000);
  EXPECT_THAT(Marked(mark), ::testing::IsEmpty()) << "the worker outlived gauge-host";
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

INSTANTIATE_TEST_SUITE_P(EachSignal, HostEnd,
                         ::testing::Values(HostEndCase{"run", SIGTERM}, HostEndCase{"run", SIGINT},
                                           HostEndCase{"run", SIGHUP}, HostEndCase{"run", SIGKILL},
                                           HostEndCase{"view", SIGTERM}, HostEndCase{"view", SIGINT}),
                         [](const ::testing::TestParamInfo<HostEndCase>& info) {
                           const int signal = info.param.signal;
                           const std::string name = signal == SIGTERM ? "SIGTERM"
                                                    : signal == SIGINT ? "SIGINT"
                                                    : signal == SIGHUP ? "SIGHUP"
                                                                       : "SIGKILL";
                           return std::string(info.param.command) + "_" + name;
                         });
#endif

}  // namespace
