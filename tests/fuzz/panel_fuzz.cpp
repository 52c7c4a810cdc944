/* panel_fuzz.cpp - the panel definition parser and the "mesg" message-definition parser.
 * Whatever the text, parsing ends with a panel within its documented limits
 * or with one error line naming file:line:column. */
#include <string>

#include "fuzz_target.h"
#include "core/panel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  gauge_host::PanelDefinition panel;
  std::string error;
  if (!gauge_host::ParsePanel(text, "fuzz.txt", &panel, &error)) {
    FuzzCheckOneLine(error, "ParsePanel");
    FuzzCheck(error.rfind("fuzz.txt:", 0) == 0, "panel error does not name the file: " + error);
  } else {
    FuzzCheck(panel.width >= 1 && panel.width <= 8192 && panel.height >= 1 && panel.height <= 8192,
              "panel size outside 1..8192 accepted");
    FuzzCheck(panel.gauges.size() <= gauge_host::kMaxPanelGauges, "more gauges than the limit accepted");
    for (const gauge_host::PanelGauge& gauge : panel.gauges) {
      FuzzCheck(gauge.spec.width >= 1 && gauge.spec.width <= 4096 && gauge.spec.height >= 1 && gauge.spec.height <= 4096,
                "gauge size outside 1..4096 accepted");
      for (const gauge_host::Keyword& keyword : gauge.spec.keywords) {
        HostMessage message;
        std::string why;
        if (!gauge_host::ParseMessageDefinition(keyword.value, &message, &why)) FuzzCheckOneLine(why, "ParseMessageDefinition");
      }
    }
  }
  /* A message definition is the rest of one line of the panel. */
  HostMessage message;
  const std::string firstLine = text.substr(0, text.find('\n'));
  if (!gauge_host::ParseMessageDefinition(firstLine, &message, &error)) FuzzCheckOneLine(error, "ParseMessageDefinition");
  return 0;
}
