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
#include <utility>
#include <vector>

#include "app/validate/checks.h"

namespace gauge_validate {

/* One fuzz frame's timeline entry, made as it is drawn and written as the
 * one line of JSON that nlohmann writes of the same object (its keys in
 * order, its numbers as it writes them), without building that object: a
 * fuzz frame takes microseconds, and a document's maps and strings took
 * more than the frame's drawing, twice that under Wine's heap.
 * Values come as JSON text: Data's {"int":N} or {"real":X}, Vehicle's
 * numbers or "unset" / "nan" in quotes. */
class FuzzEntry {
 public:
  void Data(const std::string& tag, std::string valueJson);
  void Answer(const std::string& tag, const char* how); /* "normal", "unanswered", "other-type" */
  void Vehicle(std::string queryA, std::string queryB);
  void Click(const std::string& gauge, int32_t x, int32_t y);
  std::string Text(int frame) const;

 private:
  std::vector<std::pair<std::string, std::string>> data_, answers_; /* key, value as JSON */
  std::string queryA_, queryB_, clicks_;
};

/* A panel definition placing the gauges (absolute plug-in path). */
std::string FuzzPanelText(const std::string& pluginPath, const std::vector<gauge_host::GaugeSpec>& gauges);

/* Writes dir/panel.txt and dir/scenario.json (frames 1..frames of entries,
 * expecting no error report), each whole or not at all. */
bool WriteFuzzScenario(const std::string& dir, const std::string& panelText, const std::vector<std::string>& entries,
                       int frames, uint64_t seed, std::string* scenarioPath, std::string* error);

}  // namespace gauge_validate

#endif
