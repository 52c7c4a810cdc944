/* ui_surface.cpp - the workbench window's gauge surface (ui.h): one gauge's
 * own picture zoomed, the word under the mouse, and the line saying where a
 * click on the panel lands. */
#include "app/workbench/ui.h"

#include <algorithm>
#include <cstdio>

namespace gauge_workbench {

using namespace ui;

namespace {

// The digit count is a minimum: a larger word is never cut, so a caller wanting six digits must
// mask first. A 32-bit word needs at most 8 digits, well inside the buffer.
std::string Hex(uint32_t word, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, word);
  return text;
}

}  // namespace

/* The gauge under the mouse as the gauge itself will see a click there: its
 * own coordinates, and the quadrant by half width and height (a click on a
 * half line counts to the larger half). */
std::string Workbench::HoverText() const {
  int32_t x = 0, y = 0;
  // x and y hold a panel position only when this succeeds; everywhere else the line falls back to
  // the panel's size and gauge count.
  if (!PanelPosition(mouseX_, mouseY_, &x, &y))
    return "panel " + std::to_string(panelWidth_) + " x " + std::to_string(panelHeight_) + ", " +
           std::to_string(session_.gauges().size()) + " gauges - hover one to see where a click lands";
  const GaugeState* gauge = session_.GaugeAt(x, y);
  if (gauge == nullptr) return "panel (" + std::to_string(x) + ", " + std::to_string(y) + ")  no gauge here";
  const int32_t gx = x - gauge->spec.x, gy = y - gauge->spec.y;
  // The shift rounds down, so a gauge 5 wide has halfW 2: columns 0 and 1 are left, 2 to 4 right.
  const int32_t halfW = int32_t(gauge->spec.width >> 1), halfH = int32_t(gauge->spec.height >> 1);
  return gauge->name + " (" + std::to_string(gx) + ", " + std::to_string(gy) + ") " + (gy < halfH ? "upper " : "lower ") +
         (gx < halfW ? "left" : "right") + " quadrant - panel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

void Workbench::DrawSurface() {
  // The panel begins one margin in and is followed by another: 200 pixels at scale 3 put this
  // window at 12 + 600 + 12 = 624.
  const float left = float(kViewMargin + int(panelWidth_) * scale_ + kViewMargin);
  const float width = float(width_ - kViewMargin) - left;
  Place(left, float(kViewPanelTop), width, float(topHeight_));
  // Dear ImGui wants an End for every Begin, so each early return below calls it first.
  ImGui::Begin("Gauge surface", nullptr, kFixed);
  ImGui::TextColored(kDim, "%s", HoverText().c_str());
  const auto& gauges = session_.gauges();
  if (gauges.empty()) {
    ImGui::TextColored(kDim, "no gauges");
    ImGui::End();
    return;
  }
  // The index is kept between frames while the gauge list may shrink. The empty list has to be
  // dealt with first, since clamp is undefined when its upper bound, here -1, is below the lower.
  surfaceGauge_ = std::clamp(surfaceGauge_, 0, int(gauges.size()) - 1);
  // Bound before the combo runs, so a new selection shows its picture from the next frame on.
  const GaugeState& gauge = gauges[size_t(surfaceGauge_)];
  ImGui::SetNextItemWidth(150);
  if (ImGui::BeginCombo("##gauge", gauge.name.c_str())) {
    for (size_t i = 0; i < gauges.size(); ++i)
      if (ImGui::Selectable(gauges[i].name.c_str(), int(i) == surfaceGauge_)) surfaceGauge_ = int(i);
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  // The largest whole zoom that fits, from 1 to 8: a width of 380 and a gauge 100 wide give 360 /
  // 100, cut to 3. The max keeps a gauge without a surface from dividing by zero.
  const int fit = std::clamp(int((width - 20) / float(std::max<uint32_t>(1, gauge.surface.width))), 1, 8);
  int zoom = zoom_ == 0 ? fit : zoom_;
  ImGui::SetNextItemWidth(90);
  // Stored only when the slider is moved. Until then zoom_ stays 0 and the zoom follows the fit of
  // whichever gauge is selected.
  if (ImGui::SliderInt("zoom", &zoom, 1, 8)) zoom_ = zoom;
  ImGui::SameLine();
  ImGui::TextColored(kDim, "%s, build %d", gauge.plugin.c_str(), gauge.build);

  const Picture& surface = gauge.surface;
  if (surface.width == 0 || surface.height == 0) {
    ImGui::End();
    return;
  }
  // One texture serves all gauges and is remade only when the size differs. A failed creation
  // leaves it null, so the next frame tries again.
  if (surfaceTexture_ == nullptr || surfaceTextureW_ != int(surface.width) || surfaceTextureH_ != int(surface.height)) {
    if (surfaceTexture_ != nullptr) SDL_DestroyTexture(surfaceTexture_);
    surfaceTexture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                        int(surface.width), int(surface.height));
    SDL_SetTextureScaleMode(surfaceTexture_, SDL_ScaleModeNearest);
    surfaceTextureW_ = int(surface.width);
    surfaceTextureH_ = int(surface.height);
  }
  if (surfaceTexture_ == nullptr) {
    ImGui::End();
    return;
  }
  // Uploaded every frame, as the gauge may have redrawn or another of the same size been selected.
  // The pitch is in bytes: four per pixel, rows without padding.
  SDL_UpdateTexture(surfaceTexture_, nullptr, surface.pixels.data(), int(surface.width * 4));
  // Must be read before Image, which moves the cursor on past the picture.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::Image(surfaceTexture_, ImVec2(float(surface.width * zoom), float(surface.height * zoom)));
  std::string under = "move the mouse over the surface to read a pixel";
  if (ImGui::IsItemHovered()) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // Negative offsets are raised to 0 before the cast, as converting them to unsigned is
    // undefined. At zoom 4 an offset of 13 is pixel 3.
    const uint32_t x = uint32_t(std::max(0.0f, mouse.x - origin.x)) / uint32_t(zoom);
    const uint32_t y = uint32_t(std::max(0.0f, mouse.y - origin.y)) / uint32_t(zoom);
    if (x < surface.width && y < surface.height) {
      const uint32_t word = surface.At(x, y);
      // The whole word is shown, then its low 24 bits as a colour: 0xFF102030 ends in #102030.
      under = "(" + std::to_string(x) + ", " + std::to_string(y) + ")  word 0x" + Hex(word, 8) + "  #" +
              Hex(word & 0xFFFFFF, 6);
    }
  }
  ImGui::TextColored(kText, "%s", under.c_str());
  ImGui::End();
}

}  // namespace gauge_workbench
