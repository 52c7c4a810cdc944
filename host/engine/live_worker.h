/* live_worker.h - the engine in a worker process that takes its frames one
 * command at a time, for a front-end that stays up while the plug-ins fail:
 * the workbench window (gauge-host view).
 *
 *   front-end (supervisor)                       worker (the same program, "view-worker")
 *   gauge_engine::LiveEngine engine(options);
 *   LiveReply r = engine.Start(start);         -> loads the panel as `run` does, each gauge
 *                                                 line from the library the front-end names
 *                                              <- events, the gauges, pictures, data store
 *   r = engine.Timeline(entries);              -> the scenario's changes and clicks, frame by
 *                                                 frame; its clicks checked against the panel
 *   r = engine.Frame({.changes = {edits}});    -> the timeline's and these changes, DrawFrame,
 *                                                 the timeline's clicks
 *   r = engine.Click(click, "view");           -> one click between frames, checked, delivered
 *   r = engine.Shutdown();                     -> DestroyGauge, DLLKill, leak reports
 *
 * Clicks are checked once, here, by the frame driver every front-end uses
 * (FrameDriver::Resolve, FrameDriver::ClickNow): a click the panel does not
 * take comes back as the reply's refusal, in the words `gauge-host run`
 * refuses a scenario with.
 *
 * A panel that does not load is refused as `run` refuses it: the reply's
 * verdict is kCannotRun with the loader's one line, and its events hold the
 * load-failed report.
 *
 * Every reply carries the trace events of the command, in order, and (when
 * the command ran to its end) the state the front-end shows: the panel and
 * every gauge's surface, and the whole data store, so the store lives on in
 * the front-end when the worker does not. Each call into plug-in code has a
 * time budget; a crash, abort, exception, exit() or a spent budget ends the
 * worker and the reply's verdict says so in the words `gauge-host run` uses
 * ("CRASHED: autobrake.so, gauge 'brake', DrawGauge, frame 3: SIGSEGV at
 * autobrake.so+0x1a2f"). After a fault or a shutdown the engine takes no
 * more commands; a front-end starts another LiveEngine for the next build.
 *
 * One worker is one run of the host: its frames count from 1. The verdict's
 * frame numbers add options.frameBase, so they match a front-end that
 * counts frames across runs. Used from one thread. Owns its worker process.
 */
#ifndef GAUGE_HOST_ENGINE_LIVE_WORKER_H
#define GAUGE_HOST_ENGINE_LIVE_WORKER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/frame_driver.h"
#include "core/host.h"
#include "engine/settings.h"
#include "engine/wire.h"
#include "engine/worker.h"
#include "process/worker_process.h"

namespace gauge_engine {

class WorkerWatch;

/* The first word of a worker's command line: main() hands such a start to RunLiveWorker. */
inline constexpr const char* kLiveWorkerCommand = "view-worker";

/* What the worker loads. Plain data. */
struct LiveStart {
  gauge_loader::SearchPaths paths;
  std::string panelText; /* a panel definition, parsed by the worker as the front-end parsed it */
  std::string panelName; /* starts the texts of its errors: the panel's path */
  std::vector<std::string> plugins; /* the library each gauge line loads, in order (LoadPanelText's plugins) */
  StateChange initial; /* applied before the first plug-in loads */
};

/* A timeline entry the front-end sends: its state changes in order, then
 * its clicks (gauge_engine::Click, where naming where each was given). */
struct LiveFrame {
  int frame = 0;      /* in a timeline, the worker's frame it belongs to (from 1); else unused */
  std::string source; /* starts the text of a refusal of its clicks: the scenario's path, "view" */
  std::vector<StateChange> changes;
  std::vector<Click> clicks;
};

/* A gauge as the worker placed it. */
struct LiveGauge {
  int line = 0;       /* the panel definition's "gauge" line it came from */
  std::string name;
  std::string plugin; /* the library's path as loaded */
  bool destroyed = false;
};

/* What the front-end shows after a command. */
struct LiveState {
  int frame = 0; /* frames drawn by this worker */
  std::vector<LiveGauge> gauges;
  FramePictures pictures; /* the panel and each gauge's surface, by gauge */
  std::map<FourCC, gauge_host::DataValue> values;
};

struct LiveReply {
  std::vector<gauge_host::TraceEvent> events; /* frames as the worker counts them */
  bool hasState = false;
  LiveState state;
  /* A click or timeline the panel does not take (one line); nothing of it
   * was delivered or kept, the command ran all the same. */
  std::string refused;
  /* The clicks of a Click command as the gauge got them: its name and its
   * own coordinates. */
  std::vector<Click> delivered;
  /* kFinished: the command ran; kCannotRun: the panel could not be loaded
   * (text: one line); a fault kind: the worker is gone (text: the verdict). */
  Verdict verdict;
  bool ok() const { return verdict.kind == Verdict::Kind::kFinished; }
};

class LiveEngine {
 public:
  struct Options {
    std::string program;           /* the worker's program: gauge_process::SelfPath() */
    int callbackTimeoutMs = kDefaultCallbackTimeoutMs; /* budget of each call into plug-in code */
    int frameBase = 0;             /* added to the frames a verdict names */
    gauge_process::WorkerLimits limits; /* the worker's memory budget */
    /* As EngineSettings has them: how surfaces are guarded, and whether a
     * debugger, not the crash guard, takes a fault. */
    gauge_host::HostOptions::SurfaceGuard surfaceGuard = gauge_host::HostOptions::SurfaceGuard::kPagesAfter;
    bool debugger = false;
  };
  explicit LiveEngine(Options options);
  ~LiveEngine(); /* ends a worker still running */
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  /* Starts the worker and loads the panel. */
  LiveReply Start(const LiveStart& start);
  /* Replaces the timeline the frames play: entries by the worker's frames.
   * Refused (reply.refused) when a click does not resolve; the timeline
   * before it plays on. */
  LiveReply Timeline(const std::vector<LiveFrame>& entries);
  /* The next frame: the timeline's changes for it, then frame's (the
   * author's edits), the draw, then the timeline's clicks and frame's.
   * Frame's clicks are refused together (reply.refused) when one does not
   * resolve; the frame is drawn all the same. */
  LiveReply Frame(const LiveFrame& frame);
  /* One click after the last frame's draw; source starts a refusal's text. */
  LiveReply Click(const gauge_engine::Click& click, const std::string& source);
  /* Shuts the host down; the worker ends afterwards. */
  LiveReply Shutdown();
  /* The worker runs and takes commands. */
  bool running() const { return worker_ != nullptr; }

 private:
  LiveReply Command(uint32_t type, const std::vector<uint8_t>& payload, bool last);
  void End();

  Options options_;
  std::unique_ptr<gauge_process::Worker> worker_;
  std::unique_ptr<WorkerWatch> watch_; /* of worker_, while it runs */
};

/* Worker side: main() calls this when argv[1] is kLiveWorkerCommand. */
int RunLiveWorker(int argc, char** argv);

}  // namespace gauge_engine

#endif
