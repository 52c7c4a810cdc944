/* checks_load.cpp - loading and binding: the file, its exports and imports,
 * and the binding the runtime makes, met through the bare exports with the
 * validator's own noting service tables (raw_services.h). */
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "app/validate/binary_imports.h"
#include "app/validate/checks.h"
#include "loader/plugin_library.h"
#include "app/validate/raw_services.h"
#include "app/validate/session.h"

namespace gauge_validate {

namespace {

std::string Join(const std::vector<std::string>& names, const char* separator = " ") {
  std::string text;
  // The separator goes in once text holds something, so {"a", "b"} with ", " gives "a, b" and an
  // empty list gives an empty string.
  for (const std::string& name : names) text += (text.empty() ? "" : separator) + name;
  return text;
}

/* The five exports of a library opened by hand. */
struct RawPlugin : GaugeEntryPoints {
  // Keeps the library loaded. The entry points inherited from GaugeEntryPoints lead into it, so
  // they may be called only while this pointer is held; destroying the struct unloads the library.
  std::unique_ptr<PluginLibrary> library;
  // DLLInit receives the addresses of callbacks and info. As members they stay in place until the
  // struct goes, so a plug-in that remembers them can still use them in DLLKill. Do not move a
  // RawPlugin after Init.
  GaugeCallbackTable callbacks{};
  DllInfo info{};

  bool Open(const std::string& path, std::string* error) {
    library = PluginLibrary::Open(path, error);
    if (!library) return false;
    // Find gives back the name of an export it could not resolve, or an empty string when the
    // entry points are ready to call. After a failure the library stays loaded until the struct is
    // destroyed.
    const std::string missing = Find(*library);
    if (missing.empty()) return true;
    *error = path + ": not a gauge plug-in: missing export " + missing;
    return false;
  }
  int32_t Init() { return init(&callbacks, &info, HostWord(0x48000001u)); }
};

/* Families of calls in the log, as "table 0: slots 13 5 23". */
std::string CallsText(const std::vector<RawCall>& calls) {
  // Slots appear in call order with repeats kept: calls to 13 and then 5 give "slot 13, slot 5".
  // The family is not printed, so callers that care about it must say so in their own message.
  std::string text;
  for (const RawCall& call : calls) text += (text.empty() ? "slot " : ", slot ") + std::to_string(call.slot);
  return text.empty() ? "none" : text;
}

CheckResult Architecture(const CheckContext& context) {
  const std::string binary = PluginLibrary::DescribeBinary(context.pluginPath);
  const std::string platform = PluginLibrary::ThisPlatform();
  if (binary.empty()) return Fail(context.pluginPath + " is neither a PE nor an ELF file");
  // Compared before the library is opened, so a build for another platform is reported in those
  // terms and not as whatever error the system loader gives.
  if (binary != platform) return Fail("built as " + binary + "; this host loads " + platform);
  std::string error;
  auto library = PluginLibrary::Open(context.pluginPath, &error);
  if (!library) return Fail(error);
  return Pass("opens as " + binary);
}

CheckResult Exports(const CheckContext& context) {
  std::vector<std::string> names = PluginLibrary::ListExports(context.pluginPath);
  // Kept apart from the comparison below, where an unreadable table would look like a plug-in that
  // lacks all of its exports.
  if (names.empty()) return Fail("no export table could be read from " + context.pluginPath);
  std::vector<std::string> expected(std::begin(kGaugeExportNames), std::end(kGaugeExportNames));
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> missing, extra;
  // set_difference needs both ranges in ascending order. The expected names are sorted above, but
  // names is used just as ListExports returns it, so that function must deliver it sorted.
  std::set_difference(expected.begin(), expected.end(), names.begin(), names.end(), std::back_inserter(missing));
  std::set_difference(names.begin(), names.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  if (missing.empty() && extra.empty()) return Pass("exports " + Join(names));
  std::string text;
  if (!missing.empty()) text = "missing " + Join(missing, ", ");
  // An extra name that contains an expected one counts as decorated: "_DLLInit@12" contains
  // "DLLInit" and is called a decorated name, while "Helper" is called an extra export. A
  // decorated export therefore shows up twice in the text, once as missing and once under its
  // decorated form.
  for (const std::string& name : extra) {
    bool decorated = false;
    for (const char* plain : kGaugeExportNames)
      decorated = decorated || (name != plain && name.find(plain) != std::string::npos);
    text += (text.empty() ? "" : "; ") + std::string(decorated ? "decorated name " : "extra export ") + name;
  }
  return Fail(text);
}

CheckResult Imports(const CheckContext& context) {
  std::vector<std::string> imports;
  std::string error;
  if (!ReadImports(context.pluginPath, &imports, &error)) return Fail(error);
  // Foreign names are gathered before the verdict, so one failure lists them together. An empty
  // import list passes.
  std::vector<std::string> foreign;
  for (const std::string& name : imports)
    if (!IsSystemLibrary(name)) foreign.push_back(name);
  if (!foreign.empty())
    return Fail("needs " + Join(foreign, ", ") + ", which the simulator's machine need not have (link it statically)");
  return Pass(imports.empty() ? "needs no shared library" : "needs only " + Join(imports, ", "));
}

CheckResult SdkVersion(const CheckContext& context) {
  RawPlugin raw;
  std::string error;
  if (!raw.Open(context.pluginPath, &error)) return Fail(error);
  context.Progress("DLLGetSDKVersion before binding");
  // Must come before initPrivate, since the answer has to hold for a plug-in that has no service
  // table yet.
  const int32_t before = raw.getSdkVersion();
  std::vector<HostServiceFn> table(RawTable(0), RawTable(0) + kHostSlotCount);
  raw.initPrivate(table.data(), 0x52460101u);
  context.Progress("DLLGetSDKVersion after binding");
  const int32_t after = raw.getSdkVersion();
  if (before != kGaugeSdkVersion || after != kGaugeSdkVersion)
    return Fail("DLLGetSDKVersion gave " + std::to_string(before) + " before binding and " + std::to_string(after) +
                " after; the host drives " + std::to_string(kGaugeSdkVersion));
  return Pass("200 before and after binding");
}

// The call log is judged in two windows: from before the load through the binding exports, and
// during the unload. What DLLInit and DLLKill call in between is not judged here.
CheckResult NoServiceOnLoad(const CheckContext& context) {
  // The log is shared by the checks, so entries left by an earlier one would be blamed on this
  // load.
  RawCalls().clear();
  RawPlugin raw;
  std::string error;
  context.Progress("loading the library (its load notification runs; nothing is bound yet)");
  if (!raw.Open(context.pluginPath, &error)) return Fail(error);
  std::vector<HostServiceFn> table(RawTable(0), RawTable(0) + kHostSlotCount);
  context.Progress("DLLGetSDKVersion, DLLInitPrivate, DLLGetReferenceNumber");
  // The results are dropped because the other checks judge them; what counts here is whether the
  // calls leave entries in the log.
  raw.getSdkVersion();
  raw.initPrivate(table.data(), 0x52460102u);
  raw.getReferenceNumber();
  if (!RawCalls().empty()) return Fail("the binding exports reached services: " + CallsText(RawCalls()));
  context.Progress("DLLInit and DLLKill");
  raw.Init();
  raw.kill();
  // DLLInit and DLLKill may well use services, so their entries are dropped before the unload is
  // watched.
  RawCalls().clear();
  context.Progress("unloading the library (its unload notification runs)");
  // Unloads now and not at the end of the function, so the log can be read afterwards and table is
  // still alive if the unload notification calls through it. The entry points in raw must not be
  // called after this.
  raw.library.reset();
  if (!RawCalls().empty()) return Fail("unloading reached services: " + CallsText(RawCalls()));
  return Pass("load, the binding exports and unload reached no service");
}

CheckResult Reference(const CheckContext& context) {
  RawPlugin raw;
  std::string error;
  if (!raw.Open(context.pluginPath, &error)) return Fail(error);
  const uint32_t reference = 0x52460A5Bu;
  // Has to be asked before the first initPrivate, as nothing later in this function returns the
  // plug-in to its unbound state.
  const uint32_t unbound = raw.getReferenceNumber();
  std::vector<HostServiceFn> table(RawTable(0), RawTable(0) + kHostSlotCount);
  context.Progress("DLLInitPrivate");
  const uint32_t returned = raw.initPrivate(table.data(), reference);
  const uint32_t reported = raw.getReferenceNumber();
  const uint32_t second = 0x52460C3Du;
  // A second binding with a different number shows whether the plug-in replaces the stored
  // reference or holds on to the first.
  raw.initPrivate(table.data(), second);
  const uint32_t rebound = raw.getReferenceNumber();
  const auto hex = [](uint32_t v) { return AddressText(v); };
  // The answers are collected first and judged in the order they were obtained, so the failure
  // names the earliest step that went wrong.
  if (unbound != 0) return Fail("DLLGetReferenceNumber gave " + hex(unbound) + " before binding, not 0");
  if (returned != reference) return Fail("DLLInitPrivate returned " + hex(returned) + ", given " + hex(reference));
  if (reported != reference) return Fail("DLLGetReferenceNumber gave " + hex(reported) + " after binding to " + hex(reference));
  if (rebound != second) return Fail("after binding again to " + hex(second) + " DLLGetReferenceNumber gave " + hex(rebound));
  return Pass("0 before binding; " + hex(reference) + " returned and given back; rebinding replaces it");
}

CheckResult TableCopied(const CheckContext& context) {
  RawPlugin raw;
  std::string error;
  if (!raw.Open(context.pluginPath, &error)) return Fail(error);
  std::vector<HostServiceFn> table(RawTable(0), RawTable(0) + kHostSlotCount);
  raw.initPrivate(table.data(), 0x52460103u);
  /* The host may reuse its array at once: make every entry lead elsewhere. */
  std::copy(RawTable(1), RawTable(1) + kHostSlotCount, table.begin());
  // Cleared after binding, so that the entries examined below come from DLLInit.
  RawCalls().clear();
  context.Progress("DLLInit after the validator overwrote its table");
  raw.Init();
  // Copied before DLLKill runs, because its calls would otherwise join the list and be counted as
  // DLLInit's.
  std::vector<RawCall> calls = RawCalls();
  raw.kill();
  // With no call there is no evidence either way, hence a warning and not a pass.
  if (calls.empty()) return Warn("DLLInit reached no service, so the copy could not be seen");
  // The family tells which table a call went through. A plug-in that copied the table at binding
  // still reaches family 0; one that kept the pointer finds the new entries and logs family 1.
  for (const RawCall& call : calls)
    if (call.family != 0)
      return Fail("slot " + std::to_string(call.slot) + " reached the overwritten table: the plug-in kept the host's array, not a copy");
  return Pass(std::to_string(calls.size()) + " service call(s) of DLLInit reached the table as it was at binding");
}

CheckResult SideBySide(const CheckContext& context) {
  namespace fs = std::filesystem;
  std::error_code code;
  const fs::path source = fs::u8path(context.pluginPath);
  const fs::path dir = fs::u8path(context.scratchDir);
  fs::create_directory(dir, code); /* not its parent: see FramesFile in validate.cpp */
  RawPlugin copies[2];
  for (int i = 0; i < 2; ++i) {
    // The loader hands back the library already loaded when the same file is opened twice, so each
    // instance needs its own file: gauge.dll becomes gauge-copy1.dll and gauge-copy2.dll.
    fs::path copy = dir / (source.stem().string() + "-copy" + std::to_string(i + 1) + source.extension().string());
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, code);
    // Also catches a scratch directory that could not be made, as the copy then has nowhere to go.
    if (code) return Fail("cannot copy the plug-in to " + copy.string() + ": " + code.message());
    std::string error;
    if (!copies[i].Open(copy.string(), &error)) return Fail(error);
  }
  const uint32_t references[2] = {0x52461001u, 0x52462002u};
  // Each copy gets a table of its own family, 0 and 2, so a logged call shows whose table it went
  // through.
  std::vector<HostServiceFn> tables[2] = {{RawTable(0), RawTable(0) + kHostSlotCount},
                                          {RawTable(2), RawTable(2) + kHostSlotCount}};
  context.Progress("DLLInitPrivate of both copies");
  // Both are bound before either is asked. If they shared one binding, the second call would
  // overwrite the first and copy 1 would give back 0x52462002; asking after each binding would
  // hide that.
  for (int i = 0; i < 2; ++i) copies[i].initPrivate(tables[i].data(), references[i]);
  for (int i = 0; i < 2; ++i) {
    const uint32_t got = copies[i].getReferenceNumber();
    if (got != references[i])
      return Fail("copy " + std::to_string(i + 1) + " gives back " + AddressText(got) + ", bound to " +
                  AddressText(references[i]) + ": the copies share one binding");
  }
  const int families[2] = {0, 2};
  for (int i = 0; i < 2; ++i) {
    // Cleared for each copy, or the calls of copy 1 in family 0 would be held against copy 2.
    RawCalls().clear();
    context.Progress("DLLInit of copy " + std::to_string(i + 1));
    copies[i].Init();
    for (const RawCall& call : RawCalls())
      if (call.family != families[i])
        return Fail("DLLInit of copy " + std::to_string(i + 1) + " reached slot " + std::to_string(call.slot) +
                    " of the other copy's table");
  }
  // Neither copy is killed until both have been initialised, so copy 2 runs its DLLInit while copy
  // 1 is still live.
  for (RawPlugin& copy : copies) copy.kill();
  return Pass("two copies keep their own reference numbers and service tables");
}

}  // namespace

// The check functions are local to this source file, so this list is how the rest of the validator
// reaches them: a new check does not run until it has an entry here. Each entry gives an
// identifier, a group, the rule in words and the function that tests it.
std::vector<CheckInfo> LoadingChecks() {
  return {
      {"load.architecture", "Loading", "The library opens for this host's architecture.", Architecture},
      {"load.exports", "Loading", "It exports exactly the five entry points, by undecorated name.", Exports},
      {"load.imports", "Loading",
       "A DLL imports only system DLLs; a shared object needs only the C and C++ system libraries.", Imports},
      {"load.sdk-version", "Loading", "DLLGetSDKVersion gives 200 before and after binding.", SdkVersion},
      {"load.no-service", "Loading", "Loading, the binding exports and unloading reach no service.", NoServiceOnLoad},
      {"bind.reference", "Binding",
       "DLLInitPrivate returns the reference number and DLLGetReferenceNumber gives it back (0 before binding).",
       Reference},
      {"bind.table-copied", "Binding",
       "The service table is copied: services are still reached after the host overwrites its array.", TableCopied},
      {"bind.side-by-side", "Binding", "Two copies of the library loaded side by side keep separate bindings.",
       SideBySide},
  };
}

}  // namespace gauge_validate
