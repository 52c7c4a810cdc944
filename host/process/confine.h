/* confine.h - what a worker may do, and how each platform holds it to that;
 * private to host/process (Worker::Start sets the limits up, the worker's
 * ConnectToSupervisor applies them before it returns, so before any plug-in
 * code runs).
 *
 *   what                      Linux                                   Windows
 *   end with the supervisor   process group, parent-death signal      job object, kill on close
 *   no fork, no exec          seccomp: clone without threads, execve  job: one active process
 *   signal/stop/trace others  seccomp: kill/tgkill of another pid,    -
 *                             ptrace; Landlock signal scope
 *   no network                seccomp: socket(); Landlock TCP rules   -
 *   writes only in scratch    Landlock: write rights beneath it       -
 *   memory budget             RLIMIT_AS over what it holds at start,  job: process memory limit
 *                             and the supervisor's look at its RSS
 *
 * A forbidden system call traps (SIGSYS), so the crash guard reports it in
 * the call that made it, with the call's name (ConfinedCallName). A failed
 * allocation against the budget sends kMemorySpentMessage and ends the
 * worker. The supervisor tells, once per process, which mechanisms the
 * machine lacks; the worker then carries on without them.
 *
 * The sanitizers' leak checker clones a tracer and ptraces the worker at
 * its exit, and their shadow memory takes terabytes of address space: in a
 * sanitized build the worker's seccomp filter only keeps its channel open,
 * and it gets no address-space limit (the supervisor's look at its memory
 * still holds it to its budget).
 */
#ifndef GAUGE_HOST_PROCESS_CONFINE_H
#define GAUGE_HOST_PROCESS_CONFINE_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace gauge_process {

class RawStream;

/* The environment Worker::Start hands the worker its limits in. */
inline constexpr const char* kScratchVariable = "GAUGE_WORKER_SCRATCH";
inline constexpr const char* kMemoryVariable = "GAUGE_WORKER_MEMORY_MB";
inline constexpr const char* kSupervisorVariable = "GAUGE_WORKER_SUPERVISOR";

/* Worker side, from ConnectToSupervisor: applies the limits the environment
 * names. stream is the channel's, for the note a failed allocation sends;
 * it must outlive the process. channel is the descriptor (Windows: the
 * handles) the channel runs on: plug-in code cannot close it, so a plug-in
 * that closes everything it finds is still timed in its call. */
void ConfineThisWorker(RawStream* stream, std::initializer_list<intptr_t> channel);

/* Worker side, from operator new's handler on either platform: writes
 * what was batched and then a kMemorySpentMessage to stream (null: nothing),
 * as the crash guard writes, without allocating. The caller then ends the process. */
void SendMemorySpent(RawStream* stream);

/* Supervisor side: each mechanism this machine does not offer, one line
 * each ("" when it has them all). Probed once; cheap afterwards. */
std::string LackingConfinement();

/* The name of a system call the confinement traps ("fork", "kill"), or ""
 * for any other number. For the words of a SIGSYS fault. */
std::string ConfinedCallName(long number);

}  // namespace gauge_process

#endif
