/* ui.cpp - the workbench window (ui.h): opening it, its layout, the
 * toolbar, and the picture of the window each frame. */
#include "app/workbench/ui.h"

#include <algorithm>
#include <cstdlib>

#include "formats/font_file.h"
#include "imgui_impl_sdl.h"
#include "imgui_impl_sdlrenderer.h"
#include "app/run/pictures.h"
#include "app/run/run.h"
#include "app/workbench/elide.h"
#include "output/text.h"
#include "output/console.h"

namespace gauge_workbench {

using namespace ui;

namespace {

constexpr uint32_t kBackground = 0x0017191C;
/* How often, at most, the chrome is drawn again while nobody touches the window. */
constexpr int kChromeRate = 20;

}  // namespace

Workbench::~Workbench() {
  if (imguiStarted_) {
    ImGui_ImplSDLRenderer_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
  }
  if (surfaceTexture_ != nullptr) SDL_DestroyTexture(surfaceTexture_);
  if (chromeTexture_ != nullptr) SDL_DestroyTexture(chromeTexture_);
  if (panelTexture_ != nullptr) SDL_DestroyTexture(panelTexture_);
  if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  if (sdlStarted_) SDL_Quit();
}

/* Everything that can be refused is checked before a window opens, so a bad
 * command line costs one line of error and no flicker. */
bool Workbench::Open() {
  headless_ = options_.frames > 0;
  fps_ = options_.fps;
  player_.SetMuted(headless_ || options_.mute);
  if (!options_.scriptPath.empty()) {
    std::string error;
    if (!LoadScript(options_.scriptPath, headless_ ? options_.frames : gauge_app::kMaxFrames, &script_, &error))
      return Fail(error);
    std::stable_sort(script_.begin(), script_.end(),
                     [](const ScriptAction& a, const ScriptAction& b) { return a.frame < b.frame; });
  }
  SessionOptions sessionOptions;
  sessionOptions.panelPath = options_.panelPath;
  sessionOptions.scenarioPath = options_.scenarioPath;
  sessionOptions.engine = options_.engine;
  for (const gauge_app::ViewClick& click : options_.clicks)
    sessionOptions.clicks.push_back({click.frame, {"", click.x, click.y, "--click " + click.text}});
  std::string error;
  if (!session_.Open(sessionOptions, &error)) return Fail(error);
  gauge_formats::Font font;
  if (!gauge_app::ReadLabelFont(options_.engine.paths.assets, &font))
    return Fail(std::string("view: the font ") + gauge_app::kLabelFontName + " is not in the asset directories");
  if (!Layout()) return false;
  if (options_.watch && !watcher_.Watch(session_.WatchedFiles()))
    Status("cannot watch every file for changes (inotify); use Reload", kWarn);
  Ingest();
  NoteFault();
  return true;
}

/* The window's size from the panel's (view.h). */
bool Workbench::Layout() {
  const gauge_host::Picture& panel = session_.panel();
  const int64_t side = std::max<int64_t>(panel.width, panel.height);
  if (options_.scale > 0) {
    scale_ = options_.scale;
    if (side * scale_ > gauge_app::kViewMaxSide)
      return Fail("view: --scale " + std::to_string(scale_) + " makes the panel " + std::to_string(side * scale_) +
                  " pixels across; at most " + std::to_string(gauge_app::kViewMaxSide));
  } else {
    scale_ = gauge_app::kViewDefaultScale;
    while (scale_ > 1 && side * scale_ > gauge_app::kViewDefaultMaxSide) --scale_;
    if (side * scale_ > gauge_app::kViewMaxSide)
      return Fail("view: the panel is " + std::to_string(side) + " pixels across; at most " +
                  std::to_string(gauge_app::kViewMaxSide));
  }
  panelWidth_ = panel.width;
  panelHeight_ = panel.height;
  width_ = std::max<int>(gauge_app::kViewMinContentWidth, int(panel.width) * scale_ + kViewMargin + gauge_app::kViewSideWidth) +
           2 * kViewMargin;
  topHeight_ = std::max<int>(int(panel.height) * scale_, gauge_app::kViewSideMinHeight);
  height_ = kViewPanelTop + topHeight_ + gauge_app::kViewChromeHeight;
  enlarged_.assign(size_t(panel.width) * scale_ * panel.height * scale_, 0);
  return true;
}

bool Workbench::OpenWindow() {
  /* A scripted run must work with no display at all (CI, tests). The dummy
   * driver is preferred to offscreen: it loads no GL libraries, which are
   * slow to start and leave allocations a leak checker counts. */
  if (headless_ && std::getenv("SDL_VIDEODRIVER") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr)
    SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
  /* The author comes from the editor: the first click on the panel is a
   * click on the gauge, not only a click that focuses the window. */
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  /* The window's own framebuffer (XShm on X11), not one made through an
   * OpenGL renderer: the software renderer draws into it anyway, and GL
   * drivers start slowly and are absent under Xvfb and CI. */
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0 && headless_) {
    SDL_setenv("SDL_VIDEODRIVER", "offscreen", 1);
    SDL_Init(SDL_INIT_VIDEO);
  }
  if (!SDL_WasInit(SDL_INIT_VIDEO))
    return Fail(std::string("view: cannot open a window: ") + SDL_GetError() +
                " (without a display, use --frames N --screenshot FILE.png)");
  sdlStarted_ = true;
  const std::string title = "gauge-host view - " + session_.panelPath();
  window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width_, height_,
                             headless_ ? SDL_WINDOW_HIDDEN : 0);
  if (window_ == nullptr) return Fail(std::string("view: cannot open a window: ") + SDL_GetError());
  /* The software renderer everywhere: the same pixels on every machine, and
   * no GPU driver under Xvfb or CI. */
  renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
  if (renderer_ == nullptr) return Fail(std::string("view: cannot draw in the window: ") + SDL_GetError());

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr; /* no imgui.ini left in the author's directory */
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 0;
  style.WindowBorderSize = 1;
  style.FramePadding = ImVec2(4, 2);
  style.ItemSpacing = ImVec2(6, 3);
  style.CellPadding = ImVec2(4, 1);
  style.Colors[ImGuiCol_WindowBg] = ImVec4(0.11f, 0.12f, 0.13f, 1);
  ImGui_ImplSDL2_InitForSDLRenderer(window_);
  ImGui_ImplSDLRenderer_Init(renderer_);
  imguiStarted_ = true;
  return true;
}

void Workbench::Status(const std::string& text, const ImVec4& colour) {
  chromeDue_ = true;
  banner_ = {session_.frame(), text, colour};
  statuses_.push_back(banner_);
  if (statuses_.size() > kKeptLines) statuses_.pop_front();
  /* A verdict or a refusal may quote what a plug-in or a file holds: one line on the terminal. */
  gauge_output::Print(out_, "status: frame %d: %s\n", session_.frame(), gauge_output::OneLine(text).c_str());
  std::fflush(out_);
}

bool Workbench::PanelPosition(int windowX, int windowY, int32_t* x, int32_t* y) const {
  if (windowX < kViewMargin || windowY < kViewPanelTop) return false;
  *x = (windowX - kViewMargin) / scale_;
  *y = (windowY - kViewPanelTop) / scale_;
  return *x < int32_t(panelWidth_) && *y < int32_t(panelHeight_);
}

void Workbench::DrawToolbar() {
  Place(0, 0, float(width_), float(kViewPanelTop - 6));
  ImGui::Begin("##toolbar", nullptr, kFixed | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoScrollbar);
  if (ImGui::Button(paused_ ? "Resume" : "Pause", ImVec2(60, 0))) paused_ = !paused_;
  ImGui::SameLine();
  if (!paused_) ImGui::BeginDisabled();
  if (ImGui::Button("Step")) Step();
  if (!paused_) ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::SetNextItemWidth(110);
  ImGui::SliderInt("fps", &fps_, 1, 60);
  ImGui::SameLine();
  if (ImGui::Button("Reload")) Reloaded(session_.Reload({}));
  ImGui::SameLine();
  DrawRecordControls();
  ImGui::SameLine();
  bool muted = player_.muted();
  if (ImGui::Checkbox("mute", &muted) && !headless_) player_.SetMuted(muted);
  ImGui::SameLine();
  if (ImGui::Button("Screenshot")) Screenshot("window-" + std::to_string(++shots_) + ".png");
  ImGui::SameLine();
  ImGui::TextColored(paused_ ? kWarn : kAccent, "frame %d  x%d  %s", session_.frame(), scale_,
                     paused_ ? "PAUSED" : (std::to_string(fps_) + " fps").c_str());
  /* A fault stays in sight until a build loads; then a broken panel; then the latest status. */
  /* What is left of the bar's line; a longer text is cut there and shown whole when hovered. */
  const auto fitted = [](const std::string& text) {
    return Elided(text, ImGui::GetContentRegionAvail().x,
                  [](std::string_view part) { return ImGui::CalcTextSize(part.data(), part.data() + part.size()).x; });
  };
  if (session_.faulted()) {
    ImGui::SameLine();
    ImGui::TextColored(kError, "%s", fitted(session_.fault()).c_str());
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s\nThe last picture is kept; the view reloads when the plug-in file is rebuilt.",
                        session_.fault().c_str());
  } else if (!banner_.text.empty() || !panelError_.empty()) {
    ImGui::SameLine();
    const Line& line = panelError_.empty() ? banner_ : Line{0, panelError_, kError};
    const std::string shown = fitted(line.text);
    ImGui::TextColored(line.colour, "%s", shown.c_str());
    if (shown != line.text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", line.text.c_str());
  }
  ImGui::End();
}

void Workbench::DrawUi() {
  ImGui_ImplSDLRenderer_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  DrawToolbar();
  DrawSurface();
  DrawData();
  DrawVehicleAndLog();
  DrawReports();
  ImGui::Render();
}

bool Workbench::UploadPanel() {
  const int w = int(panelWidth_) * scale_, h = int(panelHeight_) * scale_;
  if (panelTexture_ == nullptr) {
    panelTexture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, w, h);
    if (panelTexture_ == nullptr) return false;
  }
  const gauge_host::Picture& panel = session_.panel();
  if (panel.width != panelWidth_ || panel.height != panelHeight_) return false;
  for (uint32_t y = 0; y < panel.height; ++y) {
    uint32_t* row = &enlarged_[size_t(y) * scale_ * w];
    for (uint32_t x = 0; x < panel.width; ++x) std::fill_n(row + size_t(x) * scale_, scale_, panel.At(x, y) & 0xFFFFFF);
    for (int dy = 1; dy < scale_; ++dy) std::copy_n(row, w, row + size_t(dy) * w);
  }
  return SDL_UpdateTexture(panelTexture_, nullptr, enlarged_.data(), w * 4) == 0;
}

/* One picture of the window: the chrome (ImGui), then the panel one to one
 * over its place, then the hovered gauge's outline; read back before
 * presenting. The chrome is drawn into a texture of its own and drawn again
 * only when the author did something, a screenshot is taken, or enough
 * frames went by (about 20 times a second at most): on the software
 * renderer it costs far more than the panel, which is new every frame. */
bool Workbench::Render(gauge_app::Picture* capture) {
  const int chromeEvery = std::max(1, fps_ / kChromeRate);
  if (chromeTexture_ == nullptr) {
    chromeTexture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_TARGET, width_, height_);
    chromeDue_ = true;
  }
  SDL_SetRenderDrawColor(renderer_, (kBackground >> 16) & 0xFF, (kBackground >> 8) & 0xFF, kBackground & 0xFF, 255);
  if (chromeTexture_ == nullptr || chromeDue_ || capture != nullptr || framesSinceChrome_ >= chromeEvery) {
    DrawUi();
    SDL_SetRenderTarget(renderer_, chromeTexture_);
    SDL_RenderClear(renderer_);
    ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
    SDL_SetRenderTarget(renderer_, nullptr);
    chromeDue_ = false;
    framesSinceChrome_ = 0;
  }
  if (chromeTexture_ != nullptr) SDL_RenderCopy(renderer_, chromeTexture_, nullptr, nullptr);
  const int w = int(panelWidth_) * scale_, h = int(panelHeight_) * scale_;
  /* The panel's frame turns red while the picture is the last one a faulted plug-in left. */
  if (session_.faulted()) SDL_SetRenderDrawColor(renderer_, 0xF0, 0x6B, 0x73, 255);
  else SDL_SetRenderDrawColor(renderer_, 0x3A, 0x3F, 0x47, 255);
  const SDL_Rect frame = {kViewMargin - 1, kViewPanelTop - 1, w + 2, h + 2};
  SDL_RenderDrawRect(renderer_, &frame);
  if (UploadPanel()) {
    const SDL_Rect place = {kViewMargin, kViewPanelTop, w, h};
    SDL_RenderCopy(renderer_, panelTexture_, nullptr, &place);
  }
  int32_t px = 0, py = 0;
  if (PanelPosition(mouseX_, mouseY_, &px, &py))
    if (const GaugeState* gauge = session_.GaugeAt(px, py)) {
      SDL_SetRenderDrawColor(renderer_, 0xF2, 0xC4, 0x6D, 255);
      const SDL_Rect outline = {kViewMargin + gauge->spec.x * scale_ - 1, kViewPanelTop + gauge->spec.y * scale_ - 1,
                                int(gauge->spec.width) * scale_ + 2, int(gauge->spec.height) * scale_ + 2};
      SDL_RenderDrawRect(renderer_, &outline);
    }
  bool read = true;
  if (capture != nullptr) {
    capture->width = uint32_t(width_);
    capture->height = uint32_t(height_);
    capture->pixels.assign(size_t(width_) * height_, 0);
    read = SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGB888, capture->pixels.data(), width_ * 4) == 0;
    for (uint32_t& pixel : capture->pixels) pixel &= 0xFFFFFF;
  }
  SDL_RenderPresent(renderer_);
  return read;
}

}  // namespace gauge_workbench
