/* recorder.cpp - the run's trace sink (see recorder.h). */
#include "app/run/recorder.h"

#include <algorithm>
#include <cstring>

namespace gauge_app {

using gauge_host::MessageExchange;
using gauge_host::SoundEvent;
using gauge_host::TraceEvent;

RunRecorder::RunRecorder(const Scenario& scenario, const std::vector<std::string>* gaugeNames, bool rawAddresses)
    : rawAddresses_(rawAddresses),
      frames_(std::make_unique<ReportFrames>(scenario, gaugeNames)),
      values_(scenario),
      timeline_(scenario.frames) {
  // Only these two kinds look back at a frame's messages or sounds, so only their frames are
  // remembered; several expectations on one frame share one entry.
  for (const Expectation& expectation : scenario.expectations)
    if (expectation.kind == Expectation::Kind::kMessages || expectation.kind == Expectation::Kind::kSounds)
      keptFrames_.insert(expectation.frame);
}

/* Lines are made in place at the end of one buffer, which goes to the
 * stream as it fills: no string is made and freed for each event, and no
 * line is copied before it goes. */
void RunRecorder::Line(const TraceEvent& event) {
  // Room is reserved for the longest this line can be, plus its newline, because the writer below
  // fills the buffer in place.
  const size_t room = gauge_host::TraceJsonLineBound(event) + 1;
  if (pendingCapacity_ - pendingSize_ < room) {
    // At least doubling keeps the copying rare while lines pile up before a stream is set. The
    // first buffer is 128 KiB or more, twice the size at which a piece is written, so a streamed
    // run seldom has to grow it.
    const size_t capacity = std::max({2 * pendingCapacity_, pendingSize_ + room, 2 * kPieceBytes});
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (pendingSize_ > 0) std::memcpy(bigger.get(), pending_.get(), pendingSize_);
    pending_ = std::move(bigger);
    pendingCapacity_ = capacity;
  }
  char* end = gauge_host::WriteTraceJsonLine(pending_.get() + pendingSize_, event, rawAddresses_);
  *end++ = '\n';
  pendingSize_ = size_t(end - pending_.get());
  if (stream_ != nullptr && pendingSize_ >= kPieceBytes) WritePending();
}

void RunRecorder::WritePending() {
  // The stream must be set whenever lines are pending; each caller sees to that. The buffer itself
  // is kept for the next lines.
  if (pendingSize_ > 0) stream_->Write(std::string_view(pending_.get(), pendingSize_));
  pendingSize_ = 0;
}

void RunRecorder::StreamTo(gauge_output::StreamedFile* stream) {
  stream_ = stream;
  // The lines held so far go out at once, ahead of any later event's, which keeps the trace in
  // order.
  WritePending();
}

void RunRecorder::AddMessage(const MessageExchange& exchange) {
  frames_->Add(exchange);
  if (keptFrames_.count(exchange.frame)) messages_[exchange.frame].push_back(exchange);
}

void RunRecorder::Write(const TraceEvent& event) {
  if (finished_) return; /* the outputs are closed; nothing after shutdown belongs to the run */
  Line(event);
  values_.Add(event, &changes_);
  for (const ValueChange& change : changes_) timeline_.Add(change);
  if (event.kind == TraceEvent::Kind::kCall && event.name == "GaugeMouseClick") timeline_.Click(event.frame);
  /* A message's answer, when it has one, is the event right after it. */
  if (haveSent_) {
    const bool answer = event.kind == TraceEvent::Kind::kMessageAnswered;
    // This comes before the switch because a second message sent right after the first overwrites
    // sent_: the first is recorded as unanswered, then the new one is held. Any other event that
    // is not an answer likewise closes the message and is still handled below.
    AddMessage(gauge_host::ExchangeOf(sent_, answer ? &event : nullptr));
    haveSent_ = false;
    if (answer) return;
  }
  switch (event.kind) {
    case TraceEvent::Kind::kMessageSent:
      // Only these fields are refreshed, so anything more that ExchangeOf comes to read must be
      // copied here too, or it would be left from before.
      sent_.kind = event.kind;
      sent_.sequence = event.sequence;
      sent_.frame = event.frame;
      sent_.plugin = event.plugin;
      sent_.gauge = event.gauge;
      sent_.during.assign(event.during);
      sent_.message = event.message;
      haveSent_ = true;
      break;
    case TraceEvent::Kind::kSound: {
      const SoundEvent sound = gauge_host::SoundOf(event);
      frames_->Add(sound);
      if (keptFrames_.count(sound.frame)) sounds_[sound.frame].push_back(sound);
      break;
    }
    case TraceEvent::Kind::kReport: {
      const gauge_host::Report report = gauge_host::ReportOf(event);
      frames_->Add(report);
      reports_.push_back(report);
      break;
    }
    default: break;
  }
}

void RunRecorder::Finish(int stoppedInFrame) {
  // A message sent as the very last event has no successor to close it, so it is added here,
  // before the report's frames are finished.
  if (haveSent_) AddMessage(gauge_host::ExchangeOf(sent_, nullptr));
  haveSent_ = false;
  frames_->Finish(stoppedInFrame);
  timeline_.Finish();
  // Pending lines must reach the stream before the buffer is released and the pointer dropped.
  // With no stream set, they are discarded.
  if (stream_ != nullptr) WritePending();
  pending_.reset();
  pendingSize_ = pendingCapacity_ = 0;
  finished_ = true;
  stream_ = nullptr;
}

std::vector<MessageExchange> RunRecorder::MessagesOfFrame(int frame) const {
  // A frame that was not kept and a kept frame without messages both give an empty list.
  auto found = messages_.find(frame);
  return found == messages_.end() ? std::vector<MessageExchange>{} : found->second;
}

std::vector<SoundEvent> RunRecorder::SoundsOfFrame(int frame) const {
  // Looked up with find rather than by index, which would add an empty entry and is not possible
  // in a const method.
  auto found = sounds_.find(frame);
  return found == sounds_.end() ? std::vector<SoundEvent>{} : found->second;
}

}  // namespace gauge_app
