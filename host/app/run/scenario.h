/* scenario.h - the scenario file gauge-host runs: what the panel is, what the
 * host's data and vehicle say frame by frame, where the pilot clicks, what to
 * save, and what must hold. The format is described in docs/scenario-format.md.
 *
 *   gauge_app::Scenario scenario;
 *   std::string error;
 *   if (!gauge_app::LoadScenario("assets/demo/scenario.json", &scenario, &error)) {
 *     fprintf(stderr, "%s\n", error.c_str()); // "scenario.json: expect[3].frame: ..."
 *   }
 *
 * LoadScenario checks everything that can be checked without loading a
 * plug-in (types, ranges, unknown keys, frames within the run, golden images
 * readable), so that a bad scenario is refused before anything runs or is
 * written. Names of gauges are checked later, once the panel is loaded.
 * A Scenario is plain data owned by whoever holds it.
 */
#ifndef GAUGE_HOST_APP_SCENARIO_H
#define GAUGE_HOST_APP_SCENARIO_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/frame_driver.h"
#include "core/host.h"
#include "formats/formats_io.h"

namespace gauge_app {

/* Upper bounds that keep a typo ("frames": 6000000000) from running for hours
 * or allocating pictures the size of a wall. */
inline constexpr int kMaxFrames = 1000000;
inline constexpr int kMaxScale = 8;
/* Saved frames are kept in memory until the run ends. */
inline constexpr size_t kMaxSavedFrames = 1000;
/* What the pictures of a run may take, checked against the panel's size when
 * the scenario is read: one picture (the panel enlarged by save.scale, or the
 * contact sheet) at most 64 Mi pixels (256 MiB), and the saved frames' panel
 * and gauge pictures together at most 1 GiB. */
inline constexpr uint64_t kMaxPicturePixels = uint64_t(64) << 20;
inline constexpr uint64_t kMaxHeldPictureBytes = uint64_t(1) << 30;
/* The contact sheet shows at most this many frames (a longer run is sampled evenly). */
inline constexpr size_t kMaxSheetTiles = 40;
/* The tiles a sheet shows of items (saved frames, in order): all of them, or
 * kMaxSheetTiles spread evenly from the first to the last. */
template <typename T>
std::vector<T> SheetSample(const std::vector<T>& items) {
  if (items.size() <= kMaxSheetTiles) return items;
  std::vector<T> sampled;
  for (size_t i = 0; i < kMaxSheetTiles; ++i) sampled.push_back(items[i * (items.size() - 1) / (kMaxSheetTiles - 1)]);
  return sampled;
}

/* What a frame changes and where the pilot clicks: the engine's own types. */
using gauge_engine::Click;
using gauge_engine::StateChange;

/* What happens at one frame: changes before the draw, clicks after it. */
struct TimelineEntry {
  int frame = 1;
  StateChange change;
  std::vector<Click> clicks;
  std::string note; /* the author's words for what happens; labels the frame's picture on the contact sheet */
  std::string where;
};

/* One message a frame must send; type and value are compared only when given. */
struct ExpectedMessage {
  FourCC id = 0;
  FourCC tag = 0;
  std::optional<FourCC> type; /* kDataTypeInt or kDataTypeReal */
  std::optional<int32_t> intValue;
  std::optional<double> realValue;
};

/* A picture read from a PNG: 0x00RRGGBB words, row-major. */
using Picture = gauge_host::Picture;

struct Expectation {
  enum class Kind { kTag, kMessages, kSounds, kImage, kNoReports };
  Kind kind = Kind::kTag;
  std::string name;  /* the author's, or made from what is checked */
  std::string where; /* "expect[3]" */
  int frame = 0;     /* checked after this frame's draw and clicks (not for kNoReports) */
  std::string gauge; /* kMessages, kSounds: only this gauge's; kImage: this gauge's surface, not the panel */

  /* kTag: the tag's value after the frame; nullopt expects no value stored. */
  FourCC tag = 0;
  std::optional<gauge_host::DataValue> value;

  /* kMessages: in order, exactly these; during "draw"/"click"/"" (both). */
  std::vector<ExpectedMessage> messages;
  std::string during;
  bool answered = false; /* compare the records as the host left them instead of as sent */

  /* kSounds: the names played in the frame, in order. */
  std::vector<std::string> sounds;

  /* kImage: a pixel differs when one of its channels is off by more than
   * maxChannelDiff; the picture passes with at most maxDifferingPixels such. */
  std::string imagePath; /* as resolved (relative to the scenario's directory) */
  std::string imageFile; /* as the scenario writes it */
  Picture golden; /* empty when it could not be read and the loader was told goldens may be missing */
  bool goldenMissing = false; /* so told: there was no file to read */
  std::string goldenError;    /* so told: why the file there could not be read ("" when it was) */
  int maxChannelDiff = 0;
  int64_t maxDifferingPixels = 0;

  /* kNoReports: no report of this severity or worse in the whole run. */
  gauge_host::Severity severity = gauge_host::Severity::kError;
};

struct Scenario {
  std::string path;      /* the file as given */
  std::string directory; /* its directory: relative paths start here */
  std::string description;
  std::string panelPath; /* resolved */
  int frames = 1;
  StateChange initial;
  std::vector<TimelineEntry> timeline; /* in file order; several may share a frame */
  std::vector<int> saveFrames;         /* ascending, no repeats */
  int scale = 1;                       /* nearest-neighbour enlargement of saved panel pictures */
  bool saveGauges = true;              /* also each gauge's own surface per saved frame */
  bool contactSheet = true;            /* sheet.png with every saved frame, labelled */
  std::vector<Expectation> expectations;
};

/* Reads and checks a scenario file. False with *error one line
 * "FILE: JSON.PATH: what is wrong" (or "FILE:LINE:COLUMN: ..." for bad JSON).
 * goldensMayBeMissing is for updating goldens: a golden picture that cannot
 * be read is then accepted, with an empty Expectation::golden. */
bool LoadScenario(const std::string& path, Scenario* scenario, std::string* error, bool goldensMayBeMissing = false);
/* The same from text; name starts the error texts and baseDir resolves paths. */
bool ParseScenario(const std::string& text, const std::string& name, const std::string& baseDir, Scenario* scenario,
                   std::string* error, bool goldensMayBeMissing = false);

using gauge_formats::JoinPath;

}  // namespace gauge_app

#endif
