/* gauges.cpp - gauges and their surfaces: placing a gauge (InstantiateGauge,
 * InitGaugeDefaults, its keywords), the canaries around each surface, frames,
 * clicks, and destroying a gauge.
 */
#include <algorithm>
#include <cstring>

#include "host_internal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace gauge_host {

namespace {

size_t PageSize() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return size_t(sysconf(_SC_PAGESIZE));
#endif
}

/* bytes of accessible memory between two inaccessible pages; the mapping is
 * given back when the last owner lets go. Null when the system refuses. */
std::shared_ptr<void> MapBetweenGuards(size_t bytes, uint8_t** first) {
  const size_t page = PageSize();
  const size_t inner = (bytes + page - 1) / page * page;
  const size_t total = inner + 2 * page;
#if defined(_WIN32)
  uint8_t* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
  if (base == nullptr) return nullptr;
  DWORD old = 0;
  if (!VirtualProtect(base + page, inner, PAGE_READWRITE, &old)) {
    VirtualFree(base, 0, MEM_RELEASE);
    return nullptr;
  }
  std::shared_ptr<void> mapping(base, [](void* p) { VirtualFree(p, 0, MEM_RELEASE); });
#else
  void* raw = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uint8_t* base = static_cast<uint8_t*>(raw);
  if (mprotect(base + page, inner, PROT_READ | PROT_WRITE) != 0) {
    munmap(base, total);
    return nullptr;
  }
  std::shared_ptr<void> mapping(base, [total](void* p) { munmap(p, total); });
#endif
  *first = base + page;
  return mapping;
}

}  // namespace

Gauge* HostState::GaugeOfSurface(const Surface* surface) const {
  if (surface == nullptr) return nullptr;
  for (const auto& gauge : gauges())
    if (!gauge->destroyed() && &gauge->surface() == surface) return gauge.get();
  return nullptr;
}

void HostState::ArmSurface(Gauge* gauge) {
  std::vector<uint32_t>& storage = StorageOf(gauge);
  const GaugeSpec& spec = gauge->spec();
  size_t words = size_t(spec.pitch) * spec.height;
  const HostOptions::SurfaceGuard guard = options().surfaceGuard;
  if (guard != HostOptions::SurfaceGuard::kCanaryWords) {
    storage.clear();
    uint8_t* first = nullptr;
    gauge->guardedPages_ = MapBetweenGuards(words * 4, &first);
    if (gauge->guardedPages_) {
      const size_t page = PageSize();
      const size_t slack = (words * 4 + page - 1) / page * page - words * 4;
      gauge->pixels_ = reinterpret_cast<uint32_t*>(guard == HostOptions::SurfaceGuard::kPagesAfter ? first + slack : first);
      std::memset(gauge->pixels_, 0, words * 4);
      SurfaceOf(gauge) = Surface{gauge->pixels_, spec.width, spec.height, spec.pitch};
      return;
    }
    /* No pages to be had: canaries still catch the write, only later. */
  }
  uint32_t canaries = options().canaryWords;
  storage.assign(words + 2 * size_t(canaries), 0);
  std::fill(storage.begin(), storage.begin() + canaries, options().canaryValue);
  std::fill(storage.end() - canaries, storage.end(), options().canaryValue);
  gauge->pixels_ = storage.data() + canaries;
  SurfaceOf(gauge) = Surface{gauge->pixels_, spec.width, spec.height, spec.pitch};
}

void HostState::CheckSurfaces() {
  const uint32_t canaries = options().canaryWords;
  const uint32_t value = options().canaryValue;
  for (const auto& owned : gauges()) {
    Gauge* gauge = owned.get();
    if (gauge->destroyed()) continue;
    std::vector<uint32_t>& storage = StorageOf(gauge);
    size_t before = 0, after = 0;
    if (!storage.empty()) {
      /* Read-only first: after nearly every call every word is intact, and a
       * loop that only compares runs as wide as the machine allows. */
      const uint32_t* head = storage.data();
      const uint32_t* tail = storage.data() + storage.size() - canaries;
      uint32_t damage = 0;
      for (uint32_t i = 0; i < canaries; ++i) damage |= (head[i] ^ value) | (tail[i] ^ value);
      if (damage != 0)
        for (uint32_t i = 0; i < canaries; ++i) {
          if (storage[i] != value) ++before, storage[i] = value;
          uint32_t& last = storage[storage.size() - 1 - i];
          if (last != value) ++after, last = value;
        }
    }
    if (before + after != 0) {
      Report(gauge->plugin(), gauge, Severity::kError, ReportCode::kCanaryDamaged,
             "surface of gauge '" + gauge->name() + "' written outside its pixel memory: " + std::to_string(before) +
                 " guard word(s) before it and " + std::to_string(after) + " after it overwritten (restored)");
    }
    const GaugeSpec& spec = gauge->spec();
    Surface expected{PixelsOf(gauge), spec.width, spec.height, spec.pitch};
    Surface& actual = SurfaceOf(gauge);
    if (actual.pixels != expected.pixels || actual.width != expected.width || actual.height != expected.height ||
        actual.pitch != expected.pitch) {
      Report(gauge->plugin(), gauge, Severity::kError, ReportCode::kSurfaceRecordChanged,
             "the Surface record of gauge '" + gauge->name() + "' was written by the plug-in (restored)");
      actual = expected;
    }
  }
}

Picture Gauge::SurfacePicture() const {
  Picture picture;
  picture.width = spec_.width;
  picture.height = spec_.height;
  picture.pixels.resize(size_t(spec_.width) * spec_.height);
  if (pixels_ == nullptr) return picture;
  const uint32_t* pixels = pixels_;
  for (uint32_t y = 0; y < spec_.height; ++y)
    for (uint32_t x = 0; x < spec_.width; ++x)
      picture.pixels[size_t(y) * spec_.width + x] = pixels[size_t(y) * spec_.pitch + x];
  return picture;
}

void Host::SetPanel(uint32_t width, uint32_t height, uint32_t background) {
  panel_.width = width;
  panel_.height = height;
  panel_.pixels.assign(size_t(width) * height, background & 0x00FFFFFFu);
}

Gauge* Host::AddGauge(Plugin* plugin, const GaugeSpec& spec, std::string* error, bool* noObject) {
  std::string ignored;
  bool written = false;
  if (noObject == nullptr) noObject = &written;
  *noObject = false;
  return PlaceGauge(plugin, spec, error != nullptr ? error : &ignored, noObject);
}

Gauge* Host::PlaceGauge(Plugin* plugin, const GaugeSpec& given, std::string* error, bool* noObject) {
  GaugeSpec spec = given;
  if (spec.pitch == 0) spec.pitch = spec.width;
  std::string label = spec.name.empty() && plugin ? plugin->info_.name : spec.name;
  if (shutDown_) return *error = label + ": the host has shut down", nullptr;
  if (plugin == nullptr || std::none_of(plugins_.begin(), plugins_.end(), [&](auto& p) { return p.get() == plugin; }))
    return *error = label + ": no such plug-in in this host", nullptr;
  if (spec.width == 0 || spec.height == 0 || spec.width > 4096 || spec.height > 4096)
    return *error = label + ": gauge size " + std::to_string(spec.width) + " x " + std::to_string(spec.height) +
                    " is outside 1..4096",
           nullptr;
  if (spec.pitch < spec.width || spec.pitch > 16384)
    return *error = label + ": pitch " + std::to_string(spec.pitch) + " is less than the width " +
                    std::to_string(spec.width) + " or above 16384",
           nullptr;
  PluginPrivate& p = *plugin->private_;
  if (!p.written[kCallbackWordInstantiateGauge])
    return *error = label + ": plug-in '" + plugin->info_.name + "' gave no InstantiateGauge", nullptr;

  std::unique_ptr<Gauge> gauge(new Gauge());
  /* No panel index until InstantiateGauge writes an object: a gauge dropped
   * then must not lend its index, in the trace, to the gauge placed next. */
  gauge->index_ = -1;
  gauge->plugin_ = plugin;
  if (spec.name.empty()) {
    spec.name = plugin->info_.name;
    for (int n = 2; FindGauge(spec.name) != nullptr; ++n) spec.name = plugin->info_.name + "#" + std::to_string(n);
  } else if (FindGauge(spec.name) != nullptr) {
    return *error = spec.name + ": a gauge of that name is already on the panel", nullptr;
  }
  gauge->name_ = spec.name;
  gauge->spec_ = spec;
  state_->ArmSurface(gauge.get());
  Gauge* raw = gauge.get();

  bool registered = std::any_of(plugin->info_.kinds.begin(), plugin->info_.kinds.end(), [&](const RegisteredKind& k) {
    return k.type == spec.type && k.signature == spec.signature;
  });
  if (!registered)
    state_->Report(plugin, raw, Severity::kWarning, ReportCode::kUnregisteredKind,
                   "gauge '" + spec.name + "': plug-in '" + plugin->info_.name + "' registered no kind '" +
                       FourCCText(spec.type) + "'/'" + FourCCText(spec.signature) + "'");
  ObjectRecord* object = nullptr;
  const int firstBlock = state_->nextBlock;
  CallPlugin(this, plugin, raw, "InstantiateGauge",
             {{"type", TraceValue::Code(spec.type)},
              {"signature", TraceValue::Code(spec.signature)},
              {"object", TraceValue::Handle(HandleKind::kOut, 1, uint64_t(uintptr_t(&object)))}},
             p.callbacks.instantiateGauge, spec.type, spec.signature, &object);
  if (object == nullptr) {
    *noObject = true;
    *error = spec.name + ": InstantiateGauge of plug-in '" + plugin->info_.name + "' wrote no object for '" +
             FourCCText(spec.type) + "'/'" + FourCCText(spec.signature) + "'";
    state_->Report(plugin, raw, Severity::kError, ReportCode::kNoObject, *error);
    return nullptr;
  }
  if (state_->objects.count(object) == 0)
    state_->Report(plugin, raw, Severity::kWarning, ReportCode::kBadArgument,
                   "gauge '" + spec.name + "': InstantiateGauge stored " + state_->PointerName(object) +
                       ", which HostCreateObject did not return");
  raw->object_ = object;
  raw->index_ = int(gauges_.size());
  for (auto& [address, block] : state_->blocks) /* what InstantiateGauge allocated is this gauge's */
    if (block.number >= firstBlock && block.gauge < 0 && block.plugin == plugin->index()) block.gauge = raw->index_;
  gauges_.push_back(std::move(gauge));

  if (p.written[kCallbackWordInitGaugeDefaults])
    CallPlugin(this, plugin, raw, "InitGaugeDefaults", {{"object", state_->PointerValue(object)}}, p.callbacks.initGaugeDefaults,
               object);
  for (const Keyword& keyword : spec.keywords) CallReadGaugeTag(raw, keyword);
  return raw;
}

int32_t Host::CallReadGaugeTag(Gauge* gauge, FourCC keyword, const std::string& value) {
  Keyword k;
  k.code = keyword;
  k.value = value;
  k.valueColumn = 1;
  return CallReadGaugeTag(gauge, k);
}

int32_t Host::CallReadGaugeTag(Gauge* gauge, const Keyword& keyword) {
  if (gauge == nullptr || gauge->destroyed_) {
    state_->Report(Severity::kError, ReportCode::kNoGauge, "ReadGaugeTag for a gauge that is not on the panel");
    return 0;
  }
  Plugin* plugin = gauge->plugin_;
  PluginPrivate& p = *plugin->private_;
  std::string where = KeywordPlace(keyword);
  if (!p.written[kCallbackWordReadGaugeTag]) {
    state_->Report(plugin, gauge, Severity::kWarning, ReportCode::kRefusedKeyword,
                   where + ": keyword '" + FourCCText(keyword.code) + "' not read: the plug-in gave no ReadGaugeTag");
    return 0;
  }
  KeywordStream stream;
  stream.handle = state_->nextStream++;
  stream.keyword = &keyword;
  state_->stream = &stream;
  int32_t result = CallPlugin(this, plugin, gauge, "ReadGaugeTag",
                              {{"object", state_->PointerValue(gauge->object_)},
                               {"stream", TraceValue::HexValue(stream.handle)},
                               {"keyword", TraceValue::Code(keyword.code)},
                               {"value", TraceValue::Text(keyword.value)}},
                              p.callbacks.readGaugeTag, gauge->object_, stream.handle, keyword.code);
  state_->stream = nullptr;
  if (result == 0)
    state_->Report(plugin, gauge, Severity::kWarning, ReportCode::kRefusedKeyword,
                   where + ": keyword '" + FourCCText(keyword.code) + "' refused by gauge '" + gauge->name_ +
                       "'; value '" + keyword.value + "' skipped");
  return result;
}

ObjectRecord* Host::CallInstantiateGauge(Plugin* plugin, FourCC type, FourCC signature, ObjectRecord* initial) {
  if (plugin == nullptr || !plugin->private_->written[kCallbackWordInstantiateGauge] || shutDown_) return initial;
  ObjectRecord* object = initial;
  CallPlugin(this, plugin, nullptr, "InstantiateGauge",
             {{"type", TraceValue::Code(type)},
              {"signature", TraceValue::Code(signature)},
              {"object", TraceValue::Handle(HandleKind::kOut, 1, uint64_t(uintptr_t(&object)))}},
             plugin->private_->callbacks.instantiateGauge, type, signature, &object);
  return object;
}

void Host::DrawFrame() {
  if (shutDown_) return;
  ++frame_;
  state_->Event(TraceEvent::Kind::kFrame);
  for (size_t i = 0; i < gauges_.size(); ++i)
    if (!gauges_[i]->destroyed_) DrawGauge(gauges_[i].get());
}

void Host::DrawGauge(Gauge* gauge) {
  if (shutDown_ || gauge == nullptr || gauge->destroyed_) {
    state_->Report(Severity::kError, ReportCode::kNoGauge, "DrawGauge for a gauge that is not on the panel");
    return;
  }
  PluginPrivate& p = *gauge->plugin_->private_;
  if (!p.written[kCallbackWordDrawGauge]) return; /* reported when the plug-in loaded */
  gauge->blitted_ = false;
  CallPlugin(
      this, gauge->plugin_, gauge, "DrawGauge",
      [&] {
        return std::vector<TraceArg>{{"object", state_->PointerValue(gauge->object_)},
                                     {"surface", state_->PointerValue(&gauge->surface_)}};
      },
      p.callbacks.drawGauge, gauge->object_, &gauge->surface_);
  /* Otherwise the panel keeps an older picture of the gauge with no sign why.
   * Once per gauge: a gauge that never blits would repeat it every frame. */
  if (!gauge->blitted_ && !gauge->destroyed_ && state_->reportedOnce.insert("no-blit:" + std::to_string(gauge->index_)).second)
    state_->Report(gauge->plugin_, gauge, Severity::kWarning, ReportCode::kNoBlit,
                       "DrawGauge of gauge '" + gauge->name_ + "' in frame " + std::to_string(frame_) +
                           " returned without HostBlitSurface: the panel keeps its earlier picture of the gauge"
                           " (reported once per gauge)");
}

bool Host::ClickPanel(int32_t x, int32_t y) {
  Gauge* gauge = GaugeAt(x, y);
  if (gauge == nullptr) {
    state_->Report(Severity::kInfo, ReportCode::kNoGauge,
                   "click at (" + std::to_string(x) + ", " + std::to_string(y) + ") hits no gauge");
    return false;
  }
  return ClickGauge(gauge, x - gauge->spec_.x, y - gauge->spec_.y);
}

bool Host::ClickGauge(Gauge* gauge, int32_t x, int32_t y) {
  if (shutDown_ || gauge == nullptr || gauge->destroyed_) {
    state_->Report(Severity::kError, ReportCode::kNoGauge, "click for a gauge that is not on the panel");
    return false;
  }
  PluginPrivate& p = *gauge->plugin_->private_;
  if (!p.written[kCallbackWordGaugeMouseClick]) return false;
  CallPlugin(
      this, gauge->plugin_, gauge, "GaugeMouseClick",
      [&] {
        return std::vector<TraceArg>{{"object", state_->PointerValue(gauge->object_)},
                                     {"surface", state_->PointerValue(&gauge->surface_)},
                                     {"x", TraceValue::Int(x)},
                                     {"y", TraceValue::Int(y)}};
      },
      p.callbacks.gaugeMouseClick, gauge->object_, &gauge->surface_, x, y);
  return true;
}

Gauge* Host::FindGauge(const std::string& name) const {
  for (const auto& gauge : gauges_)
    if (!gauge->destroyed_ && gauge->name_ == name) return gauge.get();
  return nullptr;
}

Gauge* Host::GaugeAt(int32_t x, int32_t y) const {
  for (auto it = gauges_.rbegin(); it != gauges_.rend(); ++it) {
    const Gauge& g = **it;
    if (!g.destroyed_ && g.spec_.Holds(x, y)) return it->get();
  }
  return nullptr;
}

void Host::DestroyGaugeNow(Gauge* gauge) {
  PluginPrivate& p = *gauge->plugin_->private_;
  if (p.written[kCallbackWordDestroyGauge])
    CallPlugin(this, gauge->plugin_, gauge, "DestroyGauge", {{"object", state_->PointerValue(gauge->object_)}},
               p.callbacks.destroyGauge, gauge->object_);
  gauge->destroyed_ = true;
  state_->objects.erase(gauge->object_); /* the host's record goes with its gauge */
}

}  // namespace gauge_host
