/* file_names.h - file names made from names the host does not control.
 *
 * A gauge's pictures are named after the gauge ("frame-0001-ab.png"), but a
 * gauge may be named anything: "a b" and "a_b" make the same file-name part,
 * and "AB" and "ab" the same file on Windows, so one picture would silently
 * overwrite the other. The run asks for all the parts at once, before it
 * writes anything:
 *
 *   std::vector<std::string> parts = gauge_output::UniqueFileParts({"a b", "a_b", "AB"});
 *   // {"a_b", "a_b-2", "AB"}
 *
 * Part of gauge_host_output; pure functions on the caller's strings.
 */
#ifndef GAUGE_HOST_OUTPUT_FILE_NAMES_H
#define GAUGE_HOST_OUTPUT_FILE_NAMES_H

#include <string>
#include <vector>

namespace gauge_output {

/* Longest part made from one name, in bytes, so that a file name built
 * around it stays far below the 255 bytes file systems allow. */
inline constexpr size_t kMaxFilePart = 64;

/* The name as a file-name part: ASCII letters, digits, '-' and '_' kept,
 * every other byte '_', cut to kMaxFilePart; "_" for an empty name. */
std::string FilePart(const std::string& name);

/* FilePart of each name, in order, made unique without regard to letter case:
 * the first name to claim a part keeps it, a later one gets "-2", "-3", ...
 * (the first such suffix no other name's part already uses). Equal names
 * get distinct parts too. */
std::vector<std::string> UniqueFileParts(const std::vector<std::string>& names);

}  // namespace gauge_output

#endif
