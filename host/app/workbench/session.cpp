/* session.cpp - the workbench's engine side (see session.h). */
#include "app/workbench/session.h"

#include "engine/worker_watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <span>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "formats/formats_io.h"
#include "core/panel.h"
#include "app/run/pictures.h"
#include "loader/plugin_library.h"
#include "app/run/report.h"
#include "process/worker_process.h"

namespace gauge_workbench {
namespace {

namespace fs = std::filesystem;
using gauge_app::StateChange;
using gauge_host::FourCCText;
using nlohmann::ordered_json;

/* A panel or scenario is a page of text; anything larger is not one. */
constexpr size_t kMaxTextFile = 16u << 20;

// Entry points RefuseBuild demands of a rebuilt plug-in. Reload turns a build down when one is
// absent, while the old worker still runs. The first build of a file does not pass through this
// list.
constexpr const char* kExports[] = {"DLLGetReferenceNumber", "DLLGetSDKVersion", "DLLInit", "DLLInitPrivate",
                                    "DLLKill"};

/* A directory of the view's own under the temporary one, for its copies of the plug-in builds. */
bool MakePrivateDir(std::string* made, std::string* error) {
  // One error code serves the whole function. If the temporary directory cannot be found it is
  // already set here, and both branches test it before they try to create anything.
  std::error_code code;
  const fs::path temp = fs::temp_directory_path(code);
#ifdef _WIN32
  /* No mkdtemp: a random name, taken only if create_directory made it. */
  std::random_device random;
  // create_directory returns false without an error when the name exists already, so only then
  // does the loop draw another name. A real error sets code and ends the loop, and the message
  // below tells the two endings apart by it.
  for (int attempt = 0; !code && attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "gauge-view-%08x", unsigned(random()));
    if (fs::create_directory(temp / name, code)) {
      *made = (temp / name).string();
      return true;
    }
  }
  *error = "view: cannot make a private directory for plug-in copies under " + temp.string() +
           (code ? ": " + code.message() : std::string(": every name tried was taken"));
  return false;
#else
  // mkdtemp replaces the six X's in place, so pattern must be a writable string and holds the
  // finished path afterwards.
  std::string pattern = (temp / "gauge-view-XXXXXX").string();
  // The order matters: with code set, mkdtemp is not called, and the message then takes its reason
  // from code, as errno would be stale.
  if (code || mkdtemp(pattern.data()) == nullptr) {
    *error = "view: cannot make a private directory for plug-in copies under " + temp.string() + ": " +
             (code ? code.message() : std::strerror(errno));
    return false;
  }
  *made = pattern;
  return true;
#endif
}

// True for a regular file or a link to one. A directory, a FIFO, an absent file and a failed
// lookup all give false, since the error_code overload does not throw.
bool Exists(const std::string& path) {
  std::error_code code;
  return fs::is_regular_file(fs::u8path(path), code);
}

/* The panel file, whole: refused when it is not a regular file (a FIFO would hold the view). */
bool ReadText(const std::string& path, std::string* text, std::string* error) {
  std::error_code code;
  // A path that does not exist passes this test on purpose: ReadWholeFile then reports the failure
  // in its own words.
  if (fs::exists(fs::u8path(path), code) && !fs::is_regular_file(fs::u8path(path), code)) {
    *error = path + ": not a regular file";
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!gauge_formats::ReadWholeFile(path, kMaxTextFile, &bytes, error)) return false;
  text->assign(bytes.begin(), bytes.end());
  return true;
}

/* The files directly in the asset directories, as the engine would name them. */
std::vector<std::string> AssetFiles(const std::vector<std::string>& dirs) {
  std::vector<std::string> files;
  for (const std::string& dir : dirs) {
    std::error_code code;
    // Looks at one level only. A directory that cannot be opened adds no files, and an error while
    // stepping ends that directory but not the others, so a wrong asset path does not stop the
    // view.
    for (fs::directory_iterator it(fs::u8path(dir), code), end; !code && it != end; it.increment(code))
      if (it->is_regular_file(code)) files.push_back(gauge_app::JoinPath(dir, it->path().filename().string()));
  }
  return files;
}

// Gives two spellings of a path one form, so Reload can compare watched names with changed ones:
// "gauges/../a.so" and "a.so" come out equal. The work is on the text, so links are not followed.
// If the current directory cannot be had, the path comes back as written.
std::string Absolute(const std::string& path) {
  std::error_code code;
  const fs::path absolute = fs::absolute(fs::u8path(path), code);
  return code ? path : absolute.lexically_normal().string();
}

double Millis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

/* Why a new build cannot be loaded, read from the file alone: no code of it
 * runs before the old build is shut down. "" when it looks loadable. */
std::string RefuseBuild(const std::string& path) {
  // The checks go from cheap to costly: size, kind of binary, platform, then the export list.
  // Reload passes the private copy, so what is examined here is the very file the worker will
  // load.
  std::error_code code;
  const auto size = fs::file_size(fs::u8path(path), code);
  if (code) return "cannot read it";
  if (size == 0) return "the file is empty";
  const std::string kind = PluginLibrary::DescribeBinary(path);
  if (kind.empty()) return "not a library (truncated or still being written?)";
  if (kind != PluginLibrary::ThisPlatform()) return "built for " + kind + ", this host loads " + PluginLibrary::ThisPlatform();
  // A file cut off in writing can still carry a valid header, so the header alone is not enough;
  // each name in kExports must be found too.
  const std::vector<std::string> exports = PluginLibrary::ListExports(path);
  for (const char* name : kExports)
    if (std::find(exports.begin(), exports.end(), name) == exports.end())
      return std::string("it does not export ") + name + " (truncated or still being written?)";
  return "";
}

// JSON has no number for nan or the infinities, so these become strings: Real(-inf) is written as
// {"real": "-inf"}, Real(0.5) as {"real": 0.5}.
ordered_json ValueJson(const DataValue& value) {
  if (value.type == DataValue::Type::kInt) return {{"int", value.intValue}};
  const double real = value.realValue;
  if (std::isnan(real)) return {{"real", "nan"}};
  if (std::isinf(real)) return {{"real", real > 0 ? "inf" : "-inf"}};
  return {{"real", real}};
}

const char* AnswerText(DataStore::Override how) {
  switch (how) {
    case DataStore::Override::kUnanswered: return "unanswered";
    case DataStore::Override::kOtherType: return "other-type";
    // Leaves the switch for the common return, so kNone and a value outside the enumeration both
    // read "normal".
    case DataStore::Override::kNone: break;
  }
  return "normal";
}

/* A StateChange as a scenario's "data", "answers" and "vehicle" keys of obj. */
void StateJson(const StateChange& change, ordered_json* obj) {
  // A key is written only when the change touches it, so an empty change leaves obj as it was.
  // StopRecording relies on that to leave out an empty "initial".
  if (!change.data.empty()) {
    ordered_json data = ordered_json::object();
    // A tag without a value means the tag is removed, which a scenario spells "unset".
    for (const auto& [tag, value] : change.data) data[FourCCText(tag)] = value ? ValueJson(*value) : ordered_json("unset");
    (*obj)["data"] = data;
  }
  if (!change.answers.empty()) {
    ordered_json answers = ordered_json::object();
    for (const auto& [tag, how] : change.answers) answers[FourCCText(tag)] = AnswerText(how);
    (*obj)["answers"] = answers;
  }
  // The queries are optionals inside optionals. The outer one says whether the change touches the
  // query at all; an empty inner one means the query is set to unset.
  if (change.queryA || change.queryB) {
    ordered_json vehicle = ordered_json::object();
    if (change.queryA) {
      const std::optional<float>& a = *change.queryA;
      vehicle["queryA"] = !a ? ordered_json("unset") : std::isnan(*a) ? ordered_json("nan") : ordered_json(double(*a));
    }
    if (change.queryB) vehicle["queryB"] = *change.queryB ? ordered_json(**change.queryB) : ordered_json("unset");
    (*obj)["vehicle"] = vehicle;
  }
}

// Tests the outer optional of each query, so a change that only sets queryA to unset is not empty
// and Step still sends it.
bool Empty(const StateChange& change) {
  return change.data.empty() && change.answers.empty() && !change.queryA && !change.queryB;
}

/* The last change of a tag within one StateChange wins, as ApplyStateChange applies them in order. */
template <typename List, typename T>
void Put(List* list, FourCC tag, T value) {
  // Dropping the earlier entry keeps one per tag: with AB=1, CD=2 pending, putting AB=3 leaves
  // CD=2, AB=3. AnswerOf can therefore stop at its first match.
  list->erase(std::remove_if(list->begin(), list->end(), [&](const auto& item) { return item.first == tag; }),
              list->end());
  list->emplace_back(tag, value);
}

/* Clicks as a scenario's "clicks": in a gauge's coordinates when it is named, else the panel's. */
ordered_json ClicksJson(const std::vector<gauge_app::Click>& clicks) {
  ordered_json list = ordered_json::array();
  for (const gauge_app::Click& click : clicks) {
    ordered_json c = {{"x", click.x}, {"y", click.y}};
    // Built anew instead of extended, because ordered_json keeps insertion order and the gauge's
    // name is to come first.
    if (!click.gauge.empty()) c = {{"gauge", click.gauge}, {"x", click.x}, {"y", click.y}};
    list.push_back(c);
  }
  return list;
}

// The type and value keys appear only for int and real messages; one of another data type is
// written with its id and tag alone.
ordered_json MessageJson(const HostMessage& m) {
  ordered_json message = {{"id", FourCCText(m.id)}, {"tag", FourCCText(m.dataTag)}};
  if (m.dataType == kDataTypeInt) {
    message["type"] = "int";
    message["value"] = m.intData;
  } else if (m.dataType == kDataTypeReal) {
    message["type"] = "real";
    // Goes through ValueJson for its spelling of nan and the infinities, then takes the bare value
    // out of the {"real": ...} object.
    message["value"] = ValueJson(DataValue::Real(m.realData))["real"];
  }
  return message;
}

}  // namespace

// Accepts a decimal number, "nan" or "unset". On failure *value is left untouched and *error is
// filled.
bool ParseQueryA(const std::string& text, std::optional<float>* value, std::string* error) {
  if (text == "unset") {
    *value = std::nullopt;
    return true;
  }
  if (text == "nan") {
    *value = std::nanf("");
    return true;
  }
  char* end = nullptr;
  errno = 0;
  // strtod would also take hexadecimal, "inf" and "nan(...)", so text with other characters than a
  // decimal needs is not given to it. In that case end stays null, which the next test reads as a
  // refusal.
  const double number = text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos
                            ? 0
                            : std::strtod(text.c_str(), &end);
  // The bound is the largest finite float. 1e39 fits a double and raises no ERANGE, yet would not
  // fit the float it is converted to, so it is refused here; 1e400 is caught by ERANGE.
  if (end == nullptr || *end != '\0' || errno == ERANGE || std::fabs(number) > 3.4028234663852886e38) {
    *error = "query A: \"" + text + "\" is not a number, nan or unset";
    return false;
  }
  *value = float(number);
  return true;
}

bool ParseQueryB(const std::string& text, std::optional<int32_t>* value, std::string* error) {
  if (text == "unset") {
    *value = std::nullopt;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  // The longest valid number, "-2147483648", has 11 characters, so anything above 12 is refused
  // unparsed, with end left null. Parsing as long long lets 2147483648 be seen as one too large
  // instead of wrapping.
  const long long number = text.empty() || text.size() > 12 ? 0 : std::strtoll(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
    *error = "query B: \"" + text + "\" is not a whole number from -2147483648 to 2147483647, or unset";
    return false;
  }
  *value = int32_t(number);
  return true;
}

std::string ValueText(const DataValue& value) {
  return value.type == DataValue::Type::kInt ? std::to_string(value.intValue) : gauge_app::RealTextShortest(value.realValue);
}

/* One plug-in file's current build: its number and private copy. */
struct Session::Build {
  // 1 for the first copy of a file; Reload gives each later build the number before it plus one.
  // BuildOf returns 0 for a file with no entry.
  int number = 0;
  // The path the worker is told to load. TakeState compares it with the path a gauge reports to
  // find that gauge's build number.
  std::string copy;
};

// Defined here, below Build, because code that may destroy the pointers in builds_ needs the
// complete type.
Session::Session() = default;

Session::~Session() {
  // The order counts: the worker gets its orderly shutdown, then the engine object goes, and only
  // then the directory whose copies the worker had loaded.
  Finish();
  engine_.reset();
  // Only a directory that Open made is deleted. One the caller named in the options stays, with
  // the copies in it.
  if (ownPrivateDir_) {
    std::error_code ignored;
    fs::remove_all(fs::u8path(options_.privateDir), ignored);
  }
}

bool Session::LoadScenarioFile(gauge_app::Scenario* scenario, std::string* error) const {
  return gauge_app::LoadScenario(options_.scenarioPath, scenario, error);
}

// Settles scenario, panel and private directory in that order, since each may depend on the one
// before, then starts the worker. False means the view cannot open; a plug-in that faults while
// loading still gives true, with faulted() set.
bool Session::Open(const SessionOptions& options, std::string* error) {
  options_ = options;
  // With no program named, this executable serves as its own worker.
  if (options_.engine.workerProgram.empty()) options_.engine.workerProgram = gauge_process::SelfPath();
  if (!options_.scenarioPath.empty()) {
    if (!LoadScenarioFile(&scenario_, error)) return false;
    haveScenario_ = true;
  }
  // A panel given in the options wins over the one the scenario names. Reload applies the same
  // rule.
  panelPath_ = !options_.panelPath.empty() ? options_.panelPath : haveScenario_ ? scenario_.panelPath : "";
  if (panelPath_.empty()) {
    *error = "view: no panel: give PANEL.txt or --scenario SCENARIO.json";
    return false;
  }
  if (options_.privateDir.empty()) {
    std::string made;
    if (!MakePrivateDir(&made, error)) return false;
    // Kept in options_ so that CopyBuild and the destructor find it in one place. Should a later
    // step of Open fail, the destructor still removes the directory.
    options_.privateDir = made;
    ownPrivateDir_ = true;
  }
  gauge_host::PanelDefinition panel;
  if (!ReadText(panelPath_, &panelText_, error)) return false;
  if (!gauge_host::ParsePanel(panelText_, panelPath_, &panel, error)) return false;
  // The state this worker's life begins with. StopRecording writes it as the scenario's "initial",
  // so a replay starts from the same values.
  epochStart_ = haveScenario_ ? scenario_.initial : StateChange{};
  /* A first build that faults opens the view all the same: the verdict is
   * shown and the next build is waited for. */
  clicks_ = options_.clicks;
  if (StartEngine(panel, panelText_, epochStart_, &pluginFiles_, error) == Started::kRefused) return false;
  // With a faulted worker there is no one to play the timeline; Reload sends it once a new build
  // runs.
  return faulted() || SendTimeline(haveScenario_ ? &scenario_ : nullptr, error);
}

std::string Session::ResolvePlugin(const std::string& written) const {
  // Either kind of slash makes the text a path, taken relative to the panel file's directory and
  // not the current one. A bare name is left as it is and looked up in the plug-in directories.
  const bool path = written.find('/') != std::string::npos || written.find('\\') != std::string::npos;
  const std::string target =
      path && !fs::u8path(written).is_absolute() ? gauge_app::JoinPath(gauge_formats::DirectoryOf(panelPath_), written) : written;
  std::string found = gauge_loader::FindPlugin(target, options_.engine.paths.plugins);
  // The two failures stay distinct: a path comes back though nothing was found there, a bare name
  // comes back empty. StartEngine words its error by that difference.
  return found.empty() ? (path ? target : "") : found;
}

bool Session::CopyBuild(const std::string& source, int build, std::string* copy, std::string* error) {
  // Every copy gets a numbered directory of its own, so a new build does not overwrite the copy
  // the old worker still has loaded, and the file keeps its name, which TakeState shows in the
  // window. The counter advances even when the copy fails.
  const fs::path dir = fs::u8path(options_.privateDir) / std::to_string(++copies_);
  std::error_code code;
  fs::create_directories(dir, code);
  const fs::path target = dir / fs::u8path(source).filename();
  // Skipped when the directory could not be made, so that code still holds the first error for the
  // message.
  if (!code) fs::copy_file(fs::u8path(source), target, fs::copy_options::overwrite_existing, code);
  if (code) {
    *error = source + ": cannot copy build " + std::to_string(build) + " to " + target.string() + ": " + code.message();
    return false;
  }
  *copy = target.string();
  return true;
}

/* Finds the panel's plug-ins, makes the first copy of a file not seen
 * before, and has a new worker load the panel through Host::LoadPanelText,
 * each gauge line from its file's current build's copy. */
Session::Started Session::StartEngine(const gauge_host::PanelDefinition& panel, const std::string& panelText,
                                      const StateChange& carried, std::vector<std::string>* pluginFiles,
                                      std::string* error) {
  // Has three endings. kRefused: nothing was started, and engine_, the shown panel and the
  // session's copies of the state are untouched. kFaulted: the worker started but a plug-in
  // faulted, and the new panel is in place. kRunning: the worker waits for frames.
  gauge_engine::LiveStart start;
  start.paths = options_.engine.paths;
  start.panelText = panelText;
  start.panelName = panelPath_;
  start.initial = carried;
  std::vector<std::string> files;
  for (const gauge_host::PanelGauge& g : panel.gauges) {
    const std::string file = ResolvePlugin(g.plugin);
    if (file.empty() || !Exists(file)) {
      std::string dirs;
      for (const std::string& dir : options_.engine.paths.plugins) dirs += (dirs.empty() ? "" : ", ") + dir;
      *error = panelPath_ + ":" + std::to_string(g.line) + ": " + g.plugin +
               (file.empty() ? ": no plug-in of that name in the plug-in directories (" + dirs + ")" : ": no such file");
      return Started::kRefused;
    }
    // Keyed by the resolved file, so two gauge lines naming one plug-in share a build and a copy.
    // On a reload the entry is there already and points to the copy Reload put in.
    auto& build = builds_[file];
    if (!build) {
      build = std::make_unique<Build>();
      build->number = 1;
      if (!CopyBuild(file, 1, &build->copy, error)) {
        // The lookup above created the entry. Left behind, it would pass for a copied build at the
        // next start and hand the worker an empty path.
        builds_.erase(file);
        return Started::kRefused;
      }
    }
    // One path per gauge line, in panel order and repeated when gauges share a plug-in, while
    // files lists each plug-in once for watching.
    start.plugins.push_back(build->copy);
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }

  gauge_engine::LiveEngine::Options engineOptions;
  engineOptions.program = options_.engine.workerProgram;
  engineOptions.callbackTimeoutMs = options_.engine.callbackTimeoutMs;
  engineOptions.limits.memoryMegabytes = options_.engine.memoryMegabytes;
  engineOptions.surfaceGuard = options_.engine.surfaceGuard;
  engineOptions.debugger = options_.engine.debugger;
  // Frames drawn by earlier workers of this session; zero for the first one.
  engineOptions.frameBase = frameBase_;
  auto engine = std::make_unique<gauge_engine::LiveEngine>(engineOptions);
  // A new worker counts frames from the start again, so its log starts empty too. Both are reset
  // before Start, because the events that come back with its reply are added to them.
  epochLog_ = gauge_host::Trace();
  epochFrame_ = 0;
  gauge_engine::LiveReply reply = engine->Start(start);
  if (reply.verdict.kind == gauge_engine::Verdict::Kind::kCannotRun) {
    // The events of a failed start still go to the log. The engine is a local here, so returning
    // ends it.
    Absorb(reply.events);
    *error = reply.verdict.text;
    return Started::kRefused;
  }
  // From here on the start counts, and the session's state is replaced to match the new worker.
  engine_ = std::move(engine);
  shutDown_ = false;
  fault_.clear();
  panelDef_ = panel;
  queries_ = {};
  if (carried.queryA) queries_.queryA = *carried.queryA;
  if (carried.queryB) queries_.queryB = *carried.queryB;
  answers_.clear();
  for (const auto& [tag, how] : carried.answers) answers_[tag] = how;
  // Filled from the carried state although a reply with state overwrites it in Take: a worker that
  // faults on loading may send none, and the next reload must still have the values to carry.
  store_.clear();
  for (const auto& [tag, value] : carried.data)
    if (value) store_[tag] = *value;
  /* The last picture stays until the new build draws; a panel of another
   * size starts empty. */
  if (panel_.width != panel.width || panel_.height != panel.height) {
    panel_.width = panel.width;
    panel_.height = panel.height;
    // One operand is widened before the multiplication, so a large panel does not overflow int.
    // The mask leaves the 24 low bits of the background.
    panel_.pixels.assign(size_t(panel.width) * panel.height, panel.background & 0xFFFFFF);
    gauges_.clear();
  }
  *pluginFiles = files;
  // The file list is handed over before a fault is known, so the files of a build that faulted on
  // loading are still watched for the next one.
  return Take(std::move(reply)) ? Started::kRunning : Started::kFaulted;
}

bool Session::SendTimeline(const gauge_app::Scenario* scenario, std::string* error) {
  // Scenario entries and timed clicks count session frames, the worker counts its own. With
  // frameBase_ at 120, an entry for frame 150 is sent as 30.
  std::vector<gauge_engine::LiveFrame> entries;
  if (scenario != nullptr)
    for (const gauge_app::TimelineEntry& entry : scenario->timeline)
      entries.push_back({entry.frame - frameBase_, scenario->path, {entry.change}, entry.clicks});
  for (const TimedClick& timed : clicks_) entries.push_back({timed.frame - frameBase_, "view", {}, {timed.click}});
  if (!engine_ || shutDown_) return true; /* no worker to play it: the next one is given it */
  gauge_engine::LiveReply reply = engine_->Timeline(entries);
  // Copied first, because Take consumes the reply. A refusal is returned as false; a fault during
  // the call is not, and shows in faulted() instead.
  const std::string refused = reply.refused;
  Take(std::move(reply));
  if (refused.empty()) return true;
  *error = refused;
  return false;
}

/* A change as the worker applies it, on the session's copies, so that what
 * the window shows and what a reload carries agree with the worker even when
 * the frame the change was for never finished. */
void Session::Apply(const StateChange& change) {
  for (const auto& [tag, value] : change.data) {
    if (value) store_[tag] = *value;
    else store_.erase(tag);
  }
  // kNone is stored like any other answer, which puts the tag back to normal; CarriedState leaves
  // such entries out.
  for (const auto& [tag, how] : change.answers) answers_[tag] = how;
  if (change.queryA) queries_.queryA = *change.queryA;
  if (change.queryB) queries_.queryB = *change.queryB;
}

// The one way a worker's reply enters the session. Events, printed lines and state are taken
// before the verdict is looked at, so what a faulting worker managed to send is kept. False means
// engine_ is gone, and callers must not use it afterwards.
bool Session::Take(gauge_engine::LiveReply&& reply) {
  Absorb(reply.events);
  for (std::string& line : gauge_engine::OutputLines(reply.verdict.output)) printed_.push_back(std::move(line));
  if (reply.hasState) TakeState(std::move(reply.state));
  if (reply.ok()) return true;
  fault_ = reply.verdict.text.empty() ? std::string("the engine's worker stopped") : reply.verdict.text;
  // Counted here, so each fault is counted once whichever command met it.
  ++faults_;
  // Dropping the engine makes Step, SendClick, SendTimeline and Finish see that there is no
  // worker.
  engine_.reset();
  return false;
}

void Session::Absorb(std::vector<gauge_host::TraceEvent>& events) {
  // Each event goes into two logs. epochLog_ keeps the worker's frame numbers, which a recording
  // uses; log_ runs through the whole session. With frameBase_ at 120, an event of frame 5 is 5 in
  // the first and 125 in the second.
  for (gauge_host::TraceEvent& event : events) {
    // Events can carry a frame whose state was not reported because the worker faulted in it, so
    // they move the count as well.
    epochFrame_ = std::max(epochFrame_, event.frame);
    gauge_host::TraceEvent copy = event;
    // Renumbered by its place in the log it joins, since a new worker's own numbering need not
    // continue the old one's.
    copy.sequence = epochLog_.events().size();
    epochLog_.Append(std::move(copy));
    event.frame += frameBase_;
    event.sequence = log_.events().size();
    log_.Append(std::move(event));
  }
  events.clear();
}

void Session::TakeState(gauge_engine::LiveState&& state) {
  epochFrame_ = std::max(epochFrame_, state.frame);
  // The worker's values replace the session's copy whole, so whatever the plug-ins wrote during
  // the frame is shown and carried.
  store_ = std::move(state.values);
  /* A host that has drawn nothing has blank pictures: the last ones drawn
   * stay in sight until its first frame, so a reload does not flash. */
  const bool drawn = state.frame > 0 || panel_.width != state.pictures.panel.width ||
                     panel_.height != state.pictures.panel.height;
  if (drawn) panel_ = std::move(state.pictures.panel);
  // Resized, not rebuilt: entries that remain keep their last surface and spec, which the
  // conditions below may leave in place.
  gauges_.resize(state.gauges.size());
  for (size_t i = 0; i < state.gauges.size(); ++i) {
    const gauge_engine::LiveGauge& live = state.gauges[i];
    GaugeState& shown = gauges_[i];
    shown.name = live.name;
    shown.plugin = gauge_formats::FileNameOf(live.plugin);
    shown.build = 0;
    // The worker knows only the private copy's path, so the build number is found by comparing
    // paths. Reload therefore updates builds_ before it starts the new worker.
    for (const auto& [file, build] : builds_)
      if (build->copy == live.plugin) shown.build = build->number;
    const auto placed = std::find_if(panelDef_.gauges.begin(), panelDef_.gauges.end(),
                                     [&](const gauge_host::PanelGauge& g) { return g.line == live.line; });
    if (placed != panelDef_.gauges.end()) {
      const gauge_host::GaugeSpec& spec = placed->spec;
      if (shown.spec.x != spec.x || shown.spec.y != spec.y || shown.spec.width != spec.width ||
          shown.spec.height != spec.height || shown.spec.keywords.size() != spec.keywords.size())
        shown.spec = spec;
    }
    // Comes after the spec may have been copied, so the name the worker reports is the one that
    // stays.
    shown.spec.name = live.name;
    if (i < state.pictures.gauges.size() &&
        (drawn || shown.surface.width != state.pictures.gauges[i].width ||
         shown.surface.height != state.pictures.gauges[i].height))
      shown.surface = std::move(state.pictures.gauges[i]);
    shown.destroyed = live.destroyed;
  }
}

// Where gauges overlap, the later one in the list is taken, hence the backward walk. The pointer
// leads into gauges_, so it must not be kept across a call that takes a worker's reply.
const GaugeState* Session::GaugeAt(int32_t x, int32_t y) const {
  for (auto it = gauges_.rbegin(); it != gauges_.rend(); ++it) {
    if (!it->destroyed && it->spec.Holds(x, y)) return &*it;
  }
  return nullptr;
}

// Keeps the tag values of the current frame under its number. Step calls it just before the next
// frame and StopRecording at the end, so a snapshot also holds what clicks after the frame's draw
// changed.
void Session::TakeSnapshot() {
  if (recording() && epochFrame() >= recordFrom_) tagSnapshots_[epochFrame()] = store_;
}

// Draws one frame. The scenario's changes are applied to the copies first and the window's edits
// after them, so an edit wins over a scenario entry for the same tag in the same frame.
void Session::Step() {
  if (!engine_ || shutDown_) return;
  TakeSnapshot();
  const int next = frame() + 1;
  gauge_engine::LiveFrame command;
  /* The worker plays the scenario's entries from its timeline; the session's copies follow them. */
  if (haveScenario_)
    for (const gauge_app::TimelineEntry& entry : scenario_.timeline)
      if (entry.frame == next) Apply(entry.change);
  if (!Empty(pending_)) {
    Apply(pending_);
    command.changes.push_back(pending_);
    // Noted under the frame about to be drawn, not the current one, and whether or not a recording
    // runs: a recording started later still needs the earlier edits to reach the same state.
    actions_.push_back({epochFrame() + 1, pending_, {}});
    pending_ = {};
  }
  // May end with engine_ reset when the frame faults; nothing after this line touches it.
  Take(engine_->Frame(command));
  /* The frame a fault cut short counts: its events are in the log. */
  epochFrame_ = std::max(epochFrame_, next - frameBase_);
}

bool Session::ClickPanel(int32_t x, int32_t y, std::string* error, const std::string& where) {
  // The empty gauge name marks panel coordinates.
  return SendClick({"", x, y, where}, error);
}

bool Session::ClickGauge(const std::string& name, int32_t x, int32_t y, std::string* error, const std::string& where) {
  return SendClick({name, x, y, where}, error);
}

bool Session::SendClick(const gauge_app::Click& click, std::string* error) {
  // Asked before the next test, which would also hold for a faulted worker but would give a
  // misleading reason.
  if (faulted()) {
    *error = "view: " + click.where + ": click refused: the plug-in faulted; the panel waits for a new build";
    return false;
  }
  if (!engine_ || shutDown_ || epochFrame() == 0) {
    *error = "view: " + click.where + ": click refused: no frame drawn yet (a click goes after a frame's draw)";
    return false;
  }
  // Read before the reply is taken, since Take can advance the frame count. The click belongs to
  // the frame that was on screen when it was made.
  const int at = epochFrame();
  gauge_engine::LiveReply reply = engine_->Click(click, "view");
  const std::string refused = reply.refused;
  // The worker's own account of the clicks it delivered; a recording stores this in place of what
  // was asked for.
  std::vector<gauge_app::Click> delivered = reply.delivered;
  Take(std::move(reply));
  if (!refused.empty()) {
    *error = refused;
    return false;
  }
  /* A click the worker faulted on is kept as given, so a recording replays the fault. */
  if (delivered.empty()) delivered.push_back(click);
  actions_.push_back({at, {}, delivered});
  return true;
}

bool Session::EditValue(FourCC tag, DataValue::Type type, const std::string& text, std::string* error) {
  const std::string shown = FourCCText(tag) + ": \"" + text + "\"";
  // Blanks at the ends are refused here because strtoll and strtod would skip leading ones without
  // a word, and the edit would pass as something other than what was typed.
  if (text.empty() || text.size() > 64 || std::isspace(static_cast<unsigned char>(text.front())) ||
      std::isspace(static_cast<unsigned char>(text.back()))) {
    *error = shown + " is not " + (type == DataValue::Type::kInt ? "a whole number" : "a number");
    return false;
  }
  // The conversion functions set errno on failure but do not clear it on success, so an old ERANGE
  // would otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  if (type == DataValue::Type::kInt) {
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      *error = shown + " is not a whole number from -2147483648 to 2147483647";
      return false;
    }
    // The value only waits in pending_; the worker gets it with the next Step. Until then Values
    // shows it and Pending marks the tag.
    Put(&pending_.data, tag, std::optional<DataValue>(DataValue::Int(int32_t(value))));
    return true;
  }
  double value = 0;
  if (text == "nan") value = std::nan("");
  else if (text == "inf") value = HUGE_VAL;
  else if (text == "-inf") value = -HUGE_VAL;
  else {
    /* Decimal only: strtod would also take "0x1p3", "infinity" and "nan(...)". */
    if (text.find_first_not_of("0123456789+-.eE") != std::string::npos) end = nullptr;
    else value = std::strtod(text.c_str(), &end);
    // ERANGE alone is not enough to refuse: 1e400 overflows to infinity and is turned down, while
    // 1e-400 is merely too small for a double and is accepted as what strtod returns.
    if (end == nullptr || *end != '\0' || (errno == ERANGE && std::isinf(value))) {
      *error = shown + " is not a real number (a decimal, nan, inf or -inf)";
      return false;
    }
  }
  Put(&pending_.data, tag, std::optional<DataValue>(DataValue::Real(value)));
  return true;
}

bool Session::EditType(FourCC tag, DataValue::Type type, std::string* error) {
  // Includes edits not yet sent, so a value typed a moment ago is the one converted. The map is
  // held in a local because found points into it.
  const auto values = Values();
  const auto found = values.find(tag);
  if (found == values.end()) {
    *error = FourCCText(tag) + ": no value to convert";
    return false;
  }
  // Succeeds without queueing an edit, so the tag is not marked pending for nothing.
  if (found->second.type == type) return true;
  const DataValue converted =
      type == DataValue::Type::kInt ? DataValue::Int(found->second.AsInt()) : DataValue::Real(found->second.AsReal());
  Put(&pending_.data, tag, std::optional<DataValue>(converted));
  return true;
}

void Session::EditAnswer(FourCC tag, DataStore::Override how) { Put(&pending_.answers, tag, how); }

// An entry without a value stands for removal; Apply and Values erase the tag when they meet it.
void Session::RemoveTag(FourCC tag) { Put(&pending_.data, tag, std::optional<DataValue>()); }

// The assignment fills the outer optional even when value is empty, so setting the query to unset
// is itself a pending edit and differs from not editing it.
void Session::EditQueryA(std::optional<float> value) { pending_.queryA = value; }
void Session::EditQueryB(std::optional<int32_t> value) { pending_.queryB = value; }

std::map<FourCC, DataValue> Session::Values() const {
  // A copy, so the window can show the waiting edits while store_ stays in step with the worker.
  std::map<FourCC, DataValue> values = store_;
  for (const auto& [tag, value] : pending_.data) {
    if (value) values[tag] = *value;
    else values.erase(tag);
  }
  return values;
}

DataStore::Override Session::AnswerOf(FourCC tag) const {
  // A waiting edit hides the applied answer, even when the edit is kNone.
  for (const auto& [pendingTag, how] : pending_.answers)
    if (pendingTag == tag) return how;
  const auto found = answers_.find(tag);
  return found != answers_.end() ? found->second : DataStore::Override::kNone;
}

bool Session::Pending(FourCC tag) const {
  for (const auto& item : pending_.data)
    if (item.first == tag) return true;
  for (const auto& item : pending_.answers)
    if (item.first == tag) return true;
  return false;
}

gauge_app::VehicleQueries Session::Queries() const {
  gauge_app::VehicleQueries shown = queries_;
  if (pending_.queryA) shown.queryA = *pending_.queryA;
  if (pending_.queryB) shown.queryB = *pending_.queryB;
  return shown;
}

bool Session::QueriesPending() const { return pending_.queryA || pending_.queryB; }

std::vector<std::string> Session::WatchedFiles() const {
  // Lists the plug-ins' original files, not the private copies. It is built afresh on each call,
  // so artwork added to an asset directory since the last call is included.
  std::vector<std::string> files = pluginFiles_;
  files.push_back(panelPath_);
  if (haveScenario_) files.push_back(options_.scenarioPath);
  for (const std::string& asset : AssetFiles(options_.engine.paths.assets)) files.push_back(asset);
  return files;
}

int Session::BuildOf(const std::string& pluginFile) const {
  const auto found = builds_.find(pluginFile);
  return found != builds_.end() ? found->second->number : 0;
}

StateChange Session::CarriedState() const {
  // Made from the session's copies, so it works after the worker is gone. Edits still in pending_
  // are not included; they wait for the new worker's first Step.
  StateChange carried;
  for (const auto& [tag, value] : store_) carried.data.emplace_back(tag, value);
  for (const auto& [tag, how] : answers_)
    if (how != DataStore::Override::kNone) carried.answers.emplace_back(tag, how);
  // Both queries are set even when their value is unset, so the new worker is told of them in
  // either case.
  carried.queryA = queries_.queryA;
  carried.queryB = queries_.queryB;
  return carried;
}

ReloadOutcome Session::Reload(const std::vector<std::string>& changed) {
  // Works in three stages: read and check everything while the old worker runs, shut that worker
  // down, then start the new one or go back. A refusal in the first stage leaves the running panel
  // as it was.
  const auto started = std::chrono::steady_clock::now();
  ReloadOutcome outcome;
  const auto named = [&](const std::string& file) {
    // An empty list means reload everything, so every file counts as changed.
    if (changed.empty()) return true;
    for (const std::string& path : changed)
      if (Absolute(path) == Absolute(file)) return true;
    return false;
  };
  const auto refuse = [&](const std::string& why, bool badText = false) {
    outcome.keptOld = true;
    outcome.badText = badText;
    outcome.status = why;
    return outcome;
  };

  /* The scenario first: it may name another panel. */
  gauge_app::Scenario scenario;
  bool newScenario = false;
  std::string error;
  if (haveScenario_ && named(options_.scenarioPath)) {
    if (!LoadScenarioFile(&scenario, &error)) return refuse(error + "; the last good scenario runs on", true);
    newScenario = true;
  }
  // Chosen as in Open. Without a panel option, an edited scenario can move the session to another
  // panel.
  const std::string panelPath =
      !options_.panelPath.empty() ? options_.panelPath : newScenario ? scenario.panelPath : panelPath_;
  // With an empty list this is true, so a reload on request gets past the "nothing to reload" test
  // and starts a new worker.
  const bool panelChanged = panelPath != panelPath_ || named(panelPath_);
  std::string panelText = panelText_;
  if (panelChanged) {
    if (!ReadText(panelPath, &panelText, &error)) return refuse(error + "; the last good panel runs on", true);
  }
  gauge_host::PanelDefinition panel;
  // Parsed even when the text is unchanged, because StartEngine needs the definition for new
  // builds and new artwork too.
  if (!gauge_host::ParsePanel(panelText, panelPath, &panel, &error))
    return refuse(error + "; the last good panel runs on", true);

  std::vector<std::string> rebuilt;
  for (const std::string& file : pluginFiles_)
    if (named(file)) rebuilt.push_back(file);
  /* Changed artwork: the same builds and panel in a new worker, which loads it afresh. */
  std::string assets;
  if (!changed.empty())
    for (const std::string& file : AssetFiles(options_.engine.paths.assets))
      if (named(file)) assets += (assets.empty() ? "" : ", ") + gauge_formats::FileNameOf(file);
  if (!panelChanged && rebuilt.empty() && assets.empty()) {
    if (!newScenario) return refuse("nothing to reload");
    // Only the timeline changed, so the worker lives on and frames keep counting. A faulted
    // session merely stores the new scenario; the next build is sent it.
    if (!faulted() && !SendTimeline(&scenario, &error)) return refuse(error + "; the last good scenario runs on");
    scenario_ = std::move(scenario);
    outcome.reloaded = true;
    outcome.status = "reloaded " + gauge_formats::FileNameOf(options_.scenarioPath) + ": timeline replaced";
    return outcome;
  }

  /* Copy each new build and look at it before the old one goes. */
  std::map<std::string, Build> next;
  std::string names;
  for (const std::string& file : rebuilt) {
    // The number is provisional: builds_ keeps the old build until the old worker has been shut
    // down.
    Build build{builds_.at(file)->number + 1, ""};
    const std::string label = gauge_formats::FileNameOf(file) + " (build " + std::to_string(build.number) + ")";
    const std::string runsOn = faulted() ? "; the panel waits for a new build"
                                         : "; build " + std::to_string(build.number - 1) + " runs on";
    if (!Exists(file)) return refuse(label + " not loaded: the file is gone" + runsOn);
    if (!CopyBuild(file, build.number, &build.copy, &error)) return refuse(error);
    // Examines the copy and not the original, which a linker may still be writing to.
    const std::string why = RefuseBuild(build.copy);
    if (!why.empty()) {
      std::error_code ignored;
      // CopyBuild gave the copy a directory of its own, so removing the parent takes nothing else
      // with it.
      fs::remove_all(fs::u8path(build.copy).parent_path(), ignored);
      return refuse(label + " not loaded: " + why + runsOn);
    }
    names += (names.empty() ? "" : ", ") + label;
    next[file] = build;
  }
  if (panelChanged) names += (names.empty() ? "" : ", ") + gauge_formats::FileNameOf(panelPath);
  if (!assets.empty()) names += (names.empty() ? "" : ", ") + assets;

  /* The old worker goes: DestroyGauge, DLLKill and its leak reports, into
   * the log. A worker that faulted is gone already; one that faults now is
   * said so, and the new build is started all the same. */
  const bool wasFaulted = faulted();
  std::string shutdownFault;
  // The session log also holds leaks of earlier reloads; the difference afterwards gives those of
  // this shutdown alone.
  const size_t leaksBefore = log_.ReportsWith(gauge_host::ReportCode::kLeak).size();
  if (engine_ && !shutDown_) {
    if (!Take(engine_->Shutdown())) shutdownFault = fault_;
    shutDown_ = true;
  }
  // Taken after the shutdown's reply, so state that came with it is carried as well.
  const StateChange carried = CarriedState();
  const size_t leaks = log_.ReportsWith(gauge_host::ReportCode::kLeak).size() - leaksBefore;
  // The finished worker's frames move into the base. With a base of 120 and 35 frames drawn it
  // becomes 155, and the new worker's frame 1 is session frame 156.
  frameBase_ += epochFrame_;
  epochFrame_ = 0;
  const int endedAt = frameBase_;
  engine_.reset();

  std::map<std::string, Build> previous;
  for (auto& [file, build] : next) {
    // The old entry is saved for the way back, and the new one must be in builds_ before
    // StartEngine reads the copies' paths from it.
    previous[file] = *builds_.at(file);
    *builds_.at(file) = build;
  }
  const std::string oldPanelPath = panelPath_;
  const std::string oldFault = fault_;
  // Set before the start, because ResolvePlugin finds relative plug-in paths from it and error
  // messages name it.
  panelPath_ = panelPath;
  std::vector<std::string> files;
  const Started start = StartEngine(panel, panelText, carried, &files, &error);
  if (start == Started::kRefused) {
    /* The new build does not start: back to the old builds, with the same
     * state, so the author keeps a running panel - unless the old ones
     * faulted, which would only fault again. */
    for (auto& [file, build] : previous) {
      std::error_code ignored;
      // Deletes the refused build's copy while the entry still names it; the next line puts the
      // old entry back.
      fs::remove_all(fs::u8path(builds_.at(file)->copy).parent_path(), ignored);
      *builds_.at(file) = build;
    }
    panelPath_ = oldPanelPath;
    if (wasFaulted) {
      fault_ = oldFault;
      outcome.keptOld = true;
      outcome.status = names + " not loaded: " + error + "; the panel waits for a new build";
      ++reloads_;
      return outcome;
    }
    gauge_host::PanelDefinition oldPanel;
    std::string again;
    // panelText_ still holds the last text that parsed, as it is replaced only after a start that
    // was not refused.
    gauge_host::ParsePanel(panelText_, panelPath_, &oldPanel, &again);
    const Started restart = StartEngine(oldPanel, panelText_, carried, &files, &again);
    if (restart == Started::kRefused) {
      // No worker is left, so a fault text is set by hand; the window then waits for a new build
      // as after any other fault.
      fault_ = "the panel could not be started again: " + again;
      ++faults_;
      outcome.faulted = true;
      outcome.status = names + " not loaded: " + error + "; the old build could not be restarted either: " + again;
      ++reloads_;
      return outcome;
    }
    outcome.keptOld = true;
    outcome.faulted = restart == Started::kFaulted;
    outcome.status = names + " not loaded: " + error +
                     (restart == Started::kFaulted ? "; the previous build restarted and faulted: " + fault_
                                                   : "; the previous build restarted, data store kept");
  } else {
    // Old copies are deleted only now: until the new worker had started they were needed to go
    // back. A new build that faulted on loading is kept, and the old one is not restarted.
    for (auto& [file, build] : previous) {
      std::error_code ignored;
      fs::remove_all(fs::u8path(build.copy).parent_path(), ignored);
    }
    // Committed at this point and not earlier, so that a refused start still has the old panel to
    // return to.
    panelText_ = panelText;
    if (newScenario) scenario_ = std::move(scenario);
    char millis[32];
    std::snprintf(millis, sizeof millis, "%.0f", Millis(started));
    if (start == Started::kFaulted) {
      outcome.faulted = true;
      outcome.status = names + " faulted on loading: " + fault_ + "; the panel waits for a new build";
    } else {
      outcome.reloaded = true;
      outcome.status = "reloaded " + names + " in " + millis + " ms; data store kept";
    }
    if (leaks > 0) outcome.status += "; the old build leaked " + std::to_string(leaks) + (leaks == 1 ? " block" : " blocks");
  }
  if (!shutdownFault.empty()) outcome.status += "; the old build faulted while shutting down: " + shutdownFault;
  // files comes from whichever start succeeded last, so after a return to the old builds it lists
  // the old panel's plug-ins.
  pluginFiles_ = files;
  ++reloads_;
  // A new worker knows nothing of the timeline, so it is sent again, with frames counted from the
  // new base.
  if (!faulted() && !SendTimeline(haveScenario_ ? &scenario_ : nullptr, &error)) {
    /* Clicks of gauges the new panel lacks would only be refused: they go, the changes play on. */
    for (gauge_app::TimelineEntry& entry : scenario_.timeline) entry.clicks.clear();
    clicks_.clear();
    std::string again;
    SendTimeline(haveScenario_ ? &scenario_ : nullptr, &again);
    outcome.status += "; scenario clicks dropped: " + error;
  }
  epochStart_ = carried;
  // Actions and snapshots are numbered by the old worker's frames and would be mistaken for frames
  // of the new one.
  actions_.clear();
  tagSnapshots_.clear();
  if (recording()) {
    // A recording describes one worker's life from its initial state, so it cannot continue across
    // a reload.
    recordFrom_ = 0;
    recordingCut_ = true;
    outcome.status += "; recording stopped at frame " + std::to_string(endedAt);
  }
  return outcome;
}

void Session::StartRecording() {
  // Checking begins with the next frame, since the current one is already drawn. What happened
  // earlier in this worker's life is still written to the timeline, so a replay reaches the same
  // state.
  recordFrom_ = epochFrame() + 1;
  recordingCut_ = false;
  tagSnapshots_.clear();
}

bool Session::StopRecording(const std::string& path, bool golden, std::string* error) {
  if (!recording()) {
    *error = "not recording";
    return false;
  }
  const int last = epochFrame();
  const int from = recordFrom_;
  if (last < from) {
    *error = "nothing recorded: no frame was drawn since the recording started";
    return false;
  }
  recordFrom_ = from; /* TakeSnapshot needs it still set */
  // The last frame has had no Step after it to take its snapshot.
  TakeSnapshot();
  // The recording ends here, so it is over even if writing the files fails below.
  recordFrom_ = 0;

  const fs::path file = fs::absolute(fs::u8path(path));
  const fs::path dir = file.parent_path();
  std::error_code code;
  /* Relative when the panel is beside or below the scenario, so the pair can move together. */
  fs::path panel = fs::relative(fs::absolute(fs::u8path(panelPath_)), dir, code);
  // Beside or below the scenario the path stays relative, such as panels/a.txt. One that begins
  // with ".." would break when the scenario's directory is moved, so it is written in full.
  if (code || panel.empty() || *panel.begin() == "..") panel = fs::absolute(fs::u8path(panelPath_)).lexically_normal();

  ordered_json scenario;
  scenario["description"] = "recorded in gauge-host view on " + gauge_formats::FileNameOf(panelPath_) + ", frames " +
                            std::to_string(from) + " to " + std::to_string(last) + " checked";
  scenario["panel"] = panel.generic_string();
  // Counts from the worker's first frame, not from where recording began, because the replay has
  // to run through the earlier frames too.
  scenario["frames"] = last;
  ordered_json initial = ordered_json::object();
  StateJson(epochStart_, &initial);
  if (!initial.empty()) scenario["initial"] = initial;

  /* The scenario's own entries first within a frame, then the author's, as the session applied them. */
  struct Entry {
    int frame;
    ordered_json json;
  };
  std::vector<Entry> entries;
  // A set, so a frame with several actions is checked once, and the checks come out in frame
  // order.
  std::set<int> acted;
  if (haveScenario_)
    for (const gauge_app::TimelineEntry& entry : scenario_.timeline) {
      const int at = entry.frame - frameBase_; /* the scenario counts session frames */
      // Drops entries an earlier worker played and those not reached yet. With a base of 100 and
      // 40 frames drawn, entries 90 and 150 go and entry 130 is written as frame 30.
      if (at < 1 || at > last) continue;
      ordered_json item = {{"frame", at}};
      if (!entry.note.empty()) item["note"] = entry.note;
      StateJson(entry.change, &item);
      if (!entry.clicks.empty()) item["clicks"] = ClicksJson(entry.clicks);
      entries.push_back({at, item});
    }
  /* The --click ones were the author's too: checked at the frames they acted in. */
  for (const TimedClick& timed : clicks_) {
    const int at = timed.frame - frameBase_;
    if (at < 1 || at > last) continue;
    entries.push_back({at, {{"frame", at}, {"note", timed.click.where}, {"clicks", ClicksJson({timed.click})}}});
    if (at >= from) acted.insert(at);
  }
  for (const Action& action : actions_) {
    if (action.frame < 1 || action.frame > last) continue;
    ordered_json item = {{"frame", action.frame}};
    StateJson(action.change, &item);
    std::string note;
    // An action holds either clicks, from SendClick, or a change, from Step. With several clicks
    // the note names the last.
    if (!action.clicks.empty()) {
      item["clicks"] = ClicksJson(action.clicks);
      for (const gauge_app::Click& click : action.clicks)
        note = "click " + (click.gauge.empty() ? std::string("panel") : click.gauge) + " (" + std::to_string(click.x) +
               ", " + std::to_string(click.y) + ")";
    } else {
      note = "edit";
    }
    item["note"] = note;
    entries.push_back({action.frame, item});
    // Actions before the recording started are replayed but not checked.
    if (action.frame >= from) acted.insert(action.frame);
  }
  // Must be stable: within a frame the entries keep the order they were added in, which decides
  // the outcome when two set the same tag.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });
  if (!entries.empty()) {
    ordered_json timeline = ordered_json::array();
    for (Entry& entry : entries) timeline.push_back(std::move(entry.json));
    scenario["timeline"] = timeline;
  }

  /* What was seen: each gauge's messages and every tag's value, at every
   * frame the author acted in and at the last. */
  acted.insert(last);
  ordered_json expect = ordered_json::array();
  for (int frame : acted) {
    // The frame numbers in acted are the worker's own, so the messages come from epochLog_ and not
    // from the session log.
    const auto exchanges = epochLog_.MessagesOfFrame(frame);
    for (size_t index = 0; index < gauges_.size(); ++index) {
      ordered_json messages = ordered_json::array();
      for (const gauge_host::MessageExchange& exchange : exchanges)
        if (exchange.gauge == int(index)) messages.push_back(MessageJson(exchange.sent));
      // Written for a gauge that sent nothing as well: the empty list records that silence.
      expect.push_back({{"frame", frame}, {"gauge", gauges_[index].name}, {"messages", messages}});
    }
    const auto snapshot = tagSnapshots_.find(frame);
    if (snapshot != tagSnapshots_.end())
      for (const auto& [tag, value] : snapshot->second)
        expect.push_back({{"frame", frame}, {"tag", FourCCText(tag)}, {"value", ValueJson(value)}});
  }
  std::vector<uint8_t> png;
  std::string goldenName;
  if (golden) {
    char name[32];
    std::snprintf(name, sizeof name, "-frame-%04d.png", last);
    // For rec.json and last frame 35 this gives rec-frame-0035.png. The scenario stores the bare
    // name, since the picture is written beside it.
    goldenName = file.stem().string() + name;
    // Encoded before anything is written, so a failure here leaves no file behind.
    if (!gauge_app::EncodePng(panel_, &png)) {
      *error = "cannot encode the golden picture";
      return false;
    }
    expect.push_back({{"frame", last}, {"image", goldenName}});
  }
  scenario["expect"] = expect;

  const std::string text = scenario.dump(2) + "\n";
  // The picture goes first: if it cannot be written, no scenario is left that refers to it.
  if (golden && !gauge_formats::WriteFileAtomic((dir / goldenName).string(), png, error)) return false;
  return gauge_formats::WriteFileAtomic(file.string(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                        error);
}

void Session::Finish() {
  // Makes a second call harmless, as when the destructor follows an explicit Finish.
  if (!engine_ || shutDown_) return;
  // The shutdown's last events and printed lines still reach the log, and a fault in it is
  // recorded like any other.
  Take(engine_->Shutdown());
  shutDown_ = true;
  engine_.reset();
}

}  // namespace gauge_workbench
