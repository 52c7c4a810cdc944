/* ui_messages.cpp - the workbench window's vehicle values and message log
 * (ui.h): the two vehicle queries, editable, and the messages the gauges
 * sent, newest first, filtered by gauge, id, tag and frames. */
#include "app/workbench/ui.h"

#include <cmath>
#include <cstdio>

#include "app/run/report.h"

namespace gauge_workbench {

using namespace ui;

namespace {

// Upper end of the slider for how many frames back the list reaches. Messages that Ingest has
// already dropped stay out of reach at any setting.
constexpr int kMaxLogFrames = 600;

// The message's type code decides which of its data fields is read. A type that is neither int nor
// real shows only its code in brackets.
std::string RecordValue(const HostMessage& m) {
  if (m.dataType == kDataTypeInt) return "int " + std::to_string(m.intData);
  if (m.dataType == kDataTypeReal) return "real " + gauge_app::RealTextShortest(m.realData);
  return "(" + FourCCText(m.dataType) + ")";
}

}  // namespace

// The upper part edits the two queries through the session; the lower part lists what Ingest has
// collected in messages_. The filters only hide rows, so widening them brings the rows back.
void Workbench::DrawVehicleAndLog() {
  const float top = float(kViewPanelTop + topHeight_ + kViewMargin);
  const float full = float(width_ - 2 * kViewMargin);
  const float left = float(kViewMargin) + full * 0.38f + 6;
  const float width = full * 0.37f - 6;
  Place(left, top, width, float(gauge_app::kViewBottomHeight));
  ImGui::Begin("Vehicle and messages", nullptr, kFixed);
  const gauge_app::VehicleQueries queries = session_.Queries();
  // The flag holds whether the field was active in the previous draw. While it is set the buffer
  // is left to the user; otherwise the session's value is copied in, so a refused text gives way
  // once the field is left. Both buffers must hold the 64 bytes assumed here.
  const auto field = [&](const char* label, char* buffer, bool* active, const std::string& current, auto apply) {
    if (!*active) std::snprintf(buffer, 64, "%s", current.c_str());
    ImGui::SetNextItemWidth(90);
    const bool entered = ImGui::InputText(label, buffer, 64, ImGuiInputTextFlags_EnterReturnsTrue);
    *active = ImGui::IsItemActive();
    if (entered) apply(std::string(buffer));
  };
  // The empty optional has to be ruled out before the value is read.
  const std::string a = !queries.queryA ? "unset" : std::isnan(*queries.queryA) ? "nan" : gauge_app::RealTextShortest(*queries.queryA);
  const std::string b = !queries.queryB ? "unset" : std::to_string(*queries.queryB);
  field("query A", queryA_, &queryAActive_, a, [&](const std::string& text) {
    std::optional<float> value;
    // Only a text that parses reaches the session. Both fields share vehicleError_, so an accepted
    // value in either one clears the message.
    if (ParseQueryA(text, &value, &vehicleError_)) {
      session_.EditQueryA(value);
      vehicleError_.clear();
    }
  });
  ImGui::SameLine();
  field("query B", queryB_, &queryBActive_, b, [&](const std::string& text) {
    std::optional<int32_t> value;
    if (ParseQueryB(text, &value, &vehicleError_)) {
      session_.EditQueryB(value);
      vehicleError_.clear();
    }
  });
  ImGui::SameLine();
  if (ImGui::SmallButton("unset")) {
    // An empty optional is a state of its own, distinct from a query of zero.
    session_.EditQueryA(std::nullopt);
    session_.EditQueryB(std::nullopt);
  }
  if (!vehicleError_.empty()) ImGui::TextColored(kError, "refused: %s", vehicleError_.c_str());
  ImGui::Separator();

  const auto& gauges = session_.gauges();
  ImGui::SetNextItemWidth(100);
  // logGauge_ is an index that outlives a reload, with -1 for all. If the new panel has fewer
  // gauges it can point past the end, and then both this label and the filter below treat it as
  // all gauges.
  const std::string gaugeLabel =
      logGauge_ < 0 || size_t(logGauge_) >= gauges.size() ? "all gauges" : gauges[size_t(logGauge_)].name;
  if (ImGui::BeginCombo("##logGauge", gaugeLabel.c_str())) {
    if (ImGui::Selectable("all gauges", logGauge_ < 0)) logGauge_ = -1;
    for (size_t i = 0; i < gauges.size(); ++i)
      if (ImGui::Selectable(gauges[i].name.c_str(), logGauge_ == int(i))) logGauge_ = int(i);
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  const char* ids[] = {"all ids", "getd", "setd"};
  ImGui::SetNextItemWidth(70);
  ImGui::Combo("##logId", &logId_, ids, 3);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(50);
  ImGui::InputTextWithHint("##logTag", "tag", logTag_, 5);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(90);
  ImGui::SliderInt("frames", &logFrames_, 1, kMaxLogFrames);

  const std::string gaugeFilter = logGauge_ >= 0 && size_t(logGauge_) < gauges.size() ? gauges[size_t(logGauge_)].name : "";
  const std::string tagFilter = logTag_;
  // The current frame counts as one of them: at frame 100 with the slider at 10 the list starts at
  // frame 91.
  const int since = session_.frame() - logFrames_ + 1;
  if (ImGui::BeginTable("log", 6, ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit,
                        ImVec2(0, 0))) {
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("frame", ImGuiTableColumnFlags_WidthFixed, 40);
    ImGui::TableSetupColumn("gauge", ImGuiTableColumnFlags_WidthFixed, 80);
    ImGui::TableSetupColumn("in", ImGuiTableColumnFlags_WidthFixed, 34);
    ImGui::TableSetupColumn("message", ImGuiTableColumnFlags_WidthFixed, 70);
    ImGui::TableSetupColumn("sent", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("answer", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();
    // The loop ends at the first message that is too old instead of skipping it, which is right
    // only because messages_ is kept in the order of the log, newest at the back.
    for (auto it = messages_.rbegin(); it != messages_.rend() && it->frame >= since; ++it) {
      const LoggedMessage& m = *it;
      // Messages carry the gauge's name and not its index, so those logged before a reload can
      // still be matched.
      if (!gaugeFilter.empty() && m.gauge != gaugeFilter) continue;
      if (logId_ == 1 && m.sent.id != kMessageGetData) continue;
      if (logId_ == 2 && m.sent.id != kMessageSetData) continue;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // "AB" lets "ABCD" through but not "CABD".
      if (!tagFilter.empty() && FourCCText(m.sent.dataTag).rfind(tagFilter, 0) != 0) continue;
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::Text("%d", m.frame);
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(m.gauge.c_str());
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(m.during == "DrawGauge" ? "draw" : m.during == "GaugeMouseClick" ? "click" : m.during.c_str());
      ImGui::TableNextColumn();
      ImGui::Text("%s %s", FourCCText(m.sent.id).c_str(), FourCCText(m.sent.dataTag).c_str());
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(RecordValue(m.sent).c_str());
      ImGui::TableNextColumn();
      // Only an answered message has an answer worth reading, since the field starts as a copy of
      // what was sent. Other outcomes are shown by their own text, which is empty while no answer
      // has been logged.
      if (m.outcome == "answered") ImGui::TextUnformatted(RecordValue(m.answered).c_str());
      else if (m.outcome == "unanswered") ImGui::TextColored(kWarn, "unanswered");
      else ImGui::TextColored(kDim, "%s", m.outcome.c_str());
    }
    ImGui::EndTable();
  }
  ImGui::End();
}

}  // namespace gauge_workbench
