/* scenario_fuzz.cpp - the scenario reader, on texts resolved beside the demo's
 * own panel so that inputs derived from the demo reach the deep checks. A
 * refusal is one line naming the file; nothing may throw or crash. */
#include <string>

#include "fuzz_target.h"
#include "app/run/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  gauge_app::Scenario scenario;
  std::string error;
  if (!gauge_app::ParseScenario(text, "fuzz.json", GAUGE_FUZZ_DEMO_DIR, &scenario, &error)) {
    FuzzCheckOneLine(error, "ParseScenario");
    FuzzCheck(error.rfind("fuzz.json", 0) == 0, "scenario error does not name the file: " + error);
    return 0;
  }
  FuzzCheck(scenario.frames >= 1 && scenario.frames <= gauge_app::kMaxFrames, "frame count outside its range accepted");
  FuzzCheck(scenario.scale >= 1 && scenario.scale <= gauge_app::kMaxScale, "scale outside its range accepted");
  FuzzCheck(scenario.saveFrames.size() <= gauge_app::kMaxSavedFrames, "more saved frames than the limit accepted");
  FuzzCheck(scenario.panelPath.find('\0') == std::string::npos, "a panel path with a NUL accepted");
  return 0;
}
