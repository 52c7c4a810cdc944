/* report.h - report.html, the page a gauge author opens after a run of
 * gauge-host: the summary, every expectation with its result (and for a
 * failed golden the expected, actual and difference pictures side by side,
 * and again in one place to flip or slide between),
 * the contact sheet, and frame by frame the messages, sounds and reports.
 *
 * The frames are paged as the run goes, so a run of a million frames costs
 * neither memory nor page size: a ReportFrames keeps only the frame being
 * made, shows in full each frame where something happened (a timeline entry,
 * a sound, a report, an expectation, a saved picture, messages that differ
 * from the frame before) and folds each run of quiet frames into one line.
 *
 *   gauge_app::ReportFrames frames(scenario, &gaugeNames);      // {"ab", "at"}: by Gauge::index()
 *   for (each event of the run, in order) frames.Add(event);      // MessageExchange, SoundEvent, Report
 *   frames.Finish();                                              // after shutdown; Finish(3): a fault stopped frame 3
 *   gauge_app::ReportInput input;
 *   input.scenario = &scenario;
 *   input.frames = &frames;
 *   input.expectations = {...};               // one per scenario expectation, in order
 *   std::string html = gauge_app::ReportHtml(input);
 *
 * The page is one self-contained file: inline CSS, no script, nothing from
 * the network; pictures are referenced by file name relative to the page, so
 * it is written into the output directory beside them. Every text that comes
 * from a file or a plug-in (names, tags, notes, report texts, paths) is made
 * valid UTF-8 and escaped. Nothing here writes files; the caller owns the
 * inputs, which must outlive the calls.
 */
#ifndef GAUGE_HOST_APP_REPORT_H
#define GAUGE_HOST_APP_REPORT_H

#include <map>
#include <string>
#include <vector>

#include "core/host.h"
#include "app/run/scenario.h"

namespace gauge_app {

class ValueTimeline;

/* One expectation as the run judged it; the picture names are files in the
 * output directory ("" when not written). */
struct ReportExpectation {
  std::string where; /* "expect[3]" */
  std::string name;
  int frame = 0; /* 0: not tied to a frame (reports) */
  bool passed = false;
  std::string detail;        /* what was found, shown for a failure */
  std::string difference;    /* failed image: diff-expectK.png */
  std::string actual;        /* failed image: actual-expectK.png */
  std::string expected;      /* failed image: expected-expectK.png (the golden as read) */
  std::string goldenWritten; /* --update-goldens: the golden file written instead of comparing */
};

/* The run's totals, as the page and the printed summary give them: counted
 * as the events go by, never rebuilt from a kept trace. */
struct RunCounts {
  size_t messages = 0, gets = 0, answered = 0; /* answered: gets the data store answered */
  size_t sounds = 0, missingSounds = 0;
  size_t errors = 0, warnings = 0, infos = 0;
  void Add(const gauge_host::MessageExchange& exchange);
  void Add(const gauge_host::SoundEvent& sound);
  void Add(const gauge_host::Report& report);
};
RunCounts CountRun(const gauge_host::Trace& trace);

/* The frames section of the page, made as the run goes. Events are added in
 * the order they happened (frames never go back); each frame is decided on
 * (shown or folded) once a later frame's event, or Finish, arrives. Holds the
 * current frame's events, the HTML of the frames it shows, and the run's
 * first reports; each of these is bounded. */
class ReportFrames {
 public:
  /* Frames with more events than this beyond the ones that must be seen
   * (expectations, saved pictures) are folded too, so a plug-in that does
   * something new every frame still gives a page a browser opens. */
  static constexpr size_t kMaxShownFrames = 500;
  /* The reports table at the top of the page lists this many. */
  static constexpr size_t kMaxListedReports = 200;

  /* gaugeNames: by Gauge::index(), read as each frame is paged (so it may
   * be filled once the panel has loaded). Both must outlive this. */
  ReportFrames(const Scenario& scenario, const std::vector<std::string>* gaugeNames);
  void Add(const gauge_host::MessageExchange& exchange);
  void Add(const gauge_host::SoundEvent& sound);
  void Add(const gauge_host::Report& report);
  /* After the last event (shutdown included): decides the last frames.
   * stoppedInFrame: the frame a fault stopped the run in, or -1 when it ran
   * to its end; the frames after it never ran and get one line saying so. */
  void Finish(int stoppedInFrame = -1);

  const RunCounts& counts() const { return counts_; }
  /* The first kMaxListedReports reports, and how many there were in all. */
  const std::vector<gauge_host::Report>& reports() const { return reports_; }
  size_t reportCount() const { return reportCount_; }
  const std::vector<std::string>& gaugeNames() const { return *gaugeNames_; }

  /* One entry of the section: a frame shown in full, or a folded run. */
  struct Entry {
    int frame = 0, last = 0; /* a shown frame has last == frame */
    bool shown = false;
    std::string title; /* shown: "frame 3: note - 4 messages, 1 sound, 0 reports"; not run: "frames 4-5: not run ..." */
    std::string body;  /* shown: its tables, as HTML */
    size_t messages = 0, sounds = 0, reports = 0, busy = 0; /* folded: totals; busy: frames with events not shown */
    bool ran = true; /* false: frames after the one a fault stopped, never run */
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  /* Ends the frame being made when an event of a later one arrives. */
  void Reach(int frame);
  void StartFrame(int frame);
  void EndFrame();
  void Fold(int frame, bool busy);
  std::string GaugeName(int index) const;

  const Scenario& scenario_;
  const std::vector<std::string>* gaugeNames_;
  std::map<int, std::vector<std::string>> notes_; /* from the timeline */
  std::map<int, bool> mustShow_;                  /* frames with an expectation or a saved picture */
  RunCounts counts_;
  std::vector<gauge_host::Report> reports_;
  size_t reportCount_ = 0;
  size_t shownByChoice_ = 0;
  bool finished_ = false;
  /* The frame being made. */
  int frame_ = -1;
  std::vector<gauge_host::MessageExchange> messages_;
  std::vector<gauge_host::SoundEvent> sounds_;
  std::vector<gauge_host::Report> frameReports_;
  /* What the frame before sent and got, to tell a frame that changed from one that repeated it. */
  std::string previousMessages_;
  std::vector<Entry> entries_;
};

struct ReportInput {
  const Scenario* scenario = nullptr;
  /* The run's frames, finished. When null, trace (after the run) is paged instead. */
  const ReportFrames* frames = nullptr;
  const gauge_host::Trace* trace = nullptr;
  std::vector<std::string> gaugeNames; /* by Gauge::index(), when paging trace */
  std::vector<ReportExpectation> expectations;
  std::map<int, std::string> framePictures; /* saved frame -> its panel picture's file name */
  std::string sheet;                        /* the contact sheet's file name, "" when none */
  /* How the engine's run ended when a fault stopped it ("CRASHED: ...");
   * "" when it ran to the end. Shown first; the run then failed. */
  std::string verdict;
  /* With a verdict, the frame the fault stopped (as Verdict::frame); when
   * paging trace, the frames after it are shown as not run. */
  int stoppedInFrame = -1;
  /* What the worker printed (the plug-in's and its C library's stdout and
   * stderr), as escaped lines (gauge_engine::OutputLines); shown under the verdict. */
  std::vector<std::string> workerOutput;
  /* Error reports that fail the run (not allowed by --allow-reports). */
  size_t failingReports = 0;
  /* The charts of the run's values (timeline_svg.h), finished; null: none. */
  const ValueTimeline* timeline = nullptr;
};

std::string ReportHtml(const ReportInput& input);

/* Text safe inside HTML elements and quoted attribute values (valid UTF-8, escaped). */
std::string EscapeHtml(const std::string& text);

/* The shortest decimal text that reads back as the same double, without an
 * exponent below 1e17 ("250", "0.30000000000000004"; "nan", "inf", "-inf";
 * -0.0 is "-0"), for texts people read. The trace writes every real with 17
 * digits instead ("0.29999999999999999" for 0.3), as TraceValue::ToText does. */
std::string RealTextShortest(double value);

/* A message record in one line, as failures and the Chrome trace show it:
 * "getd AB_C real -0.29999999999999999", "setd swAB int 1". */
std::string MessageText(const HostMessage& message);

}  // namespace gauge_app

#endif
