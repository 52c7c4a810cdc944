/* chrome_trace.h - a run's trace in the Trace Event JSON form that trace
 * viewers (Perfetto, chrome://tracing) open: gauge-host run --chrome-trace.
 *
 * The file is one JSON object {"traceEvents": [...], "displayTimeUnit": "ms",
 * "otherData": {...}}. How the run's events map onto it:
 *
 *   tracks      pid 1 is the host: thread 1 "frames" holds one slice per
 *               frame ("loading" before frame 1) and an instant per timeline
 *               entry; its counters are the values. Plug-in N (from 0) is pid
 *               N + 2, named after it; its thread 1 holds the calls that
 *               concern no gauge (DLLInit, DLLKill), gauge M's thread is
 *               M + 2, named after the gauge. Metadata (M) names every one.
 *   frames      each track with anything in a frame gets a "frame N" slice
 *               around it, so every call nests inside its frame.
 *   calls       a B/E slice named after the export or callback, inside its
 *               frame, with the call's arguments (and the result on E).
 *   services    an X slice inside the call that made it (or on the plug-in's
 *               track when none is open), its arguments in args; a message
 *               adds what was sent and answered, a sound whether it was found.
 *   values      data tags and vehicle queries as counters ("data AB_C",
 *               "vehicle queryA") on the host; a value that is no number (NaN,
 *               unset, erased) is an instant there instead.
 *   clicks      an instant "click X,Y" inside the GaugeMouseClick call.
 *   reports     an instant on the track where they were made.
 *   a fault     the calls it stopped end where the trace ends, marked
 *               "unfinished", after an instant "verdict" inside the innermost.
 *
 * Timestamps (microseconds): with the simulated clock frame N starts at N x
 * kFramePeriodUs and every event after it one microsecond later than the one
 * before (a frame of more than kFramePeriodUs events pushes the next one
 * back), so the file is the same, byte for byte, on every target and every
 * run. The wall clock stamps each event with the time the supervisor received
 * it instead (events come from the worker in batches, so within a frame they
 * are spaced by a nanosecond); either way every track's timestamps rise.
 *
 * Memory stays flat: each event is written as it comes into a temporary file
 * beside the target, which Commit puts in place whole; without Commit (a run
 * that could not write its outputs) nothing appears.
 *
 *   auto chrome = gauge_app::ChromeTrace::Open("run.json", ChromeTraceClock::kSimulated, scenario, false, &error);
 *   for (each event of the run, in order) chrome->Add(event);
 *   if (!chrome->Commit(&error)) ...
 *
 * The run (run.cpp) owns it and calls it on its one thread; scenario must
 * outlive it.
 */
#ifndef GAUGE_HOST_APP_CHROME_TRACE_H
#define GAUGE_HOST_APP_CHROME_TRACE_H

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/formats_io.h"
#include "app/run/run_values.h"
#include "app/run/scenario.h"
#include "core/trace.h"

namespace gauge_app {

enum class ChromeTraceClock { kSimulated, kWall };
/* "simulated", "wall"; false for any other name. */
bool ParseChromeTraceClock(const std::string& name, ChromeTraceClock* clock);

class ChromeTrace {
 public:
  static constexpr int64_t kFramePeriodUs = 100000; /* ten frames a second, as the view draws them */

  /* Starts the temporary file beside path; null with *error when it cannot. */
  static std::unique_ptr<ChromeTrace> Open(const std::string& path, ChromeTraceClock clock, const Scenario& scenario,
                                           bool rawAddresses, std::string* error);
  void Add(const gauge_host::TraceEvent& event);
  /* Ends what is still open (a fault stops a run inside a call), names the
   * tracks and puts the file in place. Once. verdict: how a fault stopped
   * the run ("CRASHED: ..."), shown as an instant where it stopped; "" when
   * the run ran to its end. */
  bool Commit(const std::string& verdict, std::string* error);

 private:
  using Json = nlohmann::ordered_json;
  struct Track {
    int pid = 1, tid = 1;
    auto operator<=>(const Track&) const = default;
  };
  ChromeTrace(ChromeTraceClock clock, const Scenario& scenario, bool rawAddresses)
      : clock_(clock), scenario_(scenario), rawAddresses_(rawAddresses), values_(scenario) {}

  Json Stamp();                 /* the next timestamp */
  /* Ends every open call (args "unfinished": why) and frame slice. */
  void CloseAll(const char* unfinished);
  void StartFrame(int frame);   /* closes every frame slice, opens the host's */
  Track TrackOf(const gauge_host::TraceEvent& event);
  void Enter(Track track, int frame); /* opens the track's frame slice when it has none */
  /* The track of an event that starts something there: the service before it written, the frame entered. */
  Track Place(const gauge_host::TraceEvent& event);
  void Emit(Json event);
  Json Event(const char* phase, const std::string& name, const char* category, Track track);
  Json ArgsOf(const gauge_host::TraceEvent& event) const;
  void Instant(const std::string& name, const char* category, Track track, Json args);
  void FlushService();
  void Values(const gauge_host::TraceEvent& event);

  ChromeTraceClock clock_;
  const Scenario& scenario_;
  bool rawAddresses_;
  RunValues values_;
  std::vector<ValueChange> changes_;
  gauge_formats::AtomicFileWriter file_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int64_t simulated_ = -1;   /* the last simulated timestamp */
  double wall_ = -1;         /* the last wall timestamp */
  int64_t frameStart_ = 0;   /* the simulated time the current frame may start at */
  bool first_ = true;
  int frame_ = -1;
  std::map<Track, std::string> names_;       /* every track seen, by its name */
  std::map<int, std::string> processNames_;  /* pid -> name */
  std::map<Track, int> openFrames_;          /* tracks with an open frame slice */
  std::vector<Track> calls_;                 /* open call slices, innermost last */
  std::optional<Json> service_;              /* a service whose message or sound may follow */
  Track serviceTrack_;
};

}  // namespace gauge_app

#endif
