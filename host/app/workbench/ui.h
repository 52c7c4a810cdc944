/* ui.h - the workbench window's one class, and what its files share: the
 * theme's colours, the fixed-window flags, the lines the log keeps. Private
 * to the window; workbench.h is what the rest of the program sees.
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
 *
 * The class's members are defined by room, one file each:
 *   ui.cpp            opening the window, its layout, the toolbar and the picture of the window
 *   ui_loop.cpp       the frame: step, click, reload; the window's loop, the headless one, the
 *                     closing summary, and the FrameLoop the benchmark drives
 *   ui_script.cpp     the --script actions, run between frames
 *   ui_surface.cpp    the zoomed gauge surface and the line saying where a click lands
 *   ui_data.cpp       the data store table and its edits
 *   ui_messages.cpp   the vehicle values and the message log with its filters
 *   ui_log.cpp        what the window keeps of the session's log; the reports, sounds and status tabs
 *   ui_recording.cpp  recording a scenario, screenshots, saved panel pictures and traces
 * All of it runs on the view's one thread.
 */
#ifndef GAUGE_HOST_APP_WORKBENCH_UI_H
#define GAUGE_HOST_APP_WORKBENCH_UI_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <SDL.h>

#include "imgui.h"
#include "app/workbench/script.h"
#include "app/workbench/session.h"
#include "app/workbench/sound.h"
#include "app/workbench/watcher.h"
#include "app/workbench/workbench.h"

namespace gauge_workbench {
namespace ui {

/* The panel's place in the window (view.h), and tags as text, as every room writes them. */
using gauge_app::kViewMargin;
using gauge_app::kViewPanelTop;
using gauge_host::FourCCText;

/* Dark theme colours shared with the panel frame. */
inline const ImVec4 kText(0.84f, 0.85f, 0.88f, 1);
inline const ImVec4 kDim(0.51f, 0.54f, 0.59f, 1);
inline const ImVec4 kAccent(0.47f, 0.72f, 1.0f, 1);
inline const ImVec4 kChanged(0.95f, 0.77f, 0.43f, 1);
inline const ImVec4 kGood(0.60f, 0.76f, 0.47f, 1);
inline const ImVec4 kWarn(0.90f, 0.65f, 0.31f, 1);
inline const ImVec4 kError(0.94f, 0.42f, 0.45f, 1);

/* How many lines and messages the window keeps of the log. */
inline constexpr size_t kKeptMessages = 20000;
inline constexpr size_t kKeptLines = 500;

/* One line of the reports, sounds or status tab. */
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

/* No window paints its background: the renderer's clear already has the
 * colour, and on the software renderer every painted pixel costs (the
 * frame-loop benchmark weighs it). */
inline const ImGuiWindowFlags kFixed = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoBackground;

/* Where and how large the next ImGui window is. */
inline void Place(float x, float y, float w, float h) {
  ImGui::SetNextWindowPos(ImVec2(x, y));
  ImGui::SetNextWindowSize(ImVec2(w, h));
}

}  // namespace ui

/* The window: opened by RunWorkbench (or a FrameLoop), driven by one of
 * its loops, closed by its destructor. Owns the Session, and so the
 * engine's worker, the watcher, the sound player and every SDL and ImGui
 * object it made. */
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

  /* Drawing: one panel of the window each (the files named in the header above). */
  void DrawUi();
  void DrawToolbar();
  void DrawSurface();
  void DrawData();
  void DrawVehicleAndLog();
  void DrawReports();
  void DrawRecordControls();
  void StartRecording();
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
  std::deque<ui::LoggedMessage> messages_;
  std::deque<ui::Line> reports_, sounds_, statuses_;
  size_t reportCount_[3] = {0, 0, 0};
  size_t soundCount_ = 0, messageCount_ = 0;
  std::map<FourCC, gauge_host::DataValue> lastValues_;
  std::map<FourCC, int> changedAt_;
  int faultsSeen_ = 0;
  ui::Line banner_; /* the latest status, shown in the toolbar */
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

}  // namespace gauge_workbench

#endif
