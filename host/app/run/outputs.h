/* outputs.h - the output directory of a gauge-host run, as the run opens it.
 *
 *   std::unique_ptr<gauge_output::OutputSet> set = gauge_app::OpenRunOutputs(options.outDir, stderr, &error);
 *   set->WriteFile("summary.json", text); ... set->Commit(&error);
 *
 * A run locks its directory for as long as it runs: a second run into the
 * same directory waits for the first (saying so once on err), then replaces
 * the whole set. Only a directory that holds nothing but gauge-host's own
 * outputs is replaced (IsRunOutputName), so --out pointed at a directory of
 * other work is refused instead of emptied. The caller owns the set.
 */
#ifndef GAUGE_HOST_APP_OUTPUTS_H
#define GAUGE_HOST_APP_OUTPUTS_H

#include <cstdio>
#include <memory>
#include <string>

#include "output/output_set.h"

namespace gauge_app {

/* A file name gauge-host writes into an output directory (frame-*.png,
 * sheet.png, diff-, actual-, expected-expectK.png, trace.jsonl,
 * summary.json, report.html), or a temporary file an older gauge-host left. */
bool IsRunOutputName(const std::string& name);

/* Locks and stages outDir for a run (see output_set.h). Null with *error
 * (one line) when it cannot. */
std::unique_ptr<gauge_output::OutputSet> OpenRunOutputs(const std::string& outDir, std::FILE* err, std::string* error);

}  // namespace gauge_app

#endif
