/* run_values.cpp - a run's tag and vehicle values as they change (see run_values.h). */
#include "app/run/run_values.h"

namespace gauge_app {

using gauge_host::DataValue;
using gauge_host::TraceEvent;

namespace {

// Turns a run's events, one at a time, into the list of values each one changes. Add puts the
// scenario's initial state in front of the first event it sees, whatever its kind. After that a
// kFrame event yields its timeline entries, and an answered message at most one tag. The started_
// flag is the only state kept between calls, so one object serves one run, fed in order.
ValueChange Tag(FourCC tag, const std::optional<DataValue>& value, int frame) {
  ValueChange change;
  change.name = gauge_host::FourCCText(tag);
  change.frame = frame;
  if (value) {
    change.integer = value->type == DataValue::Type::kInt;
    change.value = change.integer ? double(value->intValue) : value->realValue;
  }
  return change;
}

}  // namespace

void RunValues::AddState(const StateChange& change, int frame, std::vector<ValueChange>* changes) const {
  for (const auto& [tag, value] : change.data) changes->push_back(Tag(tag, value, frame));
  // The outer optional says whether the change mentions the query; the inner one is empty when the
  // query is unset, which goes out as a change without a value.
  if (change.queryA) {
    ValueChange query{true, "queryA", false, std::nullopt, frame};
    if (*change.queryA) query.value = double(**change.queryA);
    changes->push_back(query);
  }
  if (change.queryB) {
    ValueChange query{true, "queryB", true, std::nullopt, frame};
    if (*change.queryB) query.value = double(**change.queryB);
    changes->push_back(query);
  }
}

void RunValues::Add(const TraceEvent& event, std::vector<ValueChange>* changes) {
  changes->clear();
  if (!started_) {
    started_ = true;
    AddState(scenario_.initial, 0, changes);
  }
  if (event.kind == TraceEvent::Kind::kFrame) {
    for (const TimelineEntry& entry : scenario_.timeline)
      if (entry.frame == event.frame) AddState(entry.change, event.frame, changes);
    return;
  }
  if (event.kind != TraceEvent::Kind::kMessageAnswered) return;
  const std::string outcome = event.Arg("outcome");
  // A message with another outcome leaves the list empty, apart from an initial state added above.
  if (outcome != "answered" && outcome != "stored") return;
  const HostMessage& message = event.message;
  if (message.dataType == kDataTypeInt)
    changes->push_back(Tag(message.dataTag, DataValue::Int(message.intData), event.frame));
  else if (message.dataType == kDataTypeReal)
    changes->push_back(Tag(message.dataTag, DataValue::Real(message.realData), event.frame));
}

}  // namespace gauge_app
