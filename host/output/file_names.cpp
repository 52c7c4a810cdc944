/* file_names.cpp - unique file-name parts (see file_names.h). */
#include "output/file_names.h"

#include <set>

namespace gauge_output {
namespace {

/* Windows file systems fold ASCII case; folding it everywhere keeps the
 * outputs the same on both targets. */
std::string Folded(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

bool IsKept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string FilePart(const std::string& name) {
  std::string part;
  for (char c : name) {
    if (part.size() == kMaxFilePart) break;
    part += IsKept(c) ? c : '_';
  }
  return part.empty() ? "_" : part;
}

std::vector<std::string> UniqueFileParts(const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  for (const std::string& name : names) parts.push_back(FilePart(name));
  /* Every plain part is reserved first, so that a suffixed part never takes
   * the name of a later gauge ("a b", "a_b", "a_b-2"). */
  std::set<std::string> plain, taken;
  for (const std::string& part : parts) plain.insert(Folded(part));
  for (std::string& part : parts) {
    if (taken.insert(Folded(part)).second) continue;
    for (unsigned n = 2;; ++n) {
      const std::string candidate = part + "-" + std::to_string(n);
      const std::string folded = Folded(candidate);
      if (plain.count(folded) || taken.count(folded)) continue;
      taken.insert(folded);
      part = candidate;
      break;
    }
  }
  return parts;
}

}  // namespace gauge_output
