/* replay_main.cpp - runs a fuzz harness over files instead of under libFuzzer.
 *
 *   fuzz_replay_font DIR_OR_FILE...
 *
 * Every regular file named, or found (sorted, not recursively) in a directory
 * named, is handed to LLVMFuzzerTestOneInput once. A finding aborts; a clean
 * pass prints how many inputs ran and exits 0. A directory that does not exist
 * is skipped, so a harness without regressions yet still replays its seeds.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_target.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path given(argv[i]);
    std::error_code code;
    if (fs::is_directory(given, code)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(given, code))
        if (entry.is_regular_file(code)) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (fs::is_regular_file(given, code)) {
      inputs.push_back(given);
    }
  }
  for (const fs::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", path.string().c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
