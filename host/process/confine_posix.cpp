/* confine_posix.cpp - a worker confined on Linux: the parent-death signal,
 * seccomp (libseccomp), Landlock and an address-space limit (see confine.h). */
#if !defined(_WIN32)
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "process/confine.h"
#include "process/stream_channel.h"
#include "process/worker_process.h"

namespace gauge_process {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

/* Landlock's ABI beyond what the system's header knows: the ruleset grew
 * network rules (ABI 4) and scopes (ABI 6), and files a truncate right (ABI 3). */
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};
constexpr uint64_t kFsTruncate = 1ull << 14;
constexpr uint64_t kNetBindTcp = 1ull << 0, kNetConnectTcp = 1ull << 1;
constexpr uint64_t kScopeAbstractUnix = 1ull << 0, kScopeSignal = 1ull << 1;
/* Every right that changes the file system; reading and executing stay open. */
constexpr uint64_t kFsWrites = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                               LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                               LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                               LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

int LandlockAbi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : int(abi);
}

/* A kernel without seccomp refuses to say which mode this process is in. */
bool SeccompAvailable() { return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0; }

/* Allows writes beneath path (all of them for a folder, file writes for a device). */
bool AllowWrites(int ruleset, const char* path, uint64_t rights) {
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  const bool added = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  close(fd);
  return added;
}

/* Writes only in scratch (and to /dev/null); no TCP; no signal or abstract socket beyond this process's domain. */
void RestrictWrites(const char* scratch) {
  const int abi = LandlockAbi();
  if (abi < 1) return;
  RulesetAttr attr{};
  attr.handledAccessFs = kFsWrites | (abi >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0) | (abi >= 3 ? kFsTruncate : 0);
  size_t size = sizeof attr.handledAccessFs;
  if (abi >= 4) {
    attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof attr;
  }
  const int ruleset = int(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return;
  if (scratch != nullptr && *scratch != '\0') AllowWrites(ruleset, scratch, attr.handledAccessFs);
  AllowWrites(ruleset, "/dev/null", LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? kFsTruncate : 0));
  syscall(SYS_landlock_restrict_self, ruleset, 0);
  close(ruleset);
}

/* The calls a plug-in may not make; each traps, so the crash guard names it in its call. */
struct Refused {
  const char* name;
  int number;
};
const Refused kRefused[] = {
    {"fork", SCMP_SYS(fork)},         {"vfork", SCMP_SYS(vfork)},
    {"clone", SCMP_SYS(clone)},       {"execve", SCMP_SYS(execve)},
    {"execveat", SCMP_SYS(execveat)}, {"kill", SCMP_SYS(kill)},
    {"tgkill", SCMP_SYS(tgkill)},     {"tkill", SCMP_SYS(tkill)},
    {"rt_sigqueueinfo", SCMP_SYS(rt_sigqueueinfo)}, {"rt_tgsigqueueinfo", SCMP_SYS(rt_tgsigqueueinfo)},
    {"pidfd_open", SCMP_SYS(pidfd_open)}, {"pidfd_send_signal", SCMP_SYS(pidfd_send_signal)},
    {"pidfd_getfd", SCMP_SYS(pidfd_getfd)}, {"ptrace", SCMP_SYS(ptrace)},
    {"process_vm_readv", SCMP_SYS(process_vm_readv)}, {"process_vm_writev", SCMP_SYS(process_vm_writev)},
    {"socket", SCMP_SYS(socket)},     {"prctl", SCMP_SYS(prctl)},
    {"setrlimit", SCMP_SYS(setrlimit)}, {"prlimit64", SCMP_SYS(prlimit64)},
    {"unshare", SCMP_SYS(unshare)},   {"setns", SCMP_SYS(setns)},
    {"mount", SCMP_SYS(mount)},       {"setsid", SCMP_SYS(setsid)},
    {"setpgid", SCMP_SYS(setpgid)},
};

void Filter(std::initializer_list<intptr_t> channel) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return;
  /* Every thread the worker has, should one have started before this. */
  seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
  bool ok = true;
  /* The channel stays open: closing it (or another descriptor onto it) says it is not open. */
  for (intptr_t fd : channel) {
    const scmp_arg_cmp first = SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(fd));
    const scmp_arg_cmp second = SCMP_A1(SCMP_CMP_EQ, scmp_datum_t(fd));
    ok = ok && seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EBADF), SCMP_SYS(close), 1, &first) == 0;
    ok = ok && seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EBADF), SCMP_SYS(dup2), 1, &second) == 0;
    ok = ok && seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EBADF), SCMP_SYS(dup3), 1, &second) == 0;
  }
  /* close_range would close it with the rest: the C library then closes them one by one. */
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(close_range), 0) == 0;
  /* A sanitized worker keeps only that: its leak checker forks a tracer, ptraces and signals. */
  if (kSanitized) {
    if (ok) seccomp_load(filter);
    seccomp_release(filter);
    return;
  }
  const uint32_t trap = SCMP_ACT_TRAP;
  const auto self = scmp_datum_t(getpid());
  const auto rule = [&](int number, unsigned count, const scmp_arg_cmp* args) {
    ok = ok && seccomp_rule_add_array(filter, trap, number, count, args) == 0;
  };
  const auto always = [&](int number) { rule(number, 0, nullptr); };
  /* A new process, not a new thread: fork, vfork, posix_spawn, system(). */
  always(SCMP_SYS(fork));
  always(SCMP_SYS(vfork));
  const scmp_arg_cmp noThread = SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0);
  rule(SCMP_SYS(clone), 1, &noThread);
  /* clone3's flags sit in memory no filter reads: the C library falls back to clone. */
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  always(SCMP_SYS(execve));
  always(SCMP_SYS(execveat));
  /* Signals to this process only (raise, abort, the crash guard); SIGSTOP of itself is noticed by the supervisor. */
  const scmp_arg_cmp other = SCMP_A0(SCMP_CMP_NE, self);
  for (int number : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)})
    rule(number, 1, &other);
  for (int number : {SCMP_SYS(tkill), SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_send_signal), SCMP_SYS(pidfd_getfd),
                     SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev)})
    always(number);
  /* No network: no new socket at all (the channel is made before this). */
  always(SCMP_SYS(socket));
  /* Nothing that loosens the rest: the parent-death signal, the memory limit, the process group. */
  const scmp_arg_cmp deathSignal = SCMP_A0(SCMP_CMP_EQ, PR_SET_PDEATHSIG);
  rule(SCMP_SYS(prctl), 1, &deathSignal);
  always(SCMP_SYS(setrlimit));
  const scmp_arg_cmp newLimit = SCMP_A2(SCMP_CMP_NE, 0);
  rule(SCMP_SYS(prlimit64), 1, &newLimit);
  for (int number : {SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(mount), SCMP_SYS(setsid), SCMP_SYS(setpgid)})
    always(number);
  if (ok) seccomp_load(filter);
  seccomp_release(filter);
}

/* The pages the process maps now, in bytes; 0 when unknown. */
unsigned long long MappedBytes() {
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(file, "%llu", &pages) == 1;
  std::fclose(file);
  return read ? pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) : 0;
}

RawStream* budgetStream = nullptr;

/* operator new found no memory within the budget: say so, after what was batched, and end. */
void OnMemorySpent() {
  SendMemorySpent(budgetStream);
  _exit(5);
}

}  // namespace

void ConfineThisWorker(RawStream* stream, std::initializer_list<intptr_t> channel) {
  /* The supervisor's end is the worker's: if it died before this line, so must the worker. */
  if (const char* supervisor = std::getenv(kSupervisorVariable)) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::strtol(supervisor, nullptr, 10) != long(getppid())) _exit(2);
  }
  const char* megabytes = std::getenv(kMemoryVariable);
  const unsigned long long budget = megabytes != nullptr ? std::strtoull(megabytes, nullptr, 10) : 0;
  if (budget > 0) {
    budgetStream = stream;
    std::set_new_handler(OnMemorySpent);
    if (!kSanitized) {
      const unsigned long long base = MappedBytes();
      if (base > 0) {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = rlim_t(base + (budget << 20));
        setrlimit(RLIMIT_AS, &limit);
      }
    }
  }
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  RestrictWrites(std::getenv(kScratchVariable));
  Filter(channel);
}

std::string LackingConfinement() {
  static std::string lacking;
  static std::once_flag probed;
  std::call_once(probed, [] {
    if (!SeccompAvailable())
      lacking += "this system has no seccomp filters: a worker may fork, exec, signal other processes and use the network\n";
    const int abi = LandlockAbi();
    if (abi < 1) {
      lacking += "this system has no Landlock: a worker may write outside its scratch folder\n";
    } else if (abi < 6) {
      lacking += "this system's Landlock has no signal scope (ABI " + std::to_string(abi) +
                 "): only seccomp keeps a worker from signalling other processes\n";
    }
  });
  return lacking;
}

std::string ConfinedCallName(long number) {
  for (const Refused& refused : kRefused)
    if (refused.number == number) return refused.name;
  return "";
}

}  // namespace gauge_process
#endif
