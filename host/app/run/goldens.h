/* goldens.h - the golden pictures of a scenario as files: which of them a
 * run may rewrite, which ones no expectation uses any more, and keeping every
 * write and removal inside the scenario's folder.
 *
 *   gauge_app::GoldenUpdate mode = gauge_app::GoldenUpdate::kNone;
 *   std::string error;
 *   if (!gauge_app::GoldenUpdateFromEnvironment(&mode, &error)) ...;   // GAUGE_UPDATE_GOLDENS
 *   if (gauge_app::ShouldWriteGolden(mode, state)) ...;
 *   for (const std::string& path : gauge_app::StaleGoldens(scenario)) ...;
 *
 * gauge-host run (run.cpp, main.cpp) calls these once per run, after the
 * scenario is loaded and before anything is written; a test front-end that
 * checks pictures is meant to take its mode from the same variable, so both
 * rewrite the same goldens. Nothing here keeps state; paths are texts as the
 * scenario resolves them (relative to the working directory, or absolute).
 */
#ifndef GAUGE_HOST_APP_GOLDENS_H
#define GAUGE_HOST_APP_GOLDENS_H

#include <string>
#include <vector>

#include "app/run/scenario.h"
#include "testing/goldens.h"

namespace gauge_app {

/* The update modes and GAUGE_UPDATE_GOLDENS, shared with the C++ test API. */
using gauge_testing::GoldenState;
using gauge_testing::GoldenUpdate;
using gauge_testing::GoldenUpdateFromEnvironment;
using gauge_testing::GoldenUpdateName;
using gauge_testing::kGoldenUpdateVariable;
using gauge_testing::ParseGoldenUpdate;
using gauge_testing::ShouldWriteGolden;

/* True when path, its symlinks resolved as far as they exist, lies inside
 * directory (also resolved): what a golden must do before it is written or
 * removed, so that neither ".." nor a link carries a write elsewhere. */
bool InsideDirectory(const std::string& path, const std::string& directory);

/* The PNG files in the directories the scenario's image expectations point
 * into that none of them names, sorted; each as the scenario would resolve
 * it. Directories outside the scenario's folder, and outDir (the run's own
 * pictures), are not looked into. */
std::vector<std::string> StaleGoldens(const Scenario& scenario, const std::string& outDir);

/* Removes a stale golden: the file itself (a link, never what it points at),
 * only when it is inside directory. False with a one-line *error. */
bool RemoveGolden(const std::string& path, const std::string& directory, std::string* error);

/* word as one word of a command line in the user's shell
 * (gauge_output::ShellWord): unchanged when it holds only characters no
 * shell reads specially, else quoted. */
std::string ShellWord(const std::string& word);

}  // namespace gauge_app

#endif
