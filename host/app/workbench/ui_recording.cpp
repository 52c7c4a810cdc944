/* ui_recording.cpp - what the workbench window writes out (ui.h): a recorded
 * scenario (the toolbar's Record and Stop & save), screenshots of the whole
 * window, pictures of the panel and the trace so far. */
#include "app/workbench/ui.h"

#include <cstdio>
#include <span>

#include "formats/formats_io.h"
#include "app/run/pictures.h"

namespace gauge_workbench {

using namespace ui;

/* Record, or Stop & save, with the scenario's file name and whether a
 * golden picture goes beside it: the toolbar's middle. */
void Workbench::DrawRecordControls() {
  if (!session_.recording()) {
    if (ImGui::Button("Record")) StartRecording();
  } else {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.6f, 0.15f, 0.18f, 1));
    if (ImGui::Button("Stop & save")) {
      std::string error;
      if (session_.StopRecording(recordPath_, recordGolden_, &error)) Status(std::string("recorded ") + recordPath_, kGood);
      else Status(error, kError);
    }
    ImGui::PopStyleColor();
  }
  ImGui::SameLine();
  ImGui::SetNextItemWidth(150);
  ImGui::InputText("##recordPath", recordPath_, sizeof recordPath_);
  ImGui::SameLine();
  ImGui::Checkbox("golden", &recordGolden_);
}

void Workbench::StartRecording() {
  session_.StartRecording();
  Status("recording from frame " + std::to_string(session_.frame() + 1), kAccent);
}

bool Workbench::Screenshot(const std::string& path) {
  gauge_app::Picture shot;
  std::vector<uint8_t> png;
  std::string error;
  /* ImGui lays a window out on its first frame; the second is the settled one. */
  Render(nullptr);
  if (!Render(&shot) || !gauge_app::EncodePng(shot, &png) || !gauge_formats::WriteFileAtomic(path, png, &error)) {
    Fail("view: cannot write the screenshot " + path + (error.empty() ? "" : ": " + error));
    return false;
  }
  Status("saved " + path, kText);
  return true;
}

void Workbench::SavePanel() {
  char name[32];
  std::snprintf(name, sizeof name, "panel-%04d.png", session_.frame());
  std::vector<uint8_t> png;
  std::string error;
  if (gauge_app::EncodePng(session_.panel(), &png) && gauge_formats::WriteFileAtomic(name, png, &error))
    Status(std::string("saved ") + name, kText);
  else
    Status("cannot save " + std::string(name) + (error.empty() ? "" : ": " + error), kError);
}

void Workbench::WriteTrace(const std::string& path) {
  const std::string text = session_.log().ToJsonLines();
  std::string error;
  if (gauge_formats::WriteFileAtomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &error))
    Status("trace so far written to " + path, kText);
  else
    Status(error, kError);
}

}  // namespace gauge_workbench
