/* ui.cpp - the workbench window: Dear ImGui on an SDL renderer.
 *
 * The panel is enlarged by whole pixels into a picture of its own and copied
 * to the window one to one, so the panel in a screenshot is the host's panel
 * picture pixel for pixel; everything around it is ImGui. A screenshot is
 * read back from the renderer before it is presented: what a test saves is
 * what a person sees.
 *
 * The window talks to the engine only through the Session (session.h),
 * which runs the plug-ins in a worker process: a plug-in that crashes or
 * hangs leaves the window up, showing the verdict over the last picture
 * until a new build loads. Frame order, as in run: the state changes of the
 * next frame, the draw, then the frame's scripted clicks; a click or an edit
 * in the window happens between frames (an edit takes effect before the
 * next draw).
 */
#include "workbench.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include <SDL.h>

#include "font_file.h"
#include "formats_io.h"
#include "imgui.h"
#include "imgui_impl_sdl.h"
#include "imgui_impl_sdlrenderer.h"
#include "pictures.h"
#include "report.h"
#include "run.h"
#include "script.h"
#include "session.h"
#include "sound.h"
#include "text.h"
#include "watcher.h"

namespace gauge_workbench {
namespace {

using gauge_app::kViewMargin;
using gauge_app::kViewPanelTop;
using gauge_host::FourCCText;
using gauge_host::Severity;
using gauge_host::TraceEvent;

/* Dark theme colours shared with the panel frame. */
const ImVec4 kText(0.84f, 0.85f, 0.88f, 1);
const ImVec4 kDim(0.51f, 0.54f, 0.59f, 1);
const ImVec4 kAccent(0.47f, 0.72f, 1.0f, 1);
const ImVec4 kChanged(0.95f, 0.77f, 0.43f, 1);
const ImVec4 kGood(0.60f, 0.76f, 0.47f, 1);
const ImVec4 kWarn(0.90f, 0.65f, 0.31f, 1);
const ImVec4 kError(0.94f, 0.42f, 0.45f, 1);
constexpr uint32_t kBackground = 0x0017191C;

/* A tag shows as changed for this many frames after its value changed. */
constexpr int kChangedFrames = 10;
constexpr size_t kKeptMessages = 20000;
constexpr size_t kKeptLines = 500;
constexpr int kMaxLogFrames = 600;
/* How often, at most, the chrome is drawn again while nobody touches the window. */
constexpr int kChromeRate = 20;

struct Line {
  int frame = 0;
  std::string text;
  ImVec4 colour = kText;
};

/* One message exchange as the log shows it. */
struct LoggedMessage {
  int frame = 0;
  std::string gauge;
  std::string during;
  HostMessage sent{}, answered{};
  std::string outcome;
};

std::string RecordValue(const HostMessage& m) {
  if (m.dataType == kDataTypeInt) return "int " + std::to_string(m.intData);
  if (m.dataType == kDataTypeReal) return "real " + gauge_app::RealText(m.realData);
  return "(" + FourCCText(m.dataType) + ")";
}

std::string Hex(uint32_t word, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, word);
  return text;
}

/* No window paints its background: the renderer's clear already has the
 * colour, and on the software renderer every painted pixel costs (the
 * frame-loop benchmark weighs it). */
const ImGuiWindowFlags kFixed = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground;

void Place(float x, float y, float w, float h) {
  ImGui::SetNextWindowPos(ImVec2(x, y));
  ImGui::SetNextWindowSize(ImVec2(w, h));
}

}  // namespace

class Workbench {
 public:
  Workbench(const gauge_app::ViewOptions& options, std::FILE* out, std::FILE* err)
      : options_(options), out_(out), err_(err), watcher_(options.settleMillis), player_(options.engine.paths.assets) {}
  ~Workbench();
  int Run();

 private:
  friend class FrameLoop;
  bool Fail(const std::string& message) {
    std::fprintf(err_, "gauge-host: %s\n", message.c_str());
    return false;
  }
  bool Open();
  bool Layout();
  bool OpenWindow();
  void Status(const std::string& text, const ImVec4& colour);
  void Ingest();
  void Step();
  void Click(int32_t panelX, int32_t panelY);
  void NoteFault();
  bool PollReload();
  void Reloaded(const ReloadOutcome& outcome);
  void RunActions(int frame);
  bool RunAction(const ScriptAction& action);
  bool Screenshot(const std::string& path);
  void SavePanel();
  void WriteTrace(const std::string& path);
  int Loop();
  int Headless();
  bool Finish();

  /* Drawing. */
  void DrawUi();
  void DrawToolbar();
  void DrawSurface();
  void DrawData();
  void DrawVehicleAndLog();
  void DrawReports();
  bool Render(gauge_app::Picture* capture);
  bool UploadPanel();
  std::string HoverText() const;
  bool PanelPosition(int windowX, int windowY, int32_t* x, int32_t* y) const;

  const gauge_app::ViewOptions& options_;
  std::FILE* out_;
  std::FILE* err_;
  Session session_;
  FileWatcher watcher_;
  SoundPlayer player_;
  std::vector<ScriptAction> script_;
  size_t nextAction_ = 0;
  bool scriptFailed_ = false;

  int scale_ = gauge_app::kViewDefaultScale;
  int width_ = 0, height_ = 0, topHeight_ = 0;
  uint32_t panelWidth_ = 0, panelHeight_ = 0;
  std::vector<uint32_t> enlarged_;

  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* panelTexture_ = nullptr;
  SDL_Texture* surfaceTexture_ = nullptr;
  SDL_Texture* chromeTexture_ = nullptr;
  bool chromeDue_ = true;    /* input arrived: ImGui must see a frame */
  int framesSinceChrome_ = 0;
  int surfaceTextureW_ = 0, surfaceTextureH_ = 0;
  bool sdlStarted_ = false;
  bool imguiStarted_ = false;
  bool headless_ = false;
  bool paused_ = false;
  bool quit_ = false;
  int fps_ = 10;
  int mouseX_ = -1, mouseY_ = -1;

  /* What the window keeps of the log. */
  size_t seen_ = 0;
  std::deque<LoggedMessage> messages_;
  std::deque<Line> reports_, sounds_, statuses_;
  size_t reportCount_[3] = {0, 0, 0};
  size_t soundCount_ = 0, messageCount_ = 0;
  std::map<FourCC, gauge_host::DataValue> lastValues_;
  std::map<FourCC, int> changedAt_;
  int faultsSeen_ = 0;
  Line banner_; /* the latest status, shown in the toolbar */
  std::string panelError_; /* a panel or scenario that stopped parsing: shown until the next good load */

  /* Widgets' state. */
  int surfaceGauge_ = 0;
  int zoom_ = 0; /* 0: fit */
  int logGauge_ = -1;
  int logId_ = 0; /* 0 all, 1 getd, 2 setd */
  char logTag_[8] = "";
  int logFrames_ = 10;
  std::map<FourCC, std::string> editText_;
  FourCC editingTag_ = 0; /* the value field being typed in: the store does not overwrite it */
  std::map<FourCC, std::string> editError_;
  char newTag_[8] = "";
  char newValue_[64] = "";
  int newType_ = 1;
  std::string newError_;
  char queryA_[64] = "", queryB_[64] = "";
  bool queryAActive_ = false, queryBActive_ = false;
  std::string vehicleError_;
  char recordPath_[512] = "recorded.json";
  bool recordGolden_ = false;
  int shots_ = 0;
};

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
    setenv("SDL_VIDEODRIVER", "dummy", 1);
  /* The author comes from the editor: the first click on the panel is a
   * click on the gauge, not only a click that focuses the window. */
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  /* The window's own framebuffer (XShm on X11), not one made through an
   * OpenGL renderer: the software renderer draws into it anyway, and GL
   * drivers start slowly and are absent under Xvfb and CI. */
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0 && headless_) {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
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
  std::fprintf(out_, "status: frame %d: %s\n", session_.frame(), gauge_output::OneLine(text).c_str());
  std::fflush(out_);
}

void Workbench::Ingest() {
  const auto& events = session_.log().events();
  const auto gaugeName = [](const TraceEvent& event) { return event.gaugeName.empty() ? std::string("-") : event.gaugeName; };
  for (; seen_ < events.size(); ++seen_) {
    const TraceEvent& event = events[seen_];
    switch (event.kind) {
      case TraceEvent::Kind::kMessageSent:
        messages_.push_back({event.frame, gaugeName(event), event.during, event.message, event.message, ""});
        ++messageCount_;
        if (messages_.size() > kKeptMessages) messages_.pop_front();
        break;
      case TraceEvent::Kind::kMessageAnswered:
        if (!messages_.empty()) {
          messages_.back().answered = event.message;
          messages_.back().outcome = event.Arg("outcome");
        }
        break;
      case TraceEvent::Kind::kSound: {
        ++soundCount_;
        const bool resolved = event.Arg("resolved") == "true";
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "  %.2f s", std::atof(event.Arg("seconds").c_str()));
        sounds_.push_back({event.frame, gaugeName(event) + "  " + event.Arg("name") + (resolved ? seconds : "  not found"),
                           resolved ? kText : kWarn});
        if (sounds_.size() > kKeptLines) sounds_.pop_front();
        if (resolved && !player_.muted() && !player_.Play(event.Arg("name")) && !player_.lastError().empty())
          Status(player_.lastError(), kWarn);
        break;
      }
      case TraceEvent::Kind::kReport: {
        ++reportCount_[int(event.severity)];
        const ImVec4 colour =
            event.severity == Severity::kError ? kError : event.severity == Severity::kWarning ? kWarn : kDim;
        reports_.push_back({event.frame,
                            std::string(gauge_host::SeverityName(event.severity)) + " " +
                                gauge_host::ReportCodeName(event.code) + ": " + event.text,
                            colour});
        if (reports_.size() > kKeptLines) reports_.pop_front();
        break;
      }
      default: break;
    }
  }
  /* A tag shows as changed for a while after its value changed, compared by bits. */
  const auto values = session_.Values();
  for (const auto& [tag, value] : values) {
    const auto last = lastValues_.find(tag);
    if (last != lastValues_.end() && !SameValue(last->second, value)) changedAt_[tag] = session_.frame();
  }
  lastValues_ = values;
}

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

void Workbench::RunActions(int frame) {
  while (nextAction_ < script_.size() && script_[nextAction_].frame <= frame) {
    const ScriptAction& action = script_[nextAction_++];
    if (!RunAction(action)) scriptFailed_ = true;
  }
}

bool Workbench::RunAction(const ScriptAction& action) {
  using Kind = ScriptAction::Kind;
  std::string error;
  bool done = true;
  switch (action.kind) {
    case Kind::kClick:
      done = action.gauge.empty() ? session_.ClickPanel(action.x, action.y, &error, action.where)
                                  : session_.ClickGauge(action.gauge, action.x, action.y, &error, action.where);
      if (!done) Status(error, kWarn);
      Ingest();
      NoteFault();
      return true; /* a click that hits nothing is the author's to see, as in the window */
    case Kind::kSet:
      if (!session_.EditValue(action.tag, action.type, action.value, &error))
        Status(action.where + ": refused: " + error, kWarn);
      return true;
    case Kind::kType:
      if (!session_.EditType(action.tag, action.type, &error)) Status(action.where + ": refused: " + error, kWarn);
      return true;
    case Kind::kAnswer: session_.EditAnswer(action.tag, action.answer); return true;
    case Kind::kRemove: session_.RemoveTag(action.tag); return true;
    case Kind::kVehicle: {
      if (action.queryA) {
        std::optional<float> value;
        if (ParseQueryA(action.value, &value, &error)) session_.EditQueryA(value);
        else Status(action.where + ": refused: " + error, kWarn);
      } else {
        std::optional<int32_t> value;
        if (ParseQueryB(action.value, &value, &error)) session_.EditQueryB(value);
        else Status(action.where + ": refused: " + error, kWarn);
      }
      return true;
    }
    case Kind::kReload: Reloaded(session_.Reload({})); return true;
    case Kind::kWaitReload: {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(action.seconds * 1000));
      while (std::chrono::steady_clock::now() < deadline) {
        if (PollReload()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      Status(action.where + ": no watched file changed within " + std::to_string(int(action.seconds)) + " s", kError);
      return false;
    }
    case Kind::kRecordStart:
      session_.StartRecording();
      Status("recording from frame " + std::to_string(session_.frame() + 1), kAccent);
      return true;
    case Kind::kRecordStop:
      if (!session_.StopRecording(action.path, action.golden, &error)) {
        Status(action.where + ": " + error, kError);
        return false;
      }
      Status("recorded " + action.path, kGood);
      return true;
    case Kind::kScreenshot: return Screenshot(action.path);
    case Kind::kMark: {
      if (!gauge_formats::WriteFileAtomic(action.path, {}, &error)) {
        Status(action.where + ": " + error, kError);
        return false;
      }
      return true;
    }
  }
  return done;
}

/* --- drawing --------------------------------------------------------------- */

bool Workbench::PanelPosition(int windowX, int windowY, int32_t* x, int32_t* y) const {
  if (windowX < kViewMargin || windowY < kViewPanelTop) return false;
  *x = (windowX - kViewMargin) / scale_;
  *y = (windowY - kViewPanelTop) / scale_;
  return *x < int32_t(panelWidth_) && *y < int32_t(panelHeight_);
}

/* The gauge under the mouse as the gauge itself will see a click there: its
 * own coordinates, and the quadrant by half width and height (a click on a
 * half line counts to the larger half). */
std::string Workbench::HoverText() const {
  int32_t x = 0, y = 0;
  if (!PanelPosition(mouseX_, mouseY_, &x, &y))
    return "panel " + std::to_string(panelWidth_) + " x " + std::to_string(panelHeight_) + ", " +
           std::to_string(session_.gauges().size()) + " gauges - hover one to see where a click lands";
  const GaugeState* gauge = session_.GaugeAt(x, y);
  if (gauge == nullptr) return "panel (" + std::to_string(x) + ", " + std::to_string(y) + ")  no gauge here";
  const int32_t gx = x - gauge->spec.x, gy = y - gauge->spec.y;
  const int32_t halfW = int32_t(gauge->spec.width >> 1), halfH = int32_t(gauge->spec.height >> 1);
  return gauge->name + " (" + std::to_string(gx) + ", " + std::to_string(gy) + ") " + (gy < halfH ? "upper " : "lower ") +
         (gx < halfW ? "left" : "right") + " quadrant - panel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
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
  if (!session_.recording()) {
    if (ImGui::Button("Record")) {
      session_.StartRecording();
      Status("recording from frame " + std::to_string(session_.frame() + 1), kAccent);
    }
  } else {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.6f, 0.15f, 0.18f, 1));
    if (ImGui::Button("Stop & save")) {
      std::string error;
      if (session_.StopRecording(recordPath_, recordGolden_, &error)) Status(std::string("recorded ") + recordPath_, kGood);
      else Status(error, kError);
    }
    ImGui::PopStyleColor();
  }
  ImGui::SameLine();
  ImGui::SetNextItemWidth(150);
  ImGui::InputText("##recordPath", recordPath_, sizeof recordPath_);
  ImGui::SameLine();
  ImGui::Checkbox("golden", &recordGolden_);
  ImGui::SameLine();
  bool muted = player_.muted();
  if (ImGui::Checkbox("mute", &muted) && !headless_) player_.SetMuted(muted);
  ImGui::SameLine();
  if (ImGui::Button("Screenshot")) Screenshot("window-" + std::to_string(++shots_) + ".png");
  ImGui::SameLine();
  ImGui::TextColored(paused_ ? kWarn : kAccent, "frame %d  x%d  %s", session_.frame(), scale_,
                     paused_ ? "PAUSED" : (std::to_string(fps_) + " fps").c_str());
  /* A fault stays in sight until a build loads; then a broken panel; then the latest status. */
  if (session_.faulted()) {
    ImGui::SameLine();
    ImGui::TextColored(kError, "%s", session_.fault().c_str());
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s\nThe last picture is kept; the view reloads when the plug-in file is rebuilt.",
                        session_.fault().c_str());
  } else if (!banner_.text.empty() || !panelError_.empty()) {
    ImGui::SameLine();
    const Line& shown = panelError_.empty() ? banner_ : Line{0, panelError_, kError};
    ImGui::TextColored(shown.colour, "%s", shown.text.c_str());
  }
  ImGui::End();
}

void Workbench::DrawSurface() {
  const float left = float(kViewMargin + int(panelWidth_) * scale_ + kViewMargin);
  const float width = float(width_ - kViewMargin) - left;
  Place(left, float(kViewPanelTop), width, float(topHeight_));
  ImGui::Begin("Gauge surface", nullptr, kFixed);
  ImGui::TextColored(kDim, "%s", HoverText().c_str());
  const auto& gauges = session_.gauges();
  if (gauges.empty()) {
    ImGui::TextColored(kDim, "no gauges");
    ImGui::End();
    return;
  }
  surfaceGauge_ = std::clamp(surfaceGauge_, 0, int(gauges.size()) - 1);
  const GaugeState& gauge = gauges[size_t(surfaceGauge_)];
  ImGui::SetNextItemWidth(150);
  if (ImGui::BeginCombo("##gauge", gauge.name.c_str())) {
    for (size_t i = 0; i < gauges.size(); ++i)
      if (ImGui::Selectable(gauges[i].name.c_str(), int(i) == surfaceGauge_)) surfaceGauge_ = int(i);
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  const int fit = std::clamp(int((width - 20) / float(std::max<uint32_t>(1, gauge.surface.width))), 1, 8);
  int zoom = zoom_ == 0 ? fit : zoom_;
  ImGui::SetNextItemWidth(90);
  if (ImGui::SliderInt("zoom", &zoom, 1, 8)) zoom_ = zoom;
  ImGui::SameLine();
  ImGui::TextColored(kDim, "%s, build %d", gauge.plugin.c_str(), gauge.build);

  const Picture& surface = gauge.surface;
  if (surface.width == 0 || surface.height == 0) {
    ImGui::End();
    return;
  }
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
  SDL_UpdateTexture(surfaceTexture_, nullptr, surface.pixels.data(), int(surface.width * 4));
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::Image(surfaceTexture_, ImVec2(float(surface.width * zoom), float(surface.height * zoom)));
  std::string under = "move the mouse over the surface to read a pixel";
  if (ImGui::IsItemHovered()) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const uint32_t x = uint32_t(std::max(0.0f, mouse.x - origin.x)) / uint32_t(zoom);
    const uint32_t y = uint32_t(std::max(0.0f, mouse.y - origin.y)) / uint32_t(zoom);
    if (x < surface.width && y < surface.height) {
      const uint32_t word = surface.At(x, y);
      under = "(" + std::to_string(x) + ", " + std::to_string(y) + ")  word 0x" + Hex(word, 8) + "  #" +
              Hex(word & 0xFFFFFF, 6);
    }
  }
  ImGui::TextColored(kText, "%s", under.c_str());
  ImGui::End();
}

void Workbench::DrawData() {
  const float top = float(kViewPanelTop + topHeight_ + kViewMargin);
  const float width = float(width_ - 2 * kViewMargin) * 0.38f;
  Place(float(kViewMargin), top, width, float(gauge_app::kViewBottomHeight));
  const auto values = session_.Values();
  ImGui::Begin(("Data store (" + std::to_string(values.size()) + " tags)###data").c_str(), nullptr, kFixed);
  const char* types[] = {"int", "real"};
  const char* answers[] = {"answered", "unanswered", "other type"};
  if (ImGui::BeginTable("tags", 5, ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit,
                        ImVec2(0, float(gauge_app::kViewBottomHeight) - 90))) {
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("tag", ImGuiTableColumnFlags_WidthFixed, 44);
    ImGui::TableSetupColumn("type", ImGuiTableColumnFlags_WidthFixed, 52);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("answer", ImGuiTableColumnFlags_WidthFixed, 96);
    ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 18);
    ImGui::TableHeadersRow();
    for (const auto& [tag, value] : values) {
      ImGui::PushID(int(tag));
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      const auto changed = changedAt_.find(tag);
      const bool recent = changed != changedAt_.end() && session_.frame() - changed->second < kChangedFrames;
      ImGui::TextColored(session_.Pending(tag) ? kAccent : recent ? kChanged : kText, "%s", FourCCText(tag).c_str());
      ImGui::TableNextColumn();
      int type = value.type == gauge_host::DataValue::Type::kInt ? 0 : 1;
      ImGui::SetNextItemWidth(-1);
      if (ImGui::Combo("##type", &type, types, 2)) {
        std::string error;
        if (!session_.EditType(tag, type == 0 ? gauge_host::DataValue::Type::kInt : gauge_host::DataValue::Type::kReal, &error))
          editError_[tag] = error;
      }
      ImGui::TableNextColumn();
      std::string& text = editText_[tag];
      char buffer[64];
      const bool editing = editingTag_ == tag;
      if (!editing && editError_.count(tag) == 0) text = ValueText(value);
      std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
      ImGui::SetNextItemWidth(-1);
      if (editError_.count(tag)) ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0.45f, 0.12f, 0.14f, 1));
      const bool entered = ImGui::InputText("##value", buffer, sizeof buffer, ImGuiInputTextFlags_EnterReturnsTrue);
      if (ImGui::IsItemActive()) editingTag_ = tag;
      else if (editingTag_ == tag) editingTag_ = 0;
      if (editError_.count(tag)) {
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", editError_[tag].c_str());
      }
      text = buffer;
      if (entered) {
        std::string error;
        /* Refused in place: the text stays, marked, until it is corrected. */
        if (session_.EditValue(tag, value.type, text, &error)) editError_.erase(tag);
        else editError_[tag] = error;
      }
      ImGui::TableNextColumn();
      int answer = int(session_.AnswerOf(tag));
      ImGui::SetNextItemWidth(-1);
      if (ImGui::Combo("##answer", &answer, answers, 3)) session_.EditAnswer(tag, gauge_host::DataStore::Override(answer));
      ImGui::TableNextColumn();
      if (ImGui::SmallButton("x")) {
        session_.RemoveTag(tag);
        editError_.erase(tag);
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (values.empty()) ImGui::TextColored(kDim, "empty: every get goes unanswered");
  ImGui::SetNextItemWidth(48);
  ImGui::InputTextWithHint("##newTag", "TAG", newTag_, 5);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(60);
  ImGui::Combo("##newType", &newType_, types, 2);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(120);
  const bool entered = ImGui::InputTextWithHint("##newValue", "value", newValue_, sizeof newValue_,
                                                ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::SameLine();
  if (ImGui::Button("Add") || entered) {
    const auto tag = gauge_host::ParseFourCC(newTag_);
    std::string error;
    if (!tag) newError_ = std::string("\"") + newTag_ + "\" is not a four-character tag";
    else if (!session_.EditValue(*tag, newType_ == 0 ? gauge_host::DataValue::Type::kInt : gauge_host::DataValue::Type::kReal,
                                 newValue_, &error))
      newError_ = error;
    else {
      newError_.clear();
      newTag_[0] = newValue_[0] = '\0';
    }
  }
  if (!newError_.empty()) ImGui::TextColored(kError, "refused: %s", newError_.c_str());
  else ImGui::TextColored(kDim, "edits apply before the next frame's draw (blue: waiting)");
  ImGui::End();
}

void Workbench::DrawVehicleAndLog() {
  const float top = float(kViewPanelTop + topHeight_ + kViewMargin);
  const float full = float(width_ - 2 * kViewMargin);
  const float left = float(kViewMargin) + full * 0.38f + 6;
  const float width = full * 0.37f - 6;
  Place(left, top, width, float(gauge_app::kViewBottomHeight));
  ImGui::Begin("Vehicle and messages", nullptr, kFixed);
  const gauge_app::VehicleQueries queries = session_.Queries();
  const auto field = [&](const char* label, char* buffer, bool* active, const std::string& current, auto apply) {
    if (!*active) std::snprintf(buffer, 64, "%s", current.c_str());
    ImGui::SetNextItemWidth(90);
    const bool entered = ImGui::InputText(label, buffer, 64, ImGuiInputTextFlags_EnterReturnsTrue);
    *active = ImGui::IsItemActive();
    if (entered) apply(std::string(buffer));
  };
  const std::string a = !queries.queryA ? "unset" : std::isnan(*queries.queryA) ? "nan" : gauge_app::RealText(*queries.queryA);
  const std::string b = !queries.queryB ? "unset" : std::to_string(*queries.queryB);
  field("query A", queryA_, &queryAActive_, a, [&](const std::string& text) {
    std::optional<float> value;
    if (ParseQueryA(text, &value, &vehicleError_)) {
      session_.EditQueryA(value);
      vehicleError_.clear();
    }
  });
  ImGui::SameLine();
  field("query B", queryB_, &queryBActive_, b, [&](const std::string& text) {
    std::optional<int32_t> value;
    if (ParseQueryB(text, &value, &vehicleError_)) {
      session_.EditQueryB(value);
      vehicleError_.clear();
    }
  });
  ImGui::SameLine();
  if (ImGui::SmallButton("unset")) {
    session_.EditQueryA(std::nullopt);
    session_.EditQueryB(std::nullopt);
  }
  if (!vehicleError_.empty()) ImGui::TextColored(kError, "refused: %s", vehicleError_.c_str());
  ImGui::Separator();

  const auto& gauges = session_.gauges();
  ImGui::SetNextItemWidth(100);
  const std::string gaugeLabel =
      logGauge_ < 0 || size_t(logGauge_) >= gauges.size() ? "all gauges" : gauges[size_t(logGauge_)].name;
  if (ImGui::BeginCombo("##logGauge", gaugeLabel.c_str())) {
    if (ImGui::Selectable("all gauges", logGauge_ < 0)) logGauge_ = -1;
    for (size_t i = 0; i < gauges.size(); ++i)
      if (ImGui::Selectable(gauges[i].name.c_str(), logGauge_ == int(i))) logGauge_ = int(i);
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  const char* ids[] = {"all ids", "getd", "setd"};
  ImGui::SetNextItemWidth(70);
  ImGui::Combo("##logId", &logId_, ids, 3);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(50);
  ImGui::InputTextWithHint("##logTag", "tag", logTag_, 5);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(90);
  ImGui::SliderInt("frames", &logFrames_, 1, kMaxLogFrames);

  const std::string gaugeFilter = logGauge_ >= 0 && size_t(logGauge_) < gauges.size() ? gauges[size_t(logGauge_)].name : "";
  const std::string tagFilter = logTag_;
  const int since = session_.frame() - logFrames_ + 1;
  if (ImGui::BeginTable("log", 6, ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit,
                        ImVec2(0, 0))) {
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("frame", ImGuiTableColumnFlags_WidthFixed, 40);
    ImGui::TableSetupColumn("gauge", ImGuiTableColumnFlags_WidthFixed, 80);
    ImGui::TableSetupColumn("in", ImGuiTableColumnFlags_WidthFixed, 34);
    ImGui::TableSetupColumn("message", ImGuiTableColumnFlags_WidthFixed, 70);
    ImGui::TableSetupColumn("sent", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("answer", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();
    for (auto it = messages_.rbegin(); it != messages_.rend() && it->frame >= since; ++it) {
      const LoggedMessage& m = *it;
      if (!gaugeFilter.empty() && m.gauge != gaugeFilter) continue;
      if (logId_ == 1 && m.sent.id != kMessageGetData) continue;
      if (logId_ == 2 && m.sent.id != kMessageSetData) continue;
      if (!tagFilter.empty() && FourCCText(m.sent.dataTag).rfind(tagFilter, 0) != 0) continue;
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::Text("%d", m.frame);
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(m.gauge.c_str());
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(m.during == "DrawGauge" ? "draw" : m.during == "GaugeMouseClick" ? "click" : m.during.c_str());
      ImGui::TableNextColumn();
      ImGui::Text("%s %s", FourCCText(m.sent.id).c_str(), FourCCText(m.sent.dataTag).c_str());
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(RecordValue(m.sent).c_str());
      ImGui::TableNextColumn();
      if (m.outcome == "answered") ImGui::TextUnformatted(RecordValue(m.answered).c_str());
      else if (m.outcome == "unanswered") ImGui::TextColored(kWarn, "unanswered");
      else ImGui::TextColored(kDim, "%s", m.outcome.c_str());
    }
    ImGui::EndTable();
  }
  ImGui::End();
}

void Workbench::DrawReports() {
  const float top = float(kViewPanelTop + topHeight_ + kViewMargin);
  const float full = float(width_ - 2 * kViewMargin);
  const float left = float(kViewMargin) + full * 0.75f + 6;
  Place(left, top, float(width_ - kViewMargin) - left, float(gauge_app::kViewBottomHeight));
  ImGui::Begin("Log", nullptr, kFixed);
  if (ImGui::BeginTabBar("logs")) {
    const auto list = [](const std::deque<Line>& lines, const char* none) {
      if (lines.empty()) ImGui::TextColored(kDim, "%s", none);
      ImGui::BeginChild("lines");
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        ImGui::TextColored(kDim, "%5d", it->frame);
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, it->colour);
        ImGui::TextWrapped("%s", it->text.c_str());
        ImGui::PopStyleColor();
      }
      ImGui::EndChild();
    };
    const std::string reports = "Reports " + std::to_string(reportCount_[2]) + "/" + std::to_string(reportCount_[1]) +
                                "/" + std::to_string(reportCount_[0]) + "###reports";
    if (ImGui::BeginTabItem(reports.c_str())) {
      list(reports_, "none yet");
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(("Sounds " + std::to_string(soundCount_) + "###sounds").c_str())) {
      list(sounds_, "none yet");
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Status")) {
      list(statuses_, "nothing reloaded yet");
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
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

bool Workbench::Screenshot(const std::string& path) {
  gauge_app::Picture shot;
  std::vector<uint8_t> png;
  std::string error;
  /* ImGui lays a window out on its first frame; the second is the settled one. */
  Render(nullptr);
  if (!Render(&shot) || !gauge_app::EncodePng(shot, &png) || !gauge_formats::WriteFileAtomic(path, png, &error)) {
    Fail("view: cannot write the screenshot " + path + (error.empty() ? "" : ": " + error));
    return false;
  }
  Status("saved " + path, kText);
  return true;
}

void Workbench::SavePanel() {
  char name[32];
  std::snprintf(name, sizeof name, "panel-%04d.png", session_.frame());
  std::vector<uint8_t> png;
  std::string error;
  if (gauge_app::EncodePng(session_.panel(), &png) && gauge_formats::WriteFileAtomic(name, png, &error))
    Status(std::string("saved ") + name, kText);
  else
    Status("cannot save " + std::string(name) + (error.empty() ? "" : ": " + error), kError);
}

void Workbench::WriteTrace(const std::string& path) {
  const std::string text = session_.log().ToJsonLines();
  std::string error;
  if (gauge_formats::WriteFileAtomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &error))
    Status("trace so far written to " + path, kText);
  else
    Status(error, kError);
}

/* --- running ---------------------------------------------------------------- */

int Workbench::Loop() {
  uint64_t nextFrame = SDL_GetTicks64();
  RunActions(0);
  while (!quit_) {
    const uint64_t period = uint64_t(1000 / std::max(1, fps_));
    SDL_Event event;
    const uint64_t now = SDL_GetTicks64();
    /* ImGui needs a picture after every input; otherwise wake for the next frame or a watched file. */
    const int wait = paused_ ? 30 : int(nextFrame > now ? std::min<uint64_t>(nextFrame - now, 30) : 0);
    if (SDL_WaitEventTimeout(&event, wait)) {
      do {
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
  std::fprintf(out_, "gauge-host view: %s\n", session_.panelPath().c_str());
  std::fprintf(out_, "  frames        %d\n", frames);
  std::fprintf(out_, "  reloads       %d\n", session_.reloads());
  std::fprintf(out_, "  faults        %d\n", session_.faults());
  if (session_.faulted()) std::fprintf(out_, "  fault         %s\n", gauge_output::OneLine(session_.fault()).c_str());
  std::fprintf(out_, "  messages      %zu\n", messageCount_);
  std::fprintf(out_, "  sounds        %zu\n", soundCount_);
  std::fprintf(out_, "  reports       %zu errors, %zu warnings, %zu info\n", reportCount_[2], reportCount_[1],
               reportCount_[0]);
  const auto leaks = session_.log().ReportsWith(gauge_host::ReportCode::kLeak);
  if (leaks.empty()) std::fprintf(out_, "  leaks         none\n");
  for (const gauge_host::Report& leak : leaks) std::fprintf(out_, "  leak          %s\n", leak.text.c_str());
  if (!options_.tracePath.empty() && written) std::fprintf(out_, "  trace         %s\n", options_.tracePath.c_str());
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
