/* panel.h - the panel definition: a small text format that places gauges on a
 * panel and lists each gauge's keywords (described in docs/panel-format.md).
 *
 * Host::LoadPanel uses ParsePanel and then loads what it names; a tool that
 * only wants to check or list a panel can call ParsePanel itself. Below the
 * Host: host.h includes this header for GaugeSpec and Keyword, which
 * Host::AddGauge takes as well.
 *
 *   gauge_host::PanelDefinition panel;
 *   std::string error;
 *   if (!gauge_host::ParsePanel(text, "panel.txt", &panel, &error)) puts(error.c_str()); // file:line:column: ...
 */
#ifndef GAUGE_HOST_CORE_PANEL_H
#define GAUGE_HOST_CORE_PANEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "gauge/abi/gauge.h"
#include "gauge/abi/message.h"

namespace gauge_host {

/* One keyword line of a gauge in the panel definition, with its value text. */
struct Keyword {
  FourCC code = 0;
  std::string value; /* the rest of the line after the keyword, trimmed */
  std::string file;  /* where it came from, for reports ("" when made in code) */
  int line = 0;
  int valueColumn = 0; /* 1-based column of the value's first character */
};

/* Where a keyword came from, for reports: "file:line", or "(keyword)" when made in code. */
std::string KeywordPlace(const Keyword& keyword);

/* Where and what to place: one "gauge ... end" block of the panel definition. */
struct GaugeSpec {
  std::string name;   /* "" : the plug-in's name, made unique with "#2", "#3", ... */
  FourCC type = kGaugeTypeCode;
  FourCC signature = 0;
  int32_t x = 0, y = 0;          /* top-left on the panel */
  uint32_t width = 0, height = 0;/* surface and panel size of the gauge, at least 1 each */
  uint32_t pitch = 0;            /* words per surface row; 0 means width; at least width */
  std::vector<Keyword> keywords; /* applied in order with ReadGaugeTag, after InitGaugeDefaults */
  int line = 0; /* the panel definition's "gauge" line it came from; 0 when placed in code */

  /* The panel position (px, py) lies on the gauge. */
  bool Holds(int32_t px, int32_t py) const {
    return int64_t(px) >= x && int64_t(px) < int64_t(x) + width && int64_t(py) >= y && int64_t(py) < int64_t(y) + height;
  }
};

/* Limits that keep a panel definition within what the host can hold: the
 * file itself, the number of gauges, and the gauges' surfaces together
 * (each is pitch x height words; at these limits 256 MiB in all). */
inline constexpr size_t kMaxPanelFileBytes = 4u << 20;
inline constexpr size_t kMaxPanelGauges = 256;
inline constexpr uint64_t kMaxPanelSurfaceWords = uint64_t(64) << 20;

/* One "gauge ... end" block. */
struct PanelGauge {
  std::string plugin; /* name or path as written */
  GaugeSpec spec;     /* name, codes, place, size, pitch and keywords (with file:line) */
  int line = 0;       /* of the "gauge" line (spec.line too, which stays with the placed gauge) */
};

struct PanelDefinition {
  std::string name; /* the file name given to ParsePanel */
  uint32_t width = 0, height = 0;
  uint32_t background = 0; /* 0x00RRGGBB */
  std::vector<PanelGauge> gauges;
};

/* Parses a whole panel definition. False with *error "name:line:column:
 * message" at the first syntax error; *panel is then unchanged. */
bool ParsePanel(const std::string& text, const std::string& name, PanelDefinition* panel, std::string* error);

/* The message definition of a "mesg" keyword: "ID TYPE TAG [host HEX]", e.g.
 * "getd real AB_C" or "getd int swAB host 0x0102...". Fills all 72 bytes:
 * id, dataType, dataTag, the host-defined bytes in order 4-7, 12-19, 32-55,
 * 60-71 from HEX (up to 48 bytes, the rest zero), result and value zero.
 * False with *error "column N: message" (1-based within value). */
bool ParseMessageDefinition(const std::string& value, HostMessage* message, std::string* error);

}  // namespace gauge_host

#endif
