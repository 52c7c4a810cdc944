/* process.h - run a program as a child process and collect what it printed
 * (and the two small helpers that takes: reading a whole file, the process id).
 *
 * The host_app tests drive the built gauge-host program the way a gauge author
 * does, from outside: with arguments, in a working directory, judged by its
 * exit status, its output and the files it leaves. Natively the child is
 * forked and exec'd; in the 32-bit Windows build (under Wine) it is made with
 * CreateProcess.
 *
 *   ProcessResult r = RunProcess(GAUGE_HOST_PROGRAM, {"run", "s.json", "--out", "o"}, workDir);
 *   EXPECT_EQ(r.exitCode, 0) << r.err;
 */
#ifndef GAUGE_TESTS_HOST_APP_PROCESS_H
#define GAUGE_TESTS_HOST_APP_PROCESS_H

#include <filesystem>
#include <string>
#include <vector>

struct ProcessResult {
  int exitCode = -1; /* -1 when the program could not be started or did not exit normally */
  std::string out;   /* everything written to standard output (line ends as "\n" on both targets) */
  std::string err;   /* everything written to standard error */
};

/* Runs program with args in workDir (empty: the current directory) and waits for it. */
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir);

/* This test program's process id, so that scratch names of two runs at once
 * (two build directories) never meet. */
unsigned long CurrentProcessId();

/* Sets (or, with an empty value, removes) a variable of this process's
 * environment, which the programs it runs from then on inherit. */
void SetEnvironment(const std::string& name, const std::string& value);

/* The whole file, byte for byte ("" when it cannot be read): how RunProcess
 * collects the child's output, and how tests read the files it leaves. */
std::string ReadText(const std::filesystem::path& path);

/* The number (from 1) of the first line of the file at path that holds
 * text, or 0 when none does: where a test plug-in's fault is in its source,
 * so an expected line follows the source as it is edited. */
int LineHolding(const std::filesystem::path& path, const std::string& text);

#endif
