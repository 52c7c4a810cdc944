/* test_panel.cpp - gauge::testing::Panel (gauge/testing.h): a panel under test
 * driven through the engine's LiveEngine, one command at a time, in a
 * supervised worker process.
 *
 * Everything the worker replies is kept here: the trace events of every
 * command in order (the messages, sounds and reports are read from them),
 * and the last state (data store, pictures), so a test reads what happened
 * up to a fault even after the worker is gone.
 */
#include "gauge/testing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/panel.h"
#include "core/trace.h"
#include "engine/live_worker.h"
#include "loader/search_paths.h"
#include "testing/goldens.h"
#include "testing/pictures.h"

namespace gauge::testing {

namespace {

namespace fs = std::filesystem;
using gauge_engine::LiveReply;
using gauge_host::TraceEvent;

/* The environment variable that names the worker program over Options::worker. */
constexpr const char* kWorkerVariable = "GAUGE_TEST_WORKER";
/* Starts the text of a refused click. */
constexpr const char* kClickSource = "test";

// Drops the padding of a four-character code, so "int " reads "int" as tests expect to see it.
std::string TypeText(FourCC type) {
  std::string text = gauge_host::FourCCText(type);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

Value ValueOf(const gauge_host::DataValue& value) {
  return value.type == gauge_host::DataValue::Type::kInt ? Value::Int(value.intValue) : Value::Real(value.realValue);
}

Picture PictureOf(const gauge_host::Picture& picture) { return {picture.width, picture.height, picture.pixels}; }

gauge_host::Picture HostPicture(const Picture& picture) { return {picture.width, picture.height, picture.pixels}; }

// An empty text is quoted too, since without quotes it would vanish from the line and the next
// word would take its place.
std::string Quoted(const std::string& text) {
  return text.find_first_of(" \t#") == std::string::npos && !text.empty() ? text : "\"" + text + "\"";
}

// The top byte is masked off so that there are six digits at most: 0x12FF8000 becomes "#FF8000".
std::string Hex(uint32_t colour) {
  char text[16];
  std::snprintf(text, sizeof text, "#%06X", unsigned(colour & 0xFFFFFF));
  return text;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reaching the end of the file is no error; only a stream that went bad while reading is.
  return !in.bad();
}

/* Whole or not at all: a temporary beside the file, renamed over it. */
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  const fs::path file = fs::u8path(path);
  std::error_code code;
  // A failure here is not examined: the temporary then cannot be opened, and the flush below
  // reports it.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), code);
  // The suffix goes after the whole name, "on.png.writing", so the temporary lies in the golden's
  // own directory and the rename does not have to cross file systems.
  const fs::path temporary = fs::path(file).concat(".writing");
  {
    // The braces around the stream close the file before it is renamed, which Windows needs.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // One test covers a failed open, a failed write and a failed flush, because the stream keeps
    // its error state.
    if (!out.flush()) {
      *error = path + ": cannot write";
      return false;
    }
  }
  fs::rename(temporary, file, code);
  if (code) {
    fs::remove(temporary, code);
    *error = path + ": cannot write: " + code.message();
    return false;
  }
  return true;
}

/* Where a failed comparison leaves the actual and the difference pictures:
 * the temporary directory, under a name no other test process picks. */
std::string FailurePicturePath(const std::string& goldenPath, const std::string& key, const char* what) {
  // Only the stem of the golden's name is kept: "golden/on.png" gives "gauge-test-on-", then the
  // key, then "-actual.png" or "-diff.png". Goldens of the same name in different directories are
  // told apart by the key.
  const std::string stem = fs::u8path(goldenPath).stem().string();
  return (fs::temp_directory_path() / ("gauge-test-" + stem + "-" + key + "-" + what + ".png")).string();
}

std::string UniqueKey() {
  std::random_device random;
  char text[20];
  // Two random numbers of eight hex digits each and the terminating zero take 17 of the 20
  // characters.
  std::snprintf(text, sizeof text, "%08x%08x", unsigned(random()), unsigned(random()));
  return text;
}

}  // namespace

std::string ToString(const Value& value) {
  if (value.type == Value::Type::kInt) return "int " + std::to_string(value.intValue);
  std::ostringstream text;
  // Seventeen significant digits tell any two doubles apart, so values that compare unequal never
  // print alike. The price is that 0.1 prints as 0.10000000000000001, while 0.25 stays 0.25.
  text.precision(17);
  text << "real " << value.realValue;
  return text.str();
}

std::string ToString(const Message& message) {
  std::string text = "frame " + std::to_string(message.frame) + " " + (message.gauge.empty() ? "-" : message.gauge) +
                     " " + message.during + ": " + message.id + " " + message.tag + " " + message.type;
  // The value's text begins with its type, which the line already shows, so it is cut off: "int 0"
  // without the three letters and the space leaves "0".
  if (message.id == "setd" || message.answered) text += " " + ToString(message.value).substr(message.type.size() + 1);
  if (message.id == "getd" && !message.answered) text += " (unanswered)";
  return text;
}

// What a Panel owns, behind one pointer. An engine exists only between a Start that got as far as
// creating it and a fatal reply or Shutdown. The started flag stays true after that, so a null
// engine with started set means that the worker is gone for good, not that it has yet to be made.
struct Panel::State {
  Options options;
  gauge_loader::SearchPaths paths;
  /* What is loaded: a whole text, or the builder's lines. */
  std::string text, name = "panel";
  bool hasText = false;
  int width = 0, height = 0;
  uint32_t background = 0;
  std::vector<GaugeSpec> gauges;
  /* Set since the last command. */
  gauge_engine::StateChange pending;
  // Holds the first bad tag. The setters return the Panel for chaining and cannot report a
  // failure, so Start and Frame do it for them; nothing clears it.
  std::string pendingError;

  std::unique_ptr<gauge_engine::LiveEngine> engine;
  bool started = false;
  std::vector<TraceEvent> events;
  // Replaced as a whole by each reply that carries a state, together with the two picture members
  // below.
  gauge_engine::LiveState last;
  // Runs parallel to last.gauges: entry i is the surface of gauge i.
  std::vector<Picture> gaugePictures;
  Picture panelPicture;
  std::string verdict;

  std::string PanelText() const;
  Result Take(LiveReply&& reply, const std::string& what);
  Result Failed(const std::string& what) const;
  Result Compare(const gauge_host::Picture* actual, const std::string& whose, const std::string& goldenPath,
                 Tolerance tolerance) const;
  // Parses a setter's tag. On failure *code is left alone, the setter queues nothing, and
  // pendingError keeps the first complaint even if more bad tags follow.
  bool Tag(const std::string& tag, FourCC* code) {
    const std::optional<FourCC> parsed = tag.size() == 4 ? gauge_host::ParseFourCC(tag) : std::nullopt;
    if (!parsed) {
      if (pendingError.empty()) pendingError = "the tag \"" + tag + "\" is not four characters";
      return false;
    }
    *code = *parsed;
    return true;
  }
};

// A definition given through Text() wins over Size and AddGauge. Otherwise each GaugeSpec becomes
// a block such as "gauge lamp.so type gage signature lamp at 4 4 size 56 24 name switch", its
// indented keyword lines, and "end".
std::string Panel::State::PanelText() const {
  if (hasText) return text;
  std::string out = "panel " + std::to_string(width) + " " + std::to_string(height) + " background " + Hex(background) + "\n";
  for (const GaugeSpec& gauge : gauges) {
    out += "gauge " + Quoted(gauge.plugin) + " type " + (gauge.type.empty() ? "gage" : gauge.type) + " signature " +
           gauge.signature + " at " + std::to_string(gauge.x) + " " + std::to_string(gauge.y) + " size " +
           std::to_string(gauge.width) + " " + std::to_string(gauge.height);
    // Left out when empty, so that the panel's own default for the name applies.
    if (!gauge.name.empty()) out += " name " + Quoted(gauge.name);
    out += "\n";
    for (const std::string& keyword : gauge.keywords) out += "  " + keyword + "\n";
    out += "end\n";
  }
  return out;
}

/* A failed result: what failed, the verdict when the worker is gone, and the trace's tail. */
Result Panel::State::Failed(const std::string& what) const {
  std::string message = what;
  if (options.traceTail > 0 && !events.empty()) {
    message += "\nthe trace's last events:\n";
    // With 30 events and a traceTail of 12 this starts at event 18; with fewer events than the
    // tail it starts at 0 instead of wrapping around below zero.
    const size_t from = events.size() > size_t(options.traceTail) ? events.size() - size_t(options.traceTail) : 0;
    for (size_t i = from; i < events.size(); ++i) message += "  " + gauge_host::TraceJsonLine(events[i]) + "\n";
  }
  return Result::Fail(message);
}

// Every reply of the worker passes through here. A reply that is not ok ends the engine and fixes
// the verdict; a refusal, such as a click that misses, fails this one call and leaves the worker
// usable.
Result Panel::State::Take(LiveReply&& reply, const std::string& what) {
  // The events are stored before any failure is looked at, so the tail that Failed quotes includes
  // those of the command that failed.
  for (TraceEvent& event : reply.events) events.push_back(std::move(event));
  // A reply without a state leaves the previous one in place, which is what tests read after a
  // crash.
  if (reply.hasState) {
    last = std::move(reply.state);
    panelPicture = PictureOf(last.pictures.panel);
    gaugePictures.clear();
    for (const gauge_host::Picture& picture : last.pictures.gauges) gaugePictures.push_back(PictureOf(picture));
  }
  if (!reply.ok()) {
    // The verdict must not stay empty, because Start and Shutdown take an empty one to mean that
    // nothing has gone wrong.
    verdict = reply.verdict.text.empty() ? gauge_engine::VerdictWord(reply.verdict.kind) : reply.verdict.text;
    engine.reset();
    return Failed(what + ": " + verdict);
  }
  if (!reply.refused.empty()) return Failed(what + ": " + reply.refused);
  return Result::Pass();
}

Panel::Panel(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  const char* worker = std::getenv(kWorkerVariable);
  // Has to come before the search paths are worked out, since they depend on the directory of the
  // worker that is really used.
  if (worker != nullptr && *worker != '\0') state_->options.worker = worker;
  /* The defaults gauge-host would find beside the worker: the SDK's
   * plug-ins and assets (the standard font, the switch sounds). */
  gauge_loader::SearchPaths given;
  given.plugins = state_->options.pluginDirs;
  given.assets = state_->options.assetDirs;
  // The worker's own directory is the starting point for the defaults:
  // "/opt/sdk/bin/gauge-host-worker" passes "/opt/sdk/bin".
  state_->paths = gauge_loader::WithDefaults(given, fs::u8path(state_->options.worker).parent_path().string());
  std::vector<std::string>& assets = state_->paths.assets;
  const std::string& sdk = state_->options.sdkAssetDir;
  // Directories the test names itself replace the defaults, so the SDK's is added only when it
  // named none, and only if it is not in the list already. Coming last, it does not hide an asset
  // found in an earlier directory.
  if (given.assets.empty() && !sdk.empty() && std::find(assets.begin(), assets.end(), sdk) == assets.end())
    assets.push_back(sdk);
}

Panel::~Panel() {
  // A Panel that was moved from has no state. The result is dropped, so a test that cares about
  // faults during shutdown has to call Shutdown itself.
  if (state_ && state_->engine) Shutdown();
}

Panel::Panel(Panel&&) noexcept = default;
Panel& Panel::operator=(Panel&&) noexcept = default;

Panel& Panel::Text(std::string panelText, std::string name) {
  state_->text = std::move(panelText);
  state_->name = std::move(name);
  state_->hasText = true;
  return *this;
}

Panel& Panel::Size(int width, int height, uint32_t background) {
  state_->width = width;
  state_->height = height;
  state_->background = background;
  return *this;
}

Panel& Panel::AddGauge(GaugeSpec gauge) {
  state_->gauges.push_back(std::move(gauge));
  return *this;
}

// Only queues the change. Changes are kept in call order, and Tag() does not show them until a
// reply brings a new state.
Panel& Panel::SetInt(const std::string& tag, int32_t value) {
  if (FourCC code = 0; state_->Tag(tag, &code)) state_->pending.data.emplace_back(code, gauge_host::DataValue::Int(value));
  return *this;
}

Panel& Panel::SetReal(const std::string& tag, double value) {
  if (FourCC code = 0; state_->Tag(tag, &code)) state_->pending.data.emplace_back(code, gauge_host::DataValue::Real(value));
  return *this;
}

Panel& Panel::Erase(const std::string& tag) {
  // An entry without a value stands for removing the tag, unlike SetInt(tag, 0), which stores a
  // zero.
  if (FourCC code = 0; state_->Tag(tag, &code)) state_->pending.data.emplace_back(code, std::nullopt);
  return *this;
}

Panel& Panel::QueryA(float value) {
  state_->pending.queryA = std::optional<float>(value);
  return *this;
}

Panel& Panel::QueryB(int32_t value) {
  state_->pending.queryB = std::optional<int32_t>(value);
  return *this;
}

// Checks everything it can in this process first, so a faulty panel or an absent plug-in is
// reported without starting a worker. Those failures are stored as the verdict too, and later
// calls repeat them.
Result Panel::Start() {
  State& s = *state_;
  if (!s.verdict.empty()) return s.Failed("the worker is gone: " + s.verdict);
  if (s.started) return s.Failed("the panel is loaded already");
  // Returns before started is set and without a verdict, so the next Frame or Click comes back
  // here and fails with the same text.
  if (!s.pendingError.empty()) return s.Failed(s.pendingError);
  // Set before the remaining checks: after a failure in one of them, Frame and Click do not try to
  // load again but find no engine and report the verdict.
  s.started = true;
  gauge_engine::LiveStart start;
  start.paths = s.paths;
  start.panelText = s.PanelText();
  start.panelName = s.name;
  gauge_host::PanelDefinition definition;
  std::string error;
  // The definition parsed here serves only to find the plug-ins; the engine is given the text
  // itself.
  if (!gauge_host::ParsePanel(start.panelText, s.name, &definition, &error)) {
    s.verdict = error;
    return s.Failed(error);
  }
  for (const gauge_host::PanelGauge& gauge : definition.gauges) {
    const std::string file = gauge_loader::FindPlugin(gauge.plugin, s.paths.plugins);
    if (file.empty()) {
      s.verdict = s.name + ":" + std::to_string(gauge.line) + ": " + gauge.plugin + ": no such plug-in";
      return s.Failed(s.verdict);
    }
    // One path per gauge, in the order of the definition. Two gauges of the same plug-in therefore
    // add its path twice, which keeps the positions in step.
    start.plugins.push_back(file);
  }
  start.initial = std::move(s.pending);
  // A moved-from object may still hold something, so it is reset; otherwise the initial values
  // could be sent again with the first frame.
  s.pending = {};
  gauge_engine::LiveEngine::Options engine;
  engine.program = s.options.worker;
  if (engine.program.empty()) {
    s.verdict = std::string("no worker program: set ") + kWorkerVariable + " to gauge-host-worker's path";
    return s.Failed(s.verdict);
  }
  // Zero or less leaves the engine's own default untouched.
  if (s.options.callbackTimeoutMs > 0) engine.callbackTimeoutMs = s.options.callbackTimeoutMs;
  s.engine = std::make_unique<gauge_engine::LiveEngine>(engine);
  return s.Take(s.engine->Start(start), "loading the panel");
}

// Stops at the first frame that fails. A count of 0 loads the panel if necessary, draws nothing
// and passes.
Result Panel::Frame(int count) {
  State& s = *state_;
  if (!s.started) {
    if (Result loaded = Start(); !loaded) return loaded;
  }
  for (int i = 0; i < count; ++i) {
    if (!s.engine) return s.Failed("frame " + std::to_string(s.last.frame + 1) + ": the worker is gone: " + s.verdict);
    // A bad tag set after loading is caught here, before the frame is drawn.
    if (!s.pendingError.empty()) return s.Failed(s.pendingError);
    gauge_engine::LiveFrame frame;
    frame.source = kClickSource;
    frame.changes.push_back(std::move(s.pending));
    // Changes go out with one frame only: in SetInt("SWCH", 1).Frame(3) the first frame carries
    // the value, and the other two carry an empty change, so they do not overwrite what the gauge
    // has stored meanwhile.
    s.pending = {};
    // The number in the text is worked out before Take replaces the last state, so it names the
    // frame being drawn.
    if (Result drawn = s.Take(s.engine->Frame(frame), "frame " + std::to_string(s.last.frame + 1)); !drawn)
      return drawn;
  }
  return Result::Pass();
}

// Changes still pending are not sent with a click; they wait for the next Frame. An empty gauge
// name means panel coordinates, which is how ClickPanel uses this.
Result Panel::Click(const std::string& gauge, int x, int y) {
  State& s = *state_;
  if (!s.started) {
    if (Result loaded = Start(); !loaded) return loaded;
  }
  const std::string what = "click (" + std::to_string(x) + ", " + std::to_string(y) + ")" +
                           (gauge.empty() ? std::string(" on the panel") : " on " + gauge);
  if (!s.engine) return s.Failed(what + ": the worker is gone: " + s.verdict);
  gauge_engine::Click click;
  click.gauge = gauge;
  click.x = x;
  click.y = y;
  click.where = "Click(" + gauge + ")";
  return s.Take(s.engine->Click(click, kClickSource), what);
}

Result Panel::ClickPanel(int x, int y) { return Click("", x, y); }

Result Panel::Shutdown() {
  State& s = *state_;
  // Shutting down twice passes, as does a panel that was never started; after a fault it fails
  // with the verdict instead.
  if (!s.engine) return s.verdict.empty() ? Result::Pass() : s.Failed("shutdown: the worker is gone: " + s.verdict);
  // The reply goes through Take before the engine is dropped, so the reports made during shutdown
  // can still be read from Reports().
  Result result = s.Take(s.engine->Shutdown(), "shutdown");
  s.engine.reset();
  return result;
}

int Panel::frame() const { return state_->last.frame; }

// Reads the state of the last reply that had one. A tag of the wrong length gives nullopt, the
// same as an unset one, and no error.
std::optional<Value> Panel::Tag(const std::string& tag) const {
  const std::optional<FourCC> code = tag.size() == 4 ? gauge_host::ParseFourCC(tag) : std::nullopt;
  if (!code) return std::nullopt;
  auto it = state_->last.values.find(*code);
  if (it == state_->last.values.end()) return std::nullopt;
  return ValueOf(it->second);
}

// A negative frame number switches the filter off.
std::vector<Message> Panel::Messages() const { return MessagesOfFrame(-1); }

std::vector<Message> Panel::MessagesOfFrame(int frame) const {
  const std::vector<TraceEvent>& events = state_->events;
  std::vector<Message> messages;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != TraceEvent::Kind::kMessageSent || (frame >= 0 && events[i].frame != frame)) continue;
    // An answer belongs to a message only if it is the very next event. The index is checked
    // first, because a fault can make the sent message the last event there is.
    const TraceEvent* answered =
        i + 1 < events.size() && events[i + 1].kind == TraceEvent::Kind::kMessageAnswered ? &events[i + 1] : nullptr;
    const gauge_host::MessageExchange exchange = gauge_host::ExchangeOf(events[i], answered);
    // The answered record carries the value the host wrote, the sent one only what the gauge
    // passed in.
    const HostMessage& record = exchange.wasAnswered ? exchange.answered : exchange.sent;
    Message message;
    message.frame = exchange.frame;
    message.gauge = events[i].gaugeName;
    message.during = exchange.during;
    message.id = gauge_host::FourCCText(record.id);
    message.tag = gauge_host::FourCCText(record.dataTag);
    message.type = TypeText(record.dataType);
    // Any type other than real is read as an integer.
    message.value = record.dataType == kDataTypeReal ? Value::Real(record.realData) : Value::Int(record.intData);
    message.answered = exchange.wasAnswered;
    messages.push_back(std::move(message));
  }
  return messages;
}

std::vector<Sound> Panel::Sounds() const {
  std::vector<Sound> sounds;
  for (const TraceEvent& event : state_->events) {
    if (event.kind != TraceEvent::Kind::kSound) continue;
    const gauge_host::SoundEvent sound = gauge_host::SoundOf(event);
    sounds.push_back({sound.frame, event.gaugeName, sound.name, sound.resolved});
  }
  return sounds;
}

// Severities and codes are turned into words here, so that a test can compare them without a host
// header.
std::vector<Report> Panel::Reports() const {
  std::vector<Report> reports;
  for (const TraceEvent& event : state_->events) {
    if (event.kind != TraceEvent::Kind::kReport) continue;
    const gauge_host::Report report = gauge_host::ReportOf(event);
    reports.push_back({report.frame, event.gaugeName, gauge_host::SeverityName(report.severity),
                       gauge_host::ReportCodeName(report.code), report.text});
  }
  return reports;
}

// The reference stays bound to the same member, so its contents change with the next reply that
// brings a state; copy the picture to compare two frames.
const Picture& Panel::PanelPicture() const { return state_->panelPicture; }

const Picture* Panel::GaugePicture(const std::string& gauge) const {
  const std::vector<gauge_engine::LiveGauge>& gauges = state_->last.gauges;
  // Checks both lengths because the two lists are filled separately. If a name occurs twice the
  // first gauge wins. The pointer is valid only until the next reply with a state, which rebuilds
  // the list.
  for (size_t i = 0; i < gauges.size() && i < state_->gaugePictures.size(); ++i)
    if (gauges[i].name == gauge) return &state_->gaugePictures[i];
  return nullptr;
}

const std::string& Panel::verdict() const { return state_->verdict; }

std::string Panel::TraceTail(int count) const {
  std::string text;
  const std::vector<TraceEvent>& events = state_->events;
  // A count of 0 gives an empty text, and a negative one gives the whole trace.
  const size_t from = count >= 0 && events.size() > size_t(count) ? events.size() - size_t(count) : 0;
  for (size_t i = from; i < events.size(); ++i) text += gauge_host::TraceJsonLine(events[i]) + "\n";
  return text;
}

Result Panel::CompareGolden(const std::string& goldenPath, Tolerance tolerance) const {
  // A width of 0 means that no reply has brought a panel picture yet.
  if (!state_->last.pictures.panel.width) return state_->Failed(goldenPath + ": no frame has been drawn");
  const gauge_host::Picture actual = HostPicture(state_->panelPicture);
  return state_->Compare(&actual, "the panel", goldenPath, tolerance);
}

Result Panel::CompareGaugeGolden(const std::string& gauge, const std::string& goldenPath, Tolerance tolerance) const {
  const Picture* picture = GaugePicture(gauge);
  if (picture == nullptr) return state_->Failed(goldenPath + ": no gauge named \"" + gauge + "\" on the panel");
  const gauge_host::Picture actual = HostPicture(*picture);
  return state_->Compare(&actual, "gauge '" + gauge + "'", goldenPath, tolerance);
}

/* As `gauge-host run` checks an image expectation: the same comparison,
 * the same update modes from the same variable. */
Result Panel::State::Compare(const gauge_host::Picture* actual, const std::string& whose, const std::string& goldenPath,
                             Tolerance tolerance) const {
  using gauge_testing::GoldenState;
  gauge_testing::GoldenUpdate mode = gauge_testing::GoldenUpdate::kNone;
  std::string error;
  // The variable is read on every comparison, and a value that is not a mode fails even a picture
  // that would match, so a mistyped setting does not go unnoticed.
  if (!gauge_testing::GoldenUpdateFromEnvironment(&mode, &error)) return Result::Fail(error);
  // Returns the outcome of writing as the outcome of the comparison, so a golden that was just
  // written passes.
  const auto write = [&]() {
    std::vector<uint8_t> png;
    if (!gauge_testing::EncodePng(*actual, &png)) return Result::Fail(goldenPath + ": cannot encode " + whose);
    std::string failed;
    if (!WriteFile(goldenPath, png, &failed)) return Result::Fail(failed);
    return Result::Pass();
  };
  const std::string at = goldenPath + " (" + whose + ", frame " + std::to_string(last.frame) + "): ";
  std::vector<uint8_t> bytes;
  if (!fs::exists(fs::u8path(goldenPath))) {
    if (gauge_testing::ShouldWriteGolden(mode, GoldenState::kMissing)) return write();
    return Result::Fail(at + "the golden is missing; " + gauge_testing::kGoldenUpdateVariable + "=missing writes it");
  }
  gauge_host::Picture golden;
  // A golden that is there but cannot be read or decoded counts as differing, not as missing:
  // "changed" and "all" replace it, "missing" does not.
  if (!ReadFile(goldenPath, &bytes) || !gauge_testing::DecodePng(bytes, &golden, &error)) {
    if (gauge_testing::ShouldWriteGolden(mode, GoldenState::kDiffers)) return write();
    return Result::Fail(at + (error.empty() ? std::string("cannot read the golden") : error));
  }
  const gauge_testing::Comparison comparison = gauge_testing::Compare(*actual, golden, tolerance.maxChannelDiff);
  // The size is tested separately because the pixel allowance could hide it: 64 x 32 against 64 x
  // 33 differs in 64 pixels, which an allowance of 100 would accept.
  const bool matches = comparison.sameSize && comparison.differing <= tolerance.maxDifferingPixels;
  // Comes before the return for a match, since "all" rewrites matching goldens too.
  if (gauge_testing::ShouldWriteGolden(mode, matches ? GoldenState::kMatches : GoldenState::kDiffers)) return write();
  if (matches) return Result::Pass();
  std::string message = at;
  if (!comparison.sameSize) {
    message += "the picture is " + std::to_string(actual->width) + " x " + std::to_string(actual->height) +
               ", the golden " + std::to_string(golden.width) + " x " + std::to_string(golden.height);
  } else {
    message += std::to_string(comparison.differing) + " pixels differ by more than " +
               std::to_string(tolerance.maxChannelDiff) + " (allowed " + std::to_string(tolerance.maxDifferingPixels) +
               "), within x " + std::to_string(comparison.left) + ".." + std::to_string(comparison.right) + ", y " +
               std::to_string(comparison.top) + ".." + std::to_string(comparison.bottom) +
               "; largest channel difference " + std::to_string(comparison.worstChannel);
  }
  std::vector<uint8_t> png;
  // Both pictures share one key, so they can be recognised as a pair.
  const std::string key = UniqueKey();
  const std::string actualPath = FailurePicturePath(goldenPath, key, "actual");
  const std::string diffPath = FailurePicturePath(goldenPath, key, "diff");
  std::string ignored;
  // These pictures are only an aid: if one of them cannot be written, the message leaves out both
  // paths and the comparison fails with its own reason.
  if (gauge_testing::EncodePng(*actual, &png) && WriteFile(actualPath, png, &ignored) &&
      gauge_testing::EncodePng(gauge_testing::DifferencePicture(*actual, golden, tolerance.maxChannelDiff), &png) &&
      WriteFile(diffPath, png, &ignored))
    message += "\n  the picture: " + actualPath + "\n  the differences in red: " + diffPath;
  message += "\n  " + std::string(gauge_testing::kGoldenUpdateVariable) + "=changed rewrites the golden";
  return Result::Fail(message);
}

}  // namespace gauge::testing
