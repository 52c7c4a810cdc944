/* fixture_commands.h - the frame types the process tests send to their worker fixture. */
#ifndef GAUGE_TESTS_PROCESS_FIXTURE_COMMANDS_H
#define GAUGE_TESTS_PROCESS_FIXTURE_COMMANDS_H

#include <cstdint>

#include "process/worker_process.h"

enum : uint32_t {
  kFixtureReady = gauge_process::kFirstUserType,
  kFixtureEcho,
  kFixtureNullWrite,
  kFixtureAbort,
  kFixtureExit,          /* payload: the exit code as text */
  kFixtureHang,
  kFixtureStackOverflow,
  kFixtureThrow,
  kFixtureFaultInLibrary,/* payload: the library's path */
  kFixtureFlood,         /* payload: how many 16000-byte frames to send, then an empty echo */
  kFixtureBig,           /* payload: the size of one frame to send back */
  kFixtureCrashWithBacklog, /* payload: how many 16000-byte kFixtureFlood frames to leave batched, then a null write */
};

#endif
