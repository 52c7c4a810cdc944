/* gauges.cpp - gauges: placing a gauge (InstantiateGauge, InitGaugeDefaults,
 * its keywords), frames, clicks, and destroying a gauge. The surfaces' guards
 * and canaries are the host state's (host_state.cpp).
 */
#include <algorithm>
#include <cstring>

#include "core/host_state.h"


namespace gauge_host {

// Carries a gauge from placement to destruction, with the read-only accessors onto its state.
// PlaceGauge checks the spec, arms a surface, has the plug-in instantiate an object, and only then
// adds the gauge to the panel, sets its defaults and feeds it its keywords. Frames, clicks and
// destruction later use the object and surface stored then. Each call into a plug-in goes through
// CallPlugin, after a test that the plug-in supplied that callback. Destruction here only flags
// the gauge, so the frame loop and both searches skip flagged entries.
Gauge::Gauge(std::unique_ptr<GaugeInternals> internals) : internals_(std::move(internals)) {}
Gauge::~Gauge() = default;
int Gauge::index() const { return internals_->index; }
const std::string& Gauge::name() const { return internals_->name; }
Plugin* Gauge::plugin() const { return internals_->plugin; }
// The spec as placed, not as given: a zero pitch has become the width and an empty name has been
// filled in.
const GaugeSpec& Gauge::spec() const { return internals_->spec; }
ObjectRecord* Gauge::object() const { return internals_->object; }
const Surface& Gauge::surface() const { return *internals_->surface.get(); }
// Rows start spec().pitch words apart, not spec().width.
const uint32_t* Gauge::SurfaceWords() const { return internals_->pixels; }
bool Gauge::destroyed() const { return internals_->destroyed; }

// Copies the visible pixels into a tightly packed picture, dropping each row's padding. With width
// 3 and pitch 4, pixel (2, 1) is read from word 6 and stored at 5. Without pixels the picture
// keeps its full size, filled with zeros.
Picture Gauge::SurfacePicture() const {
  const GaugeSpec& spec = internals_->spec;
  Picture picture;
  picture.width = spec.width;
  picture.height = spec.height;
  picture.pixels.resize(size_t(spec.width) * spec.height);
  if (internals_->pixels == nullptr) return picture;
  const uint32_t* pixels = internals_->pixels;
  for (uint32_t y = 0; y < spec.height; ++y)
    for (uint32_t x = 0; x < spec.width; ++x)
      picture.pixels[size_t(y) * spec.width + x] = pixels[size_t(y) * spec.pitch + x];
  return picture;
}

// Replaces the whole panel picture, so whatever gauges had painted there is gone. The top byte of
// the background is cleared: 0xFF102030 fills with 0x00102030.
void Host::SetPanel(uint32_t width, uint32_t height, uint32_t background) {
  Picture& panel = state_->panel;
  panel.width = width;
  panel.height = height;
  panel.pixels.assign(size_t(width) * height, background & 0x00FFFFFFu);
}

// Makes both out-parameters optional by substituting locals, so PlaceGauge can write through them
// without testing. noObject ends true only when InstantiateGauge ran and wrote no object; other
// refusals leave it false.
Gauge* Host::AddGauge(Plugin* plugin, const GaugeSpec& spec, std::string* error, bool* noObject) {
  std::string ignored;
  bool written = false;
  if (noObject == nullptr) noObject = &written;
  *noObject = false;
  return PlaceGauge(plugin, spec, error != nullptr ? error : &ignored, noObject);
}

// Returns null with *error set when the gauge is refused. Once an object has been written the
// placement stands: later trouble with defaults or keywords is not undone here.
Gauge* Host::PlaceGauge(Plugin* plugin, const GaugeSpec& given, std::string* error, bool* noObject) {
  GaugeSpec spec = given;
  // Filled in before the range checks and before the spec is stored, so later row arithmetic can
  // use the pitch as it is.
  if (spec.pitch == 0) spec.pitch = spec.width;
  std::string label = spec.name.empty() && plugin ? plugin->internals().info.name : spec.name;
  if (shutDown_) return *error = label + ": the host has shut down", nullptr;
  if (plugin == nullptr || std::none_of(plugins_.begin(), plugins_.end(), [&](auto& p) { return p.get() == plugin; }))
    return *error = label + ": no such plug-in in this host", nullptr;
  if (spec.width == 0 || spec.height == 0 || spec.width > 4096 || spec.height > 4096)
    return *error = label + ": gauge size " + std::to_string(spec.width) + " x " + std::to_string(spec.height) +
                    " is outside 1..4096",
           nullptr;
  // Together with the size limit this bounds the pixel index: the last word SurfacePicture can
  // read is 4095 * 16384 + 4095 = 67096575.
  if (spec.pitch < spec.width || spec.pitch > 16384)
    return *error = label + ": pitch " + std::to_string(spec.pitch) + " is less than the width " +
                    std::to_string(spec.width) + " or above 16384",
           nullptr;
  PluginInternals& p = plugin->internals();
  // The one callback a placement cannot do without; the others are skipped where they are missing.
  if (!p.written[kCallbackWordInstantiateGauge]) return *error = label + ": plug-in '" + p.info.name + "' gave no InstantiateGauge", nullptr;

  auto gauge = std::make_unique<Gauge>(std::make_unique<GaugeInternals>());
  GaugeInternals& g = gauge->internals();
  /* No panel index until InstantiateGauge writes an object: a gauge dropped
   * then must not lend its index, in the trace, to the gauge placed next. */
  g.index = -1;
  g.plugin = plugin;
  // An unnamed gauge takes its plug-in's name, then the first free number from 2: with "altimeter"
  // and "altimeter#2" on the panel it becomes "altimeter#3". A name asked for explicitly is
  // refused when taken, not altered. Names of destroyed gauges are free again.
  if (spec.name.empty()) {
    spec.name = p.info.name;
    for (int n = 2; FindGauge(spec.name) != nullptr; ++n) spec.name = p.info.name + "#" + std::to_string(n);
  } else if (FindGauge(spec.name) != nullptr) {
    return *error = spec.name + ": a gauge of that name is already on the panel", nullptr;
  }
  g.name = spec.name;
  g.spec = spec;
  // ArmSurface is given only the gauge, so the finished spec has to be stored in it first.
  state_->ArmSurface(gauge.get());
  // The unique_ptr is emptied when the gauge moves into gauges_; this pointer stays valid for the
  // calls after that.
  Gauge* raw = gauge.get();

  // Type and signature must match within the same registered kind. A mismatch only warns, and the
  // plug-in is still asked for the gauge.
  bool registered = std::any_of(p.info.kinds.begin(), p.info.kinds.end(), [&](const RegisteredKind& k) {
    return k.type == spec.type && k.signature == spec.signature;
  });
  if (!registered)
    state_->Report(plugin, raw, Severity::kWarning, ReportCode::kUnregisteredKind,
                   "gauge '" + spec.name + "': plug-in '" + p.info.name + "' registered no kind '" +
                       FourCCText(spec.type) + "'/'" + FourCCText(spec.signature) + "'");
  ObjectRecord* object = nullptr;
  // Taken before the call, so blocks numbered from here on can be told from older ones afterwards.
  const int firstBlock = state_->nextBlock;
  CallPlugin(state_.get(), plugin, raw, "InstantiateGauge",
             {{"type", TraceValue::Code(spec.type)},
              {"signature", TraceValue::Code(spec.signature)},
              {"object", TraceValue::Handle(HandleKind::kOut, 1, uint64_t(uintptr_t(&object)))}},
             p.callbacks.instantiateGauge, spec.type, spec.signature, &object);
  // The gauge was never added to gauges_, so returning drops it, and DestroyGauge is not called
  // for it.
  if (object == nullptr) {
    *noObject = true;
    *error = spec.name + ": InstantiateGauge of plug-in '" + p.info.name + "' wrote no object for '" +
             FourCCText(spec.type) + "'/'" + FourCCText(spec.signature) + "'";
    state_->Report(plugin, raw, Severity::kError, ReportCode::kNoObject, *error);
    return nullptr;
  }
  // Only a warning: the pointer is kept and handed to the plug-in's later callbacks like any
  // other.
  if (state_->objects.count(object) == 0)
    state_->Report(plugin, raw, Severity::kWarning, ReportCode::kBadArgument,
                   "gauge '" + spec.name + "': InstantiateGauge stored " + state_->PointerName(object) +
                       ", which HostCreateObject did not return");
  g.object = object;
  // The position the gauge is about to take in gauges_. It must be set before the loop below,
  // which copies it into the blocks.
  g.index = int(gauges_.size());
  // With firstBlock 7, blocks 7 and 8 allocated by this plug-in during the call get this gauge's
  // index, while block 6 stays as it was. Blocks that already have a gauge, or belong to another
  // plug-in, are left alone.
  for (auto& [address, block] : state_->blocks) /* what InstantiateGauge allocated is this gauge's */
    if (block.number >= firstBlock && block.gauge < 0 && block.plugin == p.index) block.gauge = g.index;
  gauges_.push_back(std::move(gauge));

  // Runs before the keywords, so values from the panel are read after the defaults are set.
  if (p.written[kCallbackWordInitGaugeDefaults])
    CallPlugin(state_.get(), plugin, raw, "InitGaugeDefaults", {{"object", state_->PointerValue(object)}}, p.callbacks.initGaugeDefaults,
               object);
  for (const Keyword& keyword : spec.keywords) CallReadGaugeTag(raw, keyword);
  return raw;
}

// Wraps a bare code and value in a temporary Keyword, which lives until the call returns, as long
// as the stream needs it.
int32_t Host::CallReadGaugeTag(Gauge* gauge, FourCC keyword, const std::string& value) {
  Keyword k;
  k.code = keyword;
  k.value = value;
  k.valueColumn = 1;
  return CallReadGaugeTag(gauge, k);
}

// Offers one keyword to the gauge and returns the plug-in's result. Zero also stands for a gauge
// not on the panel and for a plug-in without ReadGaugeTag; each case is reported.
int32_t Host::CallReadGaugeTag(Gauge* gauge, const Keyword& keyword) {
  if (gauge == nullptr || gauge->internals().destroyed) {
    state_->Report(Severity::kError, ReportCode::kNoGauge, "ReadGaugeTag for a gauge that is not on the panel");
    return 0;
  }
  GaugeInternals& g = gauge->internals();
  Plugin* plugin = g.plugin;
  PluginInternals& p = plugin->internals();
  std::string where = KeywordPlace(keyword);
  if (!p.written[kCallbackWordReadGaugeTag]) {
    state_->Report(plugin, gauge, Severity::kWarning, ReportCode::kRefusedKeyword,
                   where + ": keyword '" + FourCCText(keyword.code) + "' not read: the plug-in gave no ReadGaugeTag");
    return 0;
  }
  // The stream lives on this stack frame and borrows the keyword, so its handle is good only
  // during the call. Each call takes a new handle number.
  KeywordStream stream;
  stream.handle = state_->nextStream++;
  stream.keyword = &keyword;
  state_->stream = &stream;
  int32_t result = CallPlugin(state_.get(), plugin, gauge, "ReadGaugeTag",
                              {{"object", state_->PointerValue(g.object)},
                               {"stream", TraceValue::HexValue(stream.handle)},
                               {"keyword", TraceValue::Code(keyword.code)},
                               {"value", TraceValue::Text(keyword.value)}},
                              p.callbacks.readGaugeTag, g.object, stream.handle, keyword.code);
  // Must be cleared before returning, or the host state would point at a dead local.
  state_->stream = nullptr;
  if (result == 0)
    state_->Report(plugin, gauge, Severity::kWarning, ReportCode::kRefusedKeyword,
                   where + ": keyword '" + FourCCText(keyword.code) + "' refused by gauge '" + g.name +
                       "'; value '" + keyword.value + "' skipped");
  return result;
}

// Calls InstantiateGauge alone, placing no gauge and running under no gauge's context. The result
// equals initial both when the plug-in wrote nothing and when the call was not made.
ObjectRecord* Host::CallInstantiateGauge(Plugin* plugin, FourCC type, FourCC signature, ObjectRecord* initial) {
  if (plugin == nullptr || !plugin->internals().written[kCallbackWordInstantiateGauge] || shutDown_) return initial;
  ObjectRecord* object = initial;
  CallPlugin(state_.get(), plugin, nullptr, "InstantiateGauge",
             {{"type", TraceValue::Code(type)},
              {"signature", TraceValue::Code(signature)},
              {"object", TraceValue::Handle(HandleKind::kOut, 1, uint64_t(uintptr_t(&object)))}},
             plugin->internals().callbacks.instantiateGauge, type, signature, &object);
  return object;
}

void Host::DrawFrame() {
  if (shutDown_) return;
  ++frame_;
  state_->Event(TraceEvent::Kind::kFrame);
  // Draws in placement order. Indexing and rereading the size keep the loop valid should gauges_
  // grow during a draw; a gauge added then is drawn in the same frame.
  for (size_t i = 0; i < gauges_.size(); ++i)
    if (!gauges_[i]->internals().destroyed) DrawGauge(gauges_[i].get());
}

// Draws one gauge and checks that it blitted. The warning is keyed by index, such as "no-blit:3",
// and insert succeeds only the first time. A gauge destroyed during its own draw is not warned
// about.
void Host::DrawGauge(Gauge* gauge) {
  if (shutDown_ || gauge == nullptr || gauge->internals().destroyed) {
    state_->Report(Severity::kError, ReportCode::kNoGauge, "DrawGauge for a gauge that is not on the panel");
    return;
  }
  GaugeInternals& g = gauge->internals();
  PluginInternals& p = g.plugin->internals();
  if (!p.written[kCallbackWordDrawGauge]) return; /* reported when the plug-in loaded */
  // Cleared for each draw, since a flag left from an earlier frame would hide a missing blit.
  g.blitted = false;
  CallPlugin(
      state_.get(), g.plugin, gauge, "DrawGauge",
      [&](TraceEvent* call) {
        call->Add("object", state_->PointerValue(g.object));
        call->Add("surface", state_->PointerValue(g.surface.get()));
      },
      p.callbacks.drawGauge, g.object, g.surface.get());
  /* Otherwise the panel keeps an older picture of the gauge with no sign why.
   * Once per gauge: a gauge that never blits would repeat it every frame. */
  if (!g.blitted && !g.destroyed && state_->reportedOnce.insert("no-blit:" + std::to_string(g.index)).second)
    state_->Report(g.plugin, gauge, Severity::kWarning, ReportCode::kNoBlit,
                       "DrawGauge of gauge '" + g.name + "' in frame " + std::to_string(frame_) +
                           " returned without HostBlitSurface: the panel keeps its earlier picture of the gauge"
                           " (reported once per gauge)");
}

// Turns panel coordinates into the gauge's own: a click at (130, 45) on a gauge placed at (100,
// 40) arrives as (30, 5). A miss is reported as information and returns false.
bool Host::ClickPanel(int32_t x, int32_t y) {
  Gauge* gauge = GaugeAt(x, y);
  if (gauge == nullptr) {
    state_->Report(Severity::kInfo, ReportCode::kNoGauge,
                   "click at (" + std::to_string(x) + ", " + std::to_string(y) + ") hits no gauge");
    return false;
  }
  const GaugeSpec& spec = gauge->internals().spec;
  return ClickGauge(gauge, x - spec.x, y - spec.y);
}

// Takes gauge coordinates and passes them on unchecked against the gauge's size. True means the
// callback was called, not that the plug-in acted on the click.
bool Host::ClickGauge(Gauge* gauge, int32_t x, int32_t y) {
  if (shutDown_ || gauge == nullptr || gauge->internals().destroyed) {
    state_->Report(Severity::kError, ReportCode::kNoGauge, "click for a gauge that is not on the panel");
    return false;
  }
  GaugeInternals& g = gauge->internals();
  PluginInternals& p = g.plugin->internals();
  if (!p.written[kCallbackWordGaugeMouseClick]) return false;
  CallPlugin(
      state_.get(), g.plugin, gauge, "GaugeMouseClick",
      [&](TraceEvent* call) {
        call->Add("object", state_->PointerValue(g.object));
        call->Add("surface", state_->PointerValue(g.surface.get()));
        call->Add("x", TraceValue::Int(x));
        call->Add("y", TraceValue::Int(y));
      },
      p.callbacks.gaugeMouseClick, g.object, g.surface.get(), x, y);
  return true;
}

// PlaceGauge keeps the names of live gauges distinct, so at most one can match.
Gauge* Host::FindGauge(const std::string& name) const {
  for (const auto& gauge : gauges_)
    if (!gauge->internals().destroyed && gauge->internals().name == name) return gauge.get();
  return nullptr;
}

// Searches from the last placed to the first, so where gauges overlap the later one gets the
// click.
Gauge* Host::GaugeAt(int32_t x, int32_t y) const {
  for (auto it = gauges_.rbegin(); it != gauges_.rend(); ++it) {
    const GaugeInternals& g = (*it)->internals();
    if (!g.destroyed && g.spec.Holds(x, y)) return it->get();
  }
  return nullptr;
}

// The caller must pass a live gauge; neither null nor an earlier destruction is tested here. The
// plug-in is called first, while the surface guard and the object's record still exist.
void Host::DestroyGaugeNow(Gauge* gauge) {
  GaugeInternals& g = gauge->internals();
  PluginInternals& p = g.plugin->internals();
  if (p.written[kCallbackWordDestroyGauge])
    CallPlugin(state_.get(), g.plugin, gauge, "DestroyGauge", {{"object", state_->PointerValue(g.object)}},
               p.callbacks.destroyGauge, g.object);
  g.destroyed = true;
  state_->surfaceRecords->Unguard(gauge);
  // Erasing by key does nothing for an object that HostCreateObject did not return.
  state_->objects.erase(g.object); /* the host's record goes with its gauge */
  state_->PointersChanged();
}

}  // namespace gauge_host
