/* ui_log.cpp - the workbench window's log (ui.h): what it keeps of the
 * session's log as it grows (messages, sounds, reports, changed tags), and
 * the tabs of reports, sounds and status lines. */
#include "app/workbench/ui.h"
#include "output/console.h"

#include <cstdio>
#include <cstdlib>

namespace gauge_workbench {

using namespace ui;

namespace {

using gauge_host::Severity;
using gauge_host::TraceEvent;

}  // namespace

// Carries what is new in the session's log into bounded lists and draws three of them as tabs.
// Ingest resumes at seen_, so calling it after a step, a click, a reload and the shutdown takes no
// event twice. The lists drop their oldest entry when full while the counters run on, so a tab's
// title can count more than the tab shows. DrawReports only reads what Ingest gathered.
void Workbench::Ingest() {
  /* What the plug-in's worker printed: in the log, and on the terminal marked as its. */
  for (const std::string& line : session_.TakePrinted()) {
    statuses_.push_back({session_.frame(), "printed: " + line, kDim});
    if (statuses_.size() > kKeptLines) statuses_.pop_front();
    gauge_output::Print(out_, "printed: frame %d: %s\n", session_.frame(), line.c_str());
  }
  const auto& events = session_.log().events();
  const auto gaugeName = [](const TraceEvent& event) { return event.gaugeName.empty() ? std::string("-") : event.gaugeName; };
  for (; seen_ < events.size(); ++seen_) {
    const TraceEvent& event = events[seen_];
    switch (event.kind) {
      case TraceEvent::Kind::kMessageSent:
        messages_.push_back({event.frame, gaugeName(event), event.during, event.message, event.message, ""});
        ++messageCount_;
        if (messages_.size() > kKeptMessages) messages_.pop_front();
        break;
      case TraceEvent::Kind::kMessageAnswered:
        // An answer is put on the newest message, so it must be logged before the next one is
        // sent. With no message kept, back() would be undefined.
        if (!messages_.empty()) {
          messages_.back().answered = event.message;
          messages_.back().outcome = event.Arg("outcome");
        }
        break;
      case TraceEvent::Kind::kSound: {
        ++soundCount_;
        const bool resolved = event.Arg("resolved") == "true";
        char seconds[32];
        // Text that is no number gives 0.00 s; "0.5" gives 0.50 s.
        std::snprintf(seconds, sizeof seconds, "  %.2f s", std::atof(event.Arg("seconds").c_str()));
        sounds_.push_back({event.frame, gaugeName(event) + "  " + event.Arg("name") + (resolved ? seconds : "  not found"),
                           resolved ? kText : kWarn});
        if (sounds_.size() > kKeptLines) sounds_.pop_front();
        // Play runs only for a resolved sound while unmuted, and its failure is told only when it
        // left an error text.
        if (resolved && !player_.muted() && !player_.Play(event.Arg("name")) && !player_.lastError().empty())
          Status(player_.lastError(), kWarn);
        break;
      }
      case TraceEvent::Kind::kReport: {
        // The severity is the index: 0 info, 1 warning, 2 error, the order DrawReports and Finish
        // rely on.
        ++reportCount_[int(event.severity)];
        const ImVec4 colour =
            event.severity == Severity::kError ? kError : event.severity == Severity::kWarning ? kWarn : kDim;
        reports_.push_back({event.frame,
                            std::string(gauge_host::SeverityName(event.severity)) + " " +
                                gauge_host::ReportCodeName(event.code) + ": " + event.text,
                            colour});
        if (reports_.size() > kKeptLines) reports_.pop_front();
        break;
      }
      default: break;
    }
  }
  /* A tag shows as changed for a while after its value changed, compared by bits. */
  const auto values = session_.Values();
  for (const auto& [tag, value] : values) {
    const auto last = lastValues_.find(tag);
    // A tag seen for the first time is not marked. Only the values at two calls are compared, so 1
    // to 2 and back to 1 in between goes unnoticed.
    if (last != lastValues_.end() && !SameValue(last->second, value)) changedAt_[tag] = session_.frame();
  }
  lastValues_ = values;
}

void Workbench::DrawReports() {
  const float top = float(kViewPanelTop + topHeight_ + kViewMargin);
  const float full = float(width_ - 2 * kViewMargin);
  // The right quarter: width_ 1204 gives full 1180, left 12 + 885 + 6 = 903 and a width of 289.
  const float left = float(kViewMargin) + full * 0.75f + 6;
  Place(left, top, float(width_ - kViewMargin) - left, float(gauge_app::kViewBottomHeight));
  ImGui::Begin("Log", nullptr, kFixed);
  if (ImGui::BeginTabBar("logs")) {
    const auto list = [](const std::deque<Line>& lines, const char* none) {
      if (lines.empty()) ImGui::TextColored(kDim, "%s", none);
      ImGui::BeginChild("lines");
      // Newest first.
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        ImGui::TextColored(kDim, "%5d", it->frame);
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, it->colour);
        // Passed through "%s" so that a percent sign in the text is not read as a format.
        ImGui::TextWrapped("%s", it->text.c_str());
        ImGui::PopStyleColor();
      }
      ImGui::EndChild();
    };
    // ImGui takes the tab's identity from "###reports" on, so it stays the same tab, and stays
    // selected, as the counts change.
    const std::string reports = "Reports " + std::to_string(reportCount_[2]) + "/" + std::to_string(reportCount_[1]) +
                                "/" + std::to_string(reportCount_[0]) + "###reports";
    if (ImGui::BeginTabItem(reports.c_str())) {
      list(reports_, "none yet");
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(("Sounds " + std::to_string(soundCount_) + "###sounds").c_str())) {
      list(sounds_, "none yet");
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Status")) {
      list(statuses_, "nothing reloaded yet");
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  // Needed whatever Begin returned, unlike EndTabBar and EndTabItem.
  ImGui::End();
}

}  // namespace gauge_workbench
