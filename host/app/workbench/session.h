/* session.h - the workbench's engine side: one panel's gauges, driven frame
 * by frame, edited between frames, reloaded when their files change.
 *
 * This is the one seam between the view's window and the engine. The
 * window (ui.cpp) and the headless script runner talk only to a Session.
 * The host itself, with every plug-in, runs in a worker process
 * (gauge_engine::LiveEngine, host/engine/live_worker.h): plug-in code never
 * runs in the view's process, so a plug-in that crashes or hangs ends only
 * its worker. The session keeps what the window shows - the last panel
 * picture and gauge surfaces, the data store, the answer settings, the
 * vehicle values, the frame count - as the worker last reported them.
 *
 *   gauge_workbench::Session session;
 *   std::string error;
 *   if (!session.Open(options, &error)) ...;      // scenario, panel, first build
 *   session.Step();                               // changes, draw, clicks of the next frame
 *   session.ClickPanel(37, 22);                   // between frames
 *   session.EditValue(tag, Type::kReal, "-0.5", &error);   // applied before the next draw
 *   if (session.faulted()) show(session.fault()); // "CRASHED: probe.so, gauge 'probe', DrawGauge, frame 3: ..."
 *   for (const auto& change : watcher.Poll()) session.Reload({change}, &status);
 *   session.Finish();                             // DestroyGauge, DLLKill, leak reports
 *
 * Builds and epochs. Each plug-in file is loaded from a private copy
 * (<privateDir>/<build>/<file name>), so a compiler may write the original
 * again while the copy is in use. A reload starts a new worker: the old one
 * shuts its host down (its DestroyGauge, DLLKill and leak reports go to the
 * log) and ends, then the new one loads the panel's plug-ins and
 * instantiates its gauges with their keywords, with the data store, answer
 * settings and vehicle values the old one had set before the new gauges
 * draw. The span of frames one worker draws is an epoch: its frames are
 * numbered from 1 by its host, and the session adds the frames of earlier
 * epochs (Session::frame(), the log, the verdicts). A session's recording is
 * one epoch long, so that `gauge-host run` replays it on a fresh host
 * exactly as it happened.
 *
 * A fault (a crash, abort, exception, exit() or a call over its time budget)
 * ends the epoch where it happened: the frame it happened in counts, the
 * data store is as it stood before that frame's draw (with the frame's
 * changes applied), and the session draws no frames and takes no clicks
 * until a reload starts a worker again.
 *
 * One thread: every call comes from the view's loop.
 */
#ifndef GAUGE_HOST_APP_WORKBENCH_SESSION_H
#define GAUGE_HOST_APP_WORKBENCH_SESSION_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/host.h"
#include "engine/live_worker.h"
#include "core/panel.h"
#include "app/run/run.h"
#include "app/run/scenario.h"

namespace gauge_workbench {

using gauge_host::DataStore;
using gauge_host::DataValue;
using gauge_host::Picture;

/* A click the command line gave (--click): after the draw of a session
 * frame, in panel coordinates; where is the option as given. */
struct TimedClick {
  int frame = 1;
  gauge_app::Click click;
};

/* What the session is told once. Plain data owned by the caller. */
struct SessionOptions {
  std::string panelPath;    /* "" : the scenario's */
  std::string scenarioPath; /* "" : none */
  /* Where plug-ins and assets are, the callback budget, and the program
   * started as the engine's worker ("" : this program), which must hand a
   * gauge_engine::kLiveWorkerCommand start to RunLiveWorker. */
  gauge_engine::EngineSettings engine;
  /* Where the private copies of the plug-ins go; "" : a new directory under
   * the temporary directory, removed by the destructor. */
  std::string privateDir;
  /* Played after the scenario's clicks of the same frame; checked against
   * the panel as the scenario's are, so Open refuses one that hits nothing. */
  std::vector<TimedClick> clicks;
};

/* A gauge as the window shows it; copied out of the host after each call. */
struct GaugeState {
  std::string name;
  std::string plugin; /* the plug-in's file name: "autobrake.so" */
  int build = 0;      /* of that file: 1 for the first load */
  gauge_host::GaugeSpec spec;
  Picture surface;
  bool destroyed = false;
};

/* One edit or click the author made, at the epoch frame it took effect:
 * changes before that frame's draw, clicks after it. */
struct Action {
  int frame = 0;
  gauge_app::StateChange change;
  std::vector<gauge_app::Click> clicks;
};

/* How one reload went, for the status line and tests. */
struct ReloadOutcome {
  bool reloaded = false; /* a new host runs (the new build, or the panel's new text) */
  bool keptOld = false;  /* the new files were refused; the old host runs on */
  bool badText = false;  /* the panel or scenario no longer parses (status: file:line:column) */
  bool faulted = false;  /* the old worker is gone and the new one faulted while starting (or drawing) */
  std::string status;    /* one line: "reloaded autobrake.so (build 3) in 41 ms; data store kept" */
};

class Session {
 public:
  Session();
  ~Session(); /* Finish() if not done; removes a private directory it made */
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /* Loads the scenario (if any), the panel and the first build of every
   * plug-in it names. False with *error one line naming the file. */
  bool Open(const SessionOptions& options, std::string* error);

  /* --- the frame driver: state changes, draw, then clicks ----------------- */
  /* Draws the next frame: the scenario's state changes for it, then the
   * author's pending edits, then every gauge's draw, then the scenario's
   * clicks of that frame and the --click ones. Nothing while faulted or shut
   * down. The scenario's timeline is played by the engine's worker, whose
   * frame driver checked its clicks when it was given them. */
  void Step();
  /* A click between frames, in panel coordinates or in a gauge's own; where
   * says where it was given ("mouse", "script.txt:4"). The worker's frame
   * driver checks it: false with *error ("view: mouse: no gauge at panel
   * position (3, 4)") when no gauge is there / of that name, or when no
   * frame has been drawn yet (a click belongs after a frame's draw). */
  bool ClickPanel(int32_t x, int32_t y, std::string* error, const std::string& where = "click");
  bool ClickGauge(const std::string& gauge, int32_t x, int32_t y, std::string* error,
                  const std::string& where = "click");

  /* --- edits, applied before the next frame's draw ------------------------ */
  /* Stores the value text in that type: an int is a whole number of 32 bits,
   * a real any decimal number, "nan", "inf" or "-inf". False with *error and
   * nothing changed for anything else ("x" for a real, 1.5 or 3000000000 for an int). */
  bool EditValue(FourCC tag, DataValue::Type type, const std::string& text, std::string* error);
  /* Keeps the value, converts its type (a real becomes an int truncated toward zero). */
  bool EditType(FourCC tag, DataValue::Type type, std::string* error);
  void EditAnswer(FourCC tag, DataStore::Override how);
  void RemoveTag(FourCC tag);
  void EditQueryA(std::optional<float> value);
  void EditQueryB(std::optional<int32_t> value);

  /* The data store as the next draw will see it: stored values with the
   * pending edits laid over them (nullopt: removed). */
  std::map<FourCC, DataValue> Values() const;
  DataStore::Override AnswerOf(FourCC tag) const;
  bool Pending(FourCC tag) const; /* an edit of the tag waits for the next frame */
  /* The vehicle values as the next draw will see them. */
  gauge_app::VehicleQueries Queries() const;
  bool QueriesPending() const;

  /* --- reload ------------------------------------------------------------- */
  /* Every file whose change means a reload: the plug-ins as found (not the
   * copies), the panel, the scenario, and the files in the asset
   * directories (the bitmaps, fonts and sounds the plug-ins load by name,
   * read again by the new worker a reload starts). */
  std::vector<std::string> WatchedFiles() const;
  /* Reloads after these files changed (empty: all, on request). A panel or
   * scenario that no longer parses, or a build that does not load, is
   * refused and the running host is kept; the outcome says why. */
  ReloadOutcome Reload(const std::vector<std::string>& changed);
  /* The plug-in file's build number (1 for the first load). */
  int BuildOf(const std::string& pluginFile) const;
  int reloads() const { return reloads_; }

  /* --- recording ---------------------------------------------------------- */
  void StartRecording();
  bool recording() const { return recordFrom_ > 0; }
  /* Writes the epoch as a scenario file: the state the epoch began with, the
   * scenario's timeline and every action, and expectations for the messages
   * and tag values of the frames since the recording started (and a golden
   * picture of the last frame, beside the file). Recording stops. False with
   * *error when nothing was drawn since the start or a file cannot be written. */
  bool StopRecording(const std::string& path, bool golden, std::string* error);
  /* A reload ends the epoch, so it ends a recording too; this says one was. */
  bool recordingCut() const { return recordingCut_; }

  /* --- faults -------------------------------------------------------------- */
  /* The worker faulted and no reload has started one since. */
  bool faulted() const { return !fault_.empty(); }
  /* The verdict, as `gauge-host run` words it, frames counted in session
   * frames; "" while the plug-ins run. */
  const std::string& fault() const { return fault_; }
  int faults() const { return faults_; } /* every fault of the session, counted */
  /* What the worker printed (its stdout and stderr) since the last call, as
   * escaped lines (gauge_engine::OutputLines), for the window's log. */
  std::vector<std::string> TakePrinted() { return std::exchange(printed_, {}); }

  /* --- what the window shows ---------------------------------------------- */
  int frame() const { return frameBase_ + epochFrame_; } /* frames drawn in the session, every epoch */
  int epochFrame() const { return epochFrame_; } /* frames drawn in this epoch */
  const Picture& panel() const { return panel_; } /* the last picture the worker sent */
  const std::vector<GaugeState>& gauges() const { return gauges_; }
  /* The topmost gauge at a panel position (the one a click there reaches), or null. */
  const GaugeState* GaugeAt(int32_t x, int32_t y) const;
  const std::string& panelPath() const { return panelPath_; }
  const std::vector<std::string>& assetDirs() const { return options_.engine.paths.assets; }
  /* Every event of every epoch, in order, frames counted in session frames
   * (sequence renumbered from 0 across epochs). */
  const gauge_host::Trace& log() const { return log_; }

  /* Shuts the running host down (its reports go to the log). Idempotent. */
  void Finish();

 private:
  struct Build;
  enum class Started { kRunning, kRefused, kFaulted };
  bool LoadScenarioFile(gauge_app::Scenario* scenario, std::string* error) const;
  Started StartEngine(const gauge_host::PanelDefinition& panel, const std::string& panelText,
                      const gauge_app::StateChange& carried, std::vector<std::string>* pluginFiles, std::string* error);
  bool CopyBuild(const std::string& source, int build, std::string* copy, std::string* error);
  /* Gives the worker the timeline: the scenario's entries (when scenario is
   * not null) and the --click ones, in this epoch's frames. False with
   * *error when a click does not resolve; the worker keeps what it had. */
  bool SendTimeline(const gauge_app::Scenario* scenario, std::string* error);
  bool SendClick(const gauge_app::Click& click, std::string* error);
  gauge_app::StateChange CarriedState() const;
  void Apply(const gauge_app::StateChange& change);
  /* Takes in a reply of the worker: its events, its state, its verdict. */
  bool Take(gauge_engine::LiveReply&& reply);
  void Absorb(std::vector<gauge_host::TraceEvent>& events);
  void TakeState(gauge_engine::LiveState&& state);
  void TakeSnapshot();
  std::string ResolvePlugin(const std::string& written) const;

  SessionOptions options_;
  bool ownPrivateDir_ = false;
  bool haveScenario_ = false;
  gauge_app::Scenario scenario_;
  std::string panelPath_;
  std::string panelText_;
  gauge_host::PanelDefinition panelDef_; /* of the running epoch: the gauges' places */
  std::unique_ptr<gauge_engine::LiveEngine> engine_;
  bool shutDown_ = false;
  std::string fault_;
  std::vector<std::string> printed_;
  int faults_ = 0;
  Picture panel_;
  std::map<FourCC, DataValue> store_; /* the data store as the worker last left it */
  gauge_app::VehicleQueries queries_;
  std::map<FourCC, DataStore::Override> answers_; /* as applied: the store cannot list them */
  gauge_app::StateChange pending_;
  int frameBase_ = 0;  /* frames of the epochs before this one */
  int epochFrame_ = 0; /* frames of this one */
  gauge_host::Trace log_;
  gauge_host::Trace epochLog_; /* this epoch's events, its own frame numbers */
  std::vector<GaugeState> gauges_;
  std::vector<TimedClick> clicks_; /* the --click ones; dropped with the scenario's when a panel lacks their gauge */
  std::vector<std::string> pluginFiles_; /* as found, in load order */
  std::map<std::string, std::unique_ptr<Build>> builds_; /* by the file as found */
  int reloads_ = 0;
  int copies_ = 0;

  /* The epoch, for recording. */
  gauge_app::StateChange epochStart_;
  std::vector<Action> actions_;
  int recordFrom_ = 0; /* epoch frame the recording's expectations start at; 0: not recording */
  bool recordingCut_ = false;
  std::map<int, std::map<FourCC, DataValue>> tagSnapshots_; /* epoch frame -> store after it */
};

/* A vehicle value as the window and the script take it: query A a number
 * (rounded to single precision), "nan" or "unset"; query B a whole 32-bit
 * number or "unset". False with *error for anything else. */
bool ParseQueryA(const std::string& text, std::optional<float>* value, std::string* error);
bool ParseQueryB(const std::string& text, std::optional<int32_t>* value, std::string* error);
/* "int"/"real" text of a value, as the window shows it (reals shortest round trip). */
std::string ValueText(const DataValue& value);

}  // namespace gauge_workbench

#endif
