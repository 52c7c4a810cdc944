/* elide.h - fitting a status or a verdict into the toolbar's one line.
 *
 *   std::string shown = gauge_workbench::Elided(verdict, room, measure);
 *   // draw shown; when shown != verdict, the full text goes in a tooltip
 *
 * The toolbar calls it every frame it draws, with ImGui's text width as
 * measure; tests call it with a width of their own. Nothing is kept.
 */
#ifndef GAUGE_HOST_APP_WORKBENCH_ELIDE_H
#define GAUGE_HOST_APP_WORKBENCH_ELIDE_H

#include <functional>
#include <string>
#include <string_view>

namespace gauge_workbench {

/* The text's first line, whole when it fits in width; otherwise its longest
 * start (cut between UTF-8 characters, never inside one) that fits with
 * "..." after it. measure gives the drawn width of a text. */
std::string Elided(const std::string& text, float width, const std::function<float(std::string_view)>& measure);

}  // namespace gauge_workbench

#endif
