/* report.cpp - report.html of a gauge-host run (see report.h).
 *
 * Built as one string: even a long run's page is smaller than its trace,
 * which the host already holds in memory.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
)";

std::string Code(FourCC code) { return gauge_host::FourCCText(code); }

// Types other than the two known ones show their four-character code, so an unexpected type can
// still be read in the table.
std::string TypeText(FourCC type) {
  if (type == kDataTypeInt) return "int";
  if (type == kDataTypeReal) return "real";
  return Code(type);
}

// dataType decides which of the two number fields is read. For a type that is neither, no field is
// trusted and "?" is shown.
std::string ValueOf(const HostMessage& message) {
  if (message.dataType == kDataTypeInt) return std::to_string(message.intData);
  if (message.dataType == kDataTypeReal) return RealText(message.realData);
  return "?";
}

std::string Plural(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Builds the page front to back by appending to html_. Put adds markup as it stands, Text and Cell
// escape what they are given, so text from the scenario or plug-in must go through the latter two
// or through EscapeHtml. Build calls the sections in page order; Frames first sorts the trace's
// content into the per-frame maps, and Frame then writes one box from them. A Page is good for one
// Build, which moves the string out.
class Page {
 public:
  explicit Page(const ReportInput& input) : in_(input) {}
  std::string Build();

 private:
  void Put(const std::string& html) { html_ += html; }
  void Text(const std::string& text) { html_ += EscapeHtml(text); }
  /* <td> with escaped text; cls names a column style. */
  void Cell(const std::string& text, const char* cls = nullptr) {
    html_ += cls ? std::string("<td class=\"") + cls + "\">" : std::string("<td>");
    Text(text);
    html_ += "</td>";
  }
  /* enlarged: shown twice its size, for pictures at the panel's own scale. */
  void Picture(const std::string& file, const std::string& caption, bool enlarged = true);
  std::string GaugeName(int index) const;
  void Summary();
  void Expectations();
  void ReportTable(const std::vector<Report>& reports);
  void Frames();
  void Frame(int frame);

  // Only a reference, so the input must outlive the Page. ReportHtml sees to that by using a
  // temporary Page within one statement.
  const ReportInput& in_;
  std::string html_;
  // These maps from frame number to content are empty until Frames() fills them, so the sections
  // before it read in_ directly.
  std::map<int, std::vector<MessageExchange>> messages_;
  std::map<int, std::vector<SoundEvent>> sounds_;
  std::map<int, std::vector<Report>> reports_;
  std::map<int, std::vector<std::string>> notes_;
  std::map<int, size_t> failures_; /* frame -> failed expectations tied to it */
};

std::string Page::GaugeName(int index) const {
  // A negative index stands for no gauge and leaves the cell empty. An index past the known names
  // still gets a label: with three names, index 5 gives "gauge 5".
  if (index < 0) return "";
  if (size_t(index) < in_.gaugeNames.size()) return in_.gaugeNames[size_t(index)];
  return "gauge " + std::to_string(index);
}

void Page::Picture(const std::string& file, const std::string& caption, bool enlarged) {
  // File and caption stand inside quoted attributes here. EscapeHtml also replaces quotes, so a
  // quote in a file name cannot end the attribute early.
  Put("<figure><a href=\"" + EscapeHtml(file) + "\"><img class=\"pixels" + (enlarged ? " enlarged" : "") +
      "\" loading=\"lazy\" src=\"" + EscapeHtml(file) +
      "\" alt=\"" + EscapeHtml(caption) + "\"></a><figcaption>");
  Text(caption + " (" + file + ")");
  Put("</figcaption></figure>");
}

void Page::Summary() {
  const RunCounts counts = CountRun(*in_.trace);
  size_t passed = 0, goldens = 0;
  for (const ReportExpectation& expectation : in_.expectations) {
    // A bool adds 0 or 1, so these are counts of passed expectations and of goldens written.
    passed += expectation.passed;
    goldens += !expectation.goldenWritten.empty();
  }
  const size_t failed = in_.expectations.size() - passed;
  // The verdict rests on the expectations alone: a run without any reads "PASSED: 0 of 0
  // expectations held", and error reports show only in the table row below.
  Put(failed == 0 ? "<p class=\"verdict pass\">PASSED" : "<p class=\"verdict fail\">FAILED");
  Text(": " + std::to_string(passed) + " of " + Plural(in_.expectations.size(), "expectation", "expectations") +
       " held");
  Put("</p>\n<table class=\"summary\">\n");
  // The heading is written unescaped and must be a literal without special characters; the value
  // is escaped by Cell.
  const auto row = [this](const char* what, const std::string& value) {
    Put(std::string("<tr><th>") + what + "</th>");
    Cell(value);
    Put("</tr>\n");
  };
  row("scenario", in_.scenario->path);
  if (!in_.scenario->description.empty()) row("description", in_.scenario->description);
  row("frames", std::to_string(in_.scenario->frames));
  // Every message that is not a getd is counted as a setd. With 10 messages, 7 of them getd and 5
  // answered, the row reads "10 (7 getd, 5 answered; 3 setd)".
  row("messages", std::to_string(counts.messages) + " (" + std::to_string(counts.gets) + " getd, " +
                      std::to_string(counts.answered) + " answered; " + std::to_string(counts.messages - counts.gets) +
                      " setd)");
  row("sounds", std::to_string(counts.sounds) + " (" + std::to_string(counts.missingSounds) + " not found)");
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
  for (const ReportExpectation& expectation : in_.expectations) {
    Put("<tr>");
    Cell(expectation.where, "code");
    Cell(expectation.name);
    // Frame numbers above 0 link to the id that Frame() gives its box. An expectation with frame 0
    // is not tied to one frame, and its cell stays empty.
    if (expectation.frame > 0)
      Put("<td class=\"num\"><a href=\"#frame-" + std::to_string(expectation.frame) + "\">" +
          std::to_string(expectation.frame) + "</a></td>");
    else
      Put("<td></td>");
    Put(expectation.passed ? "<td class=\"pass\">pass</td>" : "<td class=\"fail\">FAIL</td>");
    // A written golden takes the place of the detail, whether the expectation passed or failed.
    // The detail itself is shown only for a failure.
    if (!expectation.goldenWritten.empty())
      Cell("golden written: " + expectation.goldenWritten);
    else
      Cell(expectation.passed ? "" : expectation.detail);
    Put("</tr>\n");
    // The difference picture decides whether there is a picture row at all; expected and actual
    // are added only beside it. The row spans the table's five columns.
    if (!expectation.difference.empty()) {
      Put("<tr><td colspan=\"5\">");
      if (!expectation.expected.empty()) Picture(expectation.expected, "expected (the golden)");
      if (!expectation.actual.empty()) Picture(expectation.actual, "actual");
      Picture(expectation.difference, "difference: red where they differ");
      Put("</td></tr>\n");
    }
  }
  Put("</table>\n");
}

void Page::ReportTable(const std::vector<Report>& reports) {
  Put("<table class=\"reports\"><tr><th>frame</th><th>gauge</th><th>severity</th><th>code</th><th>text</th></tr>\n");
  for (const Report& report : reports) {
    // The severity's name serves both as the cell's text and as the row's class. Rows named
    // "error" or "warning" take their background from kStyle, so a renamed severity needs its
    // style renamed too.
    const char* severity = gauge_host::SeverityName(report.severity);
    Put(std::string("<tr class=\"") + severity + "\">");
    Cell(std::to_string(report.frame), "num");
    Cell(GaugeName(report.gauge));
    Cell(severity);
    Cell(gauge_host::ReportCodeName(report.code), "code");
    Cell(report.text);
    Put("</tr>\n");
  }
  Put("</table>\n");
}

void Page::Frame(int frame) {
  // operator[] adds an empty list for a frame that has none, which makes the frame count as busy
  // from then on. Frames() therefore asks busy() before it calls this. The references stay valid,
  // as inserting into a std::map moves no other element.
  const auto& messages = messages_[frame];
  const auto& sounds = sounds_[frame];
  const auto& reports = reports_[frame];
  // Looked up without inserting. A count above 0 opens the box and marks its summary line as
  // failed.
  const size_t failed = failures_.count(frame) ? failures_.at(frame) : 0;
  Put("<details id=\"frame-" + std::to_string(frame) + "\"" + (failed ? " open" : "") + "><summary" +
      (failed ? " class=\"fail\"" : "") + ">");
  std::string title = frame == 0 ? "loading" : "frame " + std::to_string(frame);
  // The first note follows a colon and later ones a semicolon, told apart by whether the title has
  // a colon yet: notes "gear down" and "flaps" on frame 12 give "frame 12: gear down; flaps".
  for (const std::string& note : notes_[frame]) title += (title.find(':') == std::string::npos ? ": " : "; ") + note;
  title += " - " + Plural(messages.size(), "message", "messages") + ", " + Plural(sounds.size(), "sound", "sounds") +
           ", " + Plural(reports.size(), "report", "reports");
  if (failed) title += ", " + Plural(failed, "expectation", "expectations") + " failed";
  Text(title);
  Put("</summary>\n");
  if (auto picture = in_.framePictures.find(frame); picture != in_.framePictures.end())
    Picture(picture->second, "the panel after frame " + std::to_string(frame));
  if (!messages.empty()) {
    Put("<table class=\"messages\"><tr><th>gauge</th><th>during</th><th>id</th><th>tag</th><th>type</th>"
        "<th>value sent</th><th>value answered</th><th>answered</th></tr>\n");
    for (const MessageExchange& exchange : messages) {
      Put("<tr>");
      Cell(GaugeName(exchange.gauge));
      Cell(exchange.during);
      Cell(Code(exchange.sent.id), "code");
      Cell(Code(exchange.sent.dataTag), "code");
      Cell(TypeText(exchange.sent.dataType), "code");
      Cell(ValueOf(exchange.sent), "value");
      /* An answer in the other type ("other-type") says so, or the number would mislead. */
      Cell((exchange.answered.dataType != exchange.sent.dataType ? TypeText(exchange.answered.dataType) + " " : "") +
               ValueOf(exchange.answered),
           "value");
      // Only a getd asks for an answer, so only there is a missing one marked as a failure; other
      // messages get a dash.
      if (exchange.sent.id == kMessageGetData)
        Put(exchange.wasAnswered ? "<td>yes</td>" : "<td class=\"fail\">no</td>");
      else
        Put("<td class=\"quiet\">-</td>");
      Put("</tr>\n");
    }
    Put("</table>\n");
  }
  if (!sounds.empty()) {
    Put("<table class=\"sounds\"><tr><th>gauge</th><th>sound</th><th>file</th></tr>\n");
    for (const SoundEvent& sound : sounds) {
      Put("<tr>");
      Cell(GaugeName(sound.gauge));
      Cell(sound.name, "code");
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.3f s", sound.seconds);
      // The formatted length is shown only for a sound whose file was found; for others it would
      // print a meaningless number.
      if (sound.resolved)
        Cell(seconds);
      else
        Put("<td class=\"fail\">not found</td>");
      Put("</tr>\n");
    }
    Put("</table>\n");
  }
  if (!reports.empty()) ReportTable(reports);
  Put("</details>\n");
}

void Page::Frames() {
  // Sorts the whole trace by frame once, so that each box does not have to search it. Appending
  // keeps the trace's order within a frame.
  for (const MessageExchange& exchange : in_.trace->Messages()) messages_[exchange.frame].push_back(exchange);
  for (const SoundEvent& sound : in_.trace->Sounds()) sounds_[sound.frame].push_back(sound);
  for (const Report& report : in_.trace->Reports()) reports_[report.frame].push_back(report);
  for (const TimelineEntry& entry : in_.scenario->timeline)
    if (!entry.note.empty()) notes_[entry.frame].push_back(entry.note);
  // Failures not tied to a frame above 0 are left out here and appear only in the expectations
  // table.
  for (const ReportExpectation& expectation : in_.expectations)
    if (!expectation.passed && expectation.frame > 0) ++failures_[expectation.frame];

  Put("<h2>Frames</h2>\n<p class=\"quiet\">Each frame: the messages in the order sent (values as the gauge "
      "sent them and as the host left them), the sounds played and the reports made. Frames with a failed "
      "expectation are open.</p>\n");
  // Uses count() and not operator[], so that asking about a frame does not add it to the maps.
  const auto busy = [this](int frame) {
    return messages_.count(frame) || sounds_.count(frame) || reports_.count(frame) || notes_.count(frame) ||
           in_.framePictures.count(frame);
  };
  // Frame 0 holds what happened while loading. It is handled apart from the loop and gets no
  // "nothing exchanged" line when it is empty.
  if (busy(0)) Frame(0);
  /* Runs of frames where nothing happened get one line instead of a box each. */
  int quietFrom = 0;
  // Closes the open run of quiet frames at last; quietFrom is 0 when none is open, which no real
  // run can start at. With 10 frames and only frame 4 busy, the page has "frames 1-3", the box of
  // frame 4 and "frames 5-10". A run of one frame is written as "frame 5".
  const auto endQuiet = [&](int last) {
    if (quietFrom == 0) return;
    Put("<p class=\"quiet\">" + std::string(quietFrom == last ? "frame " + std::to_string(last)
                                                              : "frames " + std::to_string(quietFrom) + "-" +
                                                                    std::to_string(last)) +
        ": nothing exchanged</p>\n");
    quietFrom = 0;
  };
  for (int frame = 1; frame <= in_.scenario->frames; ++frame) {
    if (!busy(frame)) {
      if (quietFrom == 0) quietFrom = frame;
      continue;
    }
    // Must come before Frame() so that the line about the quiet frames stands above this box. For
    // frame 1 it is called with 0 and returns at once, as no run is open.
    endQuiet(frame - 1);
    Frame(frame);
  }
  // The loop closes a run only on meeting a busy frame, so one that reaches the end of the
  // scenario is closed here.
  endQuiet(in_.scenario->frames);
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
  if (!in_.sheet.empty()) {
    Put("<h2>Contact sheet</h2>\n");
    // The sheet is shown at its own size, while the other pictures are enlarged.
    Picture(in_.sheet, "every saved frame", false);
    Put("\n");
  }
  const std::vector<Report> reports = in_.trace->Reports();
  if (!reports.empty()) {
    Put("<h2>Reports</h2>\n");
    ReportTable(reports);
  }
  Frames();
  Put("</body>\n</html>\n");
  // A member is not moved by a plain return, so std::move avoids copying the whole page. It leaves
  // html_ unfit for a second Build.
  return std::move(html_);
}

}  // namespace

// Takes all totals in one pass over each list; the comparisons add 0 or 1. Each report raises one
// of three counters by its severity, and sounds that were not resolved count both as sounds and as
// missing.
RunCounts CountRun(const gauge_host::Trace& trace) {
  RunCounts counts;
  for (const MessageExchange& exchange : trace.Messages()) {
    ++counts.messages;
    counts.gets += exchange.sent.id == kMessageGetData;
    counts.answered += exchange.wasAnswered;
  }
  for (const SoundEvent& sound : trace.Sounds()) {
    ++counts.sounds;
    counts.missingSounds += !sound.resolved;
  }
  for (const Report& report : trace.Reports()) {
    counts.errors += report.severity == gauge_host::Severity::kError;
    counts.warnings += report.severity == gauge_host::Severity::kWarning;
    counts.infos += report.severity == gauge_host::Severity::kInfo;
  }
  return counts;
}

std::string ReportHtml(const ReportInput& input) { return Page(input).Build(); }

// Works on each input character once, so the & of an entity just written is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". The bytes of UTF-8 characters match none of the cases and pass
// through unchanged.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Gives the shortest %g text, from the starting precision on, that reads back as exactly the same
// double.
std::string RealText(double value) {
  // NaN and infinity are dealt with first: NaN equals nothing, so the comparison in the loop could
  // not succeed, and the logarithm of infinity has no int value.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  /* Starting at the number of whole digits keeps %g from writing 250 as 2.5e+02. */
  const double magnitude = std::fabs(value);
  // Digits before the decimal point: 250 has a logarithm of about 2.4, which gives 2 + 1 = 3.
  // Values below 1, zero included, take 1, so log10 is never asked for zero.
  const int whole = magnitude >= 1 ? int(std::floor(std::log10(magnitude))) + 1 : 1;
  char text[40];
  // 250 starts at 3 digits and gives "250" at once; 2.5 starts at 1, fails to read back and
  // succeeds with 2. Numbers of more than 17 whole digits start at 1 and come out with an
  // exponent, so 1e20 is "1e+20".
  for (int digits = whole <= 17 ? whole : 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    // 17 significant digits are enough to tell any two doubles apart, so if no shorter text
    // matches, the last one tried does.
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace gauge_app
