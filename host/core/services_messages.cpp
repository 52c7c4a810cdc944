/* services_messages.cpp - HostSendMessage: the data store answers "getd" and "setd", and the
 * trace keeps the record as sent and as answered. */

#include "core/host_state.h"

namespace gauge_host {

using V = TraceValue;

/* ---- messages ------------------------------------------------------------ */

HostWord HostState::DoSendMessage(HostMessage* message) {
  // Recorded before the null check, so a refused call still shows in the trace.
  EventRef call = ServiceEvent();
  if (call) call->Add("message", PointerValue(message));
  if (message == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostSendMessage with a null message");
    return 0;
  }
  // Copied before Answer runs, because Answer works on the caller's own record. Trace::Messages
  // pairs a sent event with an answer only when the answer is the very next event, so nothing may
  // be recorded in between.
  if (EventRef sent = Event(TraceEvent::Kind::kMessageSent)) sent->message = *message;
  DataStore::Outcome outcome = data().Answer(message);
  // Indexed by the outcome's integer value, so the order must match DataStore::Outcome. ExchangeOf
  // compares the text with "answered", so a "stored" message does not count as answered there.
  static const char* const kOutcomeNames[] = {"answered", "unanswered", "stored", "unknown-data-type",
                                              "unknown-request"};
  /* The answer comes right after what was sent; a report about it follows. */
  if (EventRef answered = Event(TraceEvent::Kind::kMessageAnswered)) {
    answered->message = *message;
    answered->AddText("outcome", kOutcomeNames[int(outcome)]);
  }
  const auto who = [] {
    CallContext* context = CurrentContext();
    return context && context->plugin ? context->plugin->info().name : std::string();
  };
  // The key holds the plug-in and the data type but not the tag, so one bad type under two tags
  // shares a key.
  if (outcome == DataStore::Outcome::kUnknownDataType)
    ReportOnce("data-type:" + who() + ":" + FourCCText(message->dataType), Severity::kWarning, ReportCode::kUnknownRequest,
           "\"setd\" \"" + FourCCText(message->dataTag) + "\" with data type '" + FourCCText(message->dataType) +
               "' (neither \"int \" nor \"real\"): nothing stored");
  if (outcome == DataStore::Outcome::kUnknownRequest)
    ReportOnce("request:" + who() + ":" + FourCCText(message->id), Severity::kWarning, ReportCode::kUnknownRequest,
           "message with request '" + FourCCText(message->id) + "' (neither \"getd\" nor \"setd\") for tag '" +
               FourCCText(message->dataTag) + "': left unanswered");
  // An unanswered request gives 0 as well, but without a report from here.
  return outcome == DataStore::Outcome::kAnswered || outcome == DataStore::Outcome::kStored;
}

}  // namespace gauge_host
