/* plugins.cpp - the plug-in registry: finding a plug-in by name or path,
 * loading it through its five exports, and retiring and unloading it.
 */
#include <algorithm>
#include <cstring>

#include "formats/formats_io.h"
#include "core/host_state.h"
#include "loader/search_paths.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace gauge_host {

namespace {

using gauge_loader::kPluginSuffix;

// The size test comes first because the subtraction after it would wrap round for a text shorter
// than the ending.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Takes off one ending at most and matches it by case, on each platform alike: the file name
// "clock.so" gives "clock", "clock.dll.so" gives "clock.dll", and "clock.DLL" stays whole.
std::string StemOf(const std::string& path) {
  std::string name = gauge_formats::FileNameOf(path);
  if (EndsWith(name, ".so")) name.resize(name.size() - 3);
  else if (EndsWith(name, ".dll")) name.resize(name.size() - 4);
  return name;
}

}  // namespace

Plugin::Plugin(std::unique_ptr<PluginInternals> internals) : internals_(std::move(internals)) {}
Plugin::~Plugin() = default;
int Plugin::index() const { return internals_->index; }
const PluginInfo& Plugin::info() const { return internals_->info; }
// The range test must stay in front, since it guards the array index. The flags are set in
// LoadPlugin from what DLLInit left in the table.
bool Plugin::HasCallback(int word) const { return word >= 0 && word < kGaugeCallbackTableWords && internals_->written[word]; }

std::string Host::FindPlugin(const std::string& nameOrPath) const {
  return gauge_loader::FindPlugin(nameOrPath, options_.pluginDirs);
}

Plugin* Host::LoadPlugin(const std::string& nameOrPath, std::string* error) {
  std::string ignored;
  // A caller that passes no error string gets a local one, so the code below can write to *error
  // without a test.
  if (error == nullptr) error = &ignored;
  // Each failure below leaves through here, with the same text for the caller and the report.
  // Until the push_back near the end the plug-in belongs to a local unique_ptr, so returning from
  // here also destroys the half-loaded plug-in.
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
  // Loading the same path again gives back the Plugin already there, without a second DLLInit. The
  // paths are compared as text, so two spellings of one file count as two plug-ins.
  for (const auto& loaded : plugins_)
    if (loaded->internals().info.path == path) return loaded.get();

  auto plugin = std::make_unique<Plugin>(std::make_unique<PluginInternals>());
  PluginInternals& p = plugin->internals();
  // The position the plug-in takes in plugins_ once it is pushed at the end. Trace handles use
  // index + 1, so the first plug-in shows as 1.
  p.index = int(plugins_.size());
  PluginInfo& info = p.info;
  info.path = path;
  info.name = StemOf(path);

  std::string why;
  p.library = PluginLibrary::Open(path, &why);
  if (!p.library) return fail(why);
  // No export may be called before this has come back empty, because it binds the function
  // pointers used below.
  const std::string missing = p.Find(*p.library);
  if (!missing.empty()) return fail(path + ": not a gauge plug-in: missing export " + missing);
  info.exports = p.library->exports();

  // Stays valid after the unique_ptr is moved into plugins_: the move hands over ownership and
  // leaves the object where it is.
  Plugin* raw = plugin.get();
  // The version is asked before anything is handed over, so a plug-in built for another SDK is
  // turned away before it gets a service table or a reference number.
  info.sdkVersion = CallPlugin(state_.get(), raw, nullptr, "DLLGetSDKVersion", {}, p.getSdkVersion);
  if (info.sdkVersion != kGaugeSdkVersion)
    return fail(path + ": built for SDK version " + std::to_string(info.sdkVersion) + ", but this host drives version " +
                std::to_string(kGaugeSdkVersion));

  info.referenceNumber = NextReferenceNumber();
  // Registered before DLLInitPrivate passes the number on, so it can already be looked up when the
  // plug-in first uses it.
  RegisterReference(info.referenceNumber, state_.get(), raw);
  p.table = ServiceTable(); /* this plug-in's own copy */
  info.initPrivateResult = CallPlugin(state_.get(), raw, nullptr, "DLLInitPrivate",
                                      {{"table", TraceValue::Handle(HandleKind::kServices, raw->index() + 1, uint64_t(uintptr_t(p.table.data())))}, {"reference", TraceValue::HexValue(info.referenceNumber)}},
                                      p.initPrivate, static_cast<const HostServiceFn*>(p.table.data()),
                                      info.referenceNumber);
  // A wrong answer here or from DLLGetReferenceNumber is only a warning. Loading goes on, and the
  // host keeps to the number it gave out.
  if (info.initPrivateResult != info.referenceNumber)
    state_->Report(raw, nullptr, Severity::kWarning, ReportCode::kReferenceMismatch,
                   "DLLInitPrivate returned " + Hex(info.initPrivateResult, 8) + ", not the reference number " +
                       Hex(info.referenceNumber, 8) + " it was given");
  info.reportedReference = CallPlugin(state_.get(), raw, nullptr, "DLLGetReferenceNumber", {}, p.getReferenceNumber);
  if (info.reportedReference != info.referenceNumber)
    state_->Report(raw, nullptr, Severity::kWarning, ReportCode::kReferenceMismatch,
                   "DLLGetReferenceNumber returned " + Hex(info.reportedReference, 8) + " after binding to " +
                       Hex(info.referenceNumber, 8));

  // The table starts out full of a known pattern, so that after DLLInit an untouched word can be
  // told from a written one.
  HostWord words[kGaugeCallbackTableWords];
  std::fill(std::begin(words), std::end(words), options_.callbackTableFill);
  std::memcpy(&p.callbacks, words, sizeof words);
  std::memset(&p.dllInfo, options_.infoBlockFill, sizeof p.dllInfo);
  // 0x48 in the top byte over the low 24 bits of the reference number: 0x12345678 gives
  // 0x48345678.
  info.registrationHandle = HostWord(0x48000000u | (info.referenceNumber & 0x00FFFFFFu));
  info.initResult = CallPlugin(state_.get(), raw, nullptr, "DLLInit",
                               {{"callbacks", TraceValue::Handle(HandleKind::kTable, raw->index() + 1, uint64_t(uintptr_t(&p.callbacks)))},
                                {"info", TraceValue::Handle(HandleKind::kInfo, raw->index() + 1, uint64_t(uintptr_t(&p.dllInfo)))},
                                {"handle", TraceValue::HexValue(info.registrationHandle)}},
                               p.init, &p.callbacks, &p.dllInfo, info.registrationHandle);
  if (info.initResult != 1)
    state_->Report(raw, nullptr, Severity::kWarning, ReportCode::kInitResult,
                   "DLLInit returned " + std::to_string(info.initResult) + " instead of 1");
  info.callbacks = p.callbacks;
  info.infoBlock = p.dllInfo;
  std::memcpy(words, &p.callbacks, sizeof words);
  for (const auto& [word, name] : kGaugeCallbacks) {
    // Null counts as unwritten too. A plug-in that stores the fill value itself cannot be told
    // from one that left the word alone.
    p.written[word] = words[word] != options_.callbackTableFill && words[word] != 0;
    if (!p.written[word])
      state_->Report(raw, nullptr, Severity::kWarning, ReportCode::kMissingCallback,
                     "DLLInit of '" + info.name + "' left callback word " + std::to_string(word) + " (" + name +
                         ") unwritten");
  }
  // The field size goes along with each text because a field that DLLInit did not write still
  // holds the fill bytes and may have no terminating zero.
  info.infoName = BoundedString(p.dllInfo.name, sizeof p.dllInfo.name, nullptr);
  info.infoCompany = BoundedString(p.dllInfo.company, sizeof p.dllInfo.company, nullptr);
  info.infoAuthor = BoundedString(p.dllInfo.author, sizeof p.dllInfo.author, nullptr);
  info.infoVersionText = BoundedString(p.dllInfo.versionText, sizeof p.dllInfo.versionText, nullptr);
  info.infoEmail = BoundedString(p.dllInfo.email, sizeof p.dllInfo.email, nullptr);
  info.infoVersion = p.dllInfo.version;
  // Joins the list only after the last step that can fail, so a failed load leaves plugins_ and
  // its indexes as they were.
  plugins_.push_back(std::move(plugin));
  state_->PointersChanged();
  return raw;
}

// The killed flag lets DLLKill go out once however often this is called. The library stays loaded
// until Unload.
void Host::RetirePlugin(Plugin* plugin) {
  PluginInternals& p = plugin->internals();
  if (!p.killed) {
    CallPlugin(state_.get(), plugin, nullptr, "DLLKill", {}, p.kill);
    p.killed = true;
  }
}

// Call RetirePlugin first: once the library is released, the function pointers kept in the
// internals, DLLKill among them, lead nowhere. The Plugin object and its info remain.
void Host::Unload(Plugin* plugin) {
  UnregisterReference(plugin->internals().info.referenceNumber);
  plugin->internals().library.reset();
}

}  // namespace gauge_host
