/* run.cpp - drives a scenario frame by frame, checks it, writes what it saw.
 *
 * The frame driver makes frame N: the state changes of every timeline entry
 * for N (in file order), the draw of every gauge, the pictures of N, the
 * clicks of N; the tag expectations of N are checked after it. Messages and
 * sounds count to frame N when the host sent or played them during that draw
 * or those clicks.
 */
#include "run.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "font_file.h"
#include "formats_io.h"
#include "pictures.h"
#include "report.h"

namespace gauge_app {
namespace {

using gauge_host::DataValue;
using gauge_host::Gauge;
using gauge_host::Host;
using gauge_host::Severity;

/* More tiles than this make a sheet nobody can read; a longer run is sampled evenly. */
constexpr size_t kMaxSheetTiles = 40;
// Caps the items ListText spells out, which keeps a failure detail to one readable line. The true
// total is still printed behind the cut.
constexpr size_t kMaxListedItems = 12;
constexpr size_t kMaxListedReports = 10;
// Must stay at or below kMaxListedItems, or ListText would cut the already shortened list again
// and give the shortened size as the total.
constexpr size_t kMaxNamedReports = 3;

// Any NaN equals any other NaN, whatever its payload bits. Other values must agree bit for bit,
// with no tolerance, so 0.1 + 0.2 does not match 0.3.
bool SameReal(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0; /* so that 0.0 and -0.0 are told apart */
}

// The type word is part of the text because SameValue treats int 1 and real 1 as different.
// RealText reads back exactly, so two reals that differ by one bit also print differently.
std::string ValueText(const DataValue& value) {
  return value.type == DataValue::Type::kInt ? "int " + std::to_string(value.intValue) : "real " + RealText(value.realValue);
}

// The types must agree first. An int and a real never match, even when they are numerically equal.
bool SameValue(const DataValue& a, const DataValue& b) {
  if (a.type != b.type) return false;
  return a.type == DataValue::Type::kInt ? a.intValue == b.intValue : SameReal(a.realValue, b.realValue);
}

// A data type that is neither int nor real is shown by its type code, without a value.
std::string MessageText(const HostMessage& message) {
  std::string text = gauge_host::FourCCText(message.id) + " " + gauge_host::FourCCText(message.dataTag);
  if (message.dataType == kDataTypeInt) return text + " int " + std::to_string(message.intData);
  if (message.dataType == kDataTypeReal) return text + " real " + RealText(message.realData);
  return text + " type " + gauge_host::FourCCText(message.dataType);
}

// Shows just the fields the expectation sets, so the text tells a reader which parts of the
// message were compared.
std::string ExpectedText(const ExpectedMessage& message) {
  std::string text = gauge_host::FourCCText(message.id) + " " + gauge_host::FourCCText(message.tag);
  if (message.type) text += *message.type == kDataTypeInt ? " int" : " real";
  if (message.intValue) text += " " + std::to_string(*message.intValue);
  if (message.realValue) text += " " + RealText(*message.realValue);
  return text;
}

// The id and the tag must agree. The type, int value and real value are optional, and one that is
// unset accepts whatever was sent. Reals go through SameReal, so the match is exact.
bool Matches(const ExpectedMessage& expected, const HostMessage& actual) {
  if (expected.id != actual.id || expected.tag != actual.dataTag) return false;
  if (expected.type && *expected.type != actual.dataType) return false;
  if (expected.intValue && actual.intData != *expected.intValue) return false;
  if (expected.realValue && !SameReal(actual.realData, *expected.realValue)) return false;
  return true;
}

// show must return a std::string, since it is appended to a plain character pointer. Fifteen items
// give the first twelve, then ", ... (15 in all)"; an empty list gives "none" rather than a blank.
template <typename T, typename Show>
std::string ListText(const std::vector<T>& items, Show show) {
  if (items.empty()) return "none";
  std::string text;
  for (size_t i = 0; i < items.size() && i < kMaxListedItems; ++i) text += (i ? ", " : "") + show(items[i]);
  if (items.size() > kMaxListedItems) text += ", ... (" + std::to_string(items.size()) + " in all)";
  return text;
}

/* A gauge name as a file-name part: "autobrake#2" -> "autobrake_2". */
std::string FilePart(const std::string& name) {
  // Works byte by byte, so a multi-byte character can become several underscores. The cast is
  // needed because isalnum is undefined for negative char values.
  std::string part;
  for (char c : name) part += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return part;
}

// The zero padding makes file names sort in frame order up to frame 9999. Frame 7 with the suffix
// "-x2" gives "frame-0007-x2.png".
std::string FrameFile(int frame, const std::string& suffix) {
  char text[32];
  std::snprintf(text, sizeof text, "frame-%04d", frame);
  return text + suffix + ".png";
}

/* "S.json: expect[2].gauge: no gauge named "x" on the panel (it has: ab, at)". */
std::string NoGaugeNamed(const Scenario& scenario, const Host& host, const std::string& name, const std::string& where) {
  // The gauge_engine:: qualifier selects the function there, which words the message. This one
  // puts the scenario path and the place in the scenario in front.
  return scenario.path + ": " + where + ".gauge: " + gauge_engine::NoGaugeNamed(host, name);
}

// The pictures of one frame, kept as values, because they are compared and encoded after the run,
// when later frames have been drawn and the host is shut down.
struct Captured {
  Picture panel;
  std::vector<Picture> gauges; /* by Gauge::index() */
};

// The verdict on one expectation. It starts as not passed, so a tag expectation whose frame is
// never run counts as failed. The pointer refers into the scenario, which must outlive it.
struct Outcome {
  const Expectation* expectation = nullptr;
  bool passed = false;
  std::string detail; /* what was found, for a failure */
  std::string picture; /* difference picture written for it, if any */
  std::string actual, expected; /* with a difference picture: the picture as drawn, the golden as read */
  std::string goldenWritten;    /* --update-goldens: the golden file to be written instead of comparing */
};

/* Everything the run will write, kept until the run is over. */
struct OutputFile {
  // Relative to the output directory for entries of files_, but the golden's own path for entries
  // of goldens_.
  std::string name;
  std::vector<uint8_t> bytes;
};

// Carries one run from loading the panel to the exit code. The steps share members and depend on
// their order: Drive fills captured_ and the tag outcomes, CheckAfterRun judges the rest, the Make
// methods queue files, and WriteOutputs puts them on disk. Use one Runner for one run, since the
// lists are only ever appended to.
class Runner {
 public:
  Runner(const Scenario& scenario, const RunOptions& options, std::FILE* out, std::FILE* err)
      : scenario_(scenario), options_(options), out_(out), err_(err) {}

  int Run();

 private:
  // Returns false so that a bool method can report and leave in one statement, as in "return
  // Fail(error)".
  bool Fail(const std::string& message) {
    std::fprintf(err_, "gauge-host: %s\n", message.c_str());
    return false;
  }
  bool CheckNames();
  void Drive();
  void CheckTags(int frame);
  void CheckAfterRun();
  Outcome CheckMessages(const Expectation& expectation) const;
  Outcome CheckSounds(const Expectation& expectation) const;
  Outcome CheckImage(const Expectation& expectation, size_t number);
  Outcome UpdateGolden(const Expectation& expectation, const Picture& actual);
  Outcome CheckReports(const Expectation& expectation) const;
  void AddPicture(const std::string& name, const Picture& picture);
  void MakePictures();
  void MakeReport();
  void MakeSummary();
  bool WriteOutputs();
  void PrintSummary() const;

  // Held by reference, like the options below. Both must stay alive and unchanged until Run
  // returns, since outcomes_ also points into the scenario.
  const Scenario& scenario_;
  const RunOptions& options_;
  std::FILE* out_;
  std::FILE* err_;
  // Declared before driver_, which is given a raw pointer to it. Members are destroyed in reverse
  // order, so the driver goes first.
  std::unique_ptr<Host> host_;
  std::unique_ptr<gauge_engine::FrameDriver> driver_;
  gauge_engine::Timeline timeline_;
  RunCounts counts_; /* of the whole run, once it is over */
  // Keyed by frame number. MakePictures takes pointers to the pictures in here, which stay valid
  // because map nodes do not move and nothing is added after Drive.
  std::map<int, Captured> captured_;
  std::vector<Outcome> outcomes_; /* in the order of scenario_.expectations */
  std::vector<OutputFile> files_;
  std::vector<OutputFile> goldens_; /* --update-goldens: by path, written before files_ */
  /* The gauges by Gauge::index(), known past shutdown by name and index only. */
  std::vector<std::string> gaugeNames_;
  std::map<std::string, int> expectationGauges_; /* name -> Gauge::index() */
};

/* Names and click positions can only be checked against the loaded panel;
 * they are checked before the first frame so that a typo costs no run. */
bool Runner::CheckNames() {
  // Also fills expectationGauges_. The later checks look names up there with at(), which throws
  // for a missing name, so this must succeed before any of them runs.
  std::string error;
  if (!driver_->Resolve(timeline_, scenario_.path, &error)) return Fail(error);
  for (const Expectation& expectation : scenario_.expectations) {
    // An empty name is no mistake: it stands for the whole panel in an image check and for any
    // gauge in a message or sound check.
    if (expectation.gauge.empty()) continue;
    const Gauge* gauge = host_->FindGauge(expectation.gauge);
    if (gauge == nullptr) return Fail(NoGaugeNamed(scenario_, *host_, expectation.gauge, expectation.where));
    expectationGauges_[expectation.gauge] = gauge->index();
  }
  return true;
}

void Runner::Drive() {
  // Frames to capture are the saved ones plus those an image expectation needs. A frame listed
  // twice does no harm, as the list is only searched for presence.
  std::vector<int> pictureFrames = scenario_.saveFrames;
  for (const Expectation& expectation : scenario_.expectations)
    if (expectation.kind == Expectation::Kind::kImage) pictureFrames.push_back(expectation.frame);
  // binary_search in capture needs the list sorted.
  std::sort(pictureFrames.begin(), pictureFrames.end());

  const int frames = scenario_.frames;
  // Runs under 100 frames get no progress lines. A run of 250 steps by 25; a run of 105 steps by
  // 10 and also reports frame 105, because the last frame is always printed.
  const int progressStep = frames >= 100 ? std::max(1, frames / 10) : 0;
  // The driver calls this between the draw and the clicks, so a picture does not show what a click
  // of the same frame changes. That effect can first appear in the next frame.
  const auto capture = [&](int frame) {
    if (!std::binary_search(pictureFrames.begin(), pictureFrames.end(), frame)) return;
    Captured& captured = captured_[frame];
    captured.panel = host_->panel();
    // Pushed in the order of gauges(), which has to be the order of Gauge::index(), because
    // CheckImage picks a picture by that index.
    for (const auto& gauge : host_->gauges()) captured.gauges.push_back(gauge->SurfacePicture());
  };
  for (int frame = 1; frame <= frames; ++frame) {
    driver_->Frame(timeline_, capture);
    // Has to happen right after the frame. The data store holds current values, and a later frame
    // may overwrite the one expected here.
    CheckTags(frame);
    // The test for a step above zero must come before the modulo, which would otherwise divide by
    // zero on a short run.
    if (options_.progress && progressStep > 0 && (frame % progressStep == 0 || frame == frames)) {
      std::fprintf(err_, "frame %d/%d\n", frame, frames);
      std::fflush(err_);
    }
  }
  // Comes before the trace is counted and checked, so that what the host records while shutting
  // down is included. From here on gauges are known through gaugeNames_ and expectationGauges_.
  host_->Shutdown();
}

// Writes straight into outcomes_, at the same index as the expectation. CheckAfterRun leaves these
// entries alone, so the verdict reached here is final.
void Runner::CheckTags(int frame) {
  for (size_t i = 0; i < scenario_.expectations.size(); ++i) {
    const Expectation& expectation = scenario_.expectations[i];
    if (expectation.kind != Expectation::Kind::kTag || expectation.frame != frame) continue;
    Outcome& outcome = outcomes_[i];
    const std::optional<DataValue> actual = host_->data().Get(expectation.tag);
    const std::string expected = expectation.value ? ValueText(*expectation.value) : "no value";
    if (!actual) {
      // An expectation without a value demands that the host holds none, so a missing value passes
      // exactly in that case.
      outcome.passed = !expectation.value;
      outcome.detail = "expected " + expected + ", the host holds no value";
    } else {
      // When no value was expected, any value found is a failure, and SameValue is not reached.
      outcome.passed = expectation.value && SameValue(*actual, *expectation.value);
      outcome.detail = "expected " + expected + ", got " + ValueText(*actual);
    }
  }
}

// Filters the frame's exchanges by gauge and by callback, then compares what is left with the
// expected list position by position. Order and count both matter, and an empty expected list
// demands that nothing was sent.
Outcome Runner::CheckMessages(const Expectation& expectation) const {
  Outcome outcome;
  // -1 means no filter on the gauge, so exchanges of the whole panel are compared in trace order.
  const int gauge = expectation.gauge.empty() ? -1 : expectationGauges_.at(expectation.gauge);
  std::vector<HostMessage> actual;
  for (const gauge_host::MessageExchange& exchange : host_->trace().MessagesOfFrame(expectation.frame)) {
    if (gauge >= 0 && exchange.gauge != gauge) continue;
    // Any value of during other than "draw" and "click" lets both kinds of exchange through.
    if (expectation.during == "draw" && exchange.during != "DrawGauge") continue;
    if (expectation.during == "click" && exchange.during != "GaugeMouseClick") continue;
    actual.push_back(expectation.answered ? exchange.answered : exchange.sent);
  }
  const std::string got = ListText(actual, MessageText);
  // The lengths are settled first, because the loop below indexes both lists with the same i.
  if (actual.size() != expectation.messages.size()) {
    outcome.detail = "expected " + std::to_string(expectation.messages.size()) + " messages, got " +
                     std::to_string(actual.size()) + ": " + got;
    return outcome;
  }
  // Stops at the first mismatch. The number in the text counts from 1, and the full list follows
  // so that a shifted sequence can be recognised.
  for (size_t i = 0; i < actual.size(); ++i)
    if (!Matches(expectation.messages[i], actual[i])) {
      outcome.detail = "message " + std::to_string(i + 1) + " of " + std::to_string(actual.size()) + ": expected " +
                       ExpectedText(expectation.messages[i]) + ", got " + MessageText(actual[i]) + " (all: " + got + ")";
      return outcome;
    }
  outcome.passed = true;
  return outcome;
}

// The names must match exactly and in playing order: "a", "b" does not satisfy "b", "a". An empty
// expected list passes only if nothing was played in that frame.
Outcome Runner::CheckSounds(const Expectation& expectation) const {
  Outcome outcome;
  const int gauge = expectation.gauge.empty() ? -1 : expectationGauges_.at(expectation.gauge);
  std::vector<std::string> actual;
  for (const gauge_host::SoundEvent& sound : host_->trace().Sounds())
    if (sound.frame == expectation.frame && (gauge < 0 || sound.gauge == gauge)) actual.push_back(sound.name);
  // The detail is filled in for a pass too; the summaries show it for failures.
  outcome.passed = actual == expectation.sounds;
  const auto quote = [](const std::string& name) { return "\"" + name + "\""; };
  outcome.detail = "expected " + ListText(expectation.sounds, quote) + ", got " + ListText(actual, quote);
  return outcome;
}

// number is the zero-based position of the expectation and becomes part of the picture names, so
// each failed image gets its own files. The lookups with at() rely on Drive having captured the
// frame and CheckNames having resolved the gauge.
Outcome Runner::CheckImage(const Expectation& expectation, size_t number) {
  Outcome outcome;
  const Captured& captured = captured_.at(expectation.frame);
  const Picture& actual =
      expectation.gauge.empty() ? captured.panel : captured.gauges.at(size_t(expectationGauges_.at(expectation.gauge)));
  // Leaves before any comparison, so in this mode a changed picture is not a failure.
  if (options_.updateGoldens) return UpdateGolden(expectation, actual);
  const Comparison comparison = Compare(actual, expectation.golden, expectation.maxChannelDiff);
  // Two tolerances work together. With a channel limit of 2 and 5 pixels allowed, five pixels off
  // by 3 pass and a sixth fails, while any number of pixels off by 2 pass. A different size fails
  // regardless.
  outcome.passed = comparison.sameSize && comparison.differing <= expectation.maxDifferingPixels;
  if (!comparison.sameSize) {
    outcome.detail = "the picture is " + std::to_string(actual.width) + " x " + std::to_string(actual.height) +
                     ", the golden " + std::to_string(expectation.golden.width) + " x " +
                     std::to_string(expectation.golden.height);
  } else {
    outcome.detail = std::to_string(comparison.differing) + " pixels differ by more than " +
                     std::to_string(expectation.maxChannelDiff) + " (allowed " +
                     std::to_string(expectation.maxDifferingPixels) + "); largest channel difference " +
                     std::to_string(comparison.worstChannel);
  }
  if (!outcome.passed) {
    // Expectation 3 gives diff-expect3.png, actual-expect3.png and expected-expect3.png.
    const std::string stem = "expect" + std::to_string(number);
    outcome.picture = "diff-" + stem + ".png";
    AddPicture(outcome.picture, DifferencePicture(actual, expectation.golden, expectation.maxChannelDiff));
    outcome.actual = "actual-" + stem + ".png";
    AddPicture(outcome.actual, actual);
    /* A copy beside the others, so that the report shows all three from the output directory. */
    outcome.expected = "expected-" + stem + ".png";
    AddPicture(outcome.expected, expectation.golden);
  }
  return outcome;
}

// Only queues the new golden in goldens_; WriteOutputs writes it. The outcome passes unless the
// picture cannot be encoded or clashes with one queued earlier for the same path.
Outcome Runner::UpdateGolden(const Expectation& expectation, const Picture& actual) {
  Outcome outcome;
  OutputFile golden{expectation.imagePath, {}};
  if (!EncodePng(actual, &golden.bytes)) {
    outcome.detail = "cannot encode the picture for " + expectation.imagePath;
    return outcome;
  }
  for (const OutputFile& earlier : goldens_)
    if (earlier.name == expectation.imagePath) {
      /* Two expectations on one golden: one file cannot hold two pictures. */
      if (earlier.bytes != golden.bytes) {
        outcome.detail = "an earlier expectation writes a different picture to the golden " + expectation.imagePath +
                         "; this one is not written";
        return outcome;
      }
      // Nothing is queued again, since the earlier entry already writes these bytes.
      outcome.passed = true;
      outcome.goldenWritten = expectation.imagePath;
      outcome.detail = "the same picture as an earlier expectation";
      return outcome;
    }
  // Uses a tolerance of 0 so that the detail counts each changed pixel, not just those beyond the
  // expectation's own limit.
  const Comparison before = Compare(actual, expectation.golden, 0);
  outcome.passed = true;
  outcome.goldenWritten = expectation.imagePath;
  // Tested before the size, so that a golden with no pixels yet is called new instead of being
  // described as a size change.
  if (expectation.golden.pixels.empty())
    outcome.detail = "new";
  else if (!before.sameSize)
    outcome.detail = "was " + std::to_string(expectation.golden.width) + " x " + std::to_string(expectation.golden.height);
  else if (before.differing == 0)
    outcome.detail = "unchanged";
  else
    outcome.detail = std::to_string(before.differing) + " pixels changed";
  goldens_.push_back(std::move(golden));
  return outcome;
}

// Passes when no report of the whole run reaches the given severity. This relies on the Severity
// values being ordered from mild to grave.
Outcome Runner::CheckReports(const Expectation& expectation) const {
  Outcome outcome;
  std::vector<gauge_host::Report> found;
  for (const gauge_host::Report& report : host_->trace().Reports())
    if (report.severity >= expectation.severity) found.push_back(report);
  outcome.passed = found.empty();
  /* The reports themselves are listed on their own lines; name the first few here. */
  const size_t count = found.size();
  if (found.size() > kMaxNamedReports) found.resize(kMaxNamedReports);
  outcome.detail = std::to_string(count) + " found, the first: " +
                   ListText(found, [](const gauge_host::Report& report) {
                     return std::string(gauge_host::SeverityName(report.severity)) + " " +
                            gauge_host::ReportCodeName(report.code) + " \"" + report.text + "\"";
                   });
  return outcome;
}

// Needs the finished trace and the captured pictures, so it runs after Drive. Image checks may
// queue files, which is why it also precedes MakeReport and MakeSummary.
void Runner::CheckAfterRun() {
  for (size_t i = 0; i < scenario_.expectations.size(); ++i) {
    const Expectation& expectation = scenario_.expectations[i];
    Outcome& outcome = outcomes_[i];
    switch (expectation.kind) {
      case Expectation::Kind::kTag: break; /* checked as its frame ended */
      case Expectation::Kind::kMessages: outcome = CheckMessages(expectation); break;
      case Expectation::Kind::kSounds: outcome = CheckSounds(expectation); break;
      case Expectation::Kind::kImage: outcome = CheckImage(expectation, i); break;
      case Expectation::Kind::kNoReports: outcome = CheckReports(expectation); break;
    }
    // The check methods return a fresh Outcome with a null pointer, which overwrites the one set
    // in Run. MakeReport and MakeSummary dereference it, so it has to be set again.
    outcome.expectation = &expectation;
  }
}

void Runner::AddPicture(const std::string& name, const Picture& picture) {
  OutputFile file{name, {}};
  // A picture that cannot be encoded is not queued. MakeReport therefore looks in files_ before it
  // links a saved frame or the sheet.
  if (EncodePng(picture, &file.bytes)) files_.push_back(std::move(file));
}

// Queues the files of each saved frame and collects one tile per frame for the contact sheet.
// Frames captured just for an image expectation get neither.
void Runner::MakePictures() {
  std::vector<SheetTile> tiles;
  for (int frame : scenario_.saveFrames) {
    const Captured& captured = captured_.at(frame);
    AddPicture(FrameFile(frame, ""), captured.panel);
    if (scenario_.scale > 1) AddPicture(FrameFile(frame, "-x" + std::to_string(scenario_.scale)), Scale(captured.panel, scenario_.scale));
    if (scenario_.saveGauges)
      for (size_t g = 0; g < gaugeNames_.size() && g < captured.gauges.size(); ++g)
        AddPicture(FrameFile(frame, "-" + FilePart(gaugeNames_[g])), captured.gauges[g]);
    std::string label = "frame " + std::to_string(frame);
    // Joins the notes of the frame's entries. The label has no colon until the first note is
    // added, so two notes give "frame 12: gear down; lights on".
    for (const TimelineEntry& entry : scenario_.timeline)
      if (entry.frame == frame && !entry.note.empty()) label += (label.find(':') == std::string::npos ? ": " : "; ") + entry.note;
    tiles.push_back({label, &captured.panel});
  }
  if (!scenario_.contactSheet || tiles.empty()) return;
  if (tiles.size() > kMaxSheetTiles) {
    std::vector<SheetTile> sampled;
    // Spreads the picks evenly and keeps the first and last frame. With 100 tiles, i = 0, 1 and 39
    // pick tiles 0, 2 and 99. No tile is picked twice, because the step is above 1 whenever this
    // branch runs.
    for (size_t i = 0; i < kMaxSheetTiles; ++i) sampled.push_back(tiles[i * (tiles.size() - 1) / (kMaxSheetTiles - 1)]);
    tiles = std::move(sampled);
  }
  gauge_formats::Font font;
  // A missing label font does not stop the run; the sheet is then made with a null font.
  const bool haveFont = ReadLabelFont(options_.assetDirs, &font);
  AddPicture("sheet.png", ContactSheet(tiles, scenario_.scale, haveFont ? &font : nullptr));
}

// Runs after MakePictures, because it links only those frame pictures and that sheet which are
// really queued in files_.
void Runner::MakeReport() {
  ReportInput input;
  input.scenario = &scenario_;
  input.trace = &host_->trace();
  input.gaugeNames = gaugeNames_;
  std::set<std::string> written;
  for (const OutputFile& file : files_) written.insert(file.name);
  for (int frame : scenario_.saveFrames)
    if (written.count(FrameFile(frame, ""))) input.framePictures[frame] = FrameFile(frame, "");
  if (written.count("sheet.png")) input.sheet = "sheet.png";
  for (const Outcome& outcome : outcomes_) {
    const Expectation& expectation = *outcome.expectation;
    ReportExpectation entry;
    entry.where = expectation.where;
    entry.name = expectation.name;
    // A report expectation covers the whole run, so it is given frame 0, which the page takes as
    // not tied to a frame.
    entry.frame = expectation.kind == Expectation::Kind::kNoReports ? 0 : expectation.frame;
    entry.passed = outcome.passed;
    entry.detail = outcome.detail;
    entry.difference = outcome.picture;
    entry.actual = outcome.actual;
    entry.expected = outcome.expected;
    if (!outcome.goldenWritten.empty()) entry.goldenWritten = outcome.goldenWritten + " (" + outcome.detail + ")";
    input.expectations.push_back(std::move(entry));
  }
  const std::string html = ReportHtml(input);
  files_.push_back({"report.html", std::vector<uint8_t>(html.begin(), html.end())});
}

// Runs last of the Make methods, since it lists what the others queued. Unlike the console output
// it includes info reports as well.
void Runner::MakeSummary() {
  nlohmann::ordered_json summary;
  summary["scenario"] = scenario_.path;
  summary["frames"] = scenario_.frames;
  summary["messages"] = counts_.messages;
  summary["sounds"] = counts_.sounds;
  nlohmann::ordered_json reports = nlohmann::ordered_json::array();
  for (const gauge_host::Report& report : host_->trace().Reports())
    reports.push_back({{"frame", report.frame},
                       {"severity", gauge_host::SeverityName(report.severity)},
                       {"code", gauge_host::ReportCodeName(report.code)},
                       {"text", report.text}});
  summary["reports"] = reports;
  nlohmann::ordered_json expectations = nlohmann::ordered_json::array();
  size_t failed = 0;
  for (const Outcome& outcome : outcomes_) {
    nlohmann::ordered_json entry = {{"where", outcome.expectation->where},
                            {"name", outcome.expectation->name},
                            {"passed", outcome.passed}};
    if (!outcome.passed) {
      entry["detail"] = outcome.detail;
      ++failed;
    }
    if (!outcome.picture.empty()) {
      entry["difference"] = outcome.picture;
      entry["actual"] = outcome.actual;
      entry["expected"] = outcome.expected;
    }
    if (!outcome.goldenWritten.empty()) entry["goldenWritten"] = outcome.goldenWritten;
    expectations.push_back(entry);
  }
  summary["expectations"] = expectations;
  // A scenario without expectations counts as passed.
  summary["passed"] = failed == 0;
  nlohmann::ordered_json written = nlohmann::ordered_json::array();
  // trace.jsonl is named by hand because it is queued further down. summary.json does not list
  // itself.
  for (const OutputFile& file : files_) written.push_back(file.name);
  written.push_back("trace.jsonl");
  summary["files"] = written;

  const std::string trace = host_->trace().ToJsonLines();
  files_.push_back({"trace.jsonl", std::vector<uint8_t>(trace.begin(), trace.end())});
  const std::string text = summary.dump(2) + "\n";
  files_.push_back({"summary.json", std::vector<uint8_t>(text.begin(), text.end())});
}

// Stops at the first failure, and files already written stay in place. summary.json was queued
// last, so it is written after the files it names.
bool Runner::WriteOutputs() {
  std::error_code code;
  // The error_code form reports a failure through code instead of throwing. u8path reads the path
  // as UTF-8 whatever the platform's own encoding.
  std::filesystem::create_directories(std::filesystem::u8path(options_.outDir), code);
  if (code) return Fail("cannot make the output directory " + options_.outDir + ": " + code.message());
  /* Goldens first: a golden that cannot be written fails the run before any
   * output claims it was. */
  for (const OutputFile& golden : goldens_) {
    std::string error;
    const std::filesystem::path parent = std::filesystem::u8path(golden.name).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, code);
    if (!gauge_formats::WriteFileAtomic(golden.name, golden.bytes, &error)) return Fail(error);
  }
  for (const OutputFile& file : files_) {
    std::string error;
    if (!gauge_formats::WriteFileAtomic(JoinPath(options_.outDir, file.name), file.bytes, &error)) return Fail(error);
  }
  return true;
}

// The totals and goldens go to out; the single reports and failed expectations go to err, so a
// caller can separate them.
void Runner::PrintSummary() const {
  const auto reports = host_->trace().Reports();
  size_t passed = 0;
  for (const Outcome& outcome : outcomes_) passed += outcome.passed;
  size_t pictures = 0;
  for (const OutputFile& file : files_) pictures += file.name.ends_with(".png");

  std::fprintf(out_, "gauge-host: %s\n", scenario_.path.c_str());
  std::fprintf(out_, "  frames        %d\n", scenario_.frames);
  std::fprintf(out_, "  messages      %zu (%zu getd, %zu answered; %zu setd)\n", counts_.messages, counts_.gets,
               counts_.answered, counts_.messages - counts_.gets);
  std::fprintf(out_, "  sounds        %zu (%zu not found)\n", counts_.sounds, counts_.missingSounds);
  std::fprintf(out_, "  reports       %zu errors, %zu warnings, %zu info\n", counts_.errors, counts_.warnings, counts_.infos);
  std::fprintf(out_, "  expectations  %zu passed, %zu failed\n", passed, outcomes_.size() - passed);
  std::fprintf(out_, "  written       %s: %zu pictures%s, trace.jsonl, summary.json, report.html\n",
               options_.outDir.c_str(), pictures,
               scenario_.contactSheet && !scenario_.saveFrames.empty() ? " (sheet.png shows the saved frames)" : "");
  for (const Outcome& outcome : outcomes_)
    if (!outcome.goldenWritten.empty())
      std::fprintf(out_, "  golden        %s written (%s)\n", outcome.goldenWritten.c_str(), outcome.detail.c_str());
  std::fflush(out_); /* so that a terminal showing both streams shows the summary first */
  size_t listed = 0;
  for (const auto& report : reports) {
    if (report.severity == Severity::kInfo) continue;
    // Counts only warnings and errors, since info reports are skipped above. The eleventh prints
    // the pointer to summary.json once and ends the list.
    if (++listed > kMaxListedReports) {
      std::fprintf(err_, "  ... more reports in %s\n", JoinPath(options_.outDir, "summary.json").c_str());
      break;
    }
    std::fprintf(err_, "%s: frame %d: %s: %s\n", gauge_host::SeverityName(report.severity), report.frame,
                 gauge_host::ReportCodeName(report.code), report.text.c_str());
  }
  for (const Outcome& outcome : outcomes_) {
    if (outcome.passed) continue;
    // The joined path is a temporary that lives until the end of this call, so its c_str() is
    // valid while fprintf reads it.
    std::fprintf(err_, "FAILED %s \"%s\": %s%s\n", outcome.expectation->where.c_str(), outcome.expectation->name.c_str(),
                 outcome.detail.c_str(),
                 outcome.picture.empty() ? "" : ("; difference picture " + JoinPath(options_.outDir, outcome.picture)).c_str());
  }
  std::fflush(out_);
  std::fflush(err_);
}

// Failed expectations do not stop the run: the outputs are still written and the summary printed,
// and then kExitFailed is returned. kExitCannotRun means the panel, a name or a click could not be
// resolved, or an output could not be written.
int Runner::Run() {
  gauge_host::HostOptions hostOptions;
  hostOptions.pluginDirs = options_.pluginDirs;
  hostOptions.assetDirs = options_.assetDirs;
  host_ = std::make_unique<Host>(hostOptions);
  driver_ = std::make_unique<gauge_engine::FrameDriver>(host_.get());
  timeline_ = TimelineOf(scenario_);
  outcomes_.resize(scenario_.expectations.size());
  // Set before the run so that outcomes of tag checks have their expectation too. outcomes_ keeps
  // its size from here on, and index i means the same expectation in both lists.
  for (size_t i = 0; i < outcomes_.size(); ++i) outcomes_[i].expectation = &scenario_.expectations[i];

  // Applied before the panel is loaded, so that gauges already find the starting state while they
  // load.
  driver_->Apply(scenario_.initial);
  std::string error;
  if (!host_->LoadPanel(scenario_.panelPath, &error)) {
    Fail(scenario_.path + ": panel: " + error);
    return kExitCannotRun;
  }
  if (!CheckNames()) return kExitCannotRun;
  // Copied before Drive, whose shutdown ends the use of the gauges. The report and the picture
  // file names need the names afterwards.
  for (const auto& gauge : host_->gauges()) gaugeNames_.push_back(gauge->name());
  Drive();
  counts_ = CountRun(host_->trace());
  CheckAfterRun();
  MakePictures();
  MakeReport();
  MakeSummary();
  if (!WriteOutputs()) return kExitCannotRun;
  PrintSummary();
  for (const Outcome& outcome : outcomes_)
    if (!outcome.passed) return kExitFailed;
  return kExitPassed;
}

}  // namespace

// Stops at the first click that cannot be resolved and leaves its message in error. Targets added
// for earlier clicks remain, so use them only when this returns true.
bool ResolveClicks(const Scenario& scenario, const Host& host, ClickTargets* targets, std::string* error) {
  for (const TimelineEntry& entry : scenario.timeline)
    for (const Click& click : entry.clicks)
      if (!gauge_engine::ResolveClick(host, click, scenario.path, targets, error)) return false;
  return true;
}

// Passes on the address of each entry's change, not a copy. The scenario must outlive the returned
// timeline, and its entries must not be moved meanwhile.
gauge_engine::Timeline TimelineOf(const Scenario& scenario) {
  gauge_engine::Timeline timeline;
  for (const TimelineEntry& entry : scenario.timeline) timeline.Add(entry.frame, &entry.change, entry.clicks);
  return timeline;
}

// Builds a new Runner for each call, so no pictures, outcomes or queued files carry over from one
// run to the next.
int RunScenario(const Scenario& scenario, const RunOptions& options, std::FILE* out, std::FILE* err) {
  return Runner(scenario, options, out, err).Run();
}

}  // namespace gauge_app
