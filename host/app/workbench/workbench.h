/* workbench.h - the window of gauge-host's "view" command (SDL2 and Dear
 * ImGui; Linux and 32-bit Windows from the same sources). gauge_app::RunView (view.h) hands its options here; what the
 * window shows and the size it has are described in view.h and
 * docs/workbench.md.
 *
 *   int status = gauge_workbench::RunWorkbench(options, stdout, stderr);
 *
 * The closing summary, status lines ("status: frame 12: reloaded ...") and
 * leak reports go to out, errors to err. Returns 0, kExitFailed when a
 * --script action failed (a wait-reload that saw no reload, a recording that
 * could not be written), kExitFault when a headless run ends with its
 * plug-ins faulted, or kExitCannotRun when the panel, scenario, script,
 * font or window cannot be had, or a file cannot be written.
 */
#ifndef GAUGE_HOST_APP_WORKBENCH_WORKBENCH_H
#define GAUGE_HOST_APP_WORKBENCH_WORKBENCH_H

#include <cstdio>
#include <memory>

#include "app/workbench/session.h"
#include "app/workbench/view.h"

namespace gauge_workbench {

int RunWorkbench(const gauge_app::ViewOptions& options, std::FILE* out, std::FILE* err);

class Workbench;

/* The window driven one frame at a time, for the benchmark that weighs what
 * the window adds to a frame (bench/workbench_bench.cpp). Open as
 * RunWorkbench opens (options.frames > 0: a hidden window). */
class FrameLoop {
 public:
  FrameLoop(const gauge_app::ViewOptions& options, std::FILE* out, std::FILE* err);
  ~FrameLoop();
  bool Open();
  void EngineFrame(); /* the session's frame alone: changes, draw, clicks */
  void ViewFrame();   /* a frame of the window's loop: the same, the file check, and the window's picture */
  /* ViewFrame in two parts: EngineFrame, then this - what the window does
   * with the frame (the log, the file check, the window's picture). */
  void WindowPart();
  Session& session();

 private:
  std::unique_ptr<Workbench> workbench_;
};

}  // namespace gauge_workbench

#endif
