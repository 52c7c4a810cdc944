/* script.h - the view's --script file: timed actions an author would take
 * in the window, so every feature of the workbench runs without a display.
 *
 *   # comment lines and blank lines are ignored
 *   2 click 37,22                 # panel coordinates, after frame 2's draw
 *   2 click autobrake 25,10       # a gauge's own coordinates
 *   3 set AB_C real -0.5          # edits apply before the next frame's draw
 *   3 type AB_C int
 *   3 answer AB_C unanswered      # normal | unanswered | other-type
 *   3 remove swAB
 *   4 vehicle queryA nan          # a number, nan or unset (queryB: a whole number or unset)
 *   5 reload                      # reload every file now, as if it had changed
 *   5 wait-reload 20              # wait up to 20 s for a watched file to change and reload
 *   6 record start
 *   9 record stop rec.json golden # golden: also a picture of the last frame
 *   9 screenshot shot.png         # the whole window
 *   9 mark ready                  # writes the file (empty), for whoever waits on the view
 *
 * Each line is FRAME ACTION ARGUMENTS: the action happens after that frame's
 * draw (0: before the first frame), lines of one frame in file order. Tokens
 * are separated by blanks; a file name may be written in double quotes.
 * Values are checked when the action runs, as the window checks them, so a
 * refused edit is a status line, not an error of the script.
 */
#ifndef GAUGE_HOST_APP_WORKBENCH_SCRIPT_H
#define GAUGE_HOST_APP_WORKBENCH_SCRIPT_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/host.h"

namespace gauge_workbench {

struct ScriptAction {
  enum class Kind { kClick, kSet, kType, kAnswer, kRemove, kVehicle, kReload, kWaitReload, kRecordStart,
                    kRecordStop, kScreenshot, kMark };
  Kind kind = Kind::kClick;
  int frame = 0;
  std::string where; /* "script.txt:3" */
  std::string gauge; /* kClick: "" for panel coordinates */
  int32_t x = 0, y = 0;
  FourCC tag = 0;
  gauge_host::DataValue::Type type = gauge_host::DataValue::Type::kInt; /* kSet, kType */
  std::string value; /* kSet: as written; kVehicle: as written */
  gauge_host::DataStore::Override answer = gauge_host::DataStore::Override::kNone;
  bool queryA = true; /* kVehicle: queryA or queryB */
  double seconds = 0; /* kWaitReload */
  std::string path;   /* kRecordStop, kScreenshot, kMark */
  bool golden = false;
};

/* Reads a script. False with *error "FILE:LINE:COLUMN: what is wrong" for the
 * first fault: a file that cannot be read (or is larger than 1 MiB), an
 * unknown action, a missing or extra argument, a frame above maxFrame. */
bool LoadScript(const std::string& path, int maxFrame, std::vector<ScriptAction>* actions, std::string* error);
bool ParseScript(const std::string& text, const std::string& name, int maxFrame, std::vector<ScriptAction>* actions,
                 std::string* error);

}  // namespace gauge_workbench

#endif
