/* run.cpp - drives a scenario frame by frame, checks it, writes what it saw.
 *
 * The frame driver makes frame N: the state changes of every timeline entry
 * for N (in file order), the draw of every gauge, the pictures of N, the
 * clicks of N; the tag expectations of N are checked after it. Messages and
 * sounds count to frame N when the host sent or played them during that draw
 * or those clicks.
 */
#include "app/run/run.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "output/file_names.h"
#include "formats/font_file.h"
#include "formats/formats_io.h"
#include "output/output_set.h"
#include "app/run/outputs.h"
#include "app/run/picture_queue.h"
#include "app/run/pictures.h"
#include "app/run/recorder.h"
#include "app/run/report.h"
#include "output/text.h"
#include "engine/worker.h"
#include "engine/worker_watch.h"
#include "output/console.h"

namespace gauge_app {
namespace {

using gauge_host::DataValue;
using gauge_host::Gauge;
using gauge_host::Host;
using gauge_host::SameReal;
using gauge_host::SameValue;
using gauge_host::Severity;

// Caps what ListText writes, so a frame with hundreds of messages still gives a detail that fits a
// line; the full count follows the cut list.
constexpr size_t kMaxListedItems = 12;
// Caps the warnings and errors PrintSummary repeats on the error stream. Info reports are skipped
// before they are counted, so they use up none of the ten.
constexpr size_t kMaxListedReports = 10;
/* Lines of the worker's own output shown under the verdict; summary.json holds them all. */
constexpr size_t kMaxListedOutputLines = 20;
// Smaller than kMaxListedItems, so the list of named reports in CheckReports is never cut a second
// time by ListText.
constexpr size_t kMaxNamedReports = 3;

// The type goes in front so that an integer 1 and a real 1 read differently in a failure's detail,
// where both may print the same digits.
std::string ValueText(const DataValue& value) {
  return value.type == DataValue::Type::kInt ? "int " + std::to_string(value.intValue) : "real " + RealTextShortest(value.realValue);
}

// Writes just the parts the scenario states: a message given by id and tag alone shows those two
// codes, and one with a type and a value shows them after the codes. A field missing from the text
// is therefore one that Matches does not compare.
std::string ExpectedText(const ExpectedMessage& message) {
  std::string text = gauge_host::FourCCText(message.id) + " " + gauge_host::FourCCText(message.tag);
  if (message.type) text += *message.type == kDataTypeInt ? " int" : " real";
  if (message.intValue) text += " " + std::to_string(*message.intValue);
  if (message.realValue) text += " " + RealTextShortest(*message.realValue);
  return text;
}

// The id and the tag must agree; type, integer and real are compared where the expectation holds
// them, and an unset one accepts whatever was sent. Reals go through SameReal instead of ==, so
// the rule for equal reals stays in one place.
bool Matches(const ExpectedMessage& expected, const HostMessage& actual) {
  if (expected.id != actual.id || expected.tag != actual.dataTag) return false;
  if (expected.type && *expected.type != actual.dataType) return false;
  if (expected.intValue && actual.intData != *expected.intValue) return false;
  if (expected.realValue && !SameReal(actual.realData, *expected.realValue)) return false;
  return true;
}

// Joins the items with commas after passing each through show. No items give "none"; 14 items give
// the first 12 and then ", ... (14 in all)", while exactly 12 are listed with no such tail.
template <typename T, typename Show>
std::string ListText(const std::vector<T>& items, Show show) {
  if (items.empty()) return "none";
  std::string text;
  for (size_t i = 0; i < items.size() && i < kMaxListedItems; ++i) text += (i ? ", " : "") + show(items[i]);
  if (items.size() > kMaxListedItems) text += ", ... (" + std::to_string(items.size()) + " in all)";
  return text;
}

// Frame 7 with the suffix "-x2" becomes "frame-0007-x2.png". The padding keeps names in frame
// order when sorted as text, up to frame 9999. Pictures, MakePictures and MakeReport each build
// names here, and MakeReport finds its pictures by comparing them, so the pattern must stay the
// same for all three.
std::string FrameFile(int frame, const std::string& suffix) {
  char text[32];
  std::snprintf(text, sizeof text, "frame-%04d", frame);
  return text + suffix + ".png";
}


/* Shared with the picture queue's jobs, which read them on their threads:
 * a frame's pictures are copied from the worker's message once. */
struct Captured {
  // Held for every frame whose pictures came, saved or not, since CheckImage and the contact sheet
  // read them after the run.
  std::shared_ptr<const Picture> panel;
  std::vector<std::shared_ptr<const Picture>> gauges; /* by Gauge::index() */
};

// The result of one expectation, at the same index in outcomes_ as its expectation has in the
// scenario. Tags fills it during the run, CheckAfterRun fills or replaces it afterwards, and the
// report, the summary, the printout and the exit code all read it.
struct Outcome {
  const Expectation* expectation = nullptr;
  bool passed = false;
  // Also set on some passes: CheckSounds and CheckReports always fill it, and UpdateGolden uses it
  // to say what changed. A text here is thus no sign of failure; ask passed.
  std::string detail; /* what was found, for a failure */
  std::string picture; /* difference picture written for it, if any */
  std::string actual, expected; /* with a difference picture: the picture as drawn, the golden as read */
  std::string goldenWritten;    /* --update-goldens: the golden file to be written instead of comparing */
  std::string accept;           /* a failed golden: the command that makes this run's picture its golden */
};

/* Everything the run will write, kept until the run is over. */
struct OutputFile {
  // A name within the output directory for entries of files_, but the golden's own path for
  // entries of goldens_.
  std::string name;
  std::vector<uint8_t> bytes;
  // When true, bytes is empty: the entry stands in files_ just so that the report and the summary
  // can list the picture.
  bool written = false; /* already in the output set (a picture, as it was encoded) */
};

/* The run as the supervisor sees it: what the engine's worker reports comes
 * in through the EngineListener calls, is checked against the scenario, and
 * is written once the run is over (or stopped by a fault). */
class Runner : public gauge_engine::EngineListener {
 public:
  // Scenario and options are kept by reference, so both must outlive the Runner. The streams are
  // borrowed too; nothing here closes them.
  Runner(const Scenario& scenario, const RunOptions& options, std::FILE* out, std::FILE* err)
      : scenario_(scenario), options_(options), out_(out), err_(err) {}

  int Run();

  bool Loaded(const gauge_engine::LoadedPanel& loaded, std::string* error) override;
  void Event(const gauge_host::TraceEvent& event) override;
  void Pictures(gauge_engine::FramePictures&& pictures) override;
  void Tags(const gauge_engine::FrameTags& tags) override;

 private:
  // Returns false so that a bool method can report and leave in one statement, as in "return
  // Fail(error)". Run calls it for the message alone and picks the exit code itself.
  bool Fail(const std::string& message) {
    gauge_output::Print(err_, "gauge-host: %s\n", message.c_str());
    return false;
  }
  bool OpenOutputs(std::string* error);
  void CheckAfterRun();
  Outcome CheckMessages(const Expectation& expectation) const;
  Outcome CheckSounds(const Expectation& expectation) const;
  Outcome CheckImage(const Expectation& expectation, size_t number);
  Outcome UpdateGolden(const Expectation& expectation, const Picture& actual);
  GoldenUpdate ModeFor(const Expectation& expectation) const;
  std::string AcceptCommand(const Expectation& expectation, GoldenUpdate mode) const;
  bool CheckGoldenOptions();
  bool RemoveStaleGoldens();
  Outcome CheckReports(const Expectation& expectation) const;
  bool FailsTheRun(const gauge_host::Report& report) const;
  void AddPicture(const std::string& name, const Picture& picture);
  std::string SheetLabel(int frame) const;
  void StartSheet(uint32_t panelWidth, uint32_t panelHeight);
  void MakePictures();
  PictureQueue::Write WritePicture();
  void MakeReport();
  void MakeSummary();
  bool WriteOutputs();
  void PrintSummary() const;
  void PrintWorkerOutput() const;
  void PrintVerdict() const;

  // These references stand before recorder_ and savedFrames_, whose initializers read them.
  // Members are initialized in the order they are declared, so moving the references below would
  // have those initializers use unbound references.
  const Scenario& scenario_;
  const RunOptions& options_;
  std::FILE* out_;
  std::FILE* err_;
  gauge_engine::Verdict verdict_;
  /* The gauges by Gauge::index(), known past shutdown by name and index only;
   * made before the recorder, which keeps its address. */
  std::vector<std::string> gaugeNames_;
  /* The run's events as they come: into trace.jsonl, the page and the counts;
   * it keeps only what the expectations and the summary need. */
  RunRecorder recorder_{scenario_, &gaugeNames_, options_.engine.rawAddresses};
  // Null until OpenOutputs succeeds, and tested as the sign of that: Pictures queues nothing while
  // it is null, and Run opens the outputs itself if the worker stopped before Loaded did.
  std::unique_ptr<gauge_output::OutputSet> set_;
  std::unique_ptr<ChromeTrace> chrome_; /* --chrome-trace */
  // Set by each frame event. After a fault, CheckAfterRun compares it with an expectation's frame
  // to tell "not reached" from a real failure.
  int lastFrame_ = 0; /* the last frame the engine began */
  RunCounts counts_; /* of the whole run, once it is over */
  std::map<int, Captured> captured_;
  std::vector<Outcome> outcomes_; /* in the order of scenario_.expectations */
  // Tells a tag expectation that failed its check from one whose check never came, since passed is
  // false in both cases. Only Tags sets entries.
  std::vector<bool> decided_;     /* by expectation: checked (tag expectations as their frame ended) */
  // Gathered in this order: pictures of failed image expectations, the saved pictures and sheet,
  // report.html, summary.json. MakeReport and MakeSummary read what is already here, so each sees
  // the entries made before it.
  std::vector<OutputFile> files_;
  /* The saved frames' pictures, encoded beside the run as they arrive and
   * put in the output set as each is done. */
  PictureQueue pictures_{PictureQueue::DefaultThreads()};
  // The saved frames again as a set, for the lookup made each time pictures arrive; the vector in
  // the scenario keeps the order in which they are listed.
  std::set<int> savedFrames_{scenario_.saveFrames.begin(), scenario_.saveFrames.end()};
  /* The contact sheet as the queue builds it while the frames come: its
   * tile for each saved frame on it, and whether every tile went in as
   * planned (a fault, or a panel of another size, leaves it to be made
   * whole after the run). */
  bool sheetStarted_ = false;
  std::map<int, size_t> sheetTiles_; /* frame -> tile */
  uint32_t sheetPanelWidth_ = 0, sheetPanelHeight_ = 0;
  // Compared with the size of sheetTiles_ after the run: fewer tiles added than planned means the
  // sheet the queue built has gaps and must not be used.
  size_t sheetTilesAdded_ = 0;
  bool sheetSpoilt_ = false;
  std::vector<OutputFile> goldens_; /* --update-goldens: by path, written before files_ */
  std::vector<std::string> gaugeFileParts_; /* the same, unique as file-name parts */
  std::vector<std::string> staleGoldens_;   /* PNGs beside the goldens that no expectation names */
  std::vector<std::string> removedGoldens_; /* those of them --remove-stale-goldens removed */
  std::map<std::string, int> expectationGauges_; /* name -> Gauge::index() */
};

/* Names can only be checked against the loaded panel; they are checked
 * before the first frame so that a typo costs no run. The output set is
 * opened only then, so a refused run writes nothing. */
bool Runner::Loaded(const gauge_engine::LoadedPanel& loaded, std::string* error) {
  // Must come before OpenOutputs and the first frame: the recorder holds the address of this
  // vector, and Pictures takes the file names of gauges from gaugeFileParts_ by the same index.
  gaugeNames_ = loaded.gauges;
  gaugeFileParts_ = gauge_output::UniqueFileParts(gaugeNames_);
  for (const Expectation& expectation : scenario_.expectations) {
    // An empty gauge name means the whole panel for an image and every gauge for messages and
    // sounds, so there is no name to look up.
    if (expectation.gauge.empty()) continue;
    const auto it = std::find(gaugeNames_.begin(), gaugeNames_.end(), expectation.gauge);
    if (it == gaugeNames_.end()) {
      std::string names;
      for (const std::string& name : gaugeNames_) names += (names.empty() ? "" : ", ") + name;
      *error = scenario_.path + ": " + expectation.where + ".gauge: no gauge named \"" + expectation.gauge +
               "\" on the panel (it has: " + (names.empty() ? "none" : names) + ")";
      return false;
    }
    // The checks later fetch this index with at(), which throws for a name that is not there. Each
    // name an expectation uses must therefore be entered here before any check runs.
    expectationGauges_[expectation.gauge] = int(it - gaugeNames_.begin());
  }
  if (!OpenOutputs(error)) return false;
  StartSheet(loaded.width, loaded.height);
  return true;
}

/* The tiles MakePictures would put on the sheet if every saved frame is
 * drawn, planned now from the panel's size so that each can be drawn as
 * its frame comes. */
void Runner::StartSheet(uint32_t panelWidth, uint32_t panelHeight) {
  // Each early return from here on leaves sheetStarted_ false. That loses no sheet: MakePictures
  // then composes it from the captured panels once the run is over.
  const std::vector<int>& saved = scenario_.saveFrames;
  if (!scenario_.contactSheet || saved.empty() || panelWidth == 0 || panelHeight == 0 || scenario_.scale < 1) return;
  const std::vector<int> frames = SheetSample(saved);
  // The position in the sample is the tile number. If the sample is frames 10, 20 and 30, then
  // frame 20 goes to tile 1, whatever the order in which the pictures arrive.
  for (size_t i = 0; i < frames.size(); ++i) sheetTiles_[frames[i]] = i;
  if (sheetTiles_.size() != frames.size()) return; /* a frame twice: not a sheet the queue can build */
  gauge_formats::Font font;
  const bool haveFont = ReadLabelFont(options_.engine.paths.assets, &font);
  const uint32_t scale = uint32_t(scenario_.scale);
  // The layout needs the size of a tile after scaling: a panel of 400 x 300 at scale 2 gives tiles
  // of 800 x 600. Without a label font the layout and the sheet both get a null font, so the two
  // agree on the space for labels.
  const SheetLayout layout(frames.size(), panelWidth * scale, panelHeight * scale, haveFont ? &font : nullptr);
  // Kept unscaled, because Pictures compares them with the panel as the worker sends it.
  sheetPanelWidth_ = panelWidth;
  sheetPanelHeight_ = panelHeight;
  sheetStarted_ = pictures_.StartSheet("sheet.png", layout, scenario_.scale, haveFont ? &font : nullptr);
}

// Joins the notes of all timeline entries for the frame, in timeline order. The first note follows
// a colon and later ones a semicolon, told apart by whether the label holds a colon yet: frame 12
// with the notes "power on" and "dim" gives "frame 12: power on; dim".
std::string Runner::SheetLabel(int frame) const {
  std::string label = "frame " + std::to_string(frame);
  for (const TimelineEntry& entry : scenario_.timeline)
    if (entry.frame == frame && !entry.note.empty()) label += (label.find(':') == std::string::npos ? ": " : "; ") + entry.note;
  return label;
}

// Called from Loaded in an ordinary run, or from Run when a fault came before that. From here on
// trace.jsonl is streamed into the set as events come, which is why it never appears in files_ and
// MakeSummary adds its name by hand.
bool Runner::OpenOutputs(std::string* error) {
  set_ = OpenRunOutputs(options_.outDir, err_, error);
  if (!set_) return false;
  recorder_.StreamTo(&set_->Stream("trace.jsonl"));
  return true;
}

void Runner::Event(const gauge_host::TraceEvent& event) {
  using Kind = gauge_host::TraceEvent::Kind;
  // The recorder gets every event, before the optional Chrome trace does; the checks after the run
  // read messages, sounds and reports back from it.
  recorder_.Write(event);
  if (chrome_) chrome_->Add(event);
  if (event.kind == Kind::kFrame) {
    lastFrame_ = event.frame;
    const int frames = scenario_.frames;
    // A run of fewer than 100 frames gets step 0 and prints no progress. With 250 frames the step
    // is 25; with 105 it is 10, so lines come at 10, 20 and so on to 100, and the last frame adds
    // its own at 105.
    const int step = frames >= 100 ? std::max(1, frames / 10) : 0;
    if (options_.progress && step > 0 && (event.frame % step == 0 || event.frame == frames)) {
      gauge_output::Print(err_, "frame %d/%d\n", event.frame, frames);
      std::fflush(err_);
    }
  }
}

void Runner::Pictures(gauge_engine::FramePictures&& pictures) {
  const int frame = pictures.frame;
  // The pictures are kept before the test for saved frames below, because an image expectation may
  // name a frame that is not saved. Such a frame is captured for CheckImage, but nothing is queued
  // for it.
  Captured& captured = captured_[frame];
  captured.panel = std::make_shared<const Picture>(std::move(pictures.panel));
  // Should the same frame arrive again, its gauges replace the earlier ones instead of being
  // appended, which would shift every index.
  captured.gauges.clear();
  for (Picture& gauge : pictures.gauges) captured.gauges.push_back(std::make_shared<const Picture>(std::move(gauge)));
  if (!set_ || savedFrames_.count(frame) == 0) return;
  /* The same pictures MakePictures lists, in its order. */
  pictures_.Add(FrameFile(frame, ""), captured.panel, 1);
  // At scale 1 the enlarged picture would equal the plain one, so it is neither queued here nor
  // listed by MakePictures. The two conditions must change together.
  if (scenario_.scale > 1) pictures_.Add(FrameFile(frame, "-x" + std::to_string(scenario_.scale)), captured.panel, scenario_.scale);
  if (scenario_.saveGauges)
    for (size_t g = 0; g < gaugeNames_.size() && g < captured.gauges.size(); ++g)
      pictures_.Add(FrameFile(frame, "-" + gaugeFileParts_[g]), captured.gauges[g], 1);
  if (sheetStarted_) {
    if (auto tile = sheetTiles_.find(frame); tile != sheetTiles_.end()) {
      const Picture& panel = *captured.panel;
      // The layout was planned for the size given at loading, so a panel of another size, or one
      // whose pixel count does not fit its size, cannot go into its tile. One such panel spoils
      // the whole sheet, and MakePictures composes a new one.
      if (panel.width == sheetPanelWidth_ && panel.height == sheetPanelHeight_ &&
          panel.pixels.size() == size_t(sheetPanelWidth_) * sheetPanelHeight_) {
        pictures_.AddTile(tile->second, SheetLabel(frame), captured.panel);
        ++sheetTilesAdded_;
      } else {
        sheetSpoilt_ = true;
      }
    }
  }
  // Takes what is already encoded while the run goes on, so that finished pictures do not pile up
  // in memory until the end.
  pictures_.TakeFinished(WritePicture());
}

// The callback holds this Runner and uses set_, so it may be called only once the outputs are
// open. Pictures returns before this point without them, and Run opens them before MakePictures.
PictureQueue::Write Runner::WritePicture() {
  return [this](const std::string& name, const std::vector<uint8_t>& png) { set_->WriteFile(name, png); };
}

// Checks the tag expectations of the frame that just ended, against the values held at that
// moment; later frames may change them, so this cannot wait until the run is over.
void Runner::Tags(const gauge_engine::FrameTags& tags) {
  for (size_t i = 0; i < scenario_.expectations.size(); ++i) {
    const Expectation& expectation = scenario_.expectations[i];
    if (expectation.kind != Expectation::Kind::kTag || expectation.frame != tags.frame) continue;
    // Stays empty if the tag is not in the list. An expectation without a value asks for just
    // that: no value held passes, any value held fails with "expected no value, got ...".
    std::optional<DataValue> actual;
    for (const auto& [tag, value] : tags.values)
      if (tag == expectation.tag) actual = value;
    Outcome& outcome = outcomes_[i];
    decided_[i] = true;
    const std::string expected = expectation.value ? ValueText(*expectation.value) : "no value";
    if (!actual) {
      outcome.passed = !expectation.value;
      outcome.detail = "expected " + expected + ", the host holds no value";
    } else {
      outcome.passed = expectation.value && SameValue(*actual, *expectation.value);
      outcome.detail = "expected " + expected + ", got " + ValueText(*actual);
    }
  }
}

// Takes the frame's messages, drops those of other gauges or of the other phase, and compares the
// rest one to one and in order with the expected list. An empty expected list passes only if
// nothing is left after the filters.
Outcome Runner::CheckMessages(const Expectation& expectation) const {
  Outcome outcome;
  const int gauge = expectation.gauge.empty() ? -1 : expectationGauges_.at(expectation.gauge);
  std::vector<HostMessage> actual;
  for (const gauge_host::MessageExchange& exchange : recorder_.MessagesOfFrame(expectation.frame)) {
    if (gauge >= 0 && exchange.gauge != gauge) continue;
    // With "draw" just the messages sent during DrawGauge stay, with "click" just those during
    // GaugeMouseClick. Any other value of during filters nothing, so both phases are compared as
    // one sequence.
    if (expectation.during == "draw" && exchange.during != "DrawGauge") continue;
    if (expectation.during == "click" && exchange.during != "GaugeMouseClick") continue;
    // Picks which side of the exchange is checked: the message as the gauge sent it, or the
    // message as it was after the host answered.
    actual.push_back(expectation.answered ? exchange.answered : exchange.sent);
  }
  const std::string got = ListText(actual, MessageText);
  // The counts are compared first, so that the loop below can use one index for both lists. The
  // whole list is put in the detail, as a missing message is easier to spot there than from the
  // first mismatch.
  if (actual.size() != expectation.messages.size()) {
    outcome.detail = "expected " + std::to_string(expectation.messages.size()) + " messages, got " +
                     std::to_string(actual.size()) + ": " + got;
    return outcome;
  }
  for (size_t i = 0; i < actual.size(); ++i)
    if (!Matches(expectation.messages[i], actual[i])) {
      outcome.detail = "message " + std::to_string(i + 1) + " of " + std::to_string(actual.size()) + ": expected " +
                       ExpectedText(expectation.messages[i]) + ", got " + MessageText(actual[i]) + " (all: " + got + ")";
      return outcome;
    }
  outcome.passed = true;
  return outcome;
}

Outcome Runner::CheckSounds(const Expectation& expectation) const {
  Outcome outcome;
  const int gauge = expectation.gauge.empty() ? -1 : expectationGauges_.at(expectation.gauge);
  std::vector<std::string> actual;
  for (const gauge_host::SoundEvent& sound : recorder_.SoundsOfFrame(expectation.frame))
    if (gauge < 0 || sound.gauge == gauge) actual.push_back(sound.name);
  // Number, order and names must all agree: expecting "a", "b" fails if "b" was played before "a",
  // and an empty expected list means silence.
  outcome.passed = actual == expectation.sounds;
  const auto quote = [](const std::string& name) { return "\"" + name + "\""; };
  outcome.detail = "expected " + ListText(expectation.sounds, quote) + ", got " + ListText(actual, quote);
  return outcome;
}

// Compares one captured picture with its golden, or hands it to UpdateGolden when the mode for
// this expectation asks for that. The number is the expectation's index and goes into the names of
// its three pictures, so two failures in one run never share a file.
Outcome Runner::CheckImage(const Expectation& expectation, size_t number) {
  Outcome outcome;
  auto it = captured_.find(expectation.frame);
  if (it == captured_.end()) {
    outcome.detail = "frame " + std::to_string(expectation.frame) + " was never drawn";
    return outcome;
  }
  const Captured& captured = it->second;
  const Picture& actual =
      expectation.gauge.empty() ? *captured.panel : *captured.gauges.at(size_t(expectationGauges_.at(expectation.gauge)));
  const GoldenUpdate mode = ModeFor(expectation);
  // Handled before any comparison, since there is no golden to compare with. Without an update
  // mode that covers missing goldens this is a failure, not a pass.
  if (expectation.goldenMissing) {
    if (ShouldWriteGolden(mode, GoldenState::kMissing)) return UpdateGolden(expectation, actual);
    outcome.detail = "the golden " + expectation.imagePath + " is missing; --update-goldens=missing writes it";
    outcome.accept = AcceptCommand(expectation, GoldenUpdate::kMissing);
    return outcome;
  }
  // Two tolerances work together: a pixel counts as differing when a channel is off by more than
  // maxChannelDiff, and maxDifferingPixels such pixels are still accepted. With 2 and 5, five
  // pixels off by 40 pass, a sixth fails, and any number of pixels off by 2 pass.
  const Comparison comparison = Compare(actual, expectation.golden, expectation.maxChannelDiff);
  outcome.passed = expectation.goldenError.empty() && comparison.sameSize &&
                   comparison.differing <= expectation.maxDifferingPixels;
  // A golden that exists but could not be read makes passed false above, so it counts as differing
  // here and can be replaced by an update.
  if (ShouldWriteGolden(mode, outcome.passed ? GoldenState::kMatches : GoldenState::kDiffers))
    return UpdateGolden(expectation, actual);
  if (outcome.passed) return outcome;
  outcome.accept = AcceptCommand(expectation, GoldenUpdate::kChanged);
  // Returns before the pictures are made: an unreadable golden offers nothing to draw a difference
  // from or to show beside the actual picture.
  if (!expectation.goldenError.empty()) {
    outcome.detail = expectation.goldenError;
    return outcome;
  }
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

/* --only-golden PATH names the golden of this expectation: PATH resolved as
 * the scenario's "image" values are. */
bool NamesGolden(const Scenario& scenario, const std::string& only, const Expectation& expectation) {
  const auto normal = [](const std::string& path) { return std::filesystem::u8path(path).lexically_normal(); };
  return expectation.kind == Expectation::Kind::kImage &&
         normal(JoinPath(scenario.directory, only)) == normal(expectation.imagePath);
}

// With no --only-golden, the update mode holds for each expectation. With some given, it holds for
// the goldens they name, and the others are compared as in an ordinary run.
GoldenUpdate Runner::ModeFor(const Expectation& expectation) const {
  if (options_.onlyGoldens.empty()) return options_.goldenUpdate;
  for (const std::string& only : options_.onlyGoldens)
    if (NamesGolden(scenario_, only, expectation)) return options_.goldenUpdate;
  return GoldenUpdate::kNone;
}

// Rebuilds the user's command around the scenario: the program, "run", the scenario, the remaining
// words, then the update options. From the words "gauge-host" and "-v" comes "gauge-host run
// s.json -v --update-goldens=... --only-golden a.png". It gives imageFile, not the resolved path,
// because NamesGolden resolves the option against the scenario's folder again.
std::string Runner::AcceptCommand(const Expectation& expectation, GoldenUpdate mode) const {
  std::string command = options_.commandWords.empty() ? "gauge-host" : options_.commandWords.front();
  command += " run " + ShellWord(scenario_.path);
  for (size_t i = 1; i < options_.commandWords.size(); ++i) command += " " + options_.commandWords[i];
  return command + " --update-goldens=" + GoldenUpdateName(mode) + " --only-golden " + ShellWord(expectation.imageFile);
}

/* Refused before the first frame, so that a typo or a golden that would be
 * written elsewhere costs no run and writes nothing. */
bool Runner::CheckGoldenOptions() {
  std::vector<std::string> images;
  for (const Expectation& expectation : scenario_.expectations)
    if (expectation.kind == Expectation::Kind::kImage) images.push_back(expectation.imageFile);
  // Each --only-golden must match at least one image expectation. A mistyped one would otherwise
  // turn updating off for every golden without a word, as ModeFor gives kNone to what is not
  // named.
  for (const std::string& only : options_.onlyGoldens) {
    const bool used = std::any_of(scenario_.expectations.begin(), scenario_.expectations.end(),
                                  [&](const Expectation& e) { return NamesGolden(scenario_, only, e); });
    if (!used)
      return Fail("--only-golden " + only + ": no image expectation of " + scenario_.path + " uses it (they use: " +
                  ListText(images, [](const std::string& name) { return name; }) + ")");
  }
  // Tests just the goldens this run might write. One outside the folder can still be compared
  // with, as long as its mode is kNone.
  for (const Expectation& expectation : scenario_.expectations)
    if (expectation.kind == Expectation::Kind::kImage && ModeFor(expectation) != GoldenUpdate::kNone &&
        !InsideDirectory(expectation.imagePath, scenario_.directory))
      return Fail(scenario_.path + ": " + expectation.where + ".image: " + expectation.imagePath +
                  " is outside the scenario's folder; goldens are written only inside it");
  return true;
}

// Stops at the first golden that cannot be removed. Those removed so far are noted, so that
// PrintSummary can tell them from the ones merely found.
bool Runner::RemoveStaleGoldens() {
  for (const std::string& path : staleGoldens_) {
    std::string error;
    if (!RemoveGolden(path, scenario_.directory, &error)) return Fail(error);
    removedGoldens_.push_back(path);
  }
  return true;
}

// Encodes the picture and keeps it in goldens_; nothing touches the disk until WriteOutputs. The
// expectation then passes, with the detail telling what changed.
Outcome Runner::UpdateGolden(const Expectation& expectation, const Picture& actual) {
  Outcome outcome;
  OutputFile golden{expectation.imagePath, {}};
  if (!EncodePng(actual, &golden.bytes)) {
    outcome.detail = "cannot encode the picture for " + expectation.imagePath;
    return outcome;
  }
  // Encoded bytes are compared, not pixels. The first expectation on a path decides its picture; a
  // later one passes if it gives the same bytes and fails otherwise, and in neither case is a
  // second entry added.
  for (const OutputFile& earlier : goldens_)
    if (earlier.name == expectation.imagePath) {
      /* Two expectations on one golden: one file cannot hold two pictures. */
      if (earlier.bytes != golden.bytes) {
        outcome.detail = "an earlier expectation writes a different picture to the golden " + expectation.imagePath +
                         "; this one is not written";
        return outcome;
      }
      outcome.passed = true;
      outcome.goldenWritten = expectation.imagePath;
      outcome.detail = "the same picture as an earlier expectation";
      return outcome;
    }
  // The tolerance is 0 whatever the expectation allows, so the detail counts each pixel that
  // changes in the file, including changes that a comparison would have accepted.
  const Comparison before = Compare(actual, expectation.golden, 0);
  outcome.passed = true;
  outcome.goldenWritten = expectation.imagePath;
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

Outcome Runner::CheckReports(const Expectation& expectation) const {
  Outcome outcome;
  std::vector<gauge_host::Report> found;
  for (const gauge_host::Report& report : recorder_.reports())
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

// Runs once, after the recorder is finished, and leaves every outcome settled. Tag results were
// made during the run and are kept; the other kinds are worked out here from what was recorded and
// captured.
void Runner::CheckAfterRun() {
  for (size_t i = 0; i < scenario_.expectations.size(); ++i) {
    const Expectation& expectation = scenario_.expectations[i];
    Outcome& outcome = outcomes_[i];
    // Matters only after a fault. A no-reports expectation has no frame of its own and can always
    // be judged by the reports that came. If the run stopped in frame 8, an expectation for frame
    // 8 is still checked against what was seen, while one for frame 9 is "not reached".
    const bool reached = expectation.kind == Expectation::Kind::kNoReports || expectation.frame <= lastFrame_;
    if (verdict_.fault() && !reached) {
      outcome.passed = false;
      outcome.detail = "not reached: the run stopped in frame " + std::to_string(verdict_.frame);
      outcome.expectation = &expectation;
      continue;
    }
    switch (expectation.kind) {
      case Expectation::Kind::kTag:
        /* Checked as its frame ended; a fault inside the frame ended it first. */
        if (!decided_[i]) {
          outcome.passed = false;
          outcome.detail = "not checked: the run stopped in frame " + std::to_string(verdict_.frame);
        }
        break;
      case Expectation::Kind::kMessages: outcome = CheckMessages(expectation); break;
      case Expectation::Kind::kSounds: outcome = CheckSounds(expectation); break;
      case Expectation::Kind::kImage: outcome = CheckImage(expectation, i); break;
      case Expectation::Kind::kNoReports: outcome = CheckReports(expectation); break;
    }
    // Needed again although Run set it: the checks return a new Outcome whose pointer is null, and
    // the report and summary follow it without a test.
    outcome.expectation = &expectation;
  }
}

/* The pictures of a failed image expectation, encoded here: few, and made after the run. */
void Runner::AddPicture(const std::string& name, const Picture& picture) {
  OutputFile file{name, {}};
  // A picture that cannot be encoded gets no entry, so it is missing from the list of files as
  // well.
  if (EncodePng(picture, &file.bytes)) files_.push_back(std::move(file));
}

// Lists the saved pictures and waits for the queue. The frame pictures were queued as they
// arrived, so here their names are built again under the same conditions, while the sheet is
// composed now if the queue did not build it.
void Runner::MakePictures() {
  std::vector<SheetTile> tiles;
  std::vector<std::string> names; /* in the order the summary lists them */
  for (int frame : scenario_.saveFrames) {
    auto found = captured_.find(frame);
    if (found == captured_.end()) continue; /* after a fault: never drawn */
    const Captured& captured = found->second;
    names.push_back(FrameFile(frame, ""));
    if (scenario_.scale > 1) names.push_back(FrameFile(frame, "-x" + std::to_string(scenario_.scale)));
    if (scenario_.saveGauges)
      for (size_t g = 0; g < gaugeNames_.size() && g < captured.gauges.size(); ++g)
        names.push_back(FrameFile(frame, "-" + gaugeFileParts_[g]));
    // The tile holds a plain pointer into captured_, which must stay unchanged while the tiles are
    // in use.
    tiles.push_back({SheetLabel(frame), captured.panel.get()});
  }
  // The queue's sheet is taken only if it was started, no panel had the wrong size, each saved
  // frame was drawn and each planned tile was added. After a fault that skipped a saved frame, the
  // sheet is made again from the frames that were drawn.
  const bool sheetBuilt = sheetStarted_ && !sheetSpoilt_ && tiles.size() == scenario_.saveFrames.size() &&
                          sheetTilesAdded_ == sheetTiles_.size();
  if (scenario_.contactSheet && sheetBuilt) {
    names.push_back("sheet.png"); /* the queue's, its last band perhaps still being deflated */
  } else if (scenario_.contactSheet && !tiles.empty()) {
    tiles = SheetSample(tiles);
    gauge_formats::Font font;
    const bool haveFont = ReadLabelFont(options_.engine.paths.assets, &font);
    pictures_.Add("sheet.png", std::make_shared<const Picture>(ContactSheet(tiles, scenario_.scale, haveFont ? &font : nullptr)), 1,
                  true);
    names.push_back("sheet.png");
  }
  // Has to come before the loop below, which lists just the names the queue did encode.
  pictures_.Finish(WritePicture());
  for (const std::string& name : names)
    if (pictures_.Encoded(name)) files_.push_back({name, {}, true});
}

// Must follow CheckAfterRun and MakePictures: it reads the outcomes through their expectation
// pointers and looks into files_ for the pictures it may show.
void Runner::MakeReport() {
  ReportInput input;
  input.scenario = &scenario_;
  input.frames = &recorder_.frames();
  input.timeline = &recorder_.timeline();
  input.gaugeNames = gaugeNames_;
  if (verdict_.fault()) {
    input.verdict = verdict_.text;
    input.stoppedInFrame = verdict_.frame;
  }
  input.workerOutput = gauge_engine::OutputLines(verdict_.output);
  // FailsTheRun gives a bool, which adds 0 or 1; allowed errors and milder reports are not
  // counted.
  for (const gauge_host::Report& report : recorder_.reports()) input.failingReports += FailsTheRun(report);
  std::set<std::string> written;
  for (const OutputFile& file : files_) written.insert(file.name);
  // Links a frame only if its picture is among the files, so the page points to no picture that
  // was never drawn or failed to encode.
  for (int frame : scenario_.saveFrames)
    if (written.count(FrameFile(frame, ""))) input.framePictures[frame] = FrameFile(frame, "");
  if (written.count("sheet.png")) input.sheet = "sheet.png";
  for (const Outcome& outcome : outcomes_) {
    const Expectation& expectation = *outcome.expectation;
    ReportExpectation entry;
    entry.where = expectation.where;
    entry.name = expectation.name;
    // Frame 0 stands for "no single frame", since a no-reports expectation covers the whole run.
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

// Comes last of the makers, so that files lists the pictures and report.html. The summary's own
// name is not in that list, because its entry is added after the text is finished.
void Runner::MakeSummary() {
  nlohmann::ordered_json summary;
  summary["scenario"] = scenario_.path;
  summary["frames"] = scenario_.frames;
  summary["messages"] = counts_.messages;
  summary["sounds"] = counts_.sounds;
  nlohmann::ordered_json reports = nlohmann::ordered_json::array();
  size_t failingReports = 0;
  for (const gauge_host::Report& report : recorder_.reports()) {
    failingReports += FailsTheRun(report);
    reports.push_back({{"frame", report.frame},
                       {"severity", gauge_host::SeverityName(report.severity)},
                       {"code", gauge_host::ReportCodeName(report.code)},
                       {"text", gauge_output::ValidUtf8(report.text)}});
  }
  summary["reports"] = reports;
  nlohmann::ordered_json expectations = nlohmann::ordered_json::array();
  size_t failed = 0;
  for (const Outcome& outcome : outcomes_) {
    nlohmann::ordered_json entry = {{"where", outcome.expectation->where},
                            {"name", outcome.expectation->name},
                            {"passed", outcome.passed}};
    // A passed expectation carries no detail here, even where its outcome has one.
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
  summary["failingReports"] = failingReports;
  if (verdict_.fault()) {
    summary["verdict"] = verdict_.text;
    summary["stoppedInFrame"] = verdict_.frame;
    /* Where in the author's source; the offset only where there is no line,
     * since it changes with every build of the same source. */
    if (verdict_.site) {
      const gauge_engine::Verdict::Site& site = *verdict_.site;
      summary["site"] = {{"function", site.function}, {"file", site.file}, {"line", site.line}, {"module", site.module}};
      if (site.line == 0) summary["site"]["offset"] = site.offset;
    }
  }
  // The same three conditions decide between kExitPassed and the failing exit codes at the end of
  // Run; a change to one must be made to the other, or the summary and the exit code will
  // disagree.
  summary["passed"] = failed == 0 && failingReports == 0 && !verdict_.fault();
  if (!verdict_.output.empty()) summary["workerOutput"] = gauge_engine::OutputLines(verdict_.output);
  nlohmann::ordered_json written = nlohmann::ordered_json::array();
  for (const OutputFile& file : files_) written.push_back(file.name);
  written.push_back("trace.jsonl");
  summary["files"] = written;

  const std::string text = gauge_output::DumpJson(summary, 2) + "\n";
  files_.push_back({"summary.json", std::vector<uint8_t>(text.begin(), text.end())});
}

// Writes in a fixed order: goldens, removal of stale goldens, the files not yet in the output set,
// then the commit. The first failure ends it with a message, and a failure before the commit
// leaves the output set uncommitted.
bool Runner::WriteOutputs() {
  std::error_code code;
  /* Goldens first: a golden that cannot be written fails the run before any
   * output claims it was. */
  for (const OutputFile& golden : goldens_) {
    std::string error;
    const std::filesystem::path parent = std::filesystem::u8path(golden.name).parent_path();
    // The code is not looked at: if the folder could not be made, the write that follows is what
    // reports it.
    if (!parent.empty()) std::filesystem::create_directories(parent, code);
    if (!gauge_formats::WriteFileAtomic(golden.name, golden.bytes, &error)) return Fail(error);
  }
  if (options_.removeStaleGoldens && !RemoveStaleGoldens()) return false;
  // Entries marked written are skipped because their bytes are empty here; writing them again
  // would put an empty file in place of the picture.
  for (const OutputFile& file : files_)
    if (!file.written) set_->WriteFile(file.name, file.bytes);
  std::string error;
  if (!set_->Commit(&error)) return Fail(error + "; the earlier outputs there are as they were");
  return true;
}

/* Under the verdict: what the worker printed, each line marked and escaped,
 * so none of it passes for a line of ours. */
void Runner::PrintWorkerOutput() const {
  const std::vector<std::string> lines = gauge_engine::OutputLines(verdict_.output);
  if (lines.empty()) return;
  gauge_output::Print(err_, "  the plug-in's worker printed:\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    // Reached only if there are more lines than the limit: of 25 lines, 20 are shown and this line
    // says 5 more. Exactly 20 lines are shown without it.
    if (i == kMaxListedOutputLines) {
      gauge_output::Print(err_, "  | ... %zu more lines in %s\n", lines.size() - i, JoinPath(options_.outDir, "summary.json").c_str());
      break;
    }
    gauge_output::Print(err_, "  | %s\n", lines[i].c_str());
  }
}

/* The verdict's line, then the plug-in's frames under it. */
void Runner::PrintVerdict() const {
  if (!verdict_.fault()) return;
  gauge_output::Print(err_, "%s\n", gauge_output::OneLine(verdict_.text).c_str());
  for (const std::string& line : verdict_.stack) gauge_output::Print(err_, "    %s\n", gauge_output::OneLine(line).c_str());
  if (!verdict_.advice.empty()) gauge_output::Print(err_, "  %s\n", gauge_output::OneLine(verdict_.advice).c_str());
}

// Counts and written files go to the output stream; reports, the verdict, the worker's output and
// failures go to the error stream. It runs after the outputs are committed, so what it says was
// written has been.
void Runner::PrintSummary() const {
  const auto reports = recorder_.reports();
  size_t passed = 0;
  for (const Outcome& outcome : outcomes_) passed += outcome.passed;
  size_t pictures = 0;
  bool sheet = false; /* none when a fault came before the first saved frame */
  for (const OutputFile& file : files_) {
    // Counts each PNG in files_, so the difference, actual and expected pictures and the sheet are
    // included, while goldens are not.
    pictures += file.name.ends_with(".png");
    sheet = sheet || file.name == "sheet.png";
  }

  gauge_output::Print(out_, "gauge-host: %s\n", scenario_.path.c_str());
  gauge_output::Print(out_, "  frames        %d\n", scenario_.frames);
  gauge_output::Print(out_, "  messages      %zu (%zu getd, %zu answered; %zu setd)\n", counts_.messages, counts_.gets,
               counts_.answered, counts_.messages - counts_.gets);
  gauge_output::Print(out_, "  sounds        %zu (%zu not found)\n", counts_.sounds, counts_.missingSounds);
  gauge_output::Print(out_, "  reports       %zu errors, %zu warnings, %zu info\n", counts_.errors, counts_.warnings, counts_.infos);
  gauge_output::Print(out_, "  expectations  %zu passed, %zu failed\n", passed, outcomes_.size() - passed);
  if (verdict_.fault()) gauge_output::Print(out_, "  verdict       %s\n", verdict_.text.c_str());
  gauge_output::Print(out_, "  written       %s: %zu pictures%s, trace.jsonl, summary.json, report.html\n",
               options_.outDir.c_str(), pictures, sheet ? " (sheet.png shows the saved frames)" : "");
  for (const Outcome& outcome : outcomes_)
    if (!outcome.goldenWritten.empty())
      gauge_output::Print(out_, "  golden        %s written (%s)\n", outcome.goldenWritten.c_str(), outcome.detail.c_str());
  for (const std::string& path : staleGoldens_) {
    const bool removed = std::find(removedGoldens_.begin(), removedGoldens_.end(), path) != removedGoldens_.end();
    gauge_output::Print(out_, "  stale golden  %s %s\n", path.c_str(),
                 removed ? "removed" : "(no expectation uses it; --remove-stale-goldens removes it)");
  }
  std::fflush(out_); /* so that a terminal showing both streams shows the summary first */
  size_t listed = 0;
  for (const auto& report : reports) {
    if (report.severity == Severity::kInfo) continue;
    // The eleventh report that is not info prints the pointer to summary.json in place of itself
    // and ends the list.
    if (++listed > kMaxListedReports) {
      gauge_output::Print(err_, "  ... more reports in %s\n", JoinPath(options_.outDir, "summary.json").c_str());
      break;
    }
    gauge_output::Print(err_, "%s: frame %d: %s: %s\n", gauge_host::SeverityName(report.severity), report.frame,
                 gauge_host::ReportCodeName(report.code), gauge_output::OneLine(report.text).c_str());
  }
  PrintVerdict();
  PrintWorkerOutput();
  size_t failing = 0;
  for (const auto& report : reports) failing += FailsTheRun(report);
  if (failing != 0)
    gauge_output::Print(err_, "FAILED: %zu error report%s%s\n", failing, failing == 1 ? "" : "s",
                 options_.allowedReports.empty() ? "" : " not allowed by --allow-reports");
  for (const Outcome& outcome : outcomes_) {
    if (outcome.passed) continue;
    // The joined path is a temporary that lives until the end of this call, so its c_str() is
    // valid while Print reads it; it must not be stored in a variable first.
    gauge_output::Print(err_, "FAILED %s \"%s\": %s%s\n", outcome.expectation->where.c_str(), outcome.expectation->name.c_str(),
                 outcome.detail.c_str(),
                 outcome.picture.empty() ? "" : ("; difference picture " + JoinPath(options_.outDir, outcome.picture)).c_str());
    const Expectation& expectation = *outcome.expectation;
    if (expectation.kind != Expectation::Kind::kImage) continue;
    gauge_output::Print(err_, "  tolerance: maxChannelDiff %d, maxDifferingPixels %lld\n", expectation.maxChannelDiff,
                 static_cast<long long>(expectation.maxDifferingPixels));
    if (!outcome.accept.empty()) gauge_output::Print(err_, "  accept it: %s\n", outcome.accept.c_str());
  }
  std::fflush(out_);
  std::fflush(err_);
}

// Only errors can fail a run this way, and a code given to --allow-reports exempts each report
// with that code. The no-reports expectation does not ask here: an allowed error still fails it.
bool Runner::FailsTheRun(const gauge_host::Report& report) const {
  return report.severity == Severity::kError &&
         std::find(options_.allowedReports.begin(), options_.allowedReports.end(), report.code) ==
             options_.allowedReports.end();
}

// Checks the options, lets the worker run under supervision, then checks, makes and writes the
// results. The steps after the worker build on each other, so their order matters: counts before
// the summary, outcomes and pictures before the report, and all files before the commit.
int Runner::Run() {
  outcomes_.resize(scenario_.expectations.size());
  // Both lists get their full size before the worker starts, as Tags writes into them by index
  // while the run goes on.
  decided_.assign(scenario_.expectations.size(), false);
  for (size_t i = 0; i < outcomes_.size(); ++i) outcomes_[i].expectation = &scenario_.expectations[i];
  if (!CheckGoldenOptions()) return kExitCannotRun;
  if (!options_.chromeTracePath.empty()) {
    std::string error;
    /* The output directory is replaced whole by the run, which would take the file with it. */
    std::error_code code;
    const auto where = std::filesystem::weakly_canonical(std::filesystem::u8path(options_.chromeTracePath), code).parent_path();
    // Both sides are made canonical first, so a relative and an absolute spelling of the same
    // folder are seen as equal.
    if (!code && where == std::filesystem::weakly_canonical(std::filesystem::u8path(options_.outDir), code) && !code) {
      Fail("--chrome-trace: " + options_.chromeTracePath + " is inside the output directory " + options_.outDir +
           ", which a run replaces whole: put it beside it");
      return kExitCannotRun;
    }
    chrome_ = ChromeTrace::Open(options_.chromeTracePath, options_.chromeTraceClock, scenario_,
                                options_.engine.rawAddresses, &error);
    if (!chrome_) {
      Fail("--chrome-trace: " + error);
      return kExitCannotRun;
    }
  }

  gauge_engine::SuperviseOptions supervise;
  // With no worker program set, this same program is started again; the first of the worker's
  // arguments, "engine-worker", marks its role.
  supervise.program = options_.engine.workerProgram.empty() ? gauge_process::SelfPath() : options_.engine.workerProgram;
  supervise.args = WorkerArguments(scenario_.path, options_);
  supervise.callbackTimeoutMs = options_.engine.callbackTimeoutMs;
  supervise.limits.memoryMegabytes = options_.engine.memoryMegabytes;
  supervise.debugger = options_.engine.debugger;
  // Returns when the worker is done. Until then the results come in through the listener methods
  // above, so everything they use must be set up by this point.
  verdict_ = gauge_engine::Supervise(supervise, this);
  if (verdict_.kind == gauge_engine::Verdict::Kind::kCannotRun) {
    Fail(verdict_.text);
    return kExitCannotRun;
  }
  /* A fault while loading: the outputs still show what happened, and why it stopped. */
  std::string error;
  if (!set_ && !OpenOutputs(&error)) {
    Fail(error);
    PrintVerdict();
    PrintWorkerOutput();
    return verdict_.fault() ? kExitFault : kExitCannotRun;
  }
  // Closes the record with the frame the run stopped in, or -1 for a run without a fault. The
  // counts are read after it, since they are meant for the whole run.
  recorder_.Finish(verdict_.fault() ? verdict_.frame : -1);
  counts_ = recorder_.frames().counts();
  CheckAfterRun();
  // Looked up before WriteOutputs, which removes from this list if asked to; the summary printed
  // afterwards names the stale goldens in either case.
  staleGoldens_ = StaleGoldens(scenario_, options_.outDir);
  MakePictures();
  MakeReport();
  MakeSummary();
  if (!WriteOutputs()) return kExitCannotRun;
  // Committed after the output set, so a run whose outputs could not be written does not get this
  // far. The verdict's text goes along, and is empty if there was no fault.
  if (chrome_ && !chrome_->Commit(verdict_.fault() ? verdict_.text : "", &error)) {
    Fail("--chrome-trace: " + error);
    return kExitCannotRun;
  }
  PrintSummary();
  // A fault outranks failed expectations, which often merely follow from it, and both outrank
  // failing reports only in order, as those last two share one exit code.
  if (verdict_.fault()) return kExitFault;
  for (const Outcome& outcome : outcomes_)
    if (!outcome.passed) return kExitFailed;
  for (const gauge_host::Report& report : recorder_.reports())
    if (FailsTheRun(report)) return kExitFailed;
  return kExitPassed;
}

}  // namespace

// The counterpart of the parsing in RunWorkerMain; an argument added here must be understood
// there. The update flag is passed without its mode, because goldens are compared and written on
// the supervisor's side and the worker just loads the scenario with it.
std::vector<std::string> WorkerArguments(const std::string& scenarioPath, const RunOptions& options) {
  std::vector<std::string> args = {"engine-worker", scenarioPath};
  gauge_engine::AppendSettingsArguments(options.engine, &args);
  if (options.goldenUpdate != GoldenUpdate::kNone) args.push_back("--update-goldens");
  return args;
}

// The worker's side: reads back the arguments, loads the scenario on its own and turns it into an
// engine job. It compares nothing; the pictures and tags the expectations need are merely
// requested for the supervisor.
int RunWorkerMain(int argc, char** argv) {
  return gauge_engine::RunWorker(argc, argv, [&](gauge_engine::EngineJob* job, std::string* error) {
    std::string path;
    bool updateGoldens = false;
    gauge_engine::EngineSettings settings;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // Comes first because a setting may take more than one argument: it gets the address of i
      // and can move it on, so that a setting's value is not mistaken for the scenario path.
      if (gauge_engine::TakeSettingsArgument(argc, argv, &i, &settings)) continue;
      if (arg == "--update-goldens") updateGoldens = true;
      else if (arg != "engine-worker" && arg.rfind(gauge_process::kChannelArgument, 0) != 0 && path.empty()) path = arg;
    }
    job->host = gauge_engine::HostOptionsFor(settings);
    auto scenario = std::make_shared<Scenario>();
    if (!LoadScenario(path, scenario.get(), error, updateGoldens)) return false;
    // The job points into the scenario, both for its initial state and for the changes in its
    // timeline. This shared pointer keeps the scenario alive after the function has returned;
    // without it those pointers would dangle.
    job->keep = scenario;
    job->inputName = scenario->path;
    job->panelPath = scenario->panelPath;
    job->initial = &scenario->initial;
    job->timeline = TimelineOf(*scenario);
    job->frames = scenario->frames;
    job->pictureFrames = scenario->saveFrames;
    for (const Expectation& expectation : scenario->expectations) {
      if (expectation.kind == Expectation::Kind::kImage) job->pictureFrames.push_back(expectation.frame);
      if (expectation.kind == Expectation::Kind::kTag) job->tagsAfter[expectation.frame].push_back(expectation.tag);
    }
    // The frames come from two lists, so they are not in order until now. A frame in both stays
    // twice: saved 10 and 20 with images of 10 and 5 gives 5, 10, 10, 20.
    std::sort(job->pictureFrames.begin(), job->pictureFrames.end());
    return true;
  });
}

// Each entry's change is passed by address, so the scenario must outlive the timeline and its
// entries must not be moved meanwhile. Entries are added in the scenario's order, which decides
// the order of changes within one frame.
gauge_engine::Timeline TimelineOf(const Scenario& scenario) {
  gauge_engine::Timeline timeline;
  for (const TimelineEntry& entry : scenario.timeline) timeline.Add(entry.frame, &entry.change, entry.clicks);
  return timeline;
}

// The Runner is a temporary that lives until Run returns, and so do the references it holds. One
// Runner serves one run, since its records are never reset.
int RunScenario(const Scenario& scenario, const RunOptions& options, std::FILE* out, std::FILE* err) {
  return Runner(scenario, options, out, err).Run();
}

}  // namespace gauge_app
