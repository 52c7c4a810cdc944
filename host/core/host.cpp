/* host.cpp - the stand-in host's frame of reference: stamping and committing
 * trace events, symbolic handles for pointers, reports, leftovers at
 * shutdown, the Host's settings and what it shows, and reading panel files.
 *
 * The call context is in call_context.cpp, loading plug-ins in plugins.cpp,
 * gauges and frames in gauges.cpp, the services in services_*.cpp.
 */
#include <algorithm>
#include <atomic>
#include <cstring>

#include "formats/formats_io.h"
#include "core/host_state.h"
#include "loader/search_paths.h"
#include "core/panel.h"

namespace gauge_host {

namespace {
// Records what the host does and manages its life from setup to shutdown. Trace events are either
// filled in place between Open and Close, or built apart by Stamp and handed to Emit; with tracing
// off both ways end in Nowhere. Reports use the second way and name pointers through PointerValue,
// which looks them up in the tables of live objects and blocks. Panel loading parses, loads
// plug-ins and then places gauges, and RollBack undoes a failed attempt. RollBack and Shutdown
// both destroy gauges before retiring plug-ins, and free leftovers before unloading. The counter
// here gives each HostState its own serial.
std::atomic<uint32_t> nextHostSerial{1};
}  // namespace

/* ---- host state ------------------------------------------------------------ */

HostState::HostState(Host* owner) : host(owner), serial(nextHostSerial++) {}

// A null plugin or gauge leaves the event's fields for it at their defaults. Names are copied, so
// the event stays readable after the gauge or plug-in is gone.
void HostState::StampInto(TraceEvent* event, TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge) const {
  event->kind = kind;
  event->frame = frame();
  if (plugin != nullptr) {
    const PluginInternals& p = plugin->internals();
    event->plugin = p.index;
    event->pluginName = p.info.name;
  }
  if (gauge != nullptr) {
    const GaugeInternals& g = gauge->internals();
    event->gauge = g.index;
    event->gaugeName = g.name;
  }
  // The running call may belong to another Host in the process, so its text is taken only when the
  // context points back to this one.
  if (CallContext* context = CurrentContext(); context != nullptr && context->host == this)
    event->during.assign(context->during, context->duringSize);
}

// Attributes the event to the plug-in and gauge of the call in progress; outside a call of this
// host it names neither.
void HostState::StampInto(TraceEvent* event, TraceEvent::Kind kind) const {
  CallContext* context = CurrentContext();
  if (context == nullptr || context->host != this) return StampInto(event, kind, nullptr, nullptr);
  StampInto(event, kind, context->plugin, context->gauge);
}

TraceEvent HostState::Stamp(TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge) const {
  TraceEvent event;
  event.kind = kind;
  if (!trace.enabled()) return event; /* goes nowhere: no names to copy */
  StampInto(&event, kind, plugin, gauge);
  return event;
}

TraceEvent HostState::Stamp(TraceEvent::Kind kind) const {
  TraceEvent event;
  event.kind = kind;
  if (!trace.enabled()) return event;
  StampInto(&event, kind);
  return event;
}

// The event lives inside the trace until Close, so the caller fills in further fields through the
// pointer and must then call Close. Callers check tracing() first.
TraceEvent* HostState::Open(TraceEvent::Kind kind) {
  TraceEvent& event = trace.Open();
  StampInto(&event, kind);
  return &event;
}

EventRef HostState::Close(const TraceEvent* event) {
  // Read before trace.Close(), so nothing depends on the event's storage after it has been
  // committed.
  const uint64_t sequence = event->sequence;
  trace.Close();
  return EventRef(&trace, sequence);
}

// Skip comes first because the reference takes the last position counted after it, size() - 1. The
// false flag sets it apart from the references that Close and Emit return.
EventRef HostState::Nowhere() {
  trace.Skip();
  return EventRef(&trace, trace.size() - 1, false);
}

EventRef HostState::Emit(TraceEvent event) {
  if (!trace.enabled()) return Nowhere();
  // The event is moved into the trace, so the sequence is taken from what Append returns and not
  // from the parameter.
  const uint64_t sequence = trace.Append(std::move(event)).sequence;
  return EventRef(&trace, sequence);
}

EventRef HostState::Event(TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge) {
  if (!tracing()) return Nowhere();
  TraceEvent& event = trace.Open();
  StampInto(&event, kind, plugin, gauge);
  return Close(&event);
}

EventRef HostState::Event(TraceEvent::Kind kind) {
  if (!tracing()) return Nowhere();
  return Close(Open(kind));
}

EventRef HostState::ServiceEvent() {
  if (!tracing()) return Nowhere();
  TraceEvent* event = Open(TraceEvent::Kind::kService);
  event->slot = serving;
  // The slot is recorded as it stands, but a name is looked up only for 0 to kHostSlotCount - 1;
  // outside that range the name stays unset.
  if (serving >= 0 && serving < kHostSlotCount) event->name = SlotName(serving);
  return Close(event);
}

// Names the plug-in and gauge of the call in progress. Use the overload below when the report
// concerns a particular gauge, for instance after its callback has returned.
void HostState::Report(Severity severity, ReportCode code, const std::string& text) {
  TraceEvent event = Stamp(TraceEvent::Kind::kReport);
  event.severity = severity;
  event.code = code;
  event.text = text;
  Emit(std::move(event));
}

void HostState::Report(Plugin* plugin, Gauge* gauge, Severity severity, ReportCode code, const std::string& text) {
  TraceEvent event = Stamp(TraceEvent::Kind::kReport, plugin, gauge);
  event.severity = severity;
  event.code = code;
  event.text = text;
  Emit(std::move(event));
}

void HostState::Threw(Plugin* plugin, Gauge* gauge, const char* name, const std::string& what) {
  CallObserver* observer = options().observer;
  // The observer is told before the report is written, and it may end the run there; in that case
  // the report below is not made.
  if (observer != nullptr) observer->Threw(plugin, gauge, name, what);
  Report(plugin, gauge, Severity::kError, ReportCode::kException,
         std::string(name) + " of plug-in '" + (plugin ? plugin->internals().info.name : std::string()) + "' threw: " + what);
}

// Turns an address into a symbolic handle by trying the tables in turn, with the plain address as
// the last resort. Live blocks are searched before freed ones, so when memory is reused the new
// block's name wins.
TraceValue HostState::PointerValue(const void* pointer) const {
  const uint64_t address = uint64_t(uintptr_t(pointer));
  if (pointer == nullptr) return TraceValue::Handle(HandleKind::kNull, 0, 0);
  // The casts only produce the map's key type; the lookup compares addresses and does not touch
  // what they point to.
  if (auto it = objects.find(static_cast<ObjectRecord*>(const_cast<void*>(pointer))); it != objects.end())
    return TraceValue::Handle(HandleKind::kObject, it->second->number, address);
  if (auto it = blocks.upper_bound(pointer); it != blocks.begin()) {
    // upper_bound found the first block above the pointer, so one step back is the last block
    // starting at or before it. With blocks at 0x1000 (0x20 bytes) and 0x2000, 0x1008 becomes the
    // first block + 8, 0x1020 is still its end, and 0x1021 matches no live block.
    --it;
    const auto* start = static_cast<const uint8_t*>(it->first);
    const auto* at = static_cast<const uint8_t*>(pointer);
    /* One past the end still names the block: a plug-in's end pointer. */
    if (std::less_equal<const uint8_t*>()(at, start + it->second.size))
      return TraceValue::Handle(HandleKind::kBlock, it->second.number, address, at - start);
  }
  /* A freed block keeps its name, so a second free says which it was. */
  if (auto it = freedBlocks.find(uintptr_t(pointer)); it != freedBlocks.end())
    return TraceValue::Handle(HandleKind::kBlock, it->second, address);
  for (const auto& gauge : gauges()) {
    const GaugeInternals& g = gauge->internals();
    // Matches the Surface record passed to callbacks, not an address inside the pixel memory.
    if (&g.surface == pointer) return TraceValue::Handle(HandleKind::kSurface, g.index, address, 0, g.name);
  }
  for (const auto& plugin : plugins()) {
    const PluginInternals& p = plugin->internals();
    // Plug-ins are numbered from 1 in handles, so index 0 shows as 1, while a surface handle uses
    // the gauge's index unchanged.
    const int number = p.index + 1;
    if (pointer == &p.callbacks) return TraceValue::Handle(HandleKind::kTable, number, address);
    if (pointer == &p.dllInfo) return TraceValue::Handle(HandleKind::kInfo, number, address);
    if (pointer == p.table.data()) return TraceValue::Handle(HandleKind::kServices, number, address);
  }
  return TraceValue::Handle(HandleKind::kAddress, 0, address);
}

std::string HostState::PointerName(const void* pointer) const {
  return PointerValue(pointer).ToText(options().rawAddresses);
}

bool HostState::ReportOnce(const std::string& key, Severity severity, ReportCode code, const std::string& text) {
  // insert yields false for a key already present. DrawGauge puts its "no-blit:" keys in the same
  // set, so a new kind of report needs a key of its own.
  if (!reportedOnce.insert(key).second) return false;
  Report(severity, code, text);
  return true;
}

// The products wrap modulo 2^32. The serial's multiplier is odd, so two hosts with different
// serials get different values for the same kind and handle. For kind 0, serial 1 and handle 0 the
// result is 0x9E3779B1.
uint32_t HostState::RecordCheck(uint32_t kind, uint32_t handle) const {
  return kind ^ (serial * 0x9E3779B1u) ^ (handle * 0x85EBCA6Bu);
}

// Frees the blocks and drops the object records still held for one plug-in, or for all of them
// when plugin is negative. Call it after DLLKill, the plug-in's last chance to free its own
// memory, and after gauges are destroyed, since their objects would otherwise be reported too.
void HostState::ReleaseLeftovers(int plugin, bool report) {
  /* What is left belongs to a plug-in that may be gone already, so the report
   * names it from what was noted at allocation, not from the current context. */
  const auto reportLeak = [this](int owner, const std::string& ownerName, int gauge, Severity severity,
                                 std::string text) {
    TraceEvent e;
    e.kind = TraceEvent::Kind::kReport;
    e.frame = frame();
    e.plugin = owner;
    e.pluginName = ownerName;
    e.gauge = gauge;
    e.severity = severity;
    e.code = ReportCode::kLeak;
    e.text = std::move(text);
    trace.Append(std::move(e));
  };
  for (auto it = blocks.begin(); it != blocks.end();) {
    if (plugin >= 0 && it->second.plugin != plugin) {
      ++it;
      continue;
    }
    // Reported before the free and the erase, because PointerName finds the block's number in this
    // same map.
    if (report)
      reportLeak(it->second.plugin, it->second.pluginName, it->second.gauge, Severity::kError,
                 std::to_string(it->second.size) + " bytes at " + PointerName(it->first) +
                     " allocated by plug-in '" + it->second.pluginName + "' in frame " +
                     std::to_string(it->second.frame) + " were never freed");
    std::free(const_cast<void*>(it->first));
    // The size is read from the entry, so this has to precede the erase, which also supplies the
    // iterator for the next round.
    liveBlockBytes -= it->second.size;
    it = blocks.erase(it);
  }
  for (auto it = objects.begin(); it != objects.end();) {
    if (plugin >= 0 && it->second->plugin != plugin) {
      ++it;
      continue;
    }
    // DestroyGaugeNow has already removed the objects of placed gauges, so one still here was
    // created without ending up in a gauge. The gauge index is therefore -1.
    if (report)
      reportLeak(it->second->plugin, it->second->pluginName, -1, Severity::kWarning,
                 "object record " + PointerName(it->first) + " created by plug-in '" + it->second->pluginName +
                     "' in frame " + std::to_string(it->second->frame) + " belongs to no gauge the host placed");
    it = objects.erase(it);
  }
}

/* ---- Host ---------------------------------------------------------------------- */

Host::Host(HostOptions options) : options_(std::move(options)), state_(std::make_unique<HostState>(this)) {
  // The completed lists are written back, so options() shows the directories in use and not the
  // empty lists a caller may have given.
  gauge_loader::SearchPaths paths = gauge_loader::WithDefaults({options_.pluginDirs, options_.assetDirs});
  options_.pluginDirs = std::move(paths.plugins);
  options_.assetDirs = std::move(paths.assets);
}

Host::~Host() { Shutdown(); }

void Host::AddReport(Severity severity, ReportCode code, const std::string& text) {
  state_->Report(severity, code, text);
}

// Replaces both answers at once: giving only one of them turns the other back to "not written".
void Host::SetVehicleQuery(std::optional<float> queryA, std::optional<int32_t> queryB) {
  state_->queryA = queryA;
  state_->queryB = queryB;
}

void Host::SetVehicleRecord(std::optional<VehicleRecord> record) {
  // Cleared even for nullopt, since "write nothing" must stay distinct from the default record,
  // which ResetVehicleRecord brings back.
  state_->vehicleDefault = false;
  state_->vehicleRecord = record;
}

void Host::ResetVehicleRecord() {
  state_->vehicleDefault = true;
  state_->vehicleRecord.reset();
}

const Picture& Host::panel() const { return state_->panel; }
const Trace& Host::trace() const { return state_->trace; }
void Host::SetTraceSink(TraceSink* sink, bool retain) { state_->trace.SetSink(sink, retain); }
std::vector<MessageExchange> Host::MessagesOfFrame(int frame) const { return state_->trace.MessagesOfFrame(frame); }

size_t Host::LiveAllocations() const { return state_->blocks.size(); }
size_t Host::LiveObjects() const { return state_->objects.size(); }

bool Host::WriteTraceJsonLines(const std::string& path, std::string* error) const {
  // Kept in a local variable because the span passed on only points into it.
  std::string text = state_->trace.ToJsonLines();
  return gauge_formats::WriteFileAtomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                        error);
}

// Cuts both lists back to the counts noted before a load, newest first. From 4 gauges and 2
// plug-ins back to 2 and 1, it removes gauges 3 and 2, then plug-in 1. A plug-in that was already
// loaded lies below the mark and stays.
void Host::RollBack(size_t gaugeCount, size_t pluginCount) {
  while (gauges_.size() > gaugeCount) {
    // Gauges go while their plug-in is still loaded, because DestroyGauge runs its code.
    if (!gauges_.back()->internals().destroyed) DestroyGaugeNow(gauges_.back().get());
    gauges_.pop_back();
  }
  while (plugins_.size() > pluginCount) {
    Plugin* plugin = plugins_.back().get();
    RetirePlugin(plugin);
    // Between DLLKill and the unload, limited to this plug-in so that blocks of the ones staying
    // are not touched.
    state_->ReleaseLeftovers(plugin->internals().index, true);
    Unload(plugin);
    plugins_.pop_back();
  }
}

// Works in stages over all plug-ins: each one has had its DLLKill before any leftover is freed,
// and the leftovers are gone before any library is unloaded.
void Host::Shutdown() {
  if (shutDown_) return;
  for (auto& gauge : gauges_)
    if (!gauge->internals().destroyed) DestroyGaugeNow(gauge.get());
  for (auto& plugin : plugins_) RetirePlugin(plugin.get());
  state_->ReleaseLeftovers(-1, true);
  for (auto& plugin : plugins_) Unload(plugin.get());
  // Set last, so callbacks made during the shutdown still see shutDown() as false. The lists are
  // not emptied, which keeps Plugin and Gauge pointers valid.
  shutDown_ = true;
}

/* ---- panel files ----------------------------------------------------------------- */

bool Host::LoadPanel(const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  std::vector<uint8_t> bytes;
  if (!gauge_formats::ReadWholeFile(path, kMaxPanelFileBytes, &bytes, error)) return false;
  // The copy goes by length, so a zero byte in the file does not cut the text short. The path
  // serves as the name in messages, and its directory as the base for relative plug-in paths.
  return LoadPanelText(std::string(bytes.begin(), bytes.end()), path, DirectoryOf(path), error);
}

bool Host::LoadPanelText(const std::string& text, const std::string& name, const std::string& baseDir,
                         std::string* error, const std::vector<std::string>* plugins) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (shutDown_) {
    *error = name + ": the host has shut down";
    return false;
  }
  PanelDefinition panel;
  // The whole text is parsed before a plug-in is loaded, so a syntax error leaves nothing to roll
  // back.
  if (!ParsePanel(text, name, &panel, error)) {
    state_->Report(Severity::kError, ReportCode::kLoadFailed, *error);
    return false;
  }
  if (plugins != nullptr && plugins->size() != panel.gauges.size()) {
    *error = name + ": " + std::to_string(panel.gauges.size()) + " gauges but " + std::to_string(plugins->size()) +
             " plug-ins to load";
    state_->Report(Severity::kError, ReportCode::kLoadFailed, *error);
    return false;
  }
  // The marks for RollBack, taken before this panel adds anything.
  size_t gaugeCount = gauges_.size(), pluginCount = plugins_.size();
  std::vector<Plugin*> pluginOf;
  for (const PanelGauge& g : panel.gauges) {
    // pluginOf grows by one per gauge line, so its size is the index of the current line: with two
    // entries stored, the third name is taken.
    std::string target = plugins != nullptr ? (*plugins)[pluginOf.size()] : g.plugin;
    // Only a relative path with a separator is joined to baseDir: "lib/a.so" under "panels"
    // becomes "panels/lib/a.so", while a bare name is left for the search directories. Names from
    // the caller's list are used as given.
    if (plugins == nullptr && HasSeparator(target) && !IsAbsolute(target)) target = baseDir + "/" + target;
    std::string why;
    // The plug-ins of all lines are loaded before the first gauge is placed, so one that fails to
    // load is found before this panel calls InstantiateGauge.
    Plugin* plugin = LoadPlugin(target, &why);
    if (plugin == nullptr) {
      *error = name + ":" + std::to_string(g.line) + ": " + why;
      RollBack(gaugeCount, pluginCount);
      return false;
    }
    pluginOf.push_back(plugin);
  }
  for (size_t i = 0; i < panel.gauges.size(); ++i) {
    std::string why;
    // Tells a plug-in that wrote no object, whose gauge is left out while loading goes on, from a
    // gauge that cannot be placed, which undoes the whole panel.
    bool noObject = false;
    if (PlaceGauge(pluginOf[i], panel.gauges[i].spec, &why, &noObject) == nullptr && !noObject) {
      /* A gauge the host cannot place at all is a fault of the definition. */
      *error = name + ":" + std::to_string(panel.gauges[i].line) + ": " + why;
      state_->Report(Severity::kError, ReportCode::kLoadFailed, *error);
      RollBack(gaugeCount, pluginCount);
      return false;
    }
  }
  // Done only once loading has succeeded, so a failed load leaves the earlier panel picture's size
  // and background in place.
  SetPanel(panel.width, panel.height, panel.background);
  return true;
}

}  // namespace gauge_host
