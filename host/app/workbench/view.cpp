/* view.cpp - gauge-host's "view" command: the workbench room's entry, the
 * one file of it that every build compiles: its command-line pieces, and the
 * hand-over to the workbench window (workbench.h), which exists wherever
 * SDL2 does: natively, and in the Windows build unless it was configured
 * with GAUGE_WIN32_VIEW=OFF.
 */
#include "app/workbench/view.h"

#include <cstdlib>
#include <string_view>

#include "app/run/run.h"
#include "output/console.h"

#ifdef GAUGE_HOST_HAVE_SDL2
#include "app/workbench/workbench.h"
#endif

namespace gauge_app {

bool ParseViewClick(const std::string& text, ViewClick* click, std::string* error) {
  const auto number = [](std::string_view part, long low, long* value) {
    if (part.empty() || part.size() > 9) return false;
    size_t start = part[0] == '-' ? 1 : 0;
    if (start == part.size()) return false;
    for (size_t i = start; i < part.size(); ++i)
      if (part[i] < '0' || part[i] > '9') return false;
    *value = std::strtol(std::string(part).c_str(), nullptr, 10);
    return *value >= low;
  };
  const size_t comma = text.find(',');
  const size_t at = text.find('@');
  long x = 0, y = 0, frame = 0;
  if (comma == std::string::npos || at == std::string::npos || at < comma ||
      !number(std::string_view(text).substr(0, comma), -99999999, &x) ||
      !number(std::string_view(text).substr(comma + 1, at - comma - 1), -99999999, &y) ||
      !number(std::string_view(text).substr(at + 1), 1, &frame)) {
    *error = "--click " + text + ": expected X,Y@FRAME (panel coordinates, frame from 1), e.g. 37,22@2";
    return false;
  }
  *click = {int32_t(x), int32_t(y), int(frame), text};
  return true;
}

#ifndef GAUGE_HOST_HAVE_SDL2

int RunView(const ViewOptions&, std::FILE*, std::FILE* err) {
  gauge_output::Print(err, "gauge-host: view: this gauge-host was built without its window (SDL2)\n");
  return kExitCannotRun;
}

#else

int RunView(const ViewOptions& options, std::FILE* out, std::FILE* err) {
  return gauge_workbench::RunWorkbench(options, out, err);
}

#endif

}  // namespace gauge_app
