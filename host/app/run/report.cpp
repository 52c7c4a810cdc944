/* report.cpp - report.html of a gauge-host run (see report.h).
 *
 * The frames section is made frame by frame as the events arrive and kept
 * as HTML only for the frames it shows; the rest of the page (verdict,
 * expectations, sheet, reports) is small and made once the run is over.
 */
#include "app/run/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <variant>

#include "output/text.h"
#include "app/run/timeline_svg.h"

namespace gauge_app {
namespace {

using gauge_host::MessageExchange;
using gauge_host::Report;
using gauge_host::SoundEvent;

/* Plain, print-friendly, and legible in a narrow window; no web fonts. */
constexpr const char* kStyle = R"(
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #1c1c1c; background: #fafaf8; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: .4em 0; }
th, td { border: 1px solid #c8c8c0; padding: 2px 7px; text-align: left; vertical-align: top; }
th { background: #ecece6; }
td.num, td.value { font-family: monospace; text-align: right; }
td.code { font-family: monospace; }
.pass { color: #176b26; font-weight: bold; } .fail { color: #b01818; font-weight: bold; }
.verdict { font-size: 1.2em; }
.quiet { color: #707070; }
.error { background: #fbe3e3; } .warning { background: #fbf1d6; }
figure { display: inline-block; margin: .3em 1em .3em 0; vertical-align: top; }
figcaption { font-size: .9em; color: #505050; }
img.pixels { image-rendering: pixelated; border: 1px solid #c8c8c0; max-width: 100%; }
img.enlarged { zoom: 2; }
details { margin: .2em 0; } details[open] { margin-bottom: 1em; }
summary { cursor: pointer; }
summary.fail { color: #b01818; }
.compare { margin: .3em 0 .8em; }
.compare input { position: absolute; opacity: 0; }
.compare label { display: inline-block; padding: 1px 9px; margin-right: 3px; border: 1px solid #a0a098; border-radius: 3px; cursor: pointer; }
.compare input:checked + label { background: #1c1c1c; color: #fafaf8; }
.compare input:focus-visible + label { outline: 2px solid #2b7bd0; }
.compare .stage { margin-top: .4em; }
.compare .stage > * { display: none; }
.compare input.show-expected:checked ~ .stage > .show-expected, .compare input.show-actual:checked ~ .stage > .show-actual,
.compare input.show-difference:checked ~ .stage > .show-difference { display: inline-block; }
.compare input.show-slide:checked ~ .stage > .show-slide { display: inline-block; position: relative; }
.compare .show-slide .over { position: absolute; left: 0; top: 0; width: 50%; height: 100%; overflow: hidden;
  resize: horizontal; border-right: 2px solid #d02020; min-width: 4px; }
.compare .show-slide .over img { max-width: none; }
)";

std::string Code(FourCC code) { return gauge_host::FourCCText(code); }

// A type other than int or real is written as its own code text, so an unexpected type still shows
// in the table instead of being hidden.
std::string TypeText(FourCC type) {
  if (type == kDataTypeInt) return "int";
  if (type == kDataTypeReal) return "real";
  return Code(type);
}

// dataType decides which of the two number fields is read. For another type neither field is taken
// as the value, and the cell shows "?" beside the type's code in the next column over.
std::string ValueOf(const HostMessage& message) {
  if (message.dataType == kDataTypeInt) return std::to_string(message.intData);
  if (message.dataType == kDataTypeReal) return RealTextShortest(message.realData);
  return "?";
}

// Only a count of exactly 1 takes the singular, so zero reads "0 messages". The result is plain
// text and still has to be escaped like other text.
std::string Plural(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

/* <td> with escaped text; cls names a column style. */
std::string Cell(const std::string& text, const char* cls = nullptr) {
  // Callers pass raw text, since it is escaped here and text escaped beforehand would show its
  // entities. cls goes into the attribute as it is, so it must be a fixed class name from this
  // code.
  return (cls ? std::string("<td class=\"") + cls + "\">" : std::string("<td>")) + EscapeHtml(text) + "</td>";
}

/* What a message did, as far as telling one frame from the next goes. */
void AppendSignature(const MessageExchange& exchange, std::string* signature) {
  const auto bytes = [signature](const void* data, size_t size) {
    signature->append(static_cast<const char*>(data), size);
  };
  // Fields are added one by one rather than as a whole record, because padding between them could
  // differ for equal messages. The exchange's frame and sequence are left out: they move on from
  // frame to frame and would make every frame look new.
  bytes(&exchange.gauge, sizeof exchange.gauge);
  // The text varies in length, so a zero byte ends it and keeps it from running into the
  // fixed-size fields that follow.
  signature->append(exchange.during).push_back('\0');
  // Both number fields go in whatever dataType says, and as bytes: 0.0 and -0.0 count as
  // different, while a NaN with the same bits counts as a repeat.
  for (const HostMessage* record : {&exchange.sent, &exchange.answered}) {
    bytes(&record->id, sizeof record->id);
    bytes(&record->dataTag, sizeof record->dataTag);
    bytes(&record->dataType, sizeof record->dataType);
    bytes(&record->intData, sizeof record->intData);
    bytes(&record->realData, sizeof record->realData);
  }
  // A get that was answered and one that was not can carry the same values, so the flag is needed
  // to tell them apart.
  signature->push_back(exchange.wasAnswered ? '1' : '0');
}

// Serves both the page's Reports section and the table inside a single frame, so a change here
// shows in both places.
std::string ReportTable(const std::vector<Report>& reports, const std::vector<std::string>& names) {
  std::string html =
      "<table class=\"reports\"><tr><th>frame</th><th>gauge</th><th>severity</th><th>code</th><th>text</th></tr>\n";
  for (const Report& report : reports) {
    const char* severity = gauge_host::SeverityName(report.severity);
    // The severity's name doubles as the row's class, so the row tints in kStyle depend on the
    // exact names SeverityName returns.
    html += std::string("<tr class=\"") + severity + "\">";
    html += Cell(std::to_string(report.frame), "num");
    // A negative index means no gauge and leaves the cell empty; it is tested first because the
    // cast to size_t would turn it into a huge number. An index past the end of names, say 7 with
    // two names, becomes "gauge 7" instead of reading out of range.
    html += Cell(report.gauge < 0 ? "" : size_t(report.gauge) < names.size() ? names[size_t(report.gauge)]
                                                                               : "gauge " + std::to_string(report.gauge));
    html += Cell(severity);
    html += Cell(gauge_host::ReportCodeName(report.code), "code");
    html += Cell(report.text);
    html += "</tr>\n";
  }
  return html + "</table>\n";
}

// Builds the document by appending to html_ in reading order, each section method adding its own
// part. The input and the frames are held by reference and must outlive the object, and Build
// gives html_ away, so one Page makes one document.
class Page {
 public:
  Page(const ReportInput& input, const ReportFrames& frames) : in_(input), frames_(frames) {}
  std::string Build();

 private:
  // Takes finished markup and adds it unchanged. Text that comes from a scenario, a gauge or a
  // file has to go through Text, Cell or EscapeHtml instead.
  void Put(const std::string& html) { html_ += html; }
  void Text(const std::string& text) { html_ += EscapeHtml(text); }
  /* enlarged: shown twice its size, for pictures at the panel's own scale. */
  void Picture(const std::string& file, const std::string& caption, bool enlarged = true);
  /* A failed golden's three pictures in one place, one at a time: flipped
   * between with the buttons (or the arrow keys), or the golden slid over the
   * actual picture. Made of radio buttons and CSS, so the page needs no script. */
  void Compare(const ReportExpectation& expectation, size_t number);
  void Summary();
  void Expectations();
  void Frames();
  void Timeline();

  const ReportInput& in_;
  const ReportFrames& frames_;
  std::string html_;
};

void Page::Picture(const std::string& file, const std::string& caption, bool enlarged) {
  // The picture links to its own file, so a click opens it at its real size. "enlarged" only adds
  // a class that kStyle zooms; the file is the same either way. Both strings arrive raw and are
  // escaped at each use.
  Put("<figure><a href=\"" + EscapeHtml(file) + "\"><img class=\"pixels" + (enlarged ? " enlarged" : "") +
      "\" loading=\"lazy\" src=\"" + EscapeHtml(file) +
      "\" alt=\"" + EscapeHtml(caption) + "\"></a><figcaption>");
  Text(caption + " (" + file + ")");
  Put("</figcaption></figure>");
}

void Page::Compare(const ReportExpectation& expectation, size_t number) {
  // Radio buttons with the same name switch each other off across the page, so each comparison
  // needs its own group. The expectation's index supplies it: number 3 gives the group "compare-3"
  // and ids such as "compare-3-actual".
  const std::string group = "compare-" + std::to_string(number);
  const auto image = [this](const std::string& file, const std::string& alt, const std::string& classes) {
    Put("<img class=\"pixels enlarged" + classes + "\" src=\"" + EscapeHtml(file) + "\" alt=\"" + EscapeHtml(alt) + "\">");
  };
  Put("<div class=\"compare\">");
  const std::pair<const char*, const char*> views[] = {
      {"expected", "expected"}, {"actual", "actual"}, {"difference", "difference"}, {"slide", "slide the golden over it"}};
  // The order of elements matters to the style sheet: each label must directly follow its input
  // ("input:checked + label"), and the inputs must be earlier siblings of the stage
  // ("input:checked ~ .stage"). Wrapping an input in another element would stop its button from
  // showing anything.
  for (const auto& [view, label] : views) {
    const std::string id = group + "-" + view;
    // One view has to start checked, because the stage hides its children until a button selects
    // one. The comparison is between pointers, which works since view is the very pointer stored
    // in the array.
    Put("<input type=\"radio\" class=\"show-" + std::string(view) + "\" name=\"" + group + "\" id=\"" + id + "\"" +
        (view == views[0].first ? " checked" : "") + "><label for=\"" + id + "\">" + label + "</label>");
  }
  Put("<div class=\"stage\">");
  image(expectation.expected, "expected (the golden)", " show-expected");
  image(expectation.actual, "actual", " show-actual");
  image(expectation.difference, "difference", " show-difference");
  // The actual picture lies underneath, and the golden sits in a box over its left half that cuts
  // off what does not fit; widening the box uncovers more of the golden. These two pictures need
  // no show class, because only direct children of the stage are hidden.
  Put("<div class=\"show-slide\">");
  image(expectation.actual, "actual", "");
  Put("<div class=\"over\" title=\"drag the corner to slide\">");
  image(expectation.expected, "expected (the golden)", "");
  Put("</div></div></div></div>\n");
}

void Page::Summary() {
  const RunCounts& counts = frames_.counts();
  size_t passed = 0, goldens = 0;
  for (const ReportExpectation& expectation : in_.expectations) {
    // Each bool adds 0 or 1. passed can therefore not exceed the number of expectations, and the
    // subtraction below cannot wrap around.
    passed += expectation.passed;
    goldens += !expectation.goldenWritten.empty();
  }
  const size_t failed = in_.expectations.size() - passed;
  if (!in_.verdict.empty()) {
    Put("<p class=\"verdict fail\">");
    Text(in_.verdict);
    Put("</p>\n");
  }
  if (!in_.workerOutput.empty()) {
    Put("<p>What the plug-in's worker printed:</p>\n<pre class=\"output\">");
    for (const std::string& line : in_.workerOutput) {
      Text(line);
      Put("\n");
    }
    Put("</pre>\n");
  }
  // Three things fail a run independently: a failed expectation, a verdict, and error reports that
  // count against it. A run can thus read "FAILED: 5 of 5 expectations held; 2 error reports fail
  // the run".
  const bool runFailed = failed != 0 || !in_.verdict.empty() || in_.failingReports != 0;
  Put(!runFailed ? "<p class=\"verdict pass\">PASSED" : "<p class=\"verdict fail\">FAILED");
  Text(": " + std::to_string(passed) + " of " + Plural(in_.expectations.size(), "expectation", "expectations") +
       " held" +
       (in_.failingReports != 0 ? "; " + Plural(in_.failingReports, "error report", "error reports") + " fail the run"
                                : std::string()));
  Put("</p>\n<table class=\"summary\">\n");
  // The label is written without escaping and must be a literal; the value is escaped by Cell.
  const auto row = [this](const char* what, const std::string& value) {
    Put(std::string("<tr><th>") + what + "</th>" + Cell(value) + "</tr>\n");
  };
  row("scenario", in_.scenario->path);
  if (!in_.scenario->description.empty()) row("description", in_.scenario->description);
  row("frames", std::to_string(in_.scenario->frames));
  // Messages whose id is not the get id are counted as setd. gets only grows together with
  // messages, so the difference cannot go below zero.
  row("messages", std::to_string(counts.messages) + " (" + std::to_string(counts.gets) + " getd, " +
                      std::to_string(counts.answered) + " answered; " + std::to_string(counts.messages - counts.gets) +
                      " setd)");
  row("sounds", std::to_string(counts.sounds) + " (" + std::to_string(counts.missingSounds) + " not found)");
  // These are the totals of what was reported. failingReports above is a separate number from the
  // input, so the two error counts may differ.
  row("reports", Plural(counts.errors, "error", "errors") + ", " + Plural(counts.warnings, "warning", "warnings") +
                     ", " + std::to_string(counts.infos) + " info");
  row("expectations", std::to_string(passed) + " passed, " + std::to_string(failed) + " failed" +
                          (goldens ? " (" + Plural(goldens, "golden", "goldens") + " written)" : ""));
  Put("</table>\n");
}

void Page::Expectations() {
  Put("<h2>Expectations</h2>\n");
  if (in_.expectations.empty()) {
    Put("<p class=\"quiet\">The scenario expects nothing.</p>\n");
    return;
  }
  Put("<table class=\"expectations\">\n<tr><th>where</th><th>name</th><th>frame</th><th>result</th><th>detail</th></tr>\n");
  for (size_t number = 0; number < in_.expectations.size(); ++number) {
    const ReportExpectation& expectation = in_.expectations[number];
    Put("<tr>" + Cell(expectation.where, "code") + Cell(expectation.name));
    // The link points at the id that Frames gives a frame shown in full; a frame that was folded
    // or not run has no such id. Zero stands for no frame and gets an empty cell, which keeps the
    // columns aligned.
    if (expectation.frame > 0)
      Put("<td class=\"num\"><a href=\"#frame-" + std::to_string(expectation.frame) + "\">" +
          std::to_string(expectation.frame) + "</a></td>");
    else
      Put("<td></td>");
    Put(expectation.passed ? "<td class=\"pass\">pass</td>" : "<td class=\"fail\">FAIL</td>");
    // A written golden takes precedence over the detail, and the detail is printed only for a
    // failure, so a passing row stays empty even when its detail is set.
    if (!expectation.goldenWritten.empty())
      Put(Cell("golden written: " + expectation.goldenWritten));
    else
      Put(Cell(expectation.passed ? "" : expectation.detail));
    Put("</tr>\n");
    // The difference picture decides whether this extra row exists. The other two pictures are
    // optional within it, but Compare needs all three, since each of its buttons must have
    // something to show. colspan matches the five columns of the header.
    if (!expectation.difference.empty()) {
      Put("<tr><td colspan=\"5\">");
      if (!expectation.expected.empty()) Picture(expectation.expected, "expected (the golden)");
      if (!expectation.actual.empty()) Picture(expectation.actual, "actual");
      Picture(expectation.difference, "difference: red where they differ");
      if (!expectation.expected.empty() && !expectation.actual.empty()) Compare(expectation, number);
      Put("</td></tr>\n");
    }
  }
  Put("</table>\n");
}

void Page::Frames() {
  std::map<int, size_t> failures; /* frame -> failed expectations tied to it */
  for (const ReportExpectation& expectation : in_.expectations)
    if (!expectation.passed && expectation.frame > 0) ++failures[expectation.frame];

  Put("<h2>Frames</h2>\n<p class=\"quiet\">Each frame in which something happened: the messages in the order "
      "sent (values as the gauge sent them and as the host left them), the sounds played and the reports made. "
      "Frames with a failed expectation are open; runs of frames that only repeated the frame before take one "
      "line.</p>\n");
  for (const ReportFrames::Entry& entry : frames_.entries()) {
    // An entry that is not shown is one of three things: frames that did not run, a run of pure
    // repeats, or a run holding busy frames that were over the limit. Each gets a single line and
    // no id to link to.
    if (!entry.shown) {
      std::string line = entry.frame == entry.last ? "frame " + std::to_string(entry.frame)
                                                   : "frames " + std::to_string(entry.frame) + "-" + std::to_string(entry.last);
      // Finish has already put the whole sentence in the title, so the line begun above is dropped
      // along with the totals, which would suggest that the frames ran.
      if (!entry.ran) {
        Put("<p class=\"quiet\">" + EscapeHtml(entry.title) + "</p>\n");
        continue;
      }
      // busy counts the frames in the run that would have been shown but for the limit. With
      // frames 600 to 609 and busy at 4, the line starts "frames 600-609: 4 frames with events not
      // shown".
      if (entry.busy == 0) {
        line += ": each as the frame before";
      } else {
        line += ": " + Plural(entry.busy, "frame", "frames") + " with events not shown (the page shows at most " +
                std::to_string(ReportFrames::kMaxShownFrames) + " in full; trace.jsonl has every one)";
      }
      line += " - " + Plural(entry.messages, "message", "messages") + ", " + Plural(entry.sounds, "sound", "sounds") +
              ", " + Plural(entry.reports, "report", "reports");
      Put("<p class=\"quiet\">" + EscapeHtml(line) + "</p>\n");
      continue;
    }
    const size_t failed = failures.count(entry.frame) ? failures.at(entry.frame) : 0;
    // This id is the target of the links in the expectations table. A frame tied to a failed
    // expectation starts open and has a red summary, so it is found without opening the others.
    Put("<details id=\"frame-" + std::to_string(entry.frame) + "\"" + (failed ? " open" : "") + "><summary" +
        (failed ? " class=\"fail\"" : "") + ">");
    Text(entry.title + (failed ? ", " + Plural(failed, "expectation", "expectations") + " failed" : ""));
    Put("</summary>\n");
    if (auto picture = in_.framePictures.find(entry.frame); picture != in_.framePictures.end())
      Picture(picture->second, "the panel after frame " + std::to_string(entry.frame));
    // The body was built as markup, with its texts escaped cell by cell in EndFrame, so it must go
    // through Put; Text would print the tags.
    Put(entry.body);
    Put("</details>\n");
  }
}

void Page::Timeline() {
  // Returning before the heading keeps an empty section off the page.
  if (in_.timeline == nullptr || in_.timeline->empty()) return;
  std::set<int> failed, anchors;
  for (const ReportExpectation& expectation : in_.expectations)
    if (!expectation.passed && expectation.frame > 0) failed.insert(expectation.frame);
  // Only frames shown in full are anchors, because only they have an element with a "frame-N" id
  // further down the page.
  for (const ReportFrames::Entry& entry : frames_.entries())
    if (entry.shown) anchors.insert(entry.frame);
  Put("<h2 id=\"timeline\">Timeline</h2>\n");
  Put(in_.timeline->Html(failed, anchors));
}

std::string Page::Build() {
  Put("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>gauge-host: ");
  Text(in_.scenario->path);
  Put("</title>\n<style>");
  Put(kStyle);
  Put("</style>\n</head>\n<body>\n<h1>gauge-host run: ");
  Text(in_.scenario->path);
  Put("</h1>\n");
  Summary();
  Expectations();
  Timeline();
  if (!in_.sheet.empty()) {
    Put("<h2>Contact sheet</h2>\n");
    Picture(in_.sheet, "every saved frame", false);
    Put("\n");
  }
  if (!frames_.reports().empty()) {
    Put("<h2>Reports</h2>\n");
    // The names come from the ReportFrames object, not from in_.gaugeNames, which is meant for
    // paging a trace and may be empty when the frames were made live.
    Put(ReportTable(frames_.reports(), frames_.gaugeNames()));
    // The kept list stops at kMaxListedReports while the count goes on. With 350 reports the table
    // has 200 rows and this line says "... and 150 more".
    if (frames_.reportCount() > frames_.reports().size())
      Put("<p class=\"quiet\">" +
          EscapeHtml("... and " + std::to_string(frames_.reportCount() - frames_.reports().size()) +
                     " more (trace.jsonl has every one)") +
          "</p>\n");
  }
  Frames();
  Put("</body>\n</html>\n");
  // A member is not moved by a plain return, so the explicit move is what avoids copying the whole
  // page. html_ must not be relied on afterwards.
  return std::move(html_);
}

}  // namespace

/* ---- counts ------------------------------------------------------------------------ */

void RunCounts::Add(const MessageExchange& exchange) {
  ++messages;
  // The comparison yields 0 or 1, so messages of other kinds leave gets unchanged.
  gets += exchange.sent.id == kMessageGetData;
  answered += exchange.wasAnswered;
}

void RunCounts::Add(const SoundEvent& sound) {
  ++sounds;
  missingSounds += !sound.resolved;
}

void RunCounts::Add(const Report& report) {
  errors += report.severity == gauge_host::Severity::kError;
  warnings += report.severity == gauge_host::Severity::kWarning;
  infos += report.severity == gauge_host::Severity::kInfo;
}

// Uses the same Add overloads as ReportFrames, so a trace holding the same events gives the same
// totals. The three kinds can be counted one after another because a sum does not depend on their
// order.
RunCounts CountRun(const gauge_host::Trace& trace) {
  RunCounts counts;
  for (const MessageExchange& exchange : trace.Messages()) counts.Add(exchange);
  for (const SoundEvent& sound : trace.Sounds()) counts.Add(sound);
  for (const Report& report : trace.Reports()) counts.Add(report);
  return counts;
}

/* ---- the frames, paged as they go ------------------------------------------------- */

ReportFrames::ReportFrames(const Scenario& scenario, const std::vector<std::string>* gaugeNames)
    : scenario_(scenario), gaugeNames_(gaugeNames) {
  for (const TimelineEntry& entry : scenario.timeline) {
    mustShow_[entry.frame] = true; /* something was changed or clicked: worth seeing */
    // Several entries may name the same frame; their notes are kept in timeline order and joined
    // in the frame's title by EndFrame.
    if (!entry.note.empty()) notes_[entry.frame].push_back(entry.note);
  }
  // An expectation about the absence of reports does not mark its frame, as it gives no reason to
  // show that frame in full.
  for (const Expectation& expectation : scenario.expectations)
    if (expectation.kind != Expectation::Kind::kNoReports) mustShow_[expectation.frame] = true;
  // Frames places a picture only in an entry that is shown, so a saved frame that was folded would
  // lose its picture.
  for (int frame : scenario.saveFrames) mustShow_[frame] = true;
}

// Looks the name up when the frame is paged, through the pointer, so names filled in after
// construction are found. An index without a name yet falls back to its number, as in ReportTable.
std::string ReportFrames::GaugeName(int index) const {
  if (index < 0) return "";
  if (size_t(index) < gaugeNames_->size()) return (*gaugeNames_)[size_t(index)];
  return "gauge " + std::to_string(index);
}

// Expects the previous frame to be ended and its event lists empty. Going from frame 4 to 7 puts 5
// and 6 through EndFrame with no events: they may still have to be shown for a picture or an
// expectation, and they must reset the signature that the next frame is compared with.
void ReportFrames::StartFrame(int frame) {
  /* Frames between the last one with events and this one had none at all. */
  for (int empty = frame_ + 1; empty < frame; ++empty) {
    frame_ = empty;
    EndFrame();
  }
  frame_ = frame;
}

// Each Add calls this before storing its event, so the earlier frame is decided without it. When
// frame 3 is being made and an event of frame 5 arrives, 3 is ended, 4 is handled as empty and 5
// becomes current.
void ReportFrames::Reach(int frame) {
  if (frame <= frame_) return; /* an event of the frame being made (or, oddly, of one before: kept with it) */
  // -1 means no frame has begun yet, so there is nothing to end. StartFrame then begins its walk
  // at frame 0.
  if (frame_ >= 0) EndFrame();
  StartFrame(frame);
}

void ReportFrames::Add(const MessageExchange& exchange) {
  // Reach has to come first: it may end the current frame and clear messages_, which would take
  // this exchange with it if it were already stored.
  Reach(exchange.frame);
  counts_.Add(exchange);
  messages_.push_back(exchange);
}

void ReportFrames::Add(const SoundEvent& sound) {
  Reach(sound.frame);
  counts_.Add(sound);
  sounds_.push_back(sound);
}

void ReportFrames::Add(const Report& report) {
  Reach(report.frame);
  counts_.Add(report);
  ++reportCount_;
  // A report is kept twice: here for the table of the whole run, up to the limit, and below for
  // its own frame. reportCount_ has already gone up, so the page can say how many were left out.
  if (reports_.size() < kMaxListedReports) reports_.push_back(report);
  frameReports_.push_back(report);
}

void ReportFrames::Finish(int stoppedInFrame) {
  // A second call would walk the last frames again and could add the "not run" line twice.
  if (finished_) return;
  finished_ = true;
  if (frame_ >= 0) EndFrame();
  const int ended = frame_;
  // The last frame that is treated as having run. With 10 frames and a stop in frame 3 this is 3;
  // without a stop it is 10. The min keeps a stop reported past the scenario's end within it.
  const int last = stoppedInFrame < 0 ? scenario_.frames : std::min(stoppedInFrame, scenario_.frames);
  // Starting the frame after the last one sends the remaining silent frames through EndFrame, so a
  // run that ends quietly still gets its folded line.
  StartFrame(last + 1);
  /* Counting the frames after a fault as quiet ones would say they ran and sent nothing. */
  Entry entry;
  // Events may have been added for a frame later than the stop, and such a frame already has its
  // entry. With a stop in 3 and an event in 4, the line begins at 5 rather than listing 4 twice.
  entry.frame = std::max(last, ended) + 1;
  entry.last = scenario_.frames;
  entry.ran = false;
  entry.title = (entry.frame == entry.last ? "frame " + std::to_string(entry.frame)
                                           : "frames " + std::to_string(entry.frame) + "-" + std::to_string(entry.last)) +
                ": not run (the run stopped in frame " + std::to_string(stoppedInFrame) + ")";
  // Nothing is added after a complete run, nor when the stop came in the final frame: a stop in 10
  // of 10 gives a range starting at 11, which is empty.
  if (stoppedInFrame >= 0 && entry.frame <= entry.last) entries_.push_back(std::move(entry));
}

void ReportFrames::Fold(int frame, bool busy) {
  // Only a folded entry that ends at the frame just before can be extended. With 1 to 4 folded and
  // 5 shown, frame 6 starts a new entry, so the page keeps the order of the frames.
  if (entries_.empty() || entries_.back().shown || entries_.back().last != frame - 1) {
    Entry entry;
    entry.frame = frame;
    entries_.push_back(entry);
  }
  Entry& entry = entries_.back();
  entry.last = frame;
  // Quiet frames add to the totals too, since repeating the frame before does not mean being
  // silent: ten repeats of 4 messages make "40 messages" with busy still at 0.
  entry.messages += messages_.size();
  entry.sounds += sounds_.size();
  entry.reports += frameReports_.size();
  entry.busy += busy;
}

// Decides the fate of the current frame, to be skipped, folded or shown, from its three event
// lists, then empties them for the next one. Callers must set frame_ first and call it once per
// frame in rising order, because the comparison is with the frame ended just before.
void ReportFrames::EndFrame() {
  const int frame = frame_;
  std::string signature;
  // Messages are joined in the order sent, so the same messages in another order count as a
  // change.
  for (const MessageExchange& exchange : messages_) AppendSignature(exchange, &signature);
  /* While loading, anything at all is worth seeing; afterwards a frame that
   * repeats the one before in every message is not. */
  const bool changed = frame == 0 ? !messages_.empty() : signature != previousMessages_;
  // Replaced after every frame, folded ones included, so the comparison is with the direct
  // predecessor. Two patterns that alternate therefore count as changed each time, and the first
  // silent frame after a talkative one counts as changed once.
  previousMessages_ = std::move(signature);
  // Sounds and reports are not compared with the frame before: one that recurs in each frame makes
  // each of them busy.
  const bool busy = changed || !sounds_.empty() || !frameReports_.empty();
  const bool must = mustShow_.count(frame) > 0;
  bool show = must;
  // Frames that must be shown do not use up the limit, so the page can hold more than
  // kMaxShownFrames of them. Once the limit is spent, further busy frames are folded and counted
  // as busy there.
  if (!must && busy && shownByChoice_ < kMaxShownFrames) {
    show = true;
    ++shownByChoice_;
  }
  if (frame == 0 && !busy) {
    /* Nothing happened while loading: no line for it at all. */
  } else if (!show) {
    Fold(frame, busy);
  } else {
    Entry entry;
    entry.frame = entry.last = frame;
    entry.shown = true;
    entry.title = frame == 0 ? "loading" : "frame " + std::to_string(frame);
    // The first note follows a colon and later ones a semicolon: "frame 3: lights on; knob turned
    // - 4 messages, 1 sound, 0 reports". Looking for a colon already in the title tells the two
    // cases apart.
    if (auto notes = notes_.find(frame); notes != notes_.end())
      for (const std::string& note : notes->second)
        entry.title += (entry.title.find(':') == std::string::npos ? ": " : "; ") + note;
    entry.title += " - " + Plural(messages_.size(), "message", "messages") + ", " +
                   Plural(sounds_.size(), "sound", "sounds") + ", " + Plural(frameReports_.size(), "report", "reports");
    // Refers into entry, so everything must be appended before entry is moved into entries_ at the
    // end of this branch.
    std::string& html = entry.body;
    if (!messages_.empty()) {
      html += "<table class=\"messages\"><tr><th>gauge</th><th>during</th><th>id</th><th>tag</th><th>type</th>"
              "<th>value sent</th><th>value answered</th><th>answered</th></tr>\n";
      for (const MessageExchange& exchange : messages_) {
        html += "<tr>" + Cell(GaugeName(exchange.gauge)) + Cell(exchange.during) + Cell(Code(exchange.sent.id), "code") +
                Cell(Code(exchange.sent.dataTag), "code") + Cell(TypeText(exchange.sent.dataType), "code") +
                Cell(ValueOf(exchange.sent), "value");
        /* An answer in the other type ("other-type") says so, or the number would mislead. */
        html += Cell((exchange.answered.dataType != exchange.sent.dataType ? TypeText(exchange.answered.dataType) + " " : "") +
                         ValueOf(exchange.answered),
                     "value");
        // Only a get waits for an answer. Other messages show a dash, so that an unanswered get
        // stands out in red.
        if (exchange.sent.id == kMessageGetData)
          html += exchange.wasAnswered ? "<td>yes</td>" : "<td class=\"fail\">no</td>";
        else
          html += "<td class=\"quiet\">-</td>";
        html += "</tr>\n";
      }
      html += "</table>\n";
    }
    if (!sounds_.empty()) {
      html += "<table class=\"sounds\"><tr><th>gauge</th><th>sound</th><th>file</th></tr>\n";
      for (const SoundEvent& sound : sounds_) {
        html += "<tr>" + Cell(GaugeName(sound.gauge)) + Cell(sound.name, "code");
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f s", sound.seconds);
        // The length is printed only for a sound that was found; 0.25 reads "0.250 s".
        html += sound.resolved ? Cell(seconds) : std::string("<td class=\"fail\">not found</td>");
        html += "</tr>\n";
      }
      html += "</table>\n";
    }
    if (!frameReports_.empty()) html += ReportTable(frameReports_, *gaugeNames_);
    entries_.push_back(std::move(entry));
  }
  // Cleared whichever branch was taken, also when the frame left no entry; otherwise its events
  // would be counted again in the next frame.
  messages_.clear();
  sounds_.clear();
  frameReports_.clear();
}

/* ---- the page ---------------------------------------------------------------------- */

std::string ReportHtml(const ReportInput& input) {
  // Frames made during the run are used as they are and must already be finished; the trace and
  // the input's gauge names are then not read.
  if (input.frames != nullptr) return Page(input, *input.frames).Build();
  /* A kept trace: its events in the order they happened, paged the same way. */
  ReportFrames frames(*input.scenario, &input.gaugeNames);
  using Event = std::variant<MessageExchange, SoundEvent, Report>;
  // The trace gives its messages, sounds and reports as separate lists, so each event is paired
  // with its sequence number to merge them into one order.
  std::vector<std::pair<uint64_t, Event>> events;
  for (MessageExchange& exchange : input.trace->Messages()) events.emplace_back(exchange.sequence, std::move(exchange));
  for (SoundEvent& sound : input.trace->Sounds()) events.emplace_back(sound.sequence, std::move(sound));
  for (Report& report : input.trace->Reports()) events.emplace_back(report.sequence, std::move(report));
  // The order matters because Reach never goes back: an event of an earlier frame added late would
  // be filed under the current one. Only the sequence is compared, and equal numbers keep messages
  // before sounds before reports.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [sequence, event] : events) std::visit([&frames](const auto& e) { frames.Add(e); }, event);
  // Without a verdict the run counts as complete, whatever stoppedInFrame holds.
  frames.Finish(input.verdict.empty() ? -1 : input.stoppedInFrame);
  return Page(input, frames).Build();
}

std::string EscapeHtml(const std::string& text) { return gauge_output::EscapeHtml(text); }

std::string MessageText(const HostMessage& message) {
  // Both codes come first, then the type and the value. A type other than int or real has no value
  // to print, so its code ends the line.
  std::string text = gauge_host::FourCCText(message.id) + " " + gauge_host::FourCCText(message.dataTag);
  if (message.dataType == kDataTypeInt) return text + " int " + std::to_string(message.intData);
  if (message.dataType == kDataTypeReal) return text + " real " + RealTextShortest(message.realData);
  return text + " type " + gauge_host::FourCCText(message.dataType);
}

std::string RealTextShortest(double value) {
  // NaN and the infinities are dealt with first: NaN never equals itself, so the search below
  // could not succeed, and their logarithm cannot be turned into a digit count.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  /* Starting at the number of whole digits keeps %g from writing 250 as 2.5e+02. */
  const double magnitude = std::fabs(value);
  // For 250 the logarithm is about 2.4, giving 3 digits. Values below 1 start at one digit, which
  // also keeps zero away from log10.
  const int whole = magnitude >= 1 ? int(std::floor(std::log10(magnitude))) + 1 : 1;
  char text[40];
  // Tries more digits until the text reads back as the same double; 0.3 stops at one digit, and 17
  // are enough for any double, so the last try can stand without a match. From 1e17 up the search
  // starts at one digit instead and may use an exponent, as in "1e+20".
  for (int digits = whole <= 17 ? whole : 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace gauge_app
