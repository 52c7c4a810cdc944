/* chrome_trace.cpp - the run's trace for trace viewers (see chrome_trace.h). */
#include "app/run/chrome_trace.h"

#include <cmath>

#include "app/run/report.h"
#include "output/text.h"

namespace gauge_app {

using gauge_host::TraceEvent;

namespace {

// Turns a stream of run events into trace JSON, written one object at a time. Open starts the file
// and its event array; Add takes the events in order, and Commit closes what is still open,
// appends the track names and ends the JSON. The open calls in calls_ decide which track an event
// lands on, and openFrames_ records which tracks already have a frame slice. A service is held
// back in service_ until its message or sound has been merged in, so code that stamps a new event
// first flushes it to keep timestamps rising in file order.
constexpr int kHostPid = 1;
constexpr int kFramesTid = 1;

// Frame 0 and anything below it read "loading"; frame 3 reads "frame 3".
std::string FrameName(int frame) { return frame <= 0 ? "loading" : "frame " + std::to_string(frame); }

}  // namespace

bool ParseChromeTraceClock(const std::string& name, ChromeTraceClock* clock) {
  if (name == "simulated") *clock = ChromeTraceClock::kSimulated;
  else if (name == "wall") *clock = ChromeTraceClock::kWall;
  else return false;
  return true;
}

std::unique_ptr<ChromeTrace> ChromeTrace::Open(const std::string& path, ChromeTraceClock clock, const Scenario& scenario,
                                               bool rawAddresses, std::string* error) {
  // The constructor is private, which std::make_unique could not reach, hence the plain new.
  std::unique_ptr<ChromeTrace> trace(new ChromeTrace(clock, scenario, rawAddresses));
  if (!trace->file_.Open(path, error)) return nullptr;
  // Opens the array that Commit closes; the text is not valid JSON until then.
  trace->file_.Write("{\"traceEvents\":[\n");
  trace->processNames_[kHostPid] = "gauge-host";
  trace->names_[{kHostPid, kFramesTid}] = "frames";
  return trace;
}

// Each call uses up a timestamp, so events must be built in the order they are emitted.
ChromeTrace::Json ChromeTrace::Stamp() {
  if (clock_ == ChromeTraceClock::kSimulated) {
    // One step past the last stamp, or the frame's nominal start if that is later. If frame 1
    // ended at 100007, frame 2 starts at 200000; if it ran on to 200004, frame 2 starts at 200005.
    simulated_ = std::max(simulated_ + 1, frameStart_);
    return simulated_;
  }
  const double now = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_).count();
  /* Whole nanoseconds, so that the next one is always later than this one. */
  wall_ = std::max(std::floor(now * 1000) / 1000, wall_ + 0.001);
  return wall_;
}

ChromeTrace::Json ChromeTrace::Event(const char* phase, const std::string& name, const char* category, Track track) {
  Json event;
  event["name"] = name;
  event["cat"] = category;
  event["ph"] = phase;
  event["ts"] = Stamp();
  event["pid"] = track.pid;
  event["tid"] = track.tid;
  return event;
}

void ChromeTrace::Emit(Json event) {
  // The comma goes before each event except the first, so the array ends without a trailing one,
  // which JSON forbids.
  if (!first_) file_.Write(",\n");
  first_ = false;
  file_.Write(gauge_output::DumpJson(event));
}

ChromeTrace::Json ChromeTrace::ArgsOf(const TraceEvent& event) const {
  Json args = Json::object();
  args["seq"] = event.sequence;
  // The event's own arguments follow seq, and one with the same key would replace it.
  for (const gauge_host::TraceArg& arg : event.args) args[std::string(arg.key.name())] = arg.value.ToText(rawAddresses_);
  return args;
}

void ChromeTrace::Instant(const std::string& name, const char* category, Track track, Json args) {
  Json event = Event("i", name, category, track);
  event["s"] = "t";
  event["args"] = std::move(args);
  Emit(std::move(event));
}

// Ends slices from the inside out: the held service, then calls from innermost to outermost, then
// the frame slices around them. Viewers pair B and E as a stack per track, so another order would
// end the wrong slice.
void ChromeTrace::CloseAll(const char* unfinished) {
  FlushService();
  while (!calls_.empty()) {
    // An E closes the latest open B on its track, so the name can stay empty; calls_ holds only
    // tracks, not names.
    Json end = Event("E", "", "call", calls_.back());
    end["args"] = {{"unfinished", unfinished}};
    Emit(std::move(end));
    calls_.pop_back();
  }
  for (const auto& [track, open] : openFrames_) Emit(Event("E", FrameName(open), "frame", track));
  openFrames_.clear();
}

void ChromeTrace::StartFrame(int frame) {
  // Must run before frameStart_ moves on, or the old frame's closing events would be stamped with
  // the new frame's time.
  CloseAll("the frame ended inside this call");
  frame_ = frame;
  if (clock_ == ChromeTraceClock::kSimulated) frameStart_ = int64_t(frame) * kFramePeriodUs;
  Json begin = Event("B", FrameName(frame), "frame", {kHostPid, kFramesTid});
  begin["args"] = {{"frame", frame}};
  Emit(std::move(begin));
  openFrames_[{kHostPid, kFramesTid}] = frame;
}

ChromeTrace::Track ChromeTrace::TrackOf(const TraceEvent& event) {
  const bool inCall = event.kind != TraceEvent::Kind::kCall && event.kind != TraceEvent::Kind::kFrame;
  // Whatever happens during a call belongs to the innermost open one, even if the event names
  // another gauge. A new call is placed by its own plug-in and gauge instead.
  if (inCall && !calls_.empty()) return calls_.back();
  if (event.plugin < 0) return {kHostPid, kFramesTid};
  // Plug-in 0, gauge 3 becomes pid 2, tid 5. The offsets keep pid 1 for the host and tid 1 for
  // calls without a gauge.
  const Track track{event.plugin + 2, event.gauge < 0 ? 1 : event.gauge + 2};
  if (!processNames_.count(track.pid)) processNames_[track.pid] = "plug-in " + event.pluginName;
  if (!names_.count(track)) names_[track] = event.gauge < 0 ? "plug-in" : event.gaugeName;
  return track;
}

void ChromeTrace::Enter(Track track, int frame) {
  // The frame slice is opened on first use, so a track with nothing in this frame gets none.
  if (openFrames_.count(track)) return;
  Json begin = Event("B", FrameName(frame), "frame", track);
  begin["args"] = {{"frame", frame}};
  Emit(std::move(begin));
  openFrames_[track] = frame;
}

ChromeTrace::Track ChromeTrace::Place(const TraceEvent& event) {
  // The held service already has its timestamp, so it has to be written before Enter or the caller
  // stamps anything newer.
  FlushService();
  const Track track = TrackOf(event);
  Enter(track, event.frame);
  return track;
}

void ChromeTrace::FlushService() {
  if (!service_) return;
  Emit(std::move(*service_));
  // Moving out of the optional leaves it engaged; without the reset the emptied object would be
  // emitted again.
  service_.reset();
}

void ChromeTrace::Values(const TraceEvent& event) {
  values_.Add(event, &changes_);
  for (const ValueChange& change : changes_) {
    const std::string name = (change.vehicle ? "vehicle " : "data ") + change.name;
    // JSON has no NaN or infinity, so such a value, like a missing one, becomes an instant with
    // the text in its name.
    if (!change.value || !std::isfinite(*change.value)) {
      Instant(name + (change.value ? " " + RealTextShortest(*change.value) : " no value"), "value", {kHostPid, kFramesTid},
              {{"frame", change.frame}});
      continue;
    }
    Json counter = Event("C", name, "value", {kHostPid, kFramesTid});
    if (change.integer)
      counter["args"] = {{"value", int64_t(*change.value)}};
    else
      counter["args"] = {{"value", *change.value}};
    Emit(std::move(counter));
  }
}

void ChromeTrace::Add(const TraceEvent& event) {
  using Kind = TraceEvent::Kind;
  // The first event opens the first frame. Anything other than a frame event opens frame 0, the
  // loading phase.
  if (frame_ < 0) {
    StartFrame(event.kind == Kind::kFrame ? event.frame : 0);
    /* The scenario's initial state comes with the first event (the cases below that show values show it themselves). */
    if (event.kind != Kind::kFrame && event.kind != Kind::kMessageAnswered) Values(event);
  }
  switch (event.kind) {
    case Kind::kFrame:
      // When the first event is itself a frame event, the block above has already started this
      // frame, and it must not start twice.
      if (event.frame != frame_) StartFrame(event.frame);
      for (const TimelineEntry& entry : scenario_.timeline)
        if (entry.frame == event.frame)
          Instant(entry.note.empty() ? "step" : entry.note, "step", {kHostPid, kFramesTid},
                  {{"where", entry.where}, {"clicks", entry.clicks.size()}});
      Values(event);
      return;
    case Kind::kCall: {
      const Track track = Place(event);
      Json begin = Event("B", event.name, "call", track);
      begin["args"] = ArgsOf(event);
      Emit(std::move(begin));
      // Pushed only after the B is written; from here until the return, TrackOf sends events to
      // this track.
      calls_.push_back(track);
      if (event.name == "GaugeMouseClick")
        Instant("click " + event.Arg("x") + "," + event.Arg("y"), "click", track,
                {{"x", event.Arg("x")}, {"y", event.Arg("y")}});
      return;
    }
    case Kind::kReturn: {
      FlushService();
      if (calls_.empty()) return; /* a return without its call: nothing to end */
      // Ends the innermost open call without comparing names, so calls and returns must arrive
      // properly nested.
      Json end = Event("E", event.name, "call", calls_.back());
      end["args"] = ArgsOf(event);
      Emit(std::move(end));
      calls_.pop_back();
      return;
    }
    case Kind::kService: {
      const Track track = Place(event);
      Json slice = Event("X", event.name, "service", track);
      // One clock step in microseconds, the least by which Stamp advances, so the slice is over by
      // the time the next event starts.
      slice["dur"] = clock_ == ChromeTraceClock::kSimulated ? Json(1) : Json(0.001);
      slice["args"] = ArgsOf(event);
      slice["args"]["slot"] = event.slot;
      // Held rather than written, because a message or sound event may still add to its arguments.
      service_ = std::move(slice);
      return;
    }
    case Kind::kMessageSent:
    case Kind::kMessageAnswered: {
      const bool sent = event.kind == Kind::kMessageSent;
      // With a service pending, the message becomes part of its arguments; otherwise it gets an
      // instant of its own.
      if (service_) {
        (*service_)["args"][sent ? "sent" : "answered"] = MessageText(event.message);
        if (!sent) (*service_)["args"]["outcome"] = event.Arg("outcome");
      } else {
        const Track track = Place(event);
        Instant(std::string(sent ? "message sent " : "message answered ") + MessageText(event.message), "message", track,
                ArgsOf(event));
      }
      // The answer completes the service, so it is written before the values that follow it. A
      // sent message leaves it pending for the answer.
      if (!sent) {
        FlushService();
        Values(event);
      }
      return;
    }
    case Kind::kSound:
      if (service_) {
        for (const gauge_host::TraceArg& arg : event.args)
          (*service_)["args"][std::string(arg.key.name())] = arg.value.ToText(rawAddresses_);
        FlushService();
      } else {
        const Track track = Place(event);
        Instant("sound " + event.Arg("name"), "sound", track, ArgsOf(event));
      }
      return;
    case Kind::kReport: {
      const Track track = Place(event);
      Json args = ArgsOf(event);
      args["severity"] = gauge_host::SeverityName(event.severity);
      args["code"] = gauge_host::ReportCodeName(event.code);
      args["text"] = event.text;
      Instant(std::string(gauge_host::SeverityName(event.severity)) + " " + gauge_host::ReportCodeName(event.code),
              "report", track, std::move(args));
      return;
    }
  }
}

bool ChromeTrace::Commit(const std::string& verdict, std::string* error) {
  // A run without a single event still gets its "loading" frame.
  if (frame_ < 0) StartFrame(0);
  FlushService();
  // Has to come before CloseAll, which empties calls_ and ends the slice the verdict should sit
  // in.
  if (!verdict.empty())
    Instant("verdict", "verdict", calls_.empty() ? Track{kHostPid, kFramesTid} : calls_.back(), {{"verdict", verdict}});
  CloseAll("the run stopped inside this call");
  /* The names of every track, and their order: the host first, then the plug-ins as loaded. */
  const auto metadata = [this](const char* name, int pid, int tid, Json args) {
    // Built by hand rather than with Event, so naming tracks uses up no timestamps.
    Json event;
    event["name"] = name;
    event["ph"] = "M";
    event["ts"] = 0;
    event["pid"] = pid;
    event["tid"] = tid;
    event["args"] = std::move(args);
    Emit(std::move(event));
  };
  for (const auto& [pid, name] : processNames_) {
    metadata("process_name", pid, 0, {{"name", name}});
    metadata("process_sort_index", pid, 0, {{"sort_index", pid}});
  }
  for (const auto& [track, name] : names_) {
    metadata("thread_name", track.pid, track.tid, {{"name", name}});
    metadata("thread_sort_index", track.pid, track.tid, {{"sort_index", track.tid}});
  }
  Json other;
  other["clock"] = clock_ == ChromeTraceClock::kSimulated ? "simulated" : "wall";
  if (clock_ == ChromeTraceClock::kSimulated) other["framePeriodUs"] = kFramePeriodUs;
  // Closes the array begun in Open; events can no longer be emitted after this.
  file_.Write("\n],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":" + gauge_output::DumpJson(other) + "\n}\n");
  return file_.Commit(error);
}

}  // namespace gauge_app
