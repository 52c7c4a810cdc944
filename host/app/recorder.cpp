/* recorder.cpp - the run's trace sink (see recorder.h). */
#include "recorder.h"

namespace gauge_app {

using gauge_host::MessageExchange;
using gauge_host::SoundEvent;
using gauge_host::TraceEvent;

// Collects the frames that a messages or sounds expectation refers to. Only their exchanges and
// sounds are kept for MessagesOfFrame and SoundsOfFrame; those of other frames are just handed to
// frames_, so a long run does not pile them up here.
RunRecorder::RunRecorder(const Scenario& scenario, const std::vector<std::string>* gaugeNames)
    : frames_(std::make_unique<ReportFrames>(scenario, gaugeNames)) {
  for (const Expectation& expectation : scenario.expectations)
    if (expectation.kind == Expectation::Kind::kMessages || expectation.kind == Expectation::Kind::kSounds)
      keptFrames_.insert(expectation.frame);
}

// Events may arrive before there is a file to write to. Their lines wait in pending_ until
// StreamTo is called.
void RunRecorder::Line(const TraceEvent& event) {
  std::string line = gauge_host::TraceJsonLine(event);
  line += '\n';
  if (stream_ != nullptr)
    stream_->Write(line);
  else
    pending_ += line;
}

void RunRecorder::StreamTo(gauge_output::StreamedFile* stream) {
  stream_ = stream;
  // The waiting lines go out before any later event can, which keeps the trace in event order.
  stream_->Write(pending_);
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(pending_);
}

/* A message's answer, when it has one, is the event right after it. */
void RunRecorder::EndMessage(const TraceEvent* answered) {
  // Nothing is waiting: the usual case for an event that does not follow a message.
  if (!sent_) return;
  MessageExchange& exchange = *sent_;
  if (answered != nullptr) {
    exchange.answered = answered->message;
    const gauge_host::TraceValue* outcome = answered->Value("outcome");
    exchange.wasAnswered = outcome != nullptr && outcome->text == "answered";
  }
  frames_->Add(exchange);
  if (keptFrames_.count(exchange.frame)) messages_[exchange.frame].push_back(exchange);
  sent_.reset();
}

void RunRecorder::Write(const TraceEvent& event) {
  Line(event);
  if (event.kind == TraceEvent::Kind::kMessageAnswered) {
    EndMessage(&event);
    return;
  }
  // Any event other than an answer closes the waiting message as unanswered, before the new event
  // is handled. Exchanges thus reach frames_ in the order they were sent, ahead of what came after
  // them.
  EndMessage(nullptr);
  switch (event.kind) {
    case TraceEvent::Kind::kMessageSent: {
      MessageExchange exchange;
      exchange.sequence = event.sequence;
      exchange.frame = event.frame;
      exchange.plugin = event.plugin;
      exchange.gauge = event.gauge;
      exchange.during = event.during;
      // The answer starts as a copy of what was sent, so a message nobody answers shows the same
      // value on both sides.
      exchange.sent = exchange.answered = event.message;
      sent_ = std::move(exchange);
      break;
    }
    case TraceEvent::Kind::kSound: {
      SoundEvent sound;
      sound.sequence = event.sequence;
      sound.frame = event.frame;
      sound.plugin = event.plugin;
      sound.gauge = event.gauge;
      if (const gauge_host::TraceValue* name = event.Value("name")) sound.name = name->text;
      if (const gauge_host::TraceValue* resolved = event.Value("resolved")) sound.resolved = resolved->number != 0;
      // A sound that was not resolved keeps its initial length, even if the event carries one.
      if (const gauge_host::TraceValue* seconds = event.Value("seconds"); seconds != nullptr && sound.resolved)
        sound.seconds = seconds->real;
      frames_->Add(sound);
      if (keptFrames_.count(sound.frame)) sounds_[sound.frame].push_back(sound);
      break;
    }
    case TraceEvent::Kind::kReport: {
      const gauge_host::Report report{event.sequence, event.frame, event.plugin, event.gauge,
                                      event.severity,  event.code,  event.text};
      frames_->Add(report);
      reports_.push_back(report);
      break;
    }
    default: break;
  }
}

// The run's last message may have no event after it, so it is closed here, before frames_ is
// finished.
void RunRecorder::Finish() {
  EndMessage(nullptr);
  frames_->Finish();
}

// Returns a copy, empty both for a frame without messages and for one no expectation asked to
// keep.
std::vector<MessageExchange> RunRecorder::MessagesOfFrame(int frame) const {
  auto found = messages_.find(frame);
  return found == messages_.end() ? std::vector<MessageExchange>{} : found->second;
}

std::vector<SoundEvent> RunRecorder::SoundsOfFrame(int frame) const {
  auto found = sounds_.find(frame);
  return found == sounds_.end() ? std::vector<SoundEvent>{} : found->second;
}

}  // namespace gauge_app
