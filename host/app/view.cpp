/* view.cpp - the live window of gauge-host's "view" command.
 *
 * The whole window is drawn by the program into one picture (the project's
 * own font through DrawFontText, the panel enlarged by whole pixels), which is
 * then copied to the window; a screenshot is that picture, so what a test or
 * CI saves is exactly what a person sees. SDL2 supplies only the window, the
 * mouse and the keys, and is used nowhere else.
 *
 * Frame order, as in run: the scenario's state changes for frame N, the draw
 * of every gauge, then the scenario's clicks of N and the --click clicks of N.
 * A click in the window is delivered at once, between frames.
 */
#include "view.h"

#include <cstdlib>
#include <string_view>

#include "run.h"

#ifdef GAUGE_HOST_HAVE_SDL2
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>

#include <SDL.h>

#include "font_file.h"
#include "formats_io.h"
#include "host.h"
#include "pictures.h"
#include "scenario.h"
#endif

namespace gauge_app {

// Parses one --click value such as "37,22@2": text before the first comma is x, text up to the
// first '@' is y, and the rest is the frame. On any mismatch it writes *error, returns false and
// leaves *click untouched. The original text is stored in the click so that CheckClicks can quote
// it in its own error later.
bool ParseViewClick(const std::string& text, ViewClick* click, std::string* error) {
  // Accepts an optional minus sign and decimal digits, nothing else: no plus sign, spaces or
  // trailing characters. `low` is the smallest value allowed, which is how frame 0 is refused
  // while negative coordinates pass.
  const auto number = [](std::string_view part, long low, long* value) {
    // Nine characters hold at most 999999999, which fits a 32-bit long and the later int32_t and
    // int casts, so strtol cannot overflow here.
    if (part.empty() || part.size() > 9) return false;
    size_t start = part[0] == '-' ? 1 : 0;
    // A lone "-" has a sign but no digits; without this test the digit loop would run zero times
    // and let it through as 0.
    if (start == part.size()) return false;
    for (size_t i = start; i < part.size(); ++i)
      if (part[i] < '0' || part[i] > '9') return false;
    *value = std::strtol(std::string(part).c_str(), nullptr, 10);
    return *value >= low;
  };
  const size_t comma = text.find(',');
  const size_t at = text.find('@');
  long x = 0, y = 0, frame = 0;
  // The separator tests come first because the substr calls below rely on them: both marks exist
  // and '@' follows the comma, so at - comma - 1 cannot wrap around. For "37,22@2" the comma is at
  // 2 and '@' at 5, which gives "37", "22" and "2". A second comma, as in "1,2,3@4", lands in the
  // y part and fails the digit test.
  if (comma == std::string::npos || at == std::string::npos || at < comma ||
      !number(std::string_view(text).substr(0, comma), -99999999, &x) ||
      !number(std::string_view(text).substr(comma + 1, at - comma - 1), -99999999, &y) ||
      !number(std::string_view(text).substr(at + 1), 1, &frame)) {
    *error = "--click " + text + ": expected X,Y@FRAME (panel coordinates, frame from 1), e.g. 37,22@2";
    return false;
  }
  *click = {int32_t(x), int32_t(y), int(frame), text};
  return true;
}

#ifndef GAUGE_HOST_HAVE_SDL2

// Without SDL2 the command still exists and refuses with a message; ParseViewClick above is
// compiled either way.
int RunView(const ViewOptions&, std::FILE*, std::FILE* err) {
  std::fprintf(err, "gauge-host: view needs the native build (SDL2)\n");
  return kExitCannotRun;
}

#else

namespace {

using gauge_host::DataStore;
using gauge_host::DataValue;
using gauge_host::Gauge;
using gauge_host::Host;
using gauge_host::Severity;
using gauge_host::TraceEvent;

/* The layout below the panel, in window pixels; see the size formula in view.h. */
constexpr int kHeaderTextY = 8;
constexpr int kStatusGap = 8;       /* panel bottom to the hover line */
constexpr int kInfoGap = 34;        /* panel bottom to the first info row */
constexpr int kRow = 14;            /* one text row (the font's cell is 12) */
constexpr int kInfoRows = 22;
// Rows 0 to 13 belong to the data store and the messages, rows 14 to 21 to the sounds and the
// reports. The two upper sections must stop before this row or they draw over the lower ones.
constexpr int kInfoSplitRow = 14;   /* the lower sections start here */
constexpr int kColumnGap = 24;
constexpr int kFooterGap = 12;
// Open sizes the canvas from kViewChromeHeight, while the drawing code places rows by the
// constants above. Changing a gap or a row count here must be matched in view.h, or the build
// stops at this line.
static_assert(kViewPanelTop + kInfoGap + kInfoRows * kRow + kFooterGap + kRow + kViewMargin == kViewChromeHeight);

/* Dark theme. */
constexpr uint32_t kBackground = 0x0017191C;
constexpr uint32_t kHeaderBand = 0x0022252A;
constexpr uint32_t kFrameLine = 0x003A3F47;
constexpr uint32_t kText = 0x00D7DAE0;
constexpr uint32_t kDim = 0x00838A96;
constexpr uint32_t kAccent = 0x0079B8FF;
constexpr uint32_t kChanged = 0x00F2C46D;
constexpr uint32_t kGood = 0x0098C379;
constexpr uint32_t kWarn = 0x00E5A550;
constexpr uint32_t kError = 0x00EF6B73;
constexpr uint32_t kHover = 0x00F2C46D;
constexpr uint32_t kHalfLine = 0x00B08A40;

/* A tag shows as changed for this many frames after its value changed. */
constexpr int kChangedFrames = 10;
// The rows of a lower section less its title: 22 - 14 - 1 = 7 lines. RenderLog does not count rows
// itself, so this limit is what keeps a log above the footer.
constexpr size_t kKeptLogLines = kInfoRows - kInfoSplitRow - 1;
constexpr uint64_t kStatusMillis = 4000;

// The format must take exactly one double; the result is cut at 47 characters.
std::string Format(const char* format, double value) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Reals show up to seven significant digits, so a third reads 0.3333333.
std::string ValueShown(const DataValue& value) {
  return value.type == DataValue::Type::kInt ? std::to_string(value.intValue) : Format("%.7g", value.realValue);
}

// The type tag decides which payload field is meaningful. A message with any other type shows that
// tag in parentheses instead of a number.
std::string RecordValue(const HostMessage& message) {
  if (message.dataType == kDataTypeInt) return std::to_string(message.intData);
  if (message.dataType == kDataTypeReal) return Format("%.7g", message.realData);
  return "(" + gauge_host::FourCCText(message.dataType) + ")";
}

/* One exchange in a few characters: "getd AB_C=-0.3", "getd TASC=?" (left
 * unanswered), "setd swAB:=0". */
std::string ExchangeText(const TraceEvent& answered) {
  const HostMessage& m = answered.message;
  // The trace stores the outcome as text. An outcome other than the three tested below is shown by
  // its own name, so a new one stays visible here.
  const std::string outcome = answered.Arg("outcome");
  const std::string head = gauge_host::FourCCText(m.id) + " " + gauge_host::FourCCText(m.dataTag);
  if (outcome == "answered") return head + "=" + RecordValue(m);
  if (outcome == "unanswered") return head + "=?";
  if (outcome == "stored") return head + ":=" + RecordValue(m);
  return head + " (" + outcome + ")";
}

/* What the view remembers of each gauge's traffic: the latest draw's and the
 * latest click's messages, so a click stays readable while frames go on. */
struct GaugeTraffic {
  // Frames count from 1, so 0 in drawFrame or clickFrame means that no such call was seen yet, and
  // RenderMessages leaves that part out.
  int drawFrame = 0;
  std::vector<std::string> draw;
  int clickFrame = 0;
  std::string clickAt;
  std::vector<std::string> click;
};

// Text and colour are fixed when the event is taken in, so drawing a log needs no second look at
// the trace.
struct LogLine {
  std::string text;
  uint32_t colour = kText;
};

/* Where the mouse is over the panel, in the terms a gauge sees. */
struct Hover {
  // True with a null gauge means bare panel between gauges; false means the mouse is outside the
  // panel and the coordinates carry nothing.
  bool onPanel = false;
  int32_t panelX = 0, panelY = 0;
  Gauge* gauge = nullptr;
};

// Holds one view session. Step advances the host, Ingest turns the new trace events into the small
// records below, and Render draws from those records and the host's current state. Run calls Open
// and OpenWindow first and Finish last; the methods in between rely on host_, font_ and canvas_
// being set up by Open.
class Viewer {
 public:
  // The options are kept by reference, so they must outlive the viewer.
  Viewer(const ViewOptions& options, std::FILE* out, std::FILE* err) : options_(options), out_(out), err_(err) {}
  ~Viewer();
  int Run();

 private:
  // Returns false every time, so a bool method can report and leave with `return Fail(...)`.
  bool Fail(const std::string& message) {
    std::fprintf(err_, "gauge-host: %s\n", message.c_str());
    return false;
  }
  bool Open();
  bool CheckClicks();
  bool OpenWindow();
  void Step();
  void ClickAt(int32_t panelX, int32_t panelY);
  void NoteClick(const Gauge* gauge, int32_t x, int32_t y);
  void Ingest();
  void Status(const std::string& text, uint32_t colour);
  void SavePanel();
  void WriteTrace(const std::string& path, bool toStatus);
  int Loop();
  bool Finish();

  /* Drawing into canvas_. */
  void Render();
  void Text(int x, int y, int maxWidth, uint32_t colour, const std::string& text);
  void Fill(int x, int y, int width, int height, uint32_t colour);
  void Outline(int x, int y, int width, int height, uint32_t colour);
  void RenderHeader();
  void RenderPanel();
  void RenderStatusLine();
  void RenderData(int x, int y, int width);
  void RenderMessages(int x, int y, int width);
  void RenderLog(int x, int y, int width, const std::string& title, const std::deque<LogLine>& lines);
  void RenderFooter();
  bool Present();
  Hover HoverAt(int windowX, int windowY) const;

  const ViewOptions& options_;
  std::FILE* out_;
  std::FILE* err_;
  Scenario scenario_;
  bool haveScenario_ = false;
  // Looked up by the address of each Click inside scenario_.timeline, so the timeline must not be
  // changed or replaced once CheckClicks has filled this.
  ClickTargets clickTargets_; /* the scenario's timeline clicks */
  std::string panelPath_;
  std::unique_ptr<Host> host_;
  VehicleQueries queries_;
  gauge_formats::Font font_;
  int scale_ = kViewDefaultScale;
  int width_ = 0, height_ = 0;
  int panelBottom_ = 0;
  Picture canvas_;

  SDL_Window* window_ = nullptr;
  bool sdlStarted_ = false;
  bool paused_ = false;
  // -1 stands for a mouse outside the window; HoverAt rejects it because it lies left of and above
  // the panel.
  int mouseX_ = -1, mouseY_ = -1;

  // Ingest resumes here, so calling it several times in one frame counts nothing twice. It relies
  // on the trace only growing at its end.
  size_t seen_ = 0; /* trace events already taken in */
  std::vector<GaugeTraffic> traffic_; /* by Gauge::index() */
  std::deque<LogLine> sounds_, reports_;
  // Counts every sound of the session, while sounds_ keeps just the newest few lines.
  size_t soundCount_ = 0;
  // Indexed by the numeric value of Severity and printed as info, warnings, errors for 0, 1 and 2,
  // so the order of that enum matters.
  size_t reportCount_[3] = {0, 0, 0};
  std::map<FourCC, DataValue> lastValues_;
  // The frame of each tag's latest change. A tag seen for the first time gets no entry, so the
  // initial values do not all light up.
  std::map<FourCC, int> changedAt_;
  std::string status_;
  uint32_t statusColour_ = kText;
  // SDL tick in milliseconds at which the status text disappears; 0 means no deadline.
  uint64_t statusUntil_ = 0;
  std::string lastClick_;
};

// The window has to go before SDL_Quit. Both tests allow for a run that failed halfway through
// opening.
Viewer::~Viewer() {
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  if (sdlStarted_) SDL_Quit();
}

/* Everything that can be refused is checked before a window opens, so a bad
 * command line costs one line of error and no flicker. */
bool Viewer::Open() {
  std::string error;
  if (!options_.scenarioPath.empty()) {
    if (!LoadScenario(options_.scenarioPath, &scenario_, &error)) return Fail(error);
    haveScenario_ = true;
  }
  // A panel given on the command line wins over the one named in the scenario, so a scenario can
  // be replayed on another panel.
  panelPath_ = !options_.panelPath.empty() ? options_.panelPath : haveScenario_ ? scenario_.panelPath : "";
  if (panelPath_.empty()) return Fail("view: no panel: give PANEL.txt or --scenario SCENARIO.json");

  gauge_host::HostOptions hostOptions;
  hostOptions.pluginDirs = options_.pluginDirs;
  hostOptions.assetDirs = options_.assetDirs;
  host_ = std::make_unique<Host>(hostOptions);
  // The initial state goes in before LoadPanel, so it is already in place when the gauges are
  // loaded.
  if (haveScenario_) ApplyStateChange(scenario_.initial, host_.get(), &queries_);
  if (!host_->LoadPanel(panelPath_, &error)) return Fail(error);
  // Must follow LoadPanel, since finding the gauge under a click needs the loaded panel.
  if (!CheckClicks()) return false;

  if (!ReadLabelFont(options_.assetDirs, &font_))
    return Fail(std::string("view: the font ") + kLabelFontName + " is not in the asset directories");

  const gauge_host::Picture& panel = host_->panel();
  // 64 bits, so that multiplying by a large --scale cannot overflow before the limit is tested.
  const int64_t side = std::max<int64_t>(panel.width, panel.height);
  if (options_.scale > 0) {
    scale_ = options_.scale;
    if (side * scale_ > kViewMaxSide)
      return Fail("view: --scale " + std::to_string(scale_) + " makes the panel " + std::to_string(side * scale_) +
                  " pixels across; at most " + std::to_string(kViewMaxSide));
  } else {
    // Without --scale, start from the default and step down until the longer side fits; it stops
    // at 1 even when the panel is still larger than that. An explicit scale is never reduced, only
    // accepted or refused.
    scale_ = kViewDefaultScale;
    while (scale_ > 1 && side * scale_ > kViewDefaultMaxSide) --scale_;
  }
  // A small panel still gets the minimum content width, because the text columns below it need the
  // room.
  width_ = std::max<int>(kViewMinContentWidth, int(panel.width) * scale_) + 2 * kViewMargin;
  height_ = int(panel.height) * scale_ + kViewChromeHeight;
  panelBottom_ = kViewPanelTop + int(panel.height) * scale_;
  canvas_.width = uint32_t(width_);
  canvas_.height = uint32_t(height_);
  canvas_.pixels.assign(size_t(width_) * height_, kBackground);
  // One slot for each loaded gauge, so this has to come after LoadPanel; RenderMessages indexes it
  // with the same number as gauges().
  traffic_.resize(host_->gauges().size());
  return true;
}

/* A click that would hit nothing is a typo; say so before the first frame. */
bool Viewer::CheckClicks() {
  // Checks the --click positions against the panel as loaded; the first one that misses ends the
  // check.
  for (const ViewClick& click : options_.clicks)
    if (host_->GaugeAt(click.x, click.y) == nullptr)
      return Fail("--click " + click.text + ": no gauge at panel position (" + std::to_string(click.x) + ", " +
                  std::to_string(click.y) + ")");
  std::string error;
  // Finds the gauge for each click of the scenario's timeline and fills clickTargets_, which Step
  // reads later. Without a scenario it runs on an empty one. Fail supplies the false when
  // resolving goes wrong.
  return ResolveClicks(scenario_, *host_, &clickTargets_, &error) || Fail(error);
}

bool Viewer::OpenWindow() {
  /* A scripted run must work with no display at all (CI, tests). The dummy
   * driver is preferred to offscreen: it loads no GL libraries, which are
   * slow to start and leave allocations a leak checker counts. */
  if (options_.frames > 0 && std::getenv("SDL_VIDEODRIVER") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr)
    setenv("SDL_VIDEODRIVER", "dummy", 1);
  // A second attempt for scripted runs only: when the chosen driver fails to start, offscreen
  // replaces it. A live view gets no such fallback, as the user would see no window.
  if (SDL_Init(SDL_INIT_VIDEO) != 0 && options_.frames > 0) {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    SDL_Init(SDL_INIT_VIDEO);
  }
  // Asks SDL for its state rather than keeping a return code, so one test covers both attempts.
  if (!SDL_WasInit(SDL_INIT_VIDEO))
    return Fail(std::string("view: cannot open a window: ") + SDL_GetError() +
                " (without a display, use --frames N --screenshot FILE.png)");
  // Set before the window is created, so the destructor shuts SDL down even if SDL_CreateWindow
  // fails.
  sdlStarted_ = true;
  const std::string title = "gauge-host view - " + panelPath_;
  // A run with a fixed number of frames keeps its window hidden, even on a machine with a display.
  window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width_, height_,
                             options_.frames > 0 ? SDL_WINDOW_HIDDEN : 0);
  if (window_ == nullptr) return Fail(std::string("view: cannot open a window: ") + SDL_GetError());
  return true;
}

/* Frame order as in run: state changes, draw, then the frame's clicks. */
void Viewer::Step() {
  // The number of the frame about to be drawn; it must be read before DrawFrame moves the host on.
  const int frame = host_->frame() + 1;
  if (haveScenario_)
    for (const TimelineEntry& entry : scenario_.timeline)
      if (entry.frame == frame) ApplyStateChange(entry.change, host_.get(), &queries_);
  host_->DrawFrame();
  if (haveScenario_)
    for (const TimelineEntry& entry : scenario_.timeline)
      if (entry.frame == frame)
        for (const Click& click : entry.clicks) {
          // A null target means that the click was given in panel coordinates. Otherwise x and y
          // are already the gauge's own and go straight to it, without a lookup by position. at()
          // throws for a click that ResolveClicks did not enter.
          Gauge* gauge = clickTargets_.at(&click);
          if (gauge == nullptr) {
            ClickAt(click.x, click.y);
            continue;
          }
          host_->ClickGauge(gauge, click.x, click.y);
          NoteClick(gauge, click.x, click.y);
        }
  for (const ViewClick& click : options_.clicks)
    if (click.frame == frame) ClickAt(click.x, click.y);
  // Takes in the draw's events and data changes on frames without a click; after a click NoteClick
  // has already taken in most of them.
  Ingest();
}

// Serves mouse clicks, --click and scenario clicks in panel coordinates. A miss is only mentioned
// in the status line, and nothing is sent to the host.
void Viewer::ClickAt(int32_t panelX, int32_t panelY) {
  Gauge* gauge = host_->GaugeAt(panelX, panelY);
  if (gauge == nullptr) {
    Status("no gauge at panel (" + std::to_string(panelX) + ", " + std::to_string(panelY) + ")", kDim);
    return;
  }
  host_->ClickPanel(panelX, panelY);
  // Converts to the gauge's own coordinates for display: panel (137, 52) on a gauge placed at
  // (100, 30) becomes (37, 22).
  NoteClick(gauge, panelX - gauge->spec().x, panelY - gauge->spec().y);
}

// x and y are relative to the gauge. Ingest runs here rather than at the next frame, so the
// answers to a click show up even while paused.
void Viewer::NoteClick(const Gauge* gauge, int32_t x, int32_t y) {
  lastClick_ = "last click: f" + std::to_string(host_->frame()) + " " + gauge->name() + " (" + std::to_string(x) +
               ", " + std::to_string(y) + ")";
  Ingest();
}

// Works in two passes: the trace events since the last call feed the traffic, the logs and the
// counters, then the data store is compared with the copy from last time to find changed tags.
void Viewer::Ingest() {
  const auto& events = host_->trace().events();
  for (; seen_ < events.size(); ++seen_) {
    const TraceEvent& event = events[seen_];
    // Null for an event that belongs to no gauge of the panel. Calls and messages are then
    // skipped, while sounds and reports are still counted and logged.
    GaugeTraffic* traffic =
        event.gauge >= 0 && size_t(event.gauge) < traffic_.size() ? &traffic_[size_t(event.gauge)] : nullptr;
    const std::string frame = "f" + std::to_string(event.frame);
    switch (event.kind) {
      case TraceEvent::Kind::kCall:
        if (traffic == nullptr) break;
        if (event.name == "DrawGauge") {
          traffic->drawFrame = event.frame;
          // A new call empties the list and the answers that follow refill it, so the list holds
          // one call's messages. This relies on the call event coming before its answers in the
          // trace.
          traffic->draw.clear();
        } else if (event.name == "GaugeMouseClick") {
          traffic->clickFrame = event.frame;
          traffic->clickAt = "(" + event.Arg("x") + ", " + event.Arg("y") + ")";
          traffic->click.clear();
        }
        break;
      case TraceEvent::Kind::kMessageAnswered:
        if (traffic == nullptr) break;
        // Exchanges during any other call, such as loading or shutdown, are not listed.
        if (event.during == "DrawGauge") traffic->draw.push_back(ExchangeText(event));
        if (event.during == "GaugeMouseClick") traffic->click.push_back(ExchangeText(event));
        break;
      case TraceEvent::Kind::kSound: {
        ++soundCount_;
        const bool resolved = event.Arg("resolved") == "true";
        std::string text = frame + "  " + event.gaugeName + "  " + event.Arg("name");
        text += resolved ? Format("  %.2f s", std::atof(event.Arg("seconds").c_str())) : "  not found";
        sounds_.push_back({text, resolved ? kText : kWarn});
        // The oldest line leaves first, so the section shows the latest seven.
        if (sounds_.size() > kKeptLogLines) sounds_.pop_front();
        break;
      }
      case TraceEvent::Kind::kReport: {
        ++reportCount_[int(event.severity)];
        const uint32_t colour =
            event.severity == Severity::kError ? kError : event.severity == Severity::kWarning ? kWarn : kDim;
        reports_.push_back({frame + "  " + gauge_host::SeverityName(event.severity) + " " +
                                gauge_host::ReportCodeName(event.code) + ": " + event.text,
                            colour});
        if (reports_.size() > kKeptLogLines) reports_.pop_front();
        break;
      }
      default: break;
    }
  }
  for (const auto& [tag, value] : host_->data().values()) {
    auto last = lastValues_.find(tag);
    // Type, integer and real must all match. NaN compares unequal to itself, so without the isnan
    // test a tag that stays NaN would be marked as changed at each call.
    const bool same = last != lastValues_.end() && last->second.type == value.type &&
                      last->second.intValue == value.intValue &&
                      (last->second.realValue == value.realValue ||
                       (std::isnan(last->second.realValue) && std::isnan(value.realValue)));
    if (!same && last != lastValues_.end()) changedAt_[tag] = host_->frame();
    lastValues_[tag] = value;
  }
}

void Viewer::Status(const std::string& text, uint32_t colour) {
  status_ = text;
  statusColour_ = colour;
  // Before SDL video runs there is no clock to expire by, so the text stays until it is replaced.
  statusUntil_ = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetTicks64() + kStatusMillis : 0;
}

void Viewer::SavePanel() {
  char name[32];
  // Named by frame, so frame 42 gives panel-0042.png in the current directory, and saving twice in
  // one frame uses the same name again.
  std::snprintf(name, sizeof name, "panel-%04d.png", host_->frame());
  std::vector<uint8_t> png;
  std::string error;
  // Writes the panel at its own size, without the enlargement or the text around it. EncodePng
  // gives no reason when it fails, so the error may be empty below.
  if (!EncodePng(host_->panel(), &png) || !gauge_formats::WriteFileAtomic(name, png, &error)) {
    Status("cannot save " + std::string(name) + (error.empty() ? "" : ": " + error), kError);
    return;
  }
  std::fprintf(out_, "saved %s\n", name);
  // Flushed at once so that a script reading a pipe sees the line while the window is still open.
  std::fflush(out_);
  Status(std::string("saved ") + name, kGood);
}

// Writes all events so far, not only those since the last write. A failure goes to stderr and the
// view carries on.
void Viewer::WriteTrace(const std::string& path, bool toStatus) {
  std::string error;
  if (!host_->WriteTraceJsonLines(path, &error)) {
    if (toStatus) Status("cannot write " + path + ": " + error, kError);
    Fail(error);
    return;
  }
  if (toStatus) {
    std::fprintf(out_, "wrote %s (%zu events)\n", path.c_str(), host_->trace().events().size());
    std::fflush(out_);
    Status("wrote " + path, kGood);
  }
}

/* --- drawing -------------------------------------------------------------- */

void Viewer::Fill(int x, int y, int width, int height, uint32_t colour) {
  // Clips to the canvas edges, so Fill(-5, 0, 20, 1) paints x 0 to 14. The pixel writes below have
  // no other bounds check.
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min(width_, x + width), y1 = std::min(height_, y + height);
  for (int row = y0; row < y1; ++row)
    std::fill(canvas_.pixels.begin() + size_t(row) * width_ + x0, canvas_.pixels.begin() + size_t(row) * width_ + x1,
              colour);
}

// The lines lie inside the given rectangle, so a caller that wants a frame around something passes
// one pixel more on each side.
void Viewer::Outline(int x, int y, int width, int height, uint32_t colour) {
  Fill(x, y, width, 1, colour);
  Fill(x, y + height - 1, width, 1, colour);
  Fill(x, y, 1, height, colour);
  Fill(x + width - 1, y, 1, height, colour);
}

/* Text cut to maxWidth pixels, with "..." where it had to be cut. */
void Viewer::Text(int x, int y, int maxWidth, uint32_t colour, const std::string& text) {
  std::string shown = text;
  if (font_.TextWidth(shown) > maxWidth) {
    // Room left for the text once the dots are counted. When even the dots do not fit, the loop
    // ends with an empty string and just "..." is drawn.
    const int64_t room = maxWidth - font_.TextWidth("...");
    while (!shown.empty() && font_.TextWidth(shown) > room) shown.pop_back();
    shown += "...";
  }
  gauge_formats::DrawFontText(canvas_.pixels.data(), canvas_.width, canvas_.height, canvas_.width, font_, x, y,
                              colour, shown);
}

void Viewer::RenderHeader() {
  Fill(0, 0, width_, kViewPanelTop - kViewMargin, kHeaderBand);
  Text(kViewMargin, kHeaderTextY, width_ / 2, kText, "gauge-host view  " + panelPath_);
  std::string right = "frame " + std::to_string(host_->frame()) + "   x" + std::to_string(scale_) + "   ";
  right += paused_ ? "PAUSED" : std::to_string(options_.fps) + " fps";
  // Measured before drawing, because the text is set against the right margin and its length
  // changes with the frame number.
  const int rightWidth = int(font_.TextWidth(right));
  Text(width_ - kViewMargin - rightWidth, kHeaderTextY, rightWidth, paused_ ? kWarn : kAccent, right);
}

void Viewer::RenderPanel() {
  const gauge_host::Picture& panel = host_->panel();
  Outline(kViewMargin - 1, kViewPanelTop - 1, int(panel.width) * scale_ + 2, int(panel.height) * scale_ + 2, kFrameLine);
  for (uint32_t y = 0; y < panel.height; ++y)
    for (int dy = 0; dy < scale_; ++dy) {
      // One row of panel pixels is written scale_ times, each pixel scale_ wide. There is no
      // clipping here: the writes stay inside because Open derived the canvas size from the same
      // panel size and scale.
      uint32_t* row = &canvas_.pixels[size_t(kViewPanelTop + int(y) * scale_ + dy) * width_ + kViewMargin];
      // The mask drops the top byte, which leaves the 0x00RRGGBB layout the canvas uses.
      for (uint32_t x = 0; x < panel.width; ++x) std::fill_n(row + size_t(x) * scale_, scale_, panel.At(x, y) & 0xFFFFFF);
    }
  /* The hovered gauge and its half lines: where its quadrants meet. */
  const Hover hover = HoverAt(mouseX_, mouseY_);
  if (hover.gauge == nullptr) return;
  const gauge_host::GaugeSpec& spec = hover.gauge->spec();
  const int left = kViewMargin + spec.x * scale_, top = kViewPanelTop + spec.y * scale_;
  const int width = int(spec.width) * scale_, height = int(spec.height) * scale_;
  Outline(left - 1, top - 1, width + 2, height + 2, kHover);
  // Dashes two pixels long with gaps of two. The half is taken in panel pixels before scaling, so
  // the line matches the status line: width 75 at scale 2 puts it 37 * 2 = 74 pixels from the
  // left.
  for (int i = 0; i < height; i += 4) Fill(left + int(spec.width >> 1) * scale_, top + i, 1, 2, kHalfLine);
  for (int i = 0; i < width; i += 4) Fill(left + i, top + int(spec.height >> 1) * scale_, 2, 1, kHalfLine);
}

Hover Viewer::HoverAt(int windowX, int windowY) const {
  Hover hover;
  const gauge_host::Picture& panel = host_->panel();
  // Tested before dividing, because integer division rounds toward zero: a point just left of the
  // panel would otherwise count as column 0.
  if (windowX < kViewMargin || windowY < kViewPanelTop) return hover;
  // All window pixels of one enlarged panel pixel give the same position: at scale 2, offsets 4
  // and 5 both mean 2.
  const int32_t x = (windowX - kViewMargin) / scale_, y = (windowY - kViewPanelTop) / scale_;
  if (x >= int32_t(panel.width) || y >= int32_t(panel.height)) return hover;
  hover.onPanel = true;
  hover.panelX = x;
  hover.panelY = y;
  hover.gauge = host_->GaugeAt(x, y);
  return hover;
}

/* The gauge under the mouse as the gauge itself will see a click there: its
 * own coordinates, the quadrant by half width and height (a click on a half
 * line counts to the larger half), and the position inside that quadrant. */
void Viewer::RenderStatusLine() {
  const int y = panelBottom_ + kStatusGap;
  const int width = width_ - 2 * kViewMargin;
  const Hover hover = HoverAt(mouseX_, mouseY_);
  std::string text;
  uint32_t colour = kDim;
  if (hover.gauge != nullptr) {
    const gauge_host::GaugeSpec& spec = hover.gauge->spec();
    const int32_t gx = hover.panelX - spec.x, gy = hover.panelY - spec.y;
    // For a width of 75 the half is 37: gx 0 to 36 is left, 37 to 74 is right, and gx 37 reads as
    // 0 inside the right quadrant.
    const int32_t halfW = int32_t(spec.width >> 1), halfH = int32_t(spec.height >> 1);
    const bool leftHalf = gx < halfW, upperHalf = gy < halfH;
    text = hover.gauge->name() + " (" + std::to_string(gx) + ", " + std::to_string(gy) + ") - " +
           (upperHalf ? "upper " : "lower ") + (leftHalf ? "left" : "right") + " quadrant (" +
           std::to_string(leftHalf ? gx : gx - halfW) + ", " + std::to_string(upperHalf ? gy : gy - halfH) +
           ") - panel (" + std::to_string(hover.panelX) + ", " + std::to_string(hover.panelY) + ")";
    colour = kHover;
  } else if (hover.onPanel) {
    text = "panel (" + std::to_string(hover.panelX) + ", " + std::to_string(hover.panelY) + ")  no gauge here";
  } else {
    const gauge_host::Picture& panel = host_->panel();
    text = "panel " + std::to_string(panel.width) + " x " + std::to_string(panel.height) + ", " +
           std::to_string(host_->gauges().size()) + " gauges - hover a gauge to see where a click lands";
  }
  /* The last click keeps its room; the hover text gets the rest. */
  const int clickWidth = lastClick_.empty() ? 0 : int(std::min<int64_t>(font_.TextWidth(lastClick_), width / 2));
  Text(kViewMargin, y, width - clickWidth - kColumnGap, colour, text);
  if (!lastClick_.empty()) Text(width_ - kViewMargin - clickWidth, y, clickWidth, kText, lastClick_);
}

void Viewer::RenderData(int x, int y, int width) {
  const auto& values = host_->data().values();
  Text(x, y, width, kAccent, "DATA STORE  (" + std::to_string(values.size()) + " tags)");
  int row = 1;
  size_t shown = 0;
  for (const auto& [tag, value] : values) {
    // Row 13 is the last one. It holds a tag if exactly one is left and the remainder count
    // otherwise: 13 tags all fit, while 20 tags show 12 and then "... 8 more".
    if (row == kInfoSplitRow - 1 && values.size() - shown > 1) {
      Text(x, y + row * kRow, width, kDim, "... " + std::to_string(values.size() - shown) + " more");
      break;
    }
    const auto changed = changedAt_.find(tag);
    // A change in frame 30 stays highlighted through frame 39. While paused the frame stands
    // still, and so does the highlight.
    const bool recent = changed != changedAt_.end() && host_->frame() - changed->second < kChangedFrames;
    const DataStore::Override how = host_->data().OverrideOf(tag);
    std::string line = gauge_host::FourCCText(tag) + "  " + (value.type == DataValue::Type::kInt ? "int " : "real") +
                       "  " + ValueShown(value);
    if (how == DataStore::Override::kUnanswered) line += "  (gets unanswered)";
    if (how == DataStore::Override::kOtherType) line += "  (answered in the other type)";
    Text(x, y + row * kRow, width, recent ? kChanged : kText, line);
    ++row;
    ++shown;
  }
  if (values.empty()) Text(x, y + kRow, width, kDim, "empty: every get goes unanswered");
}

/* Each gauge gets an equal share of the rows: its name, then its latest
 * draw's messages and latest click's messages, wrapped at whole messages. */
void Viewer::RenderMessages(int x, int y, int width) {
  Text(x, y, width, kAccent, "MESSAGES  (latest draw and click of each gauge)");
  const auto& gauges = host_->gauges();
  if (gauges.empty()) return;
  // Thirteen rows are shared out, with at least two each: three gauges get four rows apiece. With
  // ten gauges the minimum applies, and the list ends after the seventh.
  const int share = std::max(2, (kInfoSplitRow - 1) / int(gauges.size()));
  int row = 1;
  // Both labels get the width of the longer one, so the draw and click messages start in the same
  // column.
  const int indent = int(font_.TextWidth("click f0000  "));
  for (size_t g = 0; g < gauges.size() && row < kInfoSplitRow; ++g) {
    const int end = std::min(kInfoSplitRow, row + share);
    const GaugeTraffic& traffic = traffic_[g];
    Text(x, y + row * kRow, width, kText, gauges[g]->name() + (gauges[g]->destroyed() ? "  (destroyed)" : ""));
    ++row;
    // Packs messages into lines and advances the shared `row`, stopping at `end` so that a busy
    // gauge cannot push the next one down.
    const auto lines = [&](const std::string& label, int frame, const std::vector<std::string>& messages,
                           uint32_t colour) {
      if (row >= end || frame == 0) return;
      Text(x + 8, y + row * kRow, indent, kDim, label + " f" + std::to_string(frame));
      std::string line;
      // Runs one step past the last message to write out the line still being filled, or "no
      // messages" when there were none.
      for (size_t i = 0; i <= messages.size(); ++i) {
        const std::string next = i < messages.size() ? messages[i] : "";
        // Breaks only when the line already holds something. A message too wide by itself
        // therefore gets its own line, which Text then cuts, instead of causing empty lines.
        const bool flush = i == messages.size() ||
                           (!line.empty() && font_.TextWidth(line + "  " + next) > width - indent - 8);
        if (flush) {
          // Out of rows: the remaining messages of this call are dropped.
          if (row >= end) return;
          Text(x + 8 + indent, y + row * kRow, width - indent - 8, colour, line.empty() ? "no messages" : line);
          ++row;
          line.clear();
        }
        if (i < messages.size()) line += (line.empty() ? "" : "  ") + next;
      }
    };
    // The draw comes first and may use up the whole share; the click gets the rows that remain.
    lines("draw", traffic.drawFrame, traffic.draw, kText);
    lines("click", traffic.clickFrame, traffic.click, kChanged);
    // Unused rows are skipped, so each gauge keeps its place however many messages it sent.
    row = std::max(row, end);
  }
}

void Viewer::RenderLog(int x, int y, int width, const std::string& title, const std::deque<LogLine>& lines) {
  Text(x, y, width, kAccent, title);
  if (lines.empty()) Text(x, y + kRow, width, kDim, "none yet");
  int row = 1;
  // Oldest at the top, newest at the bottom.
  for (const LogLine& line : lines) Text(x, y + row++ * kRow, width, line.colour, line.text);
}

void Viewer::RenderFooter() {
  const int y = height_ - kViewMargin - kRow;
  Fill(0, y - kFooterGap / 2, width_, 1, kFrameLine);
  const std::string keys = "click: to the gauge   space: pause   N: step   S: save PNG   T: trace   Q: quit";
  const bool showStatus = !status_.empty() && (statusUntil_ == 0 || SDL_GetTicks64() < statusUntil_);
  // The status gets at most a third of the width and the key help the rest, so a long path cannot
  // push the help out.
  const int statusWidth = showStatus ? int(std::min<int64_t>(font_.TextWidth(status_), width_ / 3)) : 0;
  Text(kViewMargin, y + 2, width_ - 2 * kViewMargin - statusWidth - kColumnGap, kDim, keys);
  if (showStatus) Text(width_ - kViewMargin - statusWidth, y + 2, statusWidth, statusColour_, status_);
}

// Repaints the whole canvas from current state, so no drawing step has to erase what it drew
// before. The background must come first, as the sections write only their own text and lines.
void Viewer::Render() {
  std::fill(canvas_.pixels.begin(), canvas_.pixels.end(), kBackground);
  RenderHeader();
  RenderPanel();
  RenderStatusLine();
  const int top = panelBottom_ + kInfoGap;
  const int column = (width_ - 2 * kViewMargin - kColumnGap) / 2;
  const int left = kViewMargin, right = kViewMargin + column + kColumnGap;
  Fill(left, top - kRow / 2 - 4, width_ - 2 * kViewMargin, 1, kFrameLine);
  RenderData(left, top, column);
  RenderMessages(right, top, column);
  const int lower = top + kInfoSplitRow * kRow;
  RenderLog(left, lower, column, "SOUNDS  (" + std::to_string(soundCount_) + " played)", sounds_);
  RenderLog(right, lower, column,
            "REPORTS  (" + std::to_string(reportCount_[2]) + " errors, " + std::to_string(reportCount_[1]) +
                " warnings, " + std::to_string(reportCount_[0]) + " info)",
            reports_);
  RenderFooter();
}

bool Viewer::Present() {
  // Asked for on every call, because SDL may replace the window surface, for instance after a size
  // change.
  SDL_Surface* target = SDL_GetWindowSurface(window_);
  if (target == nullptr) return false;
  // Wraps the canvas pixels without copying them, so freeing the surface later leaves canvas_
  // intact. This format has 32 bits with the top byte unused, as in the colours above, and the
  // blit converts to whatever the window uses.
  SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(canvas_.pixels.data(), width_, height_, 32, width_ * 4,
                                                           SDL_PIXELFORMAT_RGB888);
  if (source == nullptr) return false;
  const bool done = SDL_BlitSurface(source, nullptr, target, nullptr) == 0 && SDL_UpdateWindowSurface(window_) == 0;
  SDL_FreeSurface(source);
  return done;
}

/* --- running -------------------------------------------------------------- */

int Viewer::Loop() {
  // Whole milliseconds, so 60 fps gives 16. fps must be at least 1, as it is a divisor.
  const uint64_t period = uint64_t(1000 / options_.fps);
  uint64_t nextFrame = SDL_GetTicks64();
  bool dirty = true;
  for (bool running = true; running;) {
    SDL_Event event;
    const uint64_t now = SDL_GetTicks64();
    // Sleeps until the next frame is due or an event arrives. The cap of 250 ms makes sure an
    // expired status text is noticed even while paused or at a very low rate.
    const int wait = paused_ ? 250 : int(nextFrame > now ? std::min<uint64_t>(nextFrame - now, 250) : 0);
    if (SDL_WaitEventTimeout(&event, wait)) {
      // Handles everything already queued before drawing, so a burst of mouse moves costs one
      // redraw.
      do {
        switch (event.type) {
          case SDL_QUIT: running = false; break;
          case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_LEAVE) mouseX_ = mouseY_ = -1;
            dirty = true;
            break;
          case SDL_MOUSEMOTION:
            mouseX_ = event.motion.x;
            mouseY_ = event.motion.y;
            dirty = true;
            break;
          case SDL_MOUSEBUTTONDOWN:
            if (event.button.button == SDL_BUTTON_LEFT) {
              // Uses the position carried by the button event, not the last mouse move, so the
              // click lands where the button went down.
              const Hover hover = HoverAt(event.button.x, event.button.y);
              if (hover.onPanel) ClickAt(hover.panelX, hover.panelY);
              dirty = true;
            }
            break;
          case SDL_KEYDOWN:
            switch (event.key.keysym.sym) {
              case SDLK_q:
              case SDLK_ESCAPE: running = false; break;
              case SDLK_SPACE:
                paused_ = !paused_;
                // Restarts the schedule from now, so the time spent paused is not counted as
                // missed frames.
                nextFrame = SDL_GetTicks64();
                break;
              case SDLK_n:
                // Single steps work only while paused; the running clock would otherwise get extra
                // frames in between.
                if (paused_) Step();
                break;
              case SDLK_s: SavePanel(); break;
              case SDLK_t: WriteTrace("trace.jsonl", true); break;
              default: break;
            }
            dirty = true;
            break;
          default: break;
        }
      } while (running && SDL_PollEvent(&event));
    }
    if (!running) break;
    if (!paused_ && SDL_GetTicks64() >= nextFrame) {
      Step();
      /* After a stall (a dragged window, a slow plug-in) carry on at the
       * steady rate instead of drawing the missed frames in a burst. */
      nextFrame = std::max(nextFrame + period, SDL_GetTicks64());
      dirty = true;
    }
    // Clearing the text has to request a redraw, since in a paused view nothing else would remove
    // it from the screen.
    if (statusUntil_ != 0 && SDL_GetTicks64() >= statusUntil_) {
      statusUntil_ = 0;
      status_.clear();
      dirty = true;
    }
    if (dirty) {
      Render();
      Present();
      dirty = false;
    }
  }
  // Reached by closing the window as well as by a key, so the trace and the summary are written in
  // both cases.
  return Finish() ? kExitPassed : kExitCannotRun;
}

/* Shutdown first, so that DLLKill and the leak reports are in the trace. */
bool Viewer::Finish() {
  const int frames = host_->frame();
  host_->Shutdown();
  // Takes in what shutdown added, so the counts printed below include it.
  Ingest();
  bool written = true;
  if (!options_.tracePath.empty()) {
    std::string error;
    // A failed write makes the result false, but the summary is still printed.
    if (!host_->WriteTraceJsonLines(options_.tracePath, &error)) written = Fail(error);
  }
  size_t messages = 0;
  // Adds 1 for each message sent, whether or not it was answered.
  for (const TraceEvent& event : host_->trace().events()) messages += event.kind == TraceEvent::Kind::kMessageSent;
  std::fprintf(out_, "gauge-host view: %s\n", panelPath_.c_str());
  std::fprintf(out_, "  frames        %d\n", frames);
  std::fprintf(out_, "  messages      %zu\n", messages);
  std::fprintf(out_, "  sounds        %zu\n", soundCount_);
  std::fprintf(out_, "  reports       %zu errors, %zu warnings, %zu info\n", reportCount_[2], reportCount_[1],
               reportCount_[0]);
  const auto leaks = host_->trace().ReportsWith(gauge_host::ReportCode::kLeak);
  if (leaks.empty()) std::fprintf(out_, "  leaks         none\n");
  for (const gauge_host::Report& leak : leaks) std::fprintf(out_, "  leak          %s\n", leak.text.c_str());
  if (!options_.tracePath.empty() && written) std::fprintf(out_, "  trace         %s\n", options_.tracePath.c_str());
  std::fflush(out_);
  // Only the trace file decides the result; errors and leaks are printed but do not change the
  // exit code.
  return written;
}

int Viewer::Run() {
  if (!Open() || !OpenWindow()) return kExitCannotRun;
  // No frame count means a live session; otherwise the frames run as fast as they can, without
  // waiting on the clock.
  if (options_.frames == 0) return Loop();

  for (int i = 0; i < options_.frames; ++i) {
    Step();
    SDL_Event event;
    // Empties SDL's queue and ignores what was in it, so input cannot change the outcome of a
    // scripted run.
    while (SDL_PollEvent(&event)) {
    }
  }
  // Drawn once, after the last frame and before Finish shuts the host down, so the picture shows
  // the gauges still running.
  Render();
  // The result is not needed: the screenshot is encoded from canvas_, not read back from the
  // window.
  Present();
  bool written = true;
  if (!options_.screenshotPath.empty()) {
    std::vector<uint8_t> png;
    std::string error;
    if (!EncodePng(canvas_, &png) || !gauge_formats::WriteFileAtomic(options_.screenshotPath, png, &error))
      written = Fail("view: cannot write the screenshot " + options_.screenshotPath + (error.empty() ? "" : ": " + error));
  }
  // Finish stands first so that it runs even when the screenshot failed; with the operands
  // swapped, && would skip the shutdown, the trace and the summary.
  return Finish() && written ? kExitPassed : kExitCannotRun;
}

}  // namespace

// The temporary viewer lives until Run has returned, and its destructor then closes the window and
// SDL.
int RunView(const ViewOptions& options, std::FILE* out, std::FILE* err) { return Viewer(options, out, err).Run(); }

#endif

}  // namespace gauge_app
