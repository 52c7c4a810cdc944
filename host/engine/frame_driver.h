/* frame_driver.h - the one place that says what a frame is: the state
 * changes of the frame, then the draw of every gauge, then the clicks. Every
 * front-end (run, view, validate) drives the host through it, so they cannot
 * drift apart.
 *
 *   gauge_engine::Timeline timeline;
 *   timeline.Add(3, &change, clicks);          // from a scenario, a command line, ...
 *   gauge_engine::FrameDriver driver(&host);
 *   driver.Apply(initial);                     // before the panel loads
 *   host.LoadPanel(...);
 *   if (!driver.Resolve(timeline, prefix, &error)) ...  // names and places, before frame 1
 *   for (int f = 1; f <= frames; ++f) driver.Frame(timeline, [&](int frame) { save pictures });
 *   if (!driver.ClickNow(click, "view", &error, &delivered)) ...  // between frames, checked the same way
 *
 * The driver does not own the host, the timeline or the changes and clicks
 * it points at; they must outlive it. Used from the host's thread only.
 */
#ifndef GAUGE_HOST_ENGINE_FRAME_DRIVER_H
#define GAUGE_HOST_ENGINE_FRAME_DRIVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/host.h"

namespace gauge_engine {

/* Changes to the host's state, applied before a frame is drawn: the initial
 * state, or a timeline entry's. A field left out changes nothing. */
struct StateChange {
  /* Tag values to store; nullopt erases the tag, so its gets go unanswered. */
  std::vector<std::pair<FourCC, std::optional<gauge_host::DataValue>>> data;
  /* How the host answers gets of a tag from now on. */
  std::vector<std::pair<FourCC, gauge_host::DataStore::Override>> answers;
  /* What the vehicle queries write from now on; an inner nullopt is "unset":
   * the service leaves the plug-in's word as it was. */
  std::optional<std::optional<float>> queryA;
  std::optional<std::optional<int32_t>> queryB;
};

/* One click: in panel coordinates when gauge is empty, else in that gauge's. */
struct Click {
  std::string gauge;
  int32_t x = 0, y = 0;
  std::string where; /* where it was given (a JSON path, an option), for messages about it */
};

/* What the vehicle queries answer so far. A StateChange names only what it
 * changes, so whoever applies a series of them keeps this between calls; it
 * starts "unset". */
struct VehicleQueries {
  std::optional<float> queryA;
  std::optional<int32_t> queryB;
};

/* Applies one state change to the host: tag values (erasing the ones set to
 * nothing), answer overrides, vehicle queries. */
void ApplyStateChange(const StateChange& change, gauge_host::Host* host, VehicleQueries* queries);

/* What happens in which frame. Holds pointers to changes and clicks owned by
 * the caller (a Scenario, the view's options). */
class Timeline {
 public:
  void AddChange(int frame, const StateChange* change) { frames_[frame].changes.push_back(change); }
  void AddClick(int frame, const Click* click) { frames_[frame].clicks.push_back(click); }
  void Add(int frame, const StateChange* change, const std::vector<Click>& clicks) {
    if (change != nullptr) AddChange(frame, change);
    for (const Click& click : clicks) AddClick(frame, &click);
  }

  struct Entry {
    std::vector<const StateChange*> changes; /* in the order added */
    std::vector<const Click*> clicks;
  };
  /* The entry of a frame; an empty one when nothing happens in it. */
  const Entry& At(int frame) const;
  const std::map<int, Entry>& frames() const { return frames_; }

 private:
  std::map<int, Entry> frames_;
};

/* A gauge as a click is checked against it (CheckClick): its name, its
 * place and whether it is still on the panel. */
struct ClickableGauge {
  const std::string* name;
  const gauge_host::GaugeSpec* spec;
  bool destroyed = false;
};

class FrameDriver {
 public:
  explicit FrameDriver(gauge_host::Host* host) : host_(host) {}

  /* A change outside the frames (the initial state), applied at once. */
  void Apply(const StateChange& change) { ApplyStateChange(change, host_, &queries_); }

  /* Checks every click of the timeline against the loaded panel before the
   * first frame: a named gauge must be on it and the position inside that
   * gauge; a panel position must hit a gauge. False with *error one line
   * "PREFIX: WHERE: ..." for the first click that is not. */
  bool Resolve(const Timeline& timeline, const std::string& prefix, std::string* error);

  /* The next frame: its changes, Host::DrawFrame, afterDraw(frame) when given
   * (pictures are taken here, before any click), then its clicks. Returns
   * the frame number. */
  int Frame(const Timeline& timeline, const std::function<void(int frame)>& afterDraw = {});

  /* A click in a gauge's coordinates between frames, wherever it lands
   * (the validator's clicks on and off the surface). */
  bool ClickGauge(gauge_host::Gauge* gauge, int32_t x, int32_t y) { return host_->ClickGauge(gauge, x, y); }

  /* A click outside the frames (the view's mouse or script, after the last
   * frame's draw), checked as Resolve checks a timeline's and then delivered
   * at once. False with *error as Resolve words it, and nothing delivered;
   * else *delivered (when given) is the click as the gauge got it: its name
   * and its own coordinates, so a recording can replay it. */
  bool ClickNow(const Click& click, const std::string& prefix, std::string* error, Click* delivered = nullptr);

  /* Where a resolved click goes: its gauge, or null for a panel click. */
  gauge_host::Gauge* TargetOf(const Click* click) const;
  using Targets = std::map<const Click*, gauge_host::Gauge*>;

  gauge_host::Host* host() const { return host_; }

 private:
  void Deliver(const Click* click);
  std::vector<ClickableGauge> Clickable() const;

  gauge_host::Host* host_;
  VehicleQueries queries_;
  Targets targets_;
};

/* What FrameDriver::Resolve checks of each click, against the gauges in
 * panel order: a click that names a gauge goes to the first live one of
 * that name and lies inside it; a click in panel coordinates lies on a live
 * gauge. True with *target that gauge's index, or -1 for a panel click;
 * false with *error one line, "prefix: where: what", the texts `gauge-host
 * run` refuses a scenario with. */
bool CheckClick(const std::vector<ClickableGauge>& gauges, const Click& click, const std::string& prefix, int* target,
                std::string* error);

}  // namespace gauge_engine

#endif
