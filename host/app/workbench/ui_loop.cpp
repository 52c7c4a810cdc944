/* ui_loop.cpp - the workbench window's frames (ui.h): a step, a click and a
 * reload as the window takes them; the window's loop, the headless one, the
 * closing summary, and the FrameLoop the benchmark drives. */
#include "app/workbench/ui.h"

#include <algorithm>
#include <span>

#include "formats/formats_io.h"
#include "imgui_impl_sdl.h"
#include "app/run/run.h"
#include "output/text.h"
#include "output/console.h"

namespace gauge_workbench {

using namespace ui;

void Workbench::Step() {
  if (session_.faulted()) return;
  session_.Step();
  ++framesSinceChrome_;
  Ingest();
  NoteFault();
}

void Workbench::Click(int32_t panelX, int32_t panelY) {
  std::string error;
  if (!session_.ClickPanel(panelX, panelY, &error, "mouse")) Status(error, kDim);
  Ingest();
  NoteFault();
}

/* A fault the status line has not told yet: once, in the words of `gauge-host run`. */
void Workbench::NoteFault() {
  if (session_.faults() == faultsSeen_) return;
  faultsSeen_ = session_.faults();
  if (session_.faulted()) Status(session_.fault() + "; the last picture is kept until a new build loads", kError);
}

void Workbench::Reloaded(const ReloadOutcome& outcome) {
  Ingest();
  faultsSeen_ = session_.faults(); /* the outcome's status tells of a fault while loading */
  if (outcome.reloaded || outcome.faulted) {
    panelError_.clear();
    Status(outcome.status, outcome.faulted ? kError : kGood);
    if (session_.panel().width != panelWidth_ || session_.panel().height != panelHeight_) {
      if (!Layout()) {
        Status("the new panel does not fit a window; the view keeps its size", kError);
      } else {
        SDL_SetWindowSize(window_, width_, height_);
        if (panelTexture_ != nullptr) SDL_DestroyTexture(panelTexture_);
        panelTexture_ = nullptr;
        if (chromeTexture_ != nullptr) SDL_DestroyTexture(chromeTexture_);
        chromeTexture_ = nullptr;
      }
    }
    surfaceGauge_ = std::min<int>(surfaceGauge_, std::max<int>(0, int(session_.gauges().size()) - 1));
  } else {
    if (outcome.badText) panelError_ = outcome.status;
    Status(outcome.status, kError);
  }
  if (options_.watch) watcher_.Watch(session_.WatchedFiles());
}

/* True when a settled change was reloaded (or refused) by this call. */
bool Workbench::PollReload() {
  if (!options_.watch) return false;
  const std::vector<std::string> changed = watcher_.Poll();
  if (changed.empty()) return false;
  Reloaded(session_.Reload(changed));
  return true;
}

int Workbench::Loop() {
  uint64_t nextFrame = SDL_GetTicks64();
  /* The watcher's thread wakes the loop when a watched file changes; the loop
   * then sleeps no longer than the change takes to settle. Without that
   * thread a change is seen at the next pass, as before. */
  const Uint32 changeEvent = options_.watch ? SDL_RegisterEvents(1) : Uint32(-1);
  if (changeEvent != Uint32(-1))
    watcher_.WakeOnChange([changeEvent] {
      SDL_Event wake{};
      wake.type = changeEvent;
      SDL_PushEvent(&wake);
    });
  RunActions(0);
  while (!quit_) {
    const uint64_t period = uint64_t(1000 / std::max(1, fps_));
    SDL_Event event;
    const uint64_t now = SDL_GetTicks64();
    /* ImGui needs a picture after every input; otherwise wake for the next
     * frame, a change to a watched file, or the moment one settles. */
    int wait = paused_ ? 30 : int(nextFrame > now ? std::min<uint64_t>(nextFrame - now, 30) : 0);
    const int settle = options_.watch ? watcher_.MillisToSettle() : -1;
    if (settle >= 0) wait = std::min(wait, settle);
    if (SDL_WaitEventTimeout(&event, wait)) {
      do {
        if (event.type == changeEvent) continue; /* PollReload below reads the change */
        ImGui_ImplSDL2_ProcessEvent(&event);
        chromeDue_ = true;
        const ImGuiIO& io = ImGui::GetIO();
        switch (event.type) {
          case SDL_QUIT: quit_ = true; break;
          case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_LEAVE) mouseX_ = mouseY_ = -1;
            break;
          case SDL_MOUSEMOTION:
            mouseX_ = event.motion.x;
            mouseY_ = event.motion.y;
            break;
          case SDL_MOUSEBUTTONDOWN: {
            int32_t x = 0, y = 0;
            /* No ImGui window covers the panel, so its answer (from the last
             * picture, and wrong for the click that focuses the window) is
             * not asked; only an open list may lie over it. */
            if (event.button.button == SDL_BUTTON_LEFT &&
                !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel) &&
                PanelPosition(event.button.x, event.button.y, &x, &y))
              Click(x, y);
            break;
          }
          case SDL_KEYDOWN:
            if (io.WantCaptureKeyboard) break;
            switch (event.key.keysym.sym) {
              case SDLK_q:
              case SDLK_ESCAPE: quit_ = true; break;
              case SDLK_SPACE:
                paused_ = !paused_;
                nextFrame = SDL_GetTicks64();
                break;
              case SDLK_n:
                if (paused_) Step();
                break;
              case SDLK_s: SavePanel(); break;
              case SDLK_w: Screenshot("window-" + std::to_string(++shots_) + ".png"); break;
              case SDLK_t: WriteTrace("trace.jsonl"); break;
              case SDLK_r: Reloaded(session_.Reload({})); break;
              default: break;
            }
            break;
          default: break;
        }
      } while (!quit_ && SDL_PollEvent(&event));
    }
    if (quit_) break;
    PollReload();
    if (!paused_ && SDL_GetTicks64() >= nextFrame) {
      Step();
      RunActions(session_.frame());
      /* After a stall (a dragged window, a slow plug-in) carry on at the
       * steady rate instead of drawing the missed frames in a burst. */
      nextFrame = std::max(nextFrame + period, SDL_GetTicks64());
    }
    Render(nullptr);
  }
  /* No wake-up may reach SDL once the window closes it. */
  watcher_.StopWaking();
  if (!Finish()) return gauge_app::kExitCannotRun;
  return scriptFailed_ ? gauge_app::kExitFailed : gauge_app::kExitPassed;
}

int Workbench::Headless() {
  RunActions(0);
  for (int i = 0; i < options_.frames; ++i) {
    Step();
    PollReload();
    RunActions(session_.frame());
    SDL_Event event;
    while (SDL_PollEvent(&event)) ImGui_ImplSDL2_ProcessEvent(&event);
  }
  bool written = true;
  if (!options_.screenshotPath.empty()) written = Screenshot(options_.screenshotPath);
  const bool finished = Finish();
  if (!finished || !written) return gauge_app::kExitCannotRun;
  /* A run for a test or CI that ends on a dead plug-in says so, as run does. */
  if (session_.faulted()) return gauge_app::kExitFault;
  return scriptFailed_ ? gauge_app::kExitFailed : gauge_app::kExitPassed;
}

/* Shutdown first, so that DLLKill and the leak reports are in the trace. */
bool Workbench::Finish() {
  const int frames = session_.frame();
  session_.Finish();
  Ingest();
  NoteFault(); /* a plug-in that faults in DestroyGauge or DLLKill */
  bool written = true;
  if (!options_.tracePath.empty()) {
    std::string error;
    const std::string text = session_.log().ToJsonLines();
    if (!gauge_formats::WriteFileAtomic(options_.tracePath,
                                        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &error))
      written = Fail(error);
  }
  gauge_output::Print(out_, "gauge-host view: %s\n", session_.panelPath().c_str());
  gauge_output::Print(out_, "  frames        %d\n", frames);
  gauge_output::Print(out_, "  reloads       %d\n", session_.reloads());
  gauge_output::Print(out_, "  faults        %d\n", session_.faults());
  if (session_.faulted()) gauge_output::Print(out_, "  fault         %s\n", gauge_output::OneLine(session_.fault()).c_str());
  gauge_output::Print(out_, "  messages      %zu\n", messageCount_);
  gauge_output::Print(out_, "  sounds        %zu\n", soundCount_);
  gauge_output::Print(out_, "  reports       %zu errors, %zu warnings, %zu info\n", reportCount_[2], reportCount_[1],
               reportCount_[0]);
  const auto leaks = session_.log().ReportsWith(gauge_host::ReportCode::kLeak);
  if (leaks.empty()) gauge_output::Print(out_, "  leaks         none\n");
  for (const gauge_host::Report& leak : leaks) gauge_output::Print(out_, "  leak          %s\n", leak.text.c_str());
  if (!options_.tracePath.empty() && written) gauge_output::Print(out_, "  trace         %s\n", options_.tracePath.c_str());
  std::fflush(out_);
  return written;
}

int Workbench::Run() {
  if (!Open() || !OpenWindow()) return gauge_app::kExitCannotRun;
  return headless_ ? Headless() : Loop();
}

int RunWorkbench(const gauge_app::ViewOptions& options, std::FILE* out, std::FILE* err) {
  return Workbench(options, out, err).Run();
}

FrameLoop::FrameLoop(const gauge_app::ViewOptions& options, std::FILE* out, std::FILE* err)
    : workbench_(std::make_unique<Workbench>(options, out, err)) {}
FrameLoop::~FrameLoop() = default;
bool FrameLoop::Open() { return workbench_->Open() && workbench_->OpenWindow(); }
void FrameLoop::EngineFrame() { workbench_->session_.Step(); }
void FrameLoop::WindowPart() {
  ++workbench_->framesSinceChrome_;
  workbench_->Ingest();
  workbench_->NoteFault();
  workbench_->PollReload();
  workbench_->Render(nullptr);
}
void FrameLoop::ViewFrame() {
  workbench_->Step();
  workbench_->PollReload();
  workbench_->Render(nullptr);
}
Session& FrameLoop::session() { return workbench_->session_; }

}  // namespace gauge_workbench
