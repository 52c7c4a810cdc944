/* scratch.h - what the gauge-host program tests share: a scratch directory
 * per test in which the program runs, and reading the PNGs it writes.
 *
 *   class MyTest : public ScratchTest {};
 *   TEST_F(MyTest, X) { ProcessResult r = Host({"run", "s.json"}); Rgb p = ReadPng(dir_ / "out/frame-0001.png"); }
 *   WriteText(dir_ / "panel.txt", "..."); FilesIn(dir_ / "out");
 */
#ifndef GAUGE_TESTS_HOST_APP_SCRATCH_H
#define GAUGE_TESTS_HOST_APP_SCRATCH_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "formats/stb_impl.h"

/* A picture as 8-bit RGB, 3 bytes a pixel; empty when the file did not decode. */
struct Rgb {
  int width = 0, height = 0;
  std::vector<unsigned char> bytes;
  bool operator==(const Rgb&) const = default;
  const unsigned char* At(int x, int y) const { return &bytes[(size_t(y) * width + x) * 3]; }
};

inline Rgb ReadPng(const std::filesystem::path& path) {
  Rgb picture;
  int channels = 0;
  unsigned char* data = stbi_load(path.string().c_str(), &picture.width, &picture.height, &channels, 3);
  if (data != nullptr) {
    picture.bytes.assign(data, data + size_t(picture.width) * picture.height * 3);
    stbi_image_free(data);
  }
  return picture;
}

/* One sample gauge of each kind, side by side: autobrake "ab" at (10, 5),
 * autothrottle "at" at (120, 5), each 100 x 40. */
inline constexpr const char* kPanel = R"(panel 230 50 background #102030
gauge autobrake signature absw at 10 5 size 100 40 name ab
  mesg getd real AB_C
end
gauge autothrottle signature atrv at 120 5 size 100 40 name at
  mesg getd real TASC
end
)";

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

/* The names in a directory (none when it is not one). */
inline std::set<std::string> FilesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code code;
  if (!std::filesystem::is_directory(dir, code)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

/* Each test gets an empty directory of its own under the temp directory,
 * named after the test and the process, removed afterwards; Host() runs
 * gauge-host in it. */
class ScratchTest : public ::testing::Test {
 protected:
  explicit ScratchTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                       (prefix_ + std::to_string(CurrentProcessId()) + "_" + test->name());
    /* Process ids repeat, under Wine within minutes, and a directory of an
     * earlier run may still be held (a program copied into it that Wine has
     * not let go of yet): such a one is left, and the test takes a fresh
     * name beside it. */
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    dir_ = base;
    for (int attempt = 1; !std::filesystem::create_directories(dir_, ignored); ++attempt) {
      ASSERT_LT(attempt, 1000) << "no fresh scratch directory beside " << base;
      dir_ = base;
      dir_ += "_" + std::to_string(attempt);
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ProcessResult Host(const std::vector<std::string>& args) { return RunProcess(GAUGE_HOST_PROGRAM, args, dir_.string()); }

  std::filesystem::path dir_;

 private:
  std::string prefix_;
};

#endif
