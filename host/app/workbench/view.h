/* view.h - gauge-host's "view" command: the workbench, a live window on a
 * panel for working on gauges while they run (docs/workbench.md).
 *
 *   gauge_app::ViewOptions options;
 *   options.panelPath = "assets/demo/panel.txt";
 *   options.engine.paths = {{...plug-in dirs}, {...asset dirs}};
 *   int exitCode = gauge_app::RunView(options, stdout, stderr);
 *
 * The window (Dear ImGui on SDL2) shows the panel enlarged pixel for pixel,
 * redrawn one frame at a time; the gauge under the mouse; one gauge's own
 * surface zoomed with the pixel under the mouse; the data store and the
 * vehicle values, editable; the message log with filters; reports, sounds and
 * status lines. Clicks on the panel reach the gauges. When a plug-in, the
 * panel or the scenario file is rewritten, the view reloads it and carries on
 * with the data it had (session.h). A plug-in that
 * crashes or hangs ends only the engine's worker process: the window shows
 * the verdict over the last picture until a new build loads. With frames > 0
 * nothing waits for input: the frames and the --script run as fast as they
 * can, a screenshot of the whole window may be written, and the program ends
 * - for tests and CI pictures, headless.
 *
 * Window size, fixed once the panel is loaded (the screenshot has it too):
 *   width  = max(kViewMinContentWidth, panel width x scale + kViewMargin + kViewSideWidth) + 2 x kViewMargin
 *   height = kViewPanelTop + max(panel height x scale, kViewSideMinHeight) + kViewChromeHeight
 * with the panel's top-left pixel at (kViewMargin, kViewPanelTop).
 *
 * Only the native build has a window (SDL2); elsewhere RunView says so and
 * returns kExitCannotRun. This header and view.cpp are what the program's
 * command line (host/app/main.cpp) sees of the workbench; they are built in
 * every build, the rest of this directory only in the native one.
 */
#ifndef GAUGE_HOST_APP_WORKBENCH_VIEW_H
#define GAUGE_HOST_APP_WORKBENCH_VIEW_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/run/run.h"

namespace gauge_app {

inline constexpr int kViewMargin = 12;
inline constexpr int kViewPanelTop = 40;
inline constexpr int kViewMinContentWidth = 1180;
inline constexpr int kViewSideWidth = 380;     /* the zoomed gauge surface, right of the panel */
inline constexpr int kViewSideMinHeight = 260;
inline constexpr int kViewBottomHeight = 400;  /* data store, vehicle and log, reports */
inline constexpr int kViewChromeHeight = kViewMargin + kViewBottomHeight + kViewMargin;
/* Without --scale the panel is enlarged 3 times, or less when that would
 * make it wider or higher than this. */
inline constexpr int kViewDefaultScale = 3;
inline constexpr int kViewDefaultMaxSide = 2048;
/* No side of the enlarged panel may exceed this (memory for the window). */
inline constexpr int kViewMaxSide = 8192;

/* A scripted click: panel coordinates, delivered after frame's draw. */
struct ViewClick {
  int32_t x = 0, y = 0;
  int frame = 1;
  std::string text; /* as given on the command line, for messages */
};

/* Everything the view command was told. Plain data owned by the caller. */
struct ViewOptions {
  std::string panelPath;    /* "" : the scenario's panel */
  std::string scenarioPath; /* "" : none; else its initial state and timeline are applied as in run */
  int scale = 0;            /* 0: kViewDefaultScale, reduced to fit kViewDefaultMaxSide */
  int fps = 10;
  int frames = 0;           /* > 0: run this many frames without waiting for input, then exit */
  std::string screenshotPath; /* written after the last frame when frames > 0 */
  std::string tracePath;    /* "" : none; else the trace is written here on exit (after Shutdown) */
  std::vector<ViewClick> clicks;
  std::string scriptPath;   /* "" : none; else timed actions (host/app/workbench/script.h) */
  bool mute = false;        /* start with sound muted (headless runs never open an audio device) */
  bool watch = true;        /* reload plug-ins, panel and scenario when their files change */
  int settleMillis = 50;    /* a changed file must stay still this long before it is loaded */
  /* Where plug-ins and assets are, the callback budget and the worker's program. */
  gauge_engine::EngineSettings engine;
};

/* "X,Y@FRAME" (FRAME from 1) -> click. False with *error saying what is wrong. */
bool ParseViewClick(const std::string& text, ViewClick* click, std::string* error);

/* Runs the view; returns the exit status (0; kExitFault when a headless run
 * ends with its plug-ins faulted; or kExitCannotRun when the panel, scenario,
 * font or window cannot be had, or a file cannot be written). The plug-ins
 * run in a worker process, never in the view's own. The closing summary and
 * leak reports go to out, errors to err. */
int RunView(const ViewOptions& options, std::FILE* out, std::FILE* err);

}  // namespace gauge_app

#endif
