/* session.h - one Host with the plug-in under test loaded and its gauges
 * placed, the frame driver every frame and click of a check goes through,
 * and the helpers the checks share to drive it and judge what it recorded.
 *
 * A check makes as many sessions as it needs (two to compare runs); each
 * owns its Host, so each loads the plug-in afresh and Shutdown() gives it all
 * back. Sessions of one check run one after another, never at once: a
 * library's statics are shared by every load of the same file.
 */
#ifndef GAUGE_VALIDATE_SESSION_H
#define GAUGE_VALIDATE_SESSION_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/validate/checks.h"
#include "engine/frame_driver.h"
#include "core/host.h"

namespace gauge_validate {

/* The host's names every check uses. */
using gauge_host::FourCCText;
using gauge_host::Gauge;
using gauge_host::GaugeSpec;
using gauge_host::HostOptions;
using gauge_host::ReportCode;
using gauge_host::TraceEvent;
using gauge_engine::Click;
using gauge_engine::StateChange;

class Session {
 public:
  explicit Session(const CheckContext& context, gauge_host::HostOptions options = {});
  ~Session();
  /* Loads the plug-in; false with error() set. */
  bool Load();
  /* Places one gauge per spec (names made unique); false with error() set. */
  bool PlaceAll();
  bool PlaceAll(const std::vector<gauge_host::GaugeSpec>& specs);
  gauge_host::Gauge* Place(gauge_host::GaugeSpec spec);

  gauge_host::Host& host() { return *host_; }
  /* Every frame and every click of the check goes through it. */
  gauge_engine::FrameDriver& driver() { return driver_; }
  gauge_host::Plugin* plugin() const { return plugin_; }
  const std::vector<gauge_host::Gauge*>& gauges() const { return gauges_; }
  const std::string& error() const { return error_; }
  const CheckContext& context() const { return context_; }

  /* From now on the trace keeps no event, only the reports, which
   * KeptReports() holds: for a check of thousands of calls that judges
   * nothing but the reports, whose trace would otherwise hold every call.
   * Before Load(); RequestedTags and the host's trace() see nothing after. */
  void KeepOnlyReports();
  const std::vector<gauge_host::Report>& KeptReports() const;

  /* The data tags the gauges asked for ("getd") so far. */
  std::vector<FourCC> RequestedTags() const;

  /* The next frame, as FrameDriver::Frame makes it: change applied (null:
   * none), every gauge drawn, afterDraw(frame) when given, then clicks,
   * each naming a gauge of this session and inside it. False with error()
   * set when a click is not. */
  bool Frame(const StateChange* change, const std::vector<Click>& clicks = {},
             const std::function<void(int frame)>& afterDraw = {});
  /* Clicks at the centre of each quadrant and at the four corners of every gauge placed. */
  std::vector<Click> QuadrantClicks() const;

 private:
  struct ReportSink;
  const CheckContext& context_;
  /* Before host_: the host still writes to its sink as it shuts down. */
  std::unique_ptr<ReportSink> reports_;
  std::unique_ptr<gauge_host::Host> host_;
  gauge_engine::FrameDriver driver_;
  /* The clicks of the frame under way. One vector, refilled in place: the
   * driver knows where each click goes by its address, so a long run
   * reuses the same few instead of leaving it one per click ever made. */
  std::vector<Click> clicks_;
  gauge_host::Plugin* plugin_ = nullptr;
  std::vector<gauge_host::Gauge*> gauges_;
  std::string error_;
  int placed_ = 0;
};

/* The host's settings every session starts from. */
gauge_host::HostOptions BaseOptions(const CheckContext& context);

/* A result from the host's reports since trace position from: FAIL naming the
 * first error, else WARN naming the first warning, else PASS with passText.
 * Codes in ignored do not count. */
CheckResult JudgeReports(const gauge_host::Host& host, size_t from, const std::string& passText,
                         const std::vector<gauge_host::ReportCode>& ignored = {});
/* The same of these reports (a streaming trace's, kept as they went by). */
CheckResult JudgeReports(const std::vector<gauge_host::Report>& reports, const std::string& passText,
                         const std::vector<gauge_host::ReportCode>& ignored = {});
/* "error leak: leak: 88 bytes at ..." for the evidence line. */
std::string ReportText(const gauge_host::Report& report);

CheckResult Pass(std::string evidence);
CheckResult Warn(std::string evidence);
CheckResult Fail(std::string evidence);

/* What a run showed, frame by frame, for comparing two runs. */
struct Recording {
  struct Frame {
    std::vector<gauge_host::Picture> pictures; /* one per gauge, in panel order */
    std::vector<gauge_host::MessageExchange> messages;
  };
  std::vector<Frame> frames;
};

/* The validator's standard drive: frames of data changes, draws and clicks
 * that reach every quadrant, the same for every session given the same tags.
 * Records each frame when recording is given. False with session.error()
 * set when a click does not resolve. */
bool RunScript(Session& session, int frames, Recording* recording);

/* "" when equal; otherwise where the first difference is, with both values,
 * labelled with what made the two runs differ ("0x00 fill" / "0xFF fill"). */
std::string CompareRecordings(const Recording& a, const Recording& b, const std::string& labelA,
                              const std::string& labelB);

/* Clicks the centre of each quadrant of a gauge and the four corners, between frames. */
void ClickQuadrants(gauge_engine::FrameDriver& driver, gauge_host::Gauge* gauge);

/* "0x0000563a12b0" */
std::string AddressText(uint64_t address);
/* The process address behind a pointer argument of a trace event (the trace
 * itself shows handles such as "block#2"); 0 for null or no such argument. */
uint64_t AddressOf(const gauge_host::TraceEvent& event, const char* key);

}  // namespace gauge_validate

#endif
