/* goldens.h - which golden pictures a run or a test rewrites instead of
 * comparing with: the modes of --update-goldens and GAUGE_UPDATE_GOLDENS.
 * `gauge-host run` (app/run/goldens.h) and the C++ test API read the same
 * variable through these, so one setting rewrites the goldens of both.
 * Nothing here keeps state.
 */
#ifndef GAUGE_HOST_TESTING_GOLDENS_H
#define GAUGE_HOST_TESTING_GOLDENS_H

#include <string>

namespace gauge_testing {

/* Which goldens a run writes instead of comparing with. */
enum class GoldenUpdate {
  kNone,    /* compare every one; a missing golden refuses the scenario */
  kMissing, /* write those whose file is not there, compare the rest */
  kChanged, /* write those that are there and fail the comparison */
  kAll,     /* write every one */
};

/* The environment variable that chooses the mode when the command line does not. */
inline constexpr const char* kGoldenUpdateVariable = "GAUGE_UPDATE_GOLDENS";

/* "missing", "changed", "all" (and for kNone "none"). */
const char* GoldenUpdateName(GoldenUpdate mode);
/* False when text is none of the three names. */
bool ParseGoldenUpdate(const std::string& text, GoldenUpdate* mode);
/* The mode GAUGE_UPDATE_GOLDENS names; kNone when it is unset or empty.
 * False with a one-line *error when it holds anything else. */
bool GoldenUpdateFromEnvironment(GoldenUpdate* mode, std::string* error);

/* How a golden file stood when it was read. */
enum class GoldenState { kMissing, kMatches, kDiffers };
bool ShouldWriteGolden(GoldenUpdate mode, GoldenState state);

}  // namespace gauge_testing

#endif
