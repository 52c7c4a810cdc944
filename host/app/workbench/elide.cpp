/* elide.cpp - fitting one line of text into the toolbar (see elide.h). */
#include "app/workbench/elide.h"

namespace gauge_workbench {

std::string Elided(const std::string& text, float width, const std::function<float(std::string_view)>& measure) {
  static constexpr std::string_view kMore = "...";
  const size_t lineEnd = text.find('\n');
  const std::string_view line = std::string_view(text).substr(0, lineEnd);
  if (lineEnd == std::string::npos && measure(line) <= width) return text;
  /* Longest first: verdicts are a line or two, and the measure is cheap next to drawing. A line that fits
   * whole (the text goes on past it) is tried whole; one that does not, from one character shorter. */
  const bool lineFits = lineEnd != std::string::npos && measure(line) <= width;
  for (size_t end = lineFits || line.empty() ? line.size() : line.size() - 1; end > 0; --end) {
    if (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) continue; /* inside a character */
    std::string shown(line.substr(0, end));
    shown += kMore;
    if (measure(shown) <= width) return shown;
  }
  return std::string(kMore);
}

}  // namespace gauge_workbench
