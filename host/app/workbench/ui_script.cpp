/* ui_script.cpp - the workbench window's --script actions (ui.h; the file
 * itself is read by script.h), each run between two frames as the author
 * would do it in the window. */
#include "app/workbench/ui.h"

#include <chrono>
#include <thread>

#include "formats/formats_io.h"

namespace gauge_workbench {

using namespace ui;

// Runs the actions that are due, in script order. The position advances before the action runs, so
// none runs twice, and a failure is remembered for the exit code without stopping the rest. An
// action with a later frame holds back those behind it, so the script must be sorted by frame.
void Workbench::RunActions(int frame) {
  while (nextAction_ < script_.size() && script_[nextAction_].frame <= frame) {
    const ScriptAction& action = script_[nextAction_++];
    if (!RunAction(action)) scriptFailed_ = true;
  }
}

// The result tells whether the script still counts as passed. Refused edits and missed clicks only
// post a status; a wait that runs out, or a recording, screenshot or mark that cannot be written,
// returns false.
bool Workbench::RunAction(const ScriptAction& action) {
  using Kind = ScriptAction::Kind;
  std::string error;
  bool done = true;
  switch (action.kind) {
    case Kind::kClick:
      // Without a gauge name the position is handled as one on the panel; with one it goes to that
      // gauge.
      done = action.gauge.empty() ? session_.ClickPanel(action.x, action.y, &error, action.where)
                                  : session_.ClickGauge(action.gauge, action.x, action.y, &error, action.where);
      if (!done) Status(error, kWarn);
      // The click falls between two steps, so its events and any fault are taken in here, as Click
      // does for the mouse.
      Ingest();
      NoteFault();
      return true; /* a click that hits nothing is the author's to see, as in the window */
    case Kind::kSet:
      if (!session_.EditValue(action.tag, action.type, action.value, &error))
        Status(action.where + ": refused: " + error, kWarn);
      return true;
    case Kind::kType:
      if (!session_.EditType(action.tag, action.type, &error)) Status(action.where + ": refused: " + error, kWarn);
      return true;
    case Kind::kAnswer: session_.EditAnswer(action.tag, action.answer); return true;
    case Kind::kRemove: session_.RemoveTag(action.tag); return true;
    case Kind::kVehicle: {
      if (action.queryA) {
        std::optional<float> value;
        if (ParseQueryA(action.value, &value, &error)) session_.EditQueryA(value);
        else Status(action.where + ": refused: " + error, kWarn);
      } else {
        std::optional<int32_t> value;
        if (ParseQueryB(action.value, &value, &error)) session_.EditQueryB(value);
        else Status(action.where + ": refused: " + error, kWarn);
      }
      return true;
    }
    case Kind::kReload: Reloaded(session_.Reload({})); return true;
    case Kind::kWaitReload: {
      // Fractions of a second survive as milliseconds: 1.5 gives 1500. The steady clock keeps the
      // wait independent of changes to the system time.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(action.seconds * 1000));
      while (std::chrono::steady_clock::now() < deadline) {
        // A refused reload ends the wait as well, because PollReload returns true for any settled
        // change. With watching off it returns false each time and the wait runs to its deadline.
        if (PollReload()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      Status(action.where + ": no watched file changed within " + std::to_string(int(action.seconds)) + " s", kError);
      return false;
    }
    case Kind::kRecordStart:
      StartRecording();
      return true;
    case Kind::kRecordStop:
      if (!session_.StopRecording(action.path, action.golden, &error)) {
        Status(action.where + ": " + error, kError);
        return false;
      }
      Status("recorded " + action.path, kGood);
      return true;
    case Kind::kScreenshot: return Screenshot(action.path);
    case Kind::kMark: {
      // The file is written empty; its presence alone shows that the script got this far.
      if (!gauge_formats::WriteFileAtomic(action.path, {}, &error)) {
        Status(action.where + ": " + error, kError);
        return false;
      }
      return true;
    }
  }
  // Reached only by a kind that no case above handles, which then counts as done.
  return done;
}

}  // namespace gauge_workbench
