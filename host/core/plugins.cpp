/* plugins.cpp - the plug-in registry: finding a plug-in by name or path,
 * loading it through its five exports, the process-wide reference numbers,
 * and retiring and unloading it.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "formats_io.h"
#include "host_internal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace gauge_host {

namespace {

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<uint32_t, std::pair<Host*, Plugin*>>& Registry() {
  static std::map<uint32_t, std::pair<Host*, Plugin*>> registry;
  return registry;
}
std::atomic<uint32_t> nextReference{0x52460001u};

#if defined(_WIN32)
constexpr const char* kPluginSuffix = ".dll";
#else
constexpr const char* kPluginSuffix = ".so";
#endif

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string StemOf(const std::string& path) {
  std::string name = gauge_formats::FileNameOf(path);
  if (EndsWith(name, ".so")) name.resize(name.size() - 3);
  else if (EndsWith(name, ".dll")) name.resize(name.size() - 4);
  return name;
}

}  // namespace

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

bool Plugin::HasCallback(int word) const {
  return word >= 0 && word < kGaugeCallbackTableWords && private_ && private_->written[word];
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
  if (nameOrPath.empty()) return fail("the plug-in name is empty");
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
  const std::string missing = p.Find(*p.library);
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
                                      {{"table", TraceValue::Handle(HandleKind::kServices, raw->index() + 1, uint64_t(uintptr_t(p.table.data())))}, {"reference", TraceValue::HexValue(info.referenceNumber)}},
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

  HostWord words[kGaugeCallbackTableWords];
  std::fill(std::begin(words), std::end(words), options_.callbackTableFill);
  std::memcpy(&p.callbacks, words, sizeof words);
  std::memset(&p.info, options_.infoBlockFill, sizeof p.info);
  info.registrationHandle = HostWord(0x48000000u | (info.referenceNumber & 0x00FFFFFFu));
  info.initResult = CallPlugin(this, raw, nullptr, "DLLInit",
                               {{"callbacks", TraceValue::Handle(HandleKind::kTable, raw->index() + 1, uint64_t(uintptr_t(&p.callbacks)))},
                                {"info", TraceValue::Handle(HandleKind::kInfo, raw->index() + 1, uint64_t(uintptr_t(&p.info)))},
                                {"handle", TraceValue::HexValue(info.registrationHandle)}},
                               p.init, &p.callbacks, &p.info, info.registrationHandle);
  if (info.initResult != 1)
    state_->Report(raw, nullptr, Severity::kWarning, ReportCode::kInitResult,
                   "DLLInit returned " + std::to_string(info.initResult) + " instead of 1");
  info.callbacks = p.callbacks;
  info.infoBlock = p.info;
  std::memcpy(words, &p.callbacks, sizeof words);
  for (const auto& [word, name] : kGaugeCallbacks) {
    p.written[word] = words[word] != options_.callbackTableFill && words[word] != 0;
    if (!p.written[word])
      state_->Report(raw, nullptr, Severity::kWarning, ReportCode::kMissingCallback,
                     "DLLInit of '" + info.name + "' left callback word " + std::to_string(word) + " (" + name +
                         ") unwritten");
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

}  // namespace gauge_host
