/* ui_data.cpp - the workbench window's data store (ui.h): every tag with
 * its type, value and answer, editable, and a row to add one. Edits wait in
 * the session for the next frame's draw. */
#include "app/workbench/ui.h"

#include <cstdio>

namespace gauge_workbench {

using namespace ui;

namespace {

/* A tag shows as changed for this many frames after its value changed. */
constexpr int kChangedFrames = 10;

}  // namespace

// Draws a row per tag from a local copy of the session's values, so a row can retype or remove its
// own tag without disturbing the loop. The widgets only hand changes to the session; the copy
// still shows the old value until a later draw.
void Workbench::DrawData() {
  const float top = float(kViewPanelTop + topHeight_ + kViewMargin);
  const float width = float(width_ - 2 * kViewMargin) * 0.38f;
  Place(float(kViewMargin), top, width, float(gauge_app::kViewBottomHeight));
  const auto values = session_.Values();
  // ImGui takes the window's identity from the part after ###, so the tag count in the title can
  // change without making it a new window.
  ImGui::Begin(("Data store (" + std::to_string(values.size()) + " tags)###data").c_str(), nullptr, kFixed);
  const char* types[] = {"int", "real"};
  const char* answers[] = {"answered", "unanswered", "other type"};
  if (ImGui::BeginTable("tags", 5, ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit,
                        ImVec2(0, float(gauge_app::kViewBottomHeight) - 90))) {
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("tag", ImGuiTableColumnFlags_WidthFixed, 44);
    ImGui::TableSetupColumn("type", ImGuiTableColumnFlags_WidthFixed, 52);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("answer", ImGuiTableColumnFlags_WidthFixed, 96);
    ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 18);
    ImGui::TableHeadersRow();
    for (const auto& [tag, value] : values) {
      // The widget labels repeat in each row; the tag's number on the id stack is what keeps their
      // ImGui ids apart.
      ImGui::PushID(int(tag));
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      const auto changed = changedAt_.find(tag);
      // A value that changed at frame 100 is recent up to frame 109 (109 - 100 = 9) and plain
      // again at 110. A pending edit takes precedence over this colour.
      const bool recent = changed != changedAt_.end() && session_.frame() - changed->second < kChangedFrames;
      ImGui::TextColored(session_.Pending(tag) ? kAccent : recent ? kChanged : kText, "%s", FourCCText(tag).c_str());
      ImGui::TableNextColumn();
      int type = value.type == gauge_host::DataValue::Type::kInt ? 0 : 1;
      ImGui::SetNextItemWidth(-1);
      if (ImGui::Combo("##type", &type, types, 2)) {
        std::string error;
        // A refused type is kept in the same map as a refused value, so the value field beside it
        // carries the mark and the tooltip.
        if (!session_.EditType(tag, type == 0 ? gauge_host::DataValue::Type::kInt : gauge_host::DataValue::Type::kReal, &error))
          editError_[tag] = error;
      }
      ImGui::TableNextColumn();
      std::string& text = editText_[tag];
      char buffer[64];
      const bool editing = editingTag_ == tag;
      // The text follows the store only while the field is neither being typed in nor marked as
      // refused; otherwise this would overwrite what the user still has to finish or correct.
      if (!editing && editError_.count(tag) == 0) text = ValueText(value);
      std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
      ImGui::SetNextItemWidth(-1);
      // This push and the pop after the field test the same condition. Entries of editError_ may
      // change only before or after that stretch, or ImGui's style stack goes out of balance.
      if (editError_.count(tag)) ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0.45f, 0.12f, 0.14f, 1));
      const bool entered = ImGui::InputText("##value", buffer, sizeof buffer, ImGuiInputTextFlags_EnterReturnsTrue);
      // One editingTag_ serves the whole table, with 0 for none. A row clears it only if it holds
      // it itself, so inactive rows drawn later leave it alone.
      if (ImGui::IsItemActive()) editingTag_ = tag;
      else if (editingTag_ == tag) editingTag_ = 0;
      if (editError_.count(tag)) {
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", editError_[tag].c_str());
      }
      text = buffer;
      if (entered) {
        std::string error;
        /* Refused in place: the text stays, marked, until it is corrected. */
        if (session_.EditValue(tag, value.type, text, &error)) editError_.erase(tag);
        else editError_[tag] = error;
      }
      ImGui::TableNextColumn();
      // The index is cast to and from DataStore::Override, so the order of the answers list must
      // follow that enum's values.
      int answer = int(session_.AnswerOf(tag));
      ImGui::SetNextItemWidth(-1);
      if (ImGui::Combo("##answer", &answer, answers, 3)) session_.EditAnswer(tag, gauge_host::DataStore::Override(answer));
      ImGui::TableNextColumn();
      if (ImGui::SmallButton("x")) {
        session_.RemoveTag(tag);
        // Dropping the error with the tag keeps a later tag of the same name from starting out
        // marked as refused.
        editError_.erase(tag);
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (values.empty()) ImGui::TextColored(kDim, "empty: every get goes unanswered");
  ImGui::SetNextItemWidth(48);
  // The size of 5 is four characters and the terminator.
  ImGui::InputTextWithHint("##newTag", "TAG", newTag_, 5);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(60);
  ImGui::Combo("##newType", &newType_, types, 2);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(120);
  const bool entered = ImGui::InputTextWithHint("##newValue", "value", newValue_, sizeof newValue_,
                                                ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::SameLine();
  if (ImGui::Button("Add") || entered) {
    const auto tag = gauge_host::ParseFourCC(newTag_);
    std::string error;
    // The tag is parsed first, because the next branch dereferences it.
    if (!tag) newError_ = std::string("\"") + newTag_ + "\" is not a four-character tag";
    else if (!session_.EditValue(*tag, newType_ == 0 ? gauge_host::DataValue::Type::kInt : gauge_host::DataValue::Type::kReal,
                                 newValue_, &error))
      newError_ = error;
    else {
      // Only an accepted tag empties the fields; after a refusal the input stays for correction.
      // The chosen type is kept for the next tag.
      newError_.clear();
      newTag_[0] = newValue_[0] = '\0';
    }
  }
  if (!newError_.empty()) ImGui::TextColored(kError, "refused: %s", newError_.c_str());
  else ImGui::TextColored(kDim, "edits apply before the next frame's draw (blue: waiting)");
  ImGui::End();
}

}  // namespace gauge_workbench
