/* library_fuzz.cpp - the ELF and PE header readers that run before a library
 * is handed to the system loader: kind, layout check and export names, on any
 * bytes. They must stay inside the image, end quickly and keep their bounds. */
#include <string>
#include <vector>

#include "loader/binary_image.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const gauge_loader::MemoryImage image({data, size});
  const std::string kind = gauge_loader::DescribeImage(image);
  const std::string problem = gauge_loader::LayoutProblem(image);
  FuzzCheck(problem.find('\n') == std::string::npos, "layout problem is not one line");
  const std::vector<std::string> names = gauge_loader::ExportNames(image);
  FuzzCheck(names.size() <= gauge_loader::kMaxExportNames, "more export names than the limit");
  for (const std::string& name : names)
    FuzzCheck(name.size() <= gauge_loader::kMaxNameBytes && name.size() <= size, "an export name longer than its bound");
  FuzzCheck(!kind.empty() || names.empty(), "export names read from an image of no known kind");
  return 0;
}
