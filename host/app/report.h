/* report.h - report.html, the page a gauge author opens after a run of
 * gauge-host: the summary, every expectation with its result (and for a
 * failed golden the expected, actual and difference pictures side by side),
 * the contact sheet, and frame by frame the messages, sounds and reports.
 *
 *   gauge_app::ReportInput input;
 *   input.scenario = &scenario;               // as run
 *   input.trace = &host.trace();              // after the run's last frame and shutdown
 *   input.gaugeNames = {"ab", "at"};          // by Gauge::index()
 *   input.expectations = {...};               // one per scenario expectation, in order
 *   std::string html = gauge_app::ReportHtml(input);
 *
 * The page is one self-contained file: inline CSS, no script, nothing from
 * the network; pictures are referenced by file name relative to the page, so
 * it is written into the output directory beside them. Every text that comes
 * from a file (names, tags, notes, report texts, paths) is escaped. Each
 * frame is a collapsed <details>, so a run of hundreds of frames stays
 * readable. Nothing here writes files; the caller owns the input.
 */
#ifndef GAUGE_HOST_APP_REPORT_H
#define GAUGE_HOST_APP_REPORT_H

#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "scenario.h"

namespace gauge_app {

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

struct ReportInput {
  const Scenario* scenario = nullptr;
  const gauge_host::Trace* trace = nullptr;
  std::vector<std::string> gaugeNames; /* by Gauge::index() */
  std::vector<ReportExpectation> expectations;
  std::map<int, std::string> framePictures; /* saved frame -> its panel picture's file name */
  std::string sheet;                        /* the contact sheet's file name, "" when none */
};

std::string ReportHtml(const ReportInput& input);

/* The run's totals, as the page and the printed summary give them. */
struct RunCounts {
  size_t messages = 0, gets = 0, answered = 0; /* answered: gets the data store answered */
  size_t sounds = 0, missingSounds = 0;
  size_t errors = 0, warnings = 0, infos = 0;
};
RunCounts CountRun(const gauge_host::Trace& trace);

/* Text safe inside HTML elements and quoted attribute values. */
std::string EscapeHtml(const std::string& text);

/* The shortest decimal text that reads back as the same double, without an
 * exponent below 1e17 ("250", "0.30000000000000004"; "nan", "inf", "-inf";
 * -0.0 is "-0"). */
std::string RealText(double value);

}  // namespace gauge_app

#endif
