/* session.cpp - a Host with the plug-in under test, and the shared drive and
 * judgement helpers of the checks. */
#include "app/validate/session.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

namespace gauge_validate {

using gauge_host::Host;
using gauge_host::Report;
using gauge_host::Severity;

// Drives the plug-in under test in a host of the session's own and turns what was recorded into
// one result. Load comes first, because Place hands the host the plug-in that Load stored; Place
// then fills the gauge list that QuadrantClicks and RunScript walk. RunScript feeds data, queries
// and clicks through Frame and can fill a Recording, and CompareRecordings looks for the first
// difference between two of those. JudgeReports takes the other way, from the host's reports to a
// pass, warning or failure. Session methods that fail leave their reason in the shared error_.
HostOptions BaseOptions(const CheckContext& context) {
  HostOptions options;
  options.pluginDirs = context.paths.plugins;
  options.assetDirs = context.paths.assets;
  return options;
}

namespace {

// Fills in only the lists left empty, so a check that names its own folders keeps them.
std::unique_ptr<Host> MakeHost(const CheckContext& context, HostOptions options) {
  if (options.pluginDirs.empty()) options.pluginDirs = context.paths.plugins;
  if (options.assetDirs.empty()) options.assetDirs = context.paths.assets;
  return std::make_unique<Host>(std::move(options));
}

/* The centre of each quadrant of a w x h gauge, then its corners: all inside it. */
std::array<std::pair<int32_t, int32_t>, 8> QuadrantPoints(int32_t w, int32_t h) {
  // Integer division rounds down: 100 x 40 gives (25, 10), (75, 10), (25, 30), (75, 30) and
  // corners out to (99, 39). At 1 x 1 all eight points are (0, 0).
  return {{{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4},
           {0, 0},         {w - 1, 0},         {0, h - 1},         {w - 1, h - 1}}};
}

}  // namespace

// The context is kept by reference and must outlive the session. host_ is declared before driver_,
// so it exists when the driver takes its pointer.
Session::Session(const CheckContext& context, HostOptions options)
    : context_(context), host_(MakeHost(context, std::move(options))), driver_(host_.get()) {}

struct Session::ReportSink : gauge_host::TraceSink {
  void Write(const TraceEvent& event) override {
    if (event.kind == TraceEvent::Kind::kReport) reports.push_back(gauge_host::ReportOf(event));
  }
  std::vector<Report> reports;
};

// Defined here because ReportSink is incomplete in the header, where unique_ptr could not delete
// it.
Session::~Session() = default;

void Session::KeepOnlyReports() {
  // A second call keeps the sink and the reports already in it. The host gets only a raw pointer;
  // reports_ stays the owner.
  if (!reports_) reports_ = std::make_unique<ReportSink>();
  host_->SetTraceSink(reports_.get(), false);
}

const std::vector<Report>& Session::KeptReports() const {
  // Static, so the returned reference stays valid when there is no sink.
  static const std::vector<Report> none;
  return reports_ ? reports_->reports : none;
}

bool Session::Load() {
  // Told before the call: if the library crashes or hangs while loading, the supervisor words the
  // result with this last note.
  context_.Progress("loading " + context_.pluginPath);
  plugin_ = host_->LoadPlugin(context_.pluginPath, &error_);
  return plugin_ != nullptr;
}

gauge_host::Gauge* Session::Place(GaugeSpec spec) {
  // Clicks find their gauge by name, so two gauges may not share one. A first spec "alt" becomes
  // "alt.1", an unnamed one after it "gauge.2". The number is used up even when AddGauge fails.
  spec.name = (spec.name.empty() ? std::string("gauge") : spec.name) + "." + std::to_string(++placed_);
  context_.Progress("placing gauge '" + spec.name + "' (" + std::to_string(spec.width) + " x " +
                    std::to_string(spec.height) + ", InstantiateGauge, InitGaugeDefaults, ReadGaugeTag)");
  gauge_host::Gauge* gauge = host_->AddGauge(plugin_, spec, &error_);
  if (gauge != nullptr) gauges_.push_back(gauge);
  return gauge;
}

bool Session::PlaceAll() { return PlaceAll(context_.specs); }

bool Session::PlaceAll(const std::vector<GaugeSpec>& specs) {
  if (specs.empty()) {
    error_ = "no gauge to place: the plug-in registered no kind";
    return false;
  }
  // Stops at the first failure; gauges placed before it stay in gauges().
  for (const GaugeSpec& spec : specs)
    if (Place(spec) == nullptr) return false;
  return true;
}

std::vector<FourCC> Session::RequestedTags() const {
  // The set drops repeats and sorts, so a tag's index, which RunScript derives values from, does
  // not depend on the order of asking.
  std::set<FourCC> tags;
  for (const gauge_host::MessageExchange& m : host_->trace().Messages())
    if (m.sent.id == kMessageGetData) tags.insert(m.sent.dataTag);
  return {tags.begin(), tags.end()};
}

bool Session::Frame(const StateChange* change, const std::vector<Click>& clicks,
                    const std::function<void(int frame)>& afterDraw) {
  gauge_engine::Timeline timeline;
  clicks_.assign(clicks.begin(), clicks.end());
  timeline.Add(host_->frame() + 1, change, clicks_);
  // Checked before the driver runs the frame, so a click that does not resolve returns before
  // anything is drawn.
  if (!clicks_.empty() && !driver_.Resolve(timeline, "validator", &error_)) return false;
  driver_.Frame(timeline, afterDraw);
  return true;
}

std::vector<Click> Session::QuadrantClicks() const {
  std::vector<Click> clicks;
  for (const Gauge* gauge : gauges_)
    for (const auto& [x, y] : QuadrantPoints(int32_t(gauge->spec().width), int32_t(gauge->spec().height)))
      clicks.push_back({gauge->name(), x, y, "quadrant click"});
  return clicks;
}

std::string ReportText(const Report& report) {
  return std::string(gauge_host::SeverityName(report.severity)) + " " + gauge_host::ReportCodeName(report.code) +
         ": " + report.text;
}

// The empty list and the zeros are details, seed, frames and failingFrame; a failingFrame of 0
// means that no frame is named.
CheckResult Pass(std::string evidence) { return CheckResult{Status::kPass, std::move(evidence), {}, 0, 0, 0}; }
CheckResult Warn(std::string evidence) { return CheckResult{Status::kWarn, std::move(evidence), {}, 0, 0, 0}; }
CheckResult Fail(std::string evidence) { return CheckResult{Status::kFail, std::move(evidence), {}, 0, 0, 0}; }

CheckResult JudgeReports(const Host& host, size_t from, const std::string& passText,
                         const std::vector<ReportCode>& ignored) {
  std::vector<Report> reports = host.trace().Reports();
  // A report whose sequence equals from is kept: with from at 40, 39 goes and 40 stays.
  reports.erase(std::remove_if(reports.begin(), reports.end(), [&](const Report& r) { return r.sequence < from; }),
                reports.end());
  return JudgeReports(reports, passText, ignored);
}

CheckResult JudgeReports(const std::vector<Report>& reports, const std::string& passText,
                         const std::vector<ReportCode>& ignored) {
  const Report* firstError = nullptr;
  const Report* firstWarning = nullptr;
  int errors = 0, warnings = 0;
  for (const Report& report : reports) {
    // Skipped before counting, so an ignored code is missing from the "more" figure too.
    if (std::find(ignored.begin(), ignored.end(), report.code) != ignored.end()) continue;
    if (report.severity == Severity::kError) {
      ++errors;
      if (firstError == nullptr) firstError = &report;
    } else if (report.severity == Severity::kWarning) {
      ++warnings;
      if (firstWarning == nullptr) firstWarning = &report;
    }
  }
  const auto more = [](int count) { return count > 1 ? " (and " + std::to_string(count - 1) + " more)" : std::string(); };
  // Any error outranks every warning, even an earlier one: a warning in frame 2 and errors in
  // frames 9 and 12 give a failure for frame 9 "(and 1 more)".
  if (firstError != nullptr)
    return Fail("frame " + std::to_string(firstError->frame) + ": " + ReportText(*firstError) + more(errors));
  if (firstWarning != nullptr)
    return Warn("frame " + std::to_string(firstWarning->frame) + ": " + ReportText(*firstWarning) + more(warnings));
  return Pass(passText);
}

void ClickQuadrants(gauge_engine::FrameDriver& driver, gauge_host::Gauge* gauge) {
  for (const auto& [x, y] : QuadrantPoints(int32_t(gauge->spec().width), int32_t(gauge->spec().height)))
    driver.ClickGauge(gauge, x, y);
}

bool RunScript(Session& session, int frames, Recording* recording) {
  Host& host = session.host();
  std::vector<FourCC> tags;
  for (int f = 1; f <= frames; ++f) {
    // Frame 1 runs without data to let the gauges ask for their tags. The list is then fixed; tags
    // first requested later get no values.
    if (f == 2) tags = session.RequestedTags();
    StateChange change;
    // The type rotates with frame and index. In frame 2, tag 0 gets Real(-0.2) and tag 1 Int(2);
    // in frame 3, tag 0 gets Int(0) and tag 1 Real(-0.25).
    for (size_t i = 0; i < tags.size(); ++i) {
      /* Ints and reals, small and negative, so both readers and every branch see use. */
      change.data.push_back({tags[i], (f + int(i)) % 3 == 0 ? gauge_host::DataValue::Int((f % 2 == 0) ? f : 0)
                                                            : gauge_host::DataValue::Real(-0.1 * f + 0.05 * double(i))});
    }
    // Periods of two and three frames make the pair of queries repeat every six.
    change.queryA.emplace(f % 2 == 0 ? 45.0f : 12.0f);
    change.queryB.emplace(f % 3 == 0 ? 5 : 0);
    session.context().Progress("frame " + std::to_string(host.frame() + 1) + ": DrawGauge of every gauge");
    // Runs between drawing and clicking, so a fault in a click is not worded as one in DrawGauge.
    const auto clicking = [&](int frame) {
      session.context().Progress("frame " + std::to_string(frame) + ": GaugeMouseClick in every quadrant");
    };
    // Only even frames click; a run of one frame has neither clicks nor data.
    if (!(f % 2 == 0 ? session.Frame(&change, session.QuadrantClicks(), clicking) : session.Frame(&change))) return false;
    if (recording != nullptr) {
      Recording::Frame frame;
      for (gauge_host::Gauge* gauge : session.gauges()) frame.pictures.push_back(gauge->SurfacePicture());
      // Frame has advanced the host, so host.frame() is now the frame just made.
      frame.messages = host.MessagesOfFrame(host.frame());
      recording->frames.push_back(std::move(frame));
    }
  }
  return true;
}

namespace {

std::string Hex32(uint32_t value) {
  // Six digits are the minimum; a value with its top byte set prints eight, which still fits.
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", value);
  return text;
}

// Compares raw memory, any padding included. The text holds only a's byte; *offset, set only on a
// difference, lets the caller fetch b's.
std::string FirstByteDifference(const HostMessage& a, const HostMessage& b, size_t* offset) {
  const uint8_t* pa = reinterpret_cast<const uint8_t*>(&a);
  const uint8_t* pb = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof(HostMessage); ++i)
    if (pa[i] != pb[i]) {
      *offset = i;
      char text[64];
      std::snprintf(text, sizeof text, "byte %zu: 0x%02X", i, pa[i]);
      return text;
    }
  return "";
}

}  // namespace

std::string CompareRecordings(const Recording& a, const Recording& b, const std::string& labelA,
                              const std::string& labelB) {
  if (a.frames.size() != b.frames.size())
    return std::to_string(a.frames.size()) + " frames with " + labelA + ", " + std::to_string(b.frames.size()) +
           " with " + labelB;
  for (size_t f = 0; f < a.frames.size(); ++f) {
    const Recording::Frame& fa = a.frames[f];
    const Recording::Frame& fb = b.frames[f];
    // Frames and messages are numbered from one in the text, gauges from zero.
    const std::string frame = "frame " + std::to_string(f + 1);
    for (size_t g = 0; g < fa.pictures.size() && g < fb.pictures.size(); ++g) {
      const gauge_host::Picture& pa = fa.pictures[g];
      const gauge_host::Picture& pb = fb.pictures[g];
      for (uint32_t y = 0; y < pa.height && y < pb.height; ++y)
        for (uint32_t x = 0; x < pa.width && x < pb.width; ++x)
          if (pa.At(x, y) != pb.At(x, y))
            return frame + ", gauge " + std::to_string(g) + ": pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                   ") is " + Hex32(pa.At(x, y)) + " with " + labelA + ", " + Hex32(pb.At(x, y)) + " with " + labelB;
    }
    if (fa.messages.size() != fb.messages.size())
      return frame + ": " + std::to_string(fa.messages.size()) + " messages with " + labelA + ", " +
             std::to_string(fb.messages.size()) + " with " + labelB;
    for (size_t m = 0; m < fa.messages.size(); ++m) {
      const auto& ma = fa.messages[m];
      const auto& mb = fb.messages[m];
      const std::string which = frame + ", message " + std::to_string(m + 1) + " (" +
                                gauge_host::FourCCText(ma.sent.id) + " " + gauge_host::FourCCText(ma.sent.dataTag) +
                                ", " + ma.during + ")";
      size_t offset = 0;
      // The request is compared before the answer, so a difference in what the gauge sent is named
      // ahead of one in the reply.
      for (int answered = 0; answered < 2; ++answered) {
        const HostMessage& ra = answered ? ma.answered : ma.sent;
        const HostMessage& rb = answered ? mb.answered : mb.sent;
        std::string da = FirstByteDifference(ra, rb, &offset);
        if (!da.empty()) {
          char vb[16];
          std::snprintf(vb, sizeof vb, "0x%02X", reinterpret_cast<const uint8_t*>(&rb)[offset]);
          return which + (answered ? " as answered, " : " as sent, ") + da + " with " + labelA + ", " + vb + " with " +
                 labelB;
        }
      }
    }
  }
  return "";
}

std::string AddressText(uint64_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIx64, address);
  return text;
}

uint64_t AddressOf(const gauge_host::TraceEvent& event, const char* key) {
  // Only a handle carries an address; a plain number under this key gives 0.
  const gauge_host::TraceValue* value = event.Value(key);
  return value != nullptr && value->type == gauge_host::TraceValue::Type::kHandle ? value->address : 0;
}

}  // namespace gauge_validate
