/* info.cpp - the "info" command of info.h. */
#include "app/info/info.h"

#include <cstdio>
#include <cstring>

#include "app/run/run.h"
#include "core/host.h"
#include "loader/plugin_library.h"

namespace gauge_app {

namespace {

/* The info block's texts came back holding nothing but the host's fill: the
 * plug-in never wrote them, and the fill is no text to print. */
std::string InfoText(const char* field, size_t size, const std::string& text, uint8_t fill) {
  // One byte that differs from the fill is enough to show the text. With a fill of 0xAA, a field
  // whose first byte is 'A' (0x41) is printed, while one holding 0xAA from end to end gets the
  // placeholder.
  bool untouched = true;
  for (size_t i = 0; i < size; ++i) untouched = untouched && uint8_t(field[i]) == fill;
  return untouched ? std::string("(not written by DLLInit)") : text;
}

std::string CodeText(FourCC code) {
  char hex[16];
  // "0x", eight digits and the terminator take 11 bytes, so the buffer of 16 cannot cut the text
  // short. %08X keeps leading zeros: 0x41 prints as 0x00000041.
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return "\"" + gauge_host::FourCCText(code) + "\" (" + hex + ")";
}

}  // namespace

int RunInfo(const std::string& plugin, const gauge_engine::EngineSettings& settings) {
  const gauge_host::HostOptions hostOptions = gauge_engine::HostOptionsFor(settings);
  gauge_host::Host host(hostOptions);
  std::string error;
  const gauge_host::Plugin* loaded = host.LoadPlugin(plugin, &error);
  if (loaded == nullptr) {
    std::fprintf(stderr, "gauge-host: %s\n", error.c_str());
    return kExitCannotRun;
  }
  // info and block are references into the loaded plug-in's record, so everything read through
  // them is printed before host.Shutdown() below.
  const gauge_host::PluginInfo& info = loaded->info();
  const DllInfo& block = info.infoBlock;
  // This must be the fill the host itself was built with, hence the same hostOptions; with another
  // value, untouched fields would print as text.
  const uint8_t fill = hostOptions.infoBlockFill;
  std::printf("plug-in       %s\n", info.path.c_str());
  std::printf("binary        %s\n", PluginLibrary::DescribeBinary(info.path).c_str());
  std::printf("SDK version   %d\n", info.sdkVersion);
  std::printf("name          %s\n", InfoText(block.name, sizeof block.name, info.infoName, fill).c_str());
  std::printf("company       %s\n", InfoText(block.company, sizeof block.company, info.infoCompany, fill).c_str());
  std::printf("author        %s\n", InfoText(block.author, sizeof block.author, info.infoAuthor, fill).c_str());
  std::printf("version text  %s\n",
              InfoText(block.versionText, sizeof block.versionText, info.infoVersionText, fill).c_str());
  std::printf("email         %s\n", InfoText(block.email, sizeof block.email, info.infoEmail, fill).c_str());
  // The version is a number, so its raw bytes are copied out for InfoText to compare. The number
  // itself is passed only as the text to print if the bytes were written.
  char versionField[sizeof block.version];
  std::memcpy(versionField, &block.version, sizeof versionField);
  std::printf("version       %s\n",
              InfoText(versionField, sizeof versionField, std::to_string(info.infoVersion), fill).c_str());
  std::printf("DLLInit       returned %d\n", info.initResult);
  std::string exports;
  for (const std::string& name : info.exports) exports += (exports.empty() ? "" : " ") + name;
  std::printf("exports       %s\n", exports.empty() ? "(none readable)" : exports.c_str());
  if (info.kinds.empty()) std::printf("gauge kind    none registered\n");
  for (const gauge_host::RegisteredKind& kind : info.kinds)
    std::printf("gauge kind    type %s, signature %s\n", CodeText(kind.type).c_str(), CodeText(kind.signature).c_str());
  std::string callbacks;
  for (const auto& [word, name] : kGaugeCallbacks)
    if (loaded->HasCallback(word)) callbacks += (callbacks.empty() ? "" : " ") + std::string(name);
  std::printf("callbacks     %s\n", callbacks.empty() ? "none" : callbacks.c_str());
  // Shutdown comes before the reports are read, so that those made while unloading are printed
  // too.
  host.Shutdown();
  for (const gauge_host::Report& report : host.trace().Reports())
    std::printf("report        %s %s: %s\n", gauge_host::SeverityName(report.severity),
                gauge_host::ReportCodeName(report.code), report.text.c_str());
  // Reports do not change the status here: a plug-in that loaded gives kExitPassed even when error
  // reports were printed above.
  return kExitPassed;
}

}  // namespace gauge_app
