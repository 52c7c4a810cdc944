/* fuzz.h - the fuzz check's panel and the scenario that replays a failure.
 *
 * The worker announces the fuzz panel ("panel\n" + its text) and then each
 * frame's timeline entry (scenario JSON) before the frame runs; the
 * supervisor keeps them and, on a failure, writes panel.txt and
 * scenario.json with WriteFuzzScenario, so `gauge-host run` replays it.
 */
#ifndef GAUGE_VALIDATE_FUZZ_H
#define GAUGE_VALIDATE_FUZZ_H

#include <cstdint>
#include <string>
#include <vector>

#include "app/validate/checks.h"

namespace gauge_validate {

/* A panel definition placing the gauges (absolute plug-in path). */
std::string FuzzPanelText(const std::string& pluginPath, const std::vector<gauge_host::GaugeSpec>& gauges);

/* Writes dir/panel.txt and dir/scenario.json (frames 1..frames of entries,
 * expecting no error report), each whole or not at all. */
bool WriteFuzzScenario(const std::string& dir, const std::string& panelText, const std::vector<std::string>& entries,
                       int frames, uint64_t seed, std::string* scenarioPath, std::string* error);

}  // namespace gauge_validate

#endif
