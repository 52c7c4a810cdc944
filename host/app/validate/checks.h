/* checks.h - the validator's checks: what each one enforces and how it runs.
 *
 * A check is a plain function that meets the plug-in the way the simulator
 * would (through a Host of its own, or through the bare exports where the
 * binding itself is under test) and returns one result. The supervisor
 * (validate.cpp) runs the checks in worker processes, one after another in
 * each (every check loads the plug-in afresh), so a check may crash or hang
 * with the plug-in; the check only has to say what it is
 * doing (Progress) so that a crash or a hang can be reported with evidence.
 *
 * Owned by the validator: the registry is static and read-only.
 */
#ifndef GAUGE_VALIDATE_CHECKS_H
#define GAUGE_VALIDATE_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/check_worker.h"
#include "core/host.h"

namespace gauge_validate {

enum class Status { kPass, kWarn, kFail, kCrashed, kTimeout };
const char* StatusName(Status status); /* "PASS", "WARN", "FAIL", "CRASHED", "TIMEOUT" */

/* One check's outcome. evidence is one line: the address written, the block
 * leaked, the keyword refused, the seed; details are further lines. */
struct CheckResult {
  Status status = Status::kPass;
  std::string evidence;
  std::vector<std::string> details;
  /* fuzz: the seed and frame count that repeat this run; the failing frame (0: none). */
  uint64_t seed = 0;
  int frames = 0;
  int failingFrame = 0;
};

/* Everything a check needs to know, filled by the supervisor and sent to the
 * worker as it is (the listener is the worker's own). */
struct CheckContext {
  std::string pluginPath; /* as the user gave it, made absolute */
  gauge_loader::SearchPaths paths;
  /* The gauges to place: the --panel's gauges of this plug-in, or one per
   * registered kind with the validator's own message definition. */
  std::vector<gauge_host::GaugeSpec> specs;
  bool fromPanel = false;
  uint64_t seed = 1;
  int frames = 10000; /* fuzz frames of this run (one shard) */
  std::string scratchDir; /* where a check may copy files (side-by-side loading) */

  /* Told what the check is doing now (a crash or a timeout quotes the last),
   * the guarded surfaces' pixel memory (so that a fault inside a guard page
   * reads as the write it is) and the fuzz's panel and frames. Not owned;
   * null tells no one. */
  gauge_engine::CheckListener* listener = nullptr;

  void Progress(const std::string& text) const {
    if (listener != nullptr) listener->Progress(text);
  }
};

struct CheckInfo {
  const char* name;  /* "load.exports" */
  const char* group; /* "Loading" */
  std::string rule;  /* one sentence: what must hold (a service named by ServiceName) */
  CheckResult (*run)(const CheckContext& context);
  /* Roughly how long the check works on a sample gauge beyond its worker's
   * start, in milliseconds (fuzz: per 1000 frames). Only the order in which
   * the supervisor starts workers follows it: the longest first, so that
   * with --jobs the last worker to finish is a short one. */
  int workMs = 0;
};

/* A service's name as the slot table has it, for rule texts. */
inline std::string ServiceName(HostSlotId slot) { return HostSlotName(slot); }
/* Whether a trace event is a call of that service. */
inline bool IsCallOf(const gauge_host::TraceEvent& event, HostSlotId slot) {
  return event.kind == gauge_host::TraceEvent::Kind::kService && event.slot == int(slot);
}

/* Every check, in the order they run and are listed. */
const std::vector<CheckInfo>& AllChecks();
const CheckInfo* FindCheck(const std::string& name);

/* The bytes the validator's own message definition puts into the host-defined
 * bytes (offsets 4-7, 12-19, 32-55, 60-71), and that definition's keyword value. */
const uint8_t* HostBytesPattern(); /* 48 bytes */
std::string MessageDefinitionValue(const std::string& tag);

/* The gauges to place when no panel is given: one per kind the plug-in
 * registers. Empty with *error when it does not load. */
std::vector<gauge_host::GaugeSpec> DefaultSpecs(const CheckContext& context, std::string* error);

/* The kinds of checks, by file. */
std::vector<CheckInfo> LoadingChecks();   /* checks_load.cpp: loading and binding */
std::vector<CheckInfo> LifeChecks();      /* checks_life.cpp: initialisation, life cycle, keywords */
std::vector<CheckInfo> DrawingChecks();   /* checks_draw.cpp: drawing, messages, clicks */
std::vector<CheckInfo> FuzzChecks();      /* fuzz.cpp */

}  // namespace gauge_validate

#endif
