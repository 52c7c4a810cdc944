/* goldens.cpp - the golden update modes and the variable that chooses one. */
#include "testing/goldens.h"

#include <cstdlib>

namespace gauge_testing {
namespace {

// kNone has no entry here: it is what the lookups leave over, so "none" comes out as a name but is
// refused as a setting.
constexpr struct {
  GoldenUpdate mode;
  const char* name;
} kModes[] = {{GoldenUpdate::kMissing, "missing"}, {GoldenUpdate::kChanged, "changed"}, {GoldenUpdate::kAll, "all"}};

}  // namespace

const char* GoldenUpdateName(GoldenUpdate mode) {
  for (const auto& entry : kModes)
    if (entry.mode == mode) return entry.name;
  return "none";
}

bool ParseGoldenUpdate(const std::string& text, GoldenUpdate* mode) {
  for (const auto& entry : kModes)
    if (text == entry.name) {
      *mode = entry.mode;
      return true;
    }
  return false;
}

bool GoldenUpdateFromEnvironment(GoldenUpdate* mode, std::string* error) {
  const char* value = std::getenv(kGoldenUpdateVariable);
  *mode = GoldenUpdate::kNone;
  if (value == nullptr || *value == '\0') return true;
  // A failed parse leaves *mode untouched, so the kNone set above still stands when the error is
  // returned.
  if (ParseGoldenUpdate(value, mode)) return true;
  *error = std::string(kGoldenUpdateVariable) + "=" + value + ": expected missing, changed or all";
  return false;
}

// The modes do not include one another: kChanged leaves a missing golden missing, and kMissing
// leaves a differing one alone. Only kAll also rewrites a golden that matches.
bool ShouldWriteGolden(GoldenUpdate mode, GoldenState state) {
  switch (mode) {
    case GoldenUpdate::kNone: return false;
    case GoldenUpdate::kMissing: return state == GoldenState::kMissing;
    case GoldenUpdate::kChanged: return state == GoldenState::kDiffers;
    case GoldenUpdate::kAll: return true;
  }
  return false;
}

}  // namespace gauge_testing
