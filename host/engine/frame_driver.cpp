/* frame_driver.cpp - state changes, draw, clicks (see frame_driver.h). */
#include "engine/frame_driver.h"

namespace gauge_engine {

using gauge_host::Gauge;
using gauge_host::Host;

void ApplyStateChange(const StateChange& change, Host* host, VehicleQueries* queries) {
  for (const auto& [tag, value] : change.data) {
    if (value)
      host->data().Set(tag, *value);
    else
      host->data().Erase(tag);
  }
  for (const auto& [tag, how] : change.answers) host->data().SetOverride(tag, how);
  // The outer optional says whether the change names this query at all, the inner one is the
  // answer itself. A named but empty inner value is copied like a number is, and so puts the query
  // back to unset.
  if (change.queryA) queries->queryA = *change.queryA;
  if (change.queryB) queries->queryB = *change.queryB;
  // The host takes both answers together, so the one this change leaves out is passed again from
  // queries. Without that memory, a change of queryB alone would lose queryA.
  host->SetVehicleQuery(queries->queryA, queries->queryB);
}

const Timeline::Entry& Timeline::At(int frame) const {
  // One shared empty entry lets the method return a reference for a frame nothing was added to,
  // without inserting that frame into the map.
  static const Entry kNothing;
  auto it = frames_.find(frame);
  return it == frames_.end() ? kNothing : it->second;
}

bool CheckClick(const std::vector<ClickableGauge>& gauges, const Click& click, const std::string& prefix, int* target,
                std::string* error) {
  const auto fail = [&](const std::string& what, const char* field = "") {
    *error = prefix + ": " + click.where + field + ": " + what;
    return false;
  };
  const std::string at = "(" + std::to_string(click.x) + ", " + std::to_string(click.y) + ")";
  *target = -1;
  if (click.gauge.empty()) {
    /* The topmost gauge there takes it, as Host::GaugeAt finds it. */
    for (size_t i = gauges.size(); i-- > 0;)
      if (!gauges[i].destroyed && gauges[i].spec->Holds(click.x, click.y)) return true;
    return fail("no gauge at panel position " + at);
  }
  std::string names;
  // The walk goes on past the match because names must list every live gauge for the error text.
  // The test on *target keeps the first match: with the same name at 1 (destroyed), 3 and 5, the
  // target is 3.
  for (size_t i = 0; i < gauges.size(); ++i) {
    if (gauges[i].destroyed) continue;
    if (*target < 0 && *gauges[i].name == click.gauge) *target = int(i);
    names += (names.empty() ? "" : ", ") + *gauges[i].name;
  }
  if (*target < 0)
    return fail("no gauge named \"" + click.gauge + "\" on the panel (it has: " + (names.empty() ? "none" : names) + ")",
                ".gauge");
  /* A click the gauge could never get from the pilot is a typo in the input. */
  const gauge_host::GaugeSpec& spec = *gauges[size_t(*target)].spec;
  // Positions count from 0, so in a gauge 100 wide x = 99 passes and x = 100 is refused. Negatives
  // are ruled out before the casts to unsigned.
  if (click.x < 0 || click.y < 0 || uint32_t(click.x) >= spec.width || uint32_t(click.y) >= spec.height)
    return fail("position " + at + " is outside gauge \"" + click.gauge + "\" (" + std::to_string(spec.width) + " x " +
                std::to_string(spec.height) + ")");
  return true;
}

// Destroyed gauges stay in the list, so an index CheckClick returns is also the index in
// host_->gauges().
std::vector<ClickableGauge> FrameDriver::Clickable() const {
  std::vector<ClickableGauge> gauges;
  for (const auto& gauge : host_->gauges()) gauges.push_back({&gauge->name(), &gauge->spec(), gauge->destroyed()});
  return gauges;
}

bool FrameDriver::Resolve(const Timeline& timeline, const std::string& prefix, std::string* error) {
  const auto& placed = host_->gauges();
  const std::vector<ClickableGauge> gauges = Clickable();
  for (const auto& [frame, entry] : timeline.frames())
    for (const Click* click : entry.clicks) {
      int target = -1;
      if (!CheckClick(gauges, *click, prefix, &target, error)) return false;
      // Targets are keyed by the click's address, so a click must stay where it is from here until
      // its frame has run. Null marks a panel click, whose gauge is looked up only when it is
      // delivered.
      targets_[click] = target >= 0 ? placed[size_t(target)].get() : nullptr;
    }
  return true;
}

bool FrameDriver::ClickNow(const Click& click, const std::string& prefix, std::string* error, Click* delivered) {
  int target = -1;
  if (!CheckClick(Clickable(), click, prefix, &target, error)) return false;
  Gauge* gauge = target >= 0 ? host_->gauges()[size_t(target)].get() : host_->GaugeAt(click.x, click.y);
  if (gauge == nullptr) {
    *error = prefix + ": " + click.where + ": no gauge takes it";
    return false;
  }
  Click got = click;
  got.gauge = gauge->name();
  // Only a panel click needs converting: (130, 70) on a gauge placed at (100, 50) becomes (30,
  // 20).
  if (target < 0) {
    got.x = click.x - gauge->spec().x;
    got.y = click.y - gauge->spec().y;
  }
  host_->ClickGauge(gauge, got.x, got.y);
  if (delivered != nullptr) *delivered = std::move(got);
  return true;
}

Gauge* FrameDriver::TargetOf(const Click* click) const {
  auto it = targets_.find(click);
  return it == targets_.end() ? nullptr : it->second;
}

void FrameDriver::Deliver(const Click* click) {
  if (Gauge* gauge = TargetOf(click))
    host_->ClickGauge(gauge, click->x, click->y);
  else
    host_->ClickPanel(click->x, click->y);
}

int FrameDriver::Frame(const Timeline& timeline, const std::function<void(int frame)>& afterDraw) {
  // Taken before the draw, so that the entry, afterDraw and the returned value all use the same
  // number.
  const int frame = host_->frame() + 1;
  const Timeline::Entry& entry = timeline.At(frame);
  for (const StateChange* change : entry.changes) Apply(*change);
  host_->DrawFrame();
  if (afterDraw) afterDraw(frame);
  for (const Click* click : entry.clicks) Deliver(click);
  return frame;
}

}  // namespace gauge_engine
