/* outputs.cpp - opening a run's output directory (see outputs.h). */
#include "app/run/outputs.h"
#include "output/console.h"

namespace gauge_app {

// Judges a file as the run's own by its name alone and opens the output set with that test.
// Matching is case-sensitive, so "Sheet.png" fails where "sheet.png" passes.
bool IsRunOutputName(const std::string& name) {
  if (name == "trace.jsonl" || name == "summary.json" || name == "report.html" || name == "sheet.png") return true;
  if (name.find(".tmp-") != std::string::npos) return true; /* WriteFileAtomic's, from before runs were staged */
  if (!name.ends_with(".png")) return false;
  for (const char* prefix : {"frame-", "diff-expect", "actual-expect", "expected-expect"})
    if (name.starts_with(prefix)) return true;
  return false;
}

std::unique_ptr<gauge_output::OutputSet> OpenRunOutputs(const std::string& outDir, std::FILE* err, std::string* error) {
  gauge_output::OutputOptions options;
  options.isOutputName = IsRunOutputName;
  // err is captured as a bare pointer, so the stream must stay open for as long as this callback
  // can run.
  options.onWait = [outDir, err] {
    gauge_output::Print(err, "gauge-host: %s: another run is writing there; waiting for it to finish\n", outDir.c_str());
    // Flushed so that a buffered stream shows the notice before the wait, not after it.
    std::fflush(err);
  };
  return gauge_output::OutputSet::Open(outDir, std::move(options), error);
}

}  // namespace gauge_app
