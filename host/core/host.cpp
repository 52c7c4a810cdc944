/* host.cpp - the stand-in host's life cycle: loading plug-ins, placing
 * gauges, frames and clicks, surfaces and their canaries, shutdown.
 *
 * Every call into plug-in code goes through CallPlugin, which sets the call
 * context the service functions read, traces the call and its result, and
 * checks every gauge surface for damage once the call returns.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "formats_io.h"
#include "host_internal.h"
#include "panel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace gauge_host {

/* ---- call context and the reference registry ------------------------------ */

namespace {
thread_local CallContext* currentContext = nullptr;

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<uint32_t, std::pair<Host*, Plugin*>>& Registry() {
  static std::map<uint32_t, std::pair<Host*, Plugin*>> registry;
  return registry;
}
std::atomic<uint32_t> nextReference{0x52460001u};
std::atomic<uint32_t> nextHostSerial{1};

#if defined(_WIN32)
constexpr const char* kPluginSuffix = ".dll";
#else
constexpr const char* kPluginSuffix = ".so";
#endif

bool HasSeparator(const std::string& path) { return path.find_first_of("/\\") != std::string::npos; }

bool IsAbsolute(const std::string& path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string StemOf(const std::string& path) {
  std::string name = gauge_formats::FileNameOf(path);
  if (EndsWith(name, ".so")) name.resize(name.size() - 3);
  else if (EndsWith(name, ".dll")) name.resize(name.size() - 4);
  return name;
}

const char* const kCallbackNames[12] = {"",         "",         "DestroyGauge",      "", "InstantiateGauge", "", "",
                                        "DrawGauge", "ReadGaugeTag", "InitGaugeDefaults", "", "GaugeMouseClick"};
constexpr int kCallbackWords[6] = {2, 4, 7, 8, 9, 11};
}  // namespace

bool FileExists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bool(in);
}

CallContext* CurrentContext() { return currentContext; }

ContextScope::ContextScope(Host* host, Plugin* plugin, Gauge* gauge, const char* during) {
  context_ = {host, plugin, gauge, during, currentContext};
  currentContext = &context_;
}
ContextScope::~ContextScope() { currentContext = context_.outer; }

void RegisterReference(uint32_t reference, Host* host, Plugin* plugin) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry()[reference] = {host, plugin};
}
void UnregisterReference(uint32_t reference) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(reference);
}
bool LookupReference(uint32_t reference, Host** host, Plugin** plugin) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find(reference);
  if (it == Registry().end()) return false;
  *host = it->second.first;
  *plugin = it->second.second;
  return true;
}
uint32_t NextReferenceNumber() { return nextReference++; }

std::string ExecutableDirectory() {
#if defined(_WIN32)
  char buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  std::string path(buffer, n < sizeof buffer ? n : 0);
#else
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string path(buffer, n > 0 ? size_t(n) : 0);
#endif
  return path.empty() ? std::string(".") : DirectoryOf(path);
}

/* ---- host state ------------------------------------------------------------ */

HostState::HostState(Host* owner) : host(owner), serial(nextHostSerial++) {}

EventRef HostState::Event(TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge) {
  TraceEvent event;
  event.kind = kind;
  event.frame = host->frame_;
  if (plugin != nullptr) {
    event.plugin = plugin->index();
    event.pluginName = plugin->info().name;
  }
  if (gauge != nullptr) {
    event.gauge = gauge->index();
    event.gaugeName = gauge->name();
  }
  if (CallContext* context = CurrentContext(); context != nullptr && context->host == host) event.during = context->during;
  host->trace_.Append(std::move(event));
  return EventRef(&host->trace_, host->trace_.events().size() - 1);
}

EventRef HostState::Event(TraceEvent::Kind kind) {
  CallContext* context = CurrentContext();
  if (context == nullptr || context->host != host) return Event(kind, nullptr, nullptr);
  return Event(kind, context->plugin, context->gauge);
}

void HostState::Report(Severity severity, ReportCode code, const std::string& text) {
  EventRef e = Event(TraceEvent::Kind::kReport);
  e->severity = severity;
  e->code = code;
  e->text = text;
}

void HostState::Report(Plugin* plugin, Gauge* gauge, Severity severity, ReportCode code, const std::string& text) {
  EventRef e = Event(TraceEvent::Kind::kReport, plugin, gauge);
  e->severity = severity;
  e->code = code;
  e->text = text;
}

bool HostState::ReportOnce(const std::string& key, Severity severity, ReportCode code, const std::string& text) {
  if (!reportedOnce.insert(key).second) return false;
  Report(severity, code, text);
  return true;
}

Gauge* HostState::GaugeOfSurface(const Surface* surface) const {
  if (surface == nullptr) return nullptr;
  for (const auto& gauge : gauges())
    if (!gauge->destroyed() && &gauge->surface() == surface) return gauge.get();
  return nullptr;
}

std::string HostState::SurfaceText(const Surface* surface) const {
  if (Gauge* gauge = GaugeOfSurface(surface)) return "gauge " + std::to_string(gauge->index()) + " (" + gauge->name() + ")";
  return "surface " + PointerText(surface);
}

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
  for (const auto& owned : gauges()) {
    Gauge* gauge = owned.get();
    if (gauge->destroyed()) continue;
    std::vector<uint32_t>& storage = StorageOf(gauge);
    size_t before = 0, after = 0;
    for (uint32_t i = 0; !storage.empty() && i < canaries; ++i) {
      if (storage[i] != options().canaryValue) ++before, storage[i] = options().canaryValue;
      uint32_t& tail = storage[storage.size() - 1 - i];
      if (tail != options().canaryValue) ++after, tail = options().canaryValue;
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

uint32_t HostState::RecordCheck(uint32_t kind, uint32_t handle) const {
  return kind ^ (serial * 0x9E3779B1u) ^ (handle * 0x85EBCA6Bu);
}

void HostState::ReleaseLeftovers(int plugin, bool report) {
  /* What is left belongs to a plug-in that may be gone already, so the report
   * names it from what was noted at allocation, not from the current context. */
  const auto reportLeak = [this](int owner, const std::string& ownerName, int gauge, Severity severity,
                                 std::string text) {
    TraceEvent& e = host->trace_.Append(TraceEvent{});
    e.kind = TraceEvent::Kind::kReport;
    e.frame = host->frame_;
    e.plugin = owner;
    e.pluginName = ownerName;
    e.gauge = gauge;
    e.severity = severity;
    e.code = ReportCode::kLeak;
    e.text = std::move(text);
  };
  for (auto it = blocks.begin(); it != blocks.end();) {
    if (plugin >= 0 && it->second.plugin != plugin) {
      ++it;
      continue;
    }
    if (report)
      reportLeak(it->second.plugin, it->second.pluginName, it->second.gauge, Severity::kError,
                 "leak: " + std::to_string(it->second.size) + " bytes at " + PointerText(it->first) +
                     " allocated by plug-in '" + it->second.pluginName + "' in frame " +
                     std::to_string(it->second.frame) + " were never freed");
    std::free(it->first);
    it = blocks.erase(it);
  }
  for (auto it = objects.begin(); it != objects.end();) {
    if (plugin >= 0 && it->second->plugin != plugin) {
      ++it;
      continue;
    }
    if (report)
      reportLeak(it->second->plugin, it->second->pluginName, -1, Severity::kWarning,
                 "object record " + PointerText(it->first) + " created by plug-in '" + it->second->pluginName +
                     "' in frame " + std::to_string(it->second->frame) + " belongs to no gauge the host placed");
    it = objects.erase(it);
  }
}

/* ---- plug-in calls -------------------------------------------------------------- */

namespace {

/* Calls plug-in code with the context set, tracing call and result. */
template <typename Fn, typename... A>
auto CallPlugin(Host* host, Plugin* plugin, Gauge* gauge, const char* name,
                std::vector<std::pair<std::string, std::string>> args, Fn fn, A... arguments) {
  HostState* s = HostState::Of(host);
  ContextScope scope(host, plugin, gauge, name);
  EventRef call = s->Event(TraceEvent::Kind::kCall);
  call->name = name;
  call->args = std::move(args);
  using R = decltype(fn(arguments...));
  if constexpr (std::is_void_v<R>) {
    fn(arguments...);
    s->Event(TraceEvent::Kind::kReturn)->name = name;
    s->CheckSurfaces();
  } else {
    R result = fn(arguments...);
    EventRef back = s->Event(TraceEvent::Kind::kReturn);
    back->name = name;
    if constexpr (std::is_pointer_v<R>) back->args = {{"result", PointerText(result)}};
    else back->args = {{"result", std::to_string(result)}};
    s->CheckSurfaces();
    return result;
  }
}

}  // namespace

bool Plugin::HasCallback(int word) const { return word >= 0 && word < 12 && private_ && private_->written[word]; }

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

/* ---- Host ---------------------------------------------------------------------- */

Host::Host(HostOptions options) : options_(std::move(options)), state_(std::make_unique<HostState>(this)) {
  std::string exe = ExecutableDirectory();
  if (options_.pluginDirs.empty()) options_.pluginDirs = {exe + "/../plugins", exe};
  if (options_.assetDirs.empty()) options_.assetDirs = {exe + "/../assets"};
}

Host::~Host() { Shutdown(); }

void Host::AddReport(Severity severity, ReportCode code, const std::string& text) {
  state_->Report(severity, code, text);
}

std::string Host::FindPlugin(const std::string& nameOrPath) const {
  std::vector<std::string> candidates;
  auto add = [&](const std::string& base) {
    candidates.push_back(base);
    if (!EndsWith(base, kPluginSuffix)) candidates.push_back(base + kPluginSuffix);
  };
  if (HasSeparator(nameOrPath)) add(nameOrPath);
  else
    for (const std::string& dir : options_.pluginDirs) add(dir + "/" + nameOrPath);
  for (const std::string& path : candidates)
    if (FileExists(path)) return path;
  return {};
}

Plugin* Host::LoadPlugin(const std::string& nameOrPath, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  auto fail = [&](const std::string& text) -> Plugin* {
    *error = text;
    state_->Report(Severity::kError, ReportCode::kLoadFailed, text);
    return nullptr;
  };
  if (shutDown_) return fail(nameOrPath + ": the host has shut down");
  std::string path = FindPlugin(nameOrPath);
  if (path.empty()) {
    if (HasSeparator(nameOrPath)) path = nameOrPath; /* let the loader name the fault */
    else {
      std::string dirs;
      for (const std::string& dir : options_.pluginDirs) dirs += (dirs.empty() ? "" : ", ") + dir;
      return fail(nameOrPath + ": no plug-in of that name in the plug-in directories (" + dirs + ")");
    }
  }
  for (const auto& loaded : plugins_)
    if (loaded->info_.path == path) return loaded.get();

  std::unique_ptr<Plugin> plugin(new Plugin());
  plugin->index_ = int(plugins_.size());
  plugin->private_ = std::make_shared<PluginPrivate>();
  PluginPrivate& p = *plugin->private_;
  PluginInfo& info = plugin->info_;
  info.path = path;
  info.name = StemOf(path);

  std::string why;
  p.library = PluginLibrary::Open(path, &why);
  if (!p.library) return fail(why);
  p.getSdkVersion = p.library->Export<DLLGetSDKVersionFn>("DLLGetSDKVersion");
  p.initPrivate = p.library->Export<DLLInitPrivateFn>("DLLInitPrivate");
  p.getReferenceNumber = p.library->Export<DLLGetReferenceNumberFn>("DLLGetReferenceNumber");
  p.init = p.library->Export<DLLInitFn>("DLLInit");
  p.kill = p.library->Export<DLLKillFn>("DLLKill");
  std::string missing;
  for (const char* name : kGaugeExportNames)
    if (p.library->Find(name) == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
  if (!missing.empty()) return fail(path + ": not a gauge plug-in: missing export " + missing);
  info.exports = PluginLibrary::ListExports(path);

  Plugin* raw = plugin.get();
  info.sdkVersion = CallPlugin(this, raw, nullptr, "DLLGetSDKVersion", {}, p.getSdkVersion);
  if (info.sdkVersion != kGaugeSdkVersion)
    return fail(path + ": built for SDK version " + std::to_string(info.sdkVersion) + ", but this host drives version " +
                std::to_string(kGaugeSdkVersion));

  info.referenceNumber = NextReferenceNumber();
  RegisterReference(info.referenceNumber, this, raw);
  p.table = ServiceTable(); /* this plug-in's own copy */
  info.initPrivateResult = CallPlugin(this, raw, nullptr, "DLLInitPrivate",
                                      {{"table", PointerText(p.table.data())}, {"reference", Hex(info.referenceNumber, 8)}},
                                      p.initPrivate, static_cast<const HostServiceFn*>(p.table.data()),
                                      info.referenceNumber);
  if (info.initPrivateResult != info.referenceNumber)
    state_->Report(raw, nullptr, Severity::kWarning, ReportCode::kReferenceMismatch,
                   "DLLInitPrivate returned " + Hex(info.initPrivateResult, 8) + ", not the reference number " +
                       Hex(info.referenceNumber, 8) + " it was given");
  info.reportedReference = CallPlugin(this, raw, nullptr, "DLLGetReferenceNumber", {}, p.getReferenceNumber);
  if (info.reportedReference != info.referenceNumber)
    state_->Report(raw, nullptr, Severity::kWarning, ReportCode::kReferenceMismatch,
                   "DLLGetReferenceNumber returned " + Hex(info.reportedReference, 8) + " after binding to " +
                       Hex(info.referenceNumber, 8));

  HostWord words[12];
  std::fill(std::begin(words), std::end(words), options_.callbackTableFill);
  std::memcpy(&p.callbacks, words, sizeof words);
  std::memset(&p.info, options_.infoBlockFill, sizeof p.info);
  info.registrationHandle = HostWord(0x48000000u | (info.referenceNumber & 0x00FFFFFFu));
  info.initResult = CallPlugin(this, raw, nullptr, "DLLInit",
                               {{"callbacks", PointerText(&p.callbacks)}, {"info", PointerText(&p.info)},
                                {"handle", Hex(info.registrationHandle, 8)}},
                               p.init, &p.callbacks, &p.info, info.registrationHandle);
  if (info.initResult != 1)
    state_->Report(raw, nullptr, Severity::kWarning, ReportCode::kInitResult,
                   "DLLInit returned " + std::to_string(info.initResult) + " instead of 1");
  info.callbacks = p.callbacks;
  info.infoBlock = p.info;
  std::memcpy(words, &p.callbacks, sizeof words);
  for (int word : kCallbackWords) {
    p.written[word] = words[word] != options_.callbackTableFill && words[word] != 0;
    if (!p.written[word])
      state_->Report(raw, nullptr, Severity::kWarning, ReportCode::kMissingCallback,
                     "DLLInit of '" + info.name + "' left callback word " + std::to_string(word) + " (" +
                         kCallbackNames[word] + ") unwritten");
  }
  info.infoName = BoundedString(p.info.name, sizeof p.info.name, nullptr);
  info.infoCompany = BoundedString(p.info.company, sizeof p.info.company, nullptr);
  info.infoAuthor = BoundedString(p.info.author, sizeof p.info.author, nullptr);
  info.infoVersionText = BoundedString(p.info.versionText, sizeof p.info.versionText, nullptr);
  info.infoEmail = BoundedString(p.info.email, sizeof p.info.email, nullptr);
  info.infoVersion = p.info.version;
  plugins_.push_back(std::move(plugin));
  return raw;
}

void Host::SetPanel(uint32_t width, uint32_t height, uint32_t background) {
  panel_.width = width;
  panel_.height = height;
  panel_.pixels.assign(size_t(width) * height, background & 0x00FFFFFFu);
}

Gauge* Host::AddGauge(Plugin* plugin, const GaugeSpec& spec, std::string* error) {
  std::string ignored;
  bool noObject = false;
  return PlaceGauge(plugin, spec, error != nullptr ? error : &ignored, &noObject);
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
  if (!p.written[4]) return *error = label + ": plug-in '" + plugin->info_.name + "' gave no InstantiateGauge", nullptr;

  std::unique_ptr<Gauge> gauge(new Gauge());
  gauge->index_ = int(gauges_.size());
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
  CallPlugin(this, plugin, raw, "InstantiateGauge",
             {{"type", FourCCText(spec.type)}, {"signature", FourCCText(spec.signature)}, {"object", PointerText(&object)}},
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
                   "gauge '" + spec.name + "': InstantiateGauge stored " + PointerText(object) +
                       ", which HostCreateObject did not return");
  raw->object_ = object;
  gauges_.push_back(std::move(gauge));

  if (p.written[9])
    CallPlugin(this, plugin, raw, "InitGaugeDefaults", {{"object", PointerText(object)}}, p.callbacks.initGaugeDefaults,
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
  if (!p.written[8]) {
    state_->Report(plugin, gauge, Severity::kWarning, ReportCode::kRefusedKeyword,
                   where + ": keyword '" + FourCCText(keyword.code) + "' not read: the plug-in gave no ReadGaugeTag");
    return 0;
  }
  KeywordStream stream;
  stream.handle = state_->nextStream++;
  stream.keyword = &keyword;
  state_->stream = &stream;
  int32_t result = CallPlugin(this, plugin, gauge, "ReadGaugeTag",
                              {{"object", PointerText(gauge->object_)},
                               {"stream", Hex(stream.handle, 8)},
                               {"keyword", FourCCText(keyword.code)},
                               {"value", keyword.value}},
                              p.callbacks.readGaugeTag, gauge->object_, stream.handle, keyword.code);
  state_->stream = nullptr;
  if (result == 0)
    state_->Report(plugin, gauge, Severity::kWarning, ReportCode::kRefusedKeyword,
                   where + ": keyword '" + FourCCText(keyword.code) + "' refused by gauge '" + gauge->name_ +
                       "'; value '" + keyword.value + "' skipped");
  return result;
}

ObjectRecord* Host::CallInstantiateGauge(Plugin* plugin, FourCC type, FourCC signature, ObjectRecord* initial) {
  if (plugin == nullptr || !plugin->private_->written[4] || shutDown_) return initial;
  ObjectRecord* object = initial;
  CallPlugin(this, plugin, nullptr, "InstantiateGauge",
             {{"type", FourCCText(type)}, {"signature", FourCCText(signature)}, {"object", PointerText(&object)}},
             plugin->private_->callbacks.instantiateGauge, type, signature, &object);
  return object;
}

void Host::SetVehicleQuery(std::optional<float> queryA, std::optional<int32_t> queryB) {
  queryA_ = queryA;
  queryB_ = queryB;
}
void Host::SetVehicleRecord(std::optional<VehicleRecord> record) {
  vehicleDefault_ = false;
  vehicle_ = record;
}
void Host::ResetVehicleRecord() {
  vehicleDefault_ = true;
  vehicle_.reset();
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
  if (!p.written[7]) return; /* reported when the plug-in loaded */
  CallPlugin(this, gauge->plugin_, gauge, "DrawGauge",
             {{"object", PointerText(gauge->object_)}, {"surface", state_->SurfaceText(&gauge->surface_)}},
             p.callbacks.drawGauge, gauge->object_, &gauge->surface_);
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
  if (!p.written[11]) return false;
  CallPlugin(this, gauge->plugin_, gauge, "GaugeMouseClick",
             {{"object", PointerText(gauge->object_)},
              {"surface", state_->SurfaceText(&gauge->surface_)},
              {"x", std::to_string(x)},
              {"y", std::to_string(y)}},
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
    if (g.destroyed_) continue;
    if (int64_t(x) >= g.spec_.x && int64_t(x) < int64_t(g.spec_.x) + g.spec_.width && int64_t(y) >= g.spec_.y &&
        int64_t(y) < int64_t(g.spec_.y) + g.spec_.height)
      return it->get();
  }
  return nullptr;
}

size_t Host::LiveAllocations() const { return state_->blocks.size(); }
size_t Host::LiveObjects() const { return state_->objects.size(); }

bool Host::WriteTraceJsonLines(const std::string& path, std::string* error) const {
  std::string text = trace_.ToJsonLines();
  return gauge_formats::WriteFileAtomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                        error);
}

void Host::DestroyGaugeNow(Gauge* gauge) {
  PluginPrivate& p = *gauge->plugin_->private_;
  if (p.written[2])
    CallPlugin(this, gauge->plugin_, gauge, "DestroyGauge", {{"object", PointerText(gauge->object_)}},
               p.callbacks.destroyGauge, gauge->object_);
  gauge->destroyed_ = true;
  state_->objects.erase(gauge->object_); /* the host's record goes with its gauge */
}

void Host::RetirePlugin(Plugin* plugin) {
  PluginPrivate& p = *plugin->private_;
  if (!p.killed) {
    CallPlugin(this, plugin, nullptr, "DLLKill", {}, p.kill);
    p.killed = true;
  }
}

void Host::Unload(Plugin* plugin) {
  UnregisterReference(plugin->info_.referenceNumber);
  plugin->private_->library.reset();
}

void Host::RollBack(size_t gaugeCount, size_t pluginCount) {
  while (gauges_.size() > gaugeCount) {
    if (!gauges_.back()->destroyed_) DestroyGaugeNow(gauges_.back().get());
    gauges_.pop_back();
  }
  while (plugins_.size() > pluginCount) {
    Plugin* plugin = plugins_.back().get();
    RetirePlugin(plugin);
    state_->ReleaseLeftovers(plugin->index_, true);
    Unload(plugin);
    plugins_.pop_back();
  }
}

void Host::Shutdown() {
  if (shutDown_) return;
  for (auto& gauge : gauges_)
    if (!gauge->destroyed_) DestroyGaugeNow(gauge.get());
  for (auto& plugin : plugins_) RetirePlugin(plugin.get());
  state_->ReleaseLeftovers(-1, true);
  for (auto& plugin : plugins_) Unload(plugin.get());
  shutDown_ = true;
}

/* ---- panel files ----------------------------------------------------------------- */

bool Host::LoadPanel(const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open the panel definition";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return LoadPanelText(text.str(), path, DirectoryOf(path), error);
}

bool Host::LoadPanelText(const std::string& text, const std::string& name, const std::string& baseDir,
                         std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (shutDown_) {
    *error = name + ": the host has shut down";
    return false;
  }
  PanelDefinition panel;
  if (!ParsePanel(text, name, &panel, error)) {
    state_->Report(Severity::kError, ReportCode::kLoadFailed, *error);
    return false;
  }
  size_t gaugeCount = gauges_.size(), pluginCount = plugins_.size();
  std::vector<Plugin*> pluginOf;
  for (const PanelGauge& g : panel.gauges) {
    std::string target = g.plugin;
    if (HasSeparator(target) && !IsAbsolute(target)) target = baseDir + "/" + target;
    std::string why;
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
    bool noObject = false;
    if (PlaceGauge(pluginOf[i], panel.gauges[i].spec, &why, &noObject) == nullptr && !noObject) {
      /* A gauge the host cannot place at all is a fault of the definition. */
      *error = name + ":" + std::to_string(panel.gauges[i].line) + ": " + why;
      state_->Report(Severity::kError, ReportCode::kLoadFailed, *error);
      RollBack(gaugeCount, pluginCount);
      return false;
    }
  }
  SetPanel(panel.width, panel.height, panel.background);
  return true;
}

}  // namespace gauge_host
