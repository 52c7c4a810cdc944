/* checks.cpp - the registry of checks, and what they share: the default
 * gauges and the validator's own message definition. */
#include "app/validate/checks.h"

#include <cstdio>

#include "app/validate/session.h"

namespace gauge_validate {

// Joins the four groups of checks into one list, and supplies the gauges and the message
// definition for runs without a panel. AllChecks builds the list on first use and never changes
// it, so the pointers FindCheck returns stay valid. DefaultSpecs loads the plug-in in a Session to
// learn its kinds and gives each a keyword from MessageDefinitionValue, which spells out
// HostBytesPattern in hex.
const char* StatusName(Status status) {
  switch (status) {
    case Status::kPass: return "PASS";
    case Status::kWarn: return "WARN";
    case Status::kFail: return "FAIL";
    case Status::kCrashed: return "CRASHED";
    case Status::kTimeout: return "TIMEOUT";
  }
  // Reached only by a value outside the enum.
  return "?";
}

const std::vector<CheckInfo>& AllChecks() {
  static const std::vector<CheckInfo> checks = [] {
    std::vector<CheckInfo> all;
    for (auto part : {LoadingChecks, LifeChecks, DrawingChecks, FuzzChecks})
      for (const CheckInfo& check : part()) all.push_back(check);
    return all;
  }();
  return checks;
}

const CheckInfo* FindCheck(const std::string& name) {
  for (const CheckInfo& check : AllChecks())
    if (name == check.name) return &check;
  return nullptr;
}

const uint8_t* HostBytesPattern() {
  static const uint8_t* pattern = [] {
    // The values run from 0x11 to 0x11 + 47 * 5 = 252, so none wraps around to zero.
    static uint8_t bytes[48];
    /* No zero and no byte repeated next to itself, so a cleared or shifted byte shows. */
    for (int i = 0; i < 48; ++i) bytes[i] = uint8_t(0x11 + i * 5);
    return bytes;
  }();
  return pattern;
}

std::string MessageDefinitionValue(const std::string& tag) {
  std::string hex = "0x";
  // Holds two hex digits and the terminator.
  char two[4];
  for (int i = 0; i < 48; ++i) {
    std::snprintf(two, sizeof two, "%02X", HostBytesPattern()[i]);
    hex += two;
  }
  return "getd real " + tag + " host " + hex;
}

std::vector<gauge_host::GaugeSpec> DefaultSpecs(const CheckContext& context, std::string* error) {
  std::vector<gauge_host::GaugeSpec> specs;
  Session s(context);
  if (!s.Load()) {
    *error = s.error();
    return specs;
  }
  for (const gauge_host::RegisteredKind& kind : s.plugin()->info().kinds) {
    gauge_host::GaugeSpec spec;
    spec.name = gauge_host::FourCCText(kind.signature);
    spec.type = kind.type;
    spec.signature = kind.signature;
    spec.width = 100;
    spec.height = 40;
    // Every kind gets the same definition, so their messages share the tag VTAG.
    spec.keywords.push_back({MakeFourCC("mesg"), MessageDefinitionValue("VTAG"), "(validator)", 0, 1});
    specs.push_back(spec);
  }
  s.host().Shutdown();
  // A plug-in that loads but registers nothing is an error too, told apart by its text.
  if (specs.empty()) *error = context.pluginPath + ": the plug-in registered no gauge kind";
  return specs;
}

}  // namespace gauge_validate
