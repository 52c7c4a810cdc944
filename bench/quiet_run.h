/* quiet_run.h - the benchmarks' way of running a program of ours (gauge-host
 * run, validate) as a user would, with what it prints thrown away: its output
 * would otherwise be timed with the terminal's speed.
 *
 *   const int status = bench::RunQuietly({host, "run", scenario, "--quiet"});
 *
 * Native only, like the benchmarks. Header-only: each benchmark is one file.
 */
#ifndef GAUGE_BENCH_QUIET_RUN_H
#define GAUGE_BENCH_QUIET_RUN_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace bench {

/* Runs words[0] with the rest as its arguments, stdout (and, unless
 * keepStderr, stderr) to /dev/null, and waits for it; its exit status, or -1
 * when it could not start or did not exit by itself. */
inline int RunQuietly(const std::vector<std::string>& words, bool keepStderr = false) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!keepStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = 0;
  const bool ran = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid;
  posix_spawn_file_actions_destroy(&actions);
  return ran && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bench

#endif
