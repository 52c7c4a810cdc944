/* recorder.h - what a gauge-host run keeps of its trace: as little as its
 * outputs and expectations need, whatever the number of frames.
 *
 * The run hands every event of the engine (the worker's, as they arrive) to
 * a RunRecorder and keeps no trace of its own. Each event is written as its JSON line into the staged
 * trace.jsonl as it happens (held in memory only while loading, before the
 * output directory is opened), counted, and paged into the report; messages
 * and sounds are kept only for the frames an expectation looks at, and every
 * report is kept (reports are what the summary lists).
 *
 *   gauge_app::RunRecorder recorder(scenario, &gaugeNames);
 *   recorder.Write(event);                       // each event, from the first
 *   ... panel loaded; output set opened ...
 *   recorder.StreamTo(&set->Stream("trace.jsonl"));
 *   ... frames, shutdown ...
 *   recorder.Finish();
 *   recorder.MessagesOfFrame(3); recorder.frames().counts(); ...
 *
 * Used on the run's one thread (it is a TraceSink, so a Host may feed it too). The caller owns the
 * recorder; scenario, the gauge names and the stream must outlive it.
 */
#ifndef GAUGE_HOST_APP_RECORDER_H
#define GAUGE_HOST_APP_RECORDER_H

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/host.h"
#include "output/output_set.h"
#include "app/run/report.h"
#include "app/run/scenario.h"
#include "app/run/run_values.h"
#include "app/run/timeline_svg.h"

namespace gauge_app {

class RunRecorder : public gauge_host::TraceSink {
 public:
  /* gaugeNames (by Gauge::index()) is read when the report pages a frame,
   * so it may be filled once the panel has loaded. rawAddresses: the trace
   * shows handles as the addresses they were (see TraceJsonLine). */
  RunRecorder(const Scenario& scenario, const std::vector<std::string>* gaugeNames, bool rawAddresses = false);

  void Write(const gauge_host::TraceEvent& event) override;
  /* From now on lines go to stream (the lines of loading first). */
  void StreamTo(gauge_output::StreamedFile* stream);
  /* After shutdown: ends the last message and the report's last frames;
   * later events are dropped (the stream may be gone). stoppedInFrame: as
   * ReportFrames::Finish. */
  void Finish(int stoppedInFrame = -1);

  /* The messages and sounds of a frame an expectation names (others are not kept). */
  std::vector<gauge_host::MessageExchange> MessagesOfFrame(int frame) const;
  std::vector<gauge_host::SoundEvent> SoundsOfFrame(int frame) const;
  /* Every report of the run, in order. */
  const std::vector<gauge_host::Report>& reports() const { return reports_; }
  const ReportFrames& frames() const { return *frames_; }
  /* The values of the run's tags and vehicle queries frame by frame, for the report's charts. */
  const ValueTimeline& timeline() const { return timeline_; }

 private:
  void Line(const gauge_host::TraceEvent& event);
  void AddMessage(const gauge_host::MessageExchange& exchange);

  bool rawAddresses_;
  std::set<int> keptFrames_;
  std::unique_ptr<ReportFrames> frames_;
  gauge_output::StreamedFile* stream_ = nullptr;
  /* Lines not yet in the stream: those before it was there, then up to a
   * piece; written in place, in memory that grows without being zeroed. */
  std::unique_ptr<char[]> pending_;
  size_t pendingSize_ = 0, pendingCapacity_ = 0;
  void WritePending();
  static constexpr size_t kPieceBytes = 64 * 1024;
  bool finished_ = false;
  /* A message whose answer may be the next event: what ExchangeOf reads of
   * it, copied into the same event each time, so it keeps its memory. */
  gauge_host::TraceEvent sent_;
  bool haveSent_ = false;
  std::map<int, std::vector<gauge_host::MessageExchange>> messages_;
  std::map<int, std::vector<gauge_host::SoundEvent>> sounds_;
  std::vector<gauge_host::Report> reports_;
  RunValues values_;
  std::vector<ValueChange> changes_;
  ValueTimeline timeline_;
};

}  // namespace gauge_app

#endif
