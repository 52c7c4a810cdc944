/* formats_test_support.h - shared bits of the gauge_formats tests.
 *
 * A pixel buffer with guard words around and beside the surface, so a test
 * sees any write outside width x height; a fresh temporary directory; and
 * little-endian patching of encoded bytes to build malformed files.
 */
#ifndef GAUGE_TESTS_FORMATS_TEST_SUPPORT_H
#define GAUGE_TESTS_FORMATS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace formats_test {

constexpr uint32_t kGuard = 0xA5A5A5A5u;

/* width x height pixels with row pitch `pitch`; every word outside the picture is a guard. */
struct GuardedPixels {
  GuardedPixels(uint32_t w, uint32_t h, uint32_t p, uint32_t fill)
      : width(w), height(h), pitch(p), words(size_t(p) * h + 2 * kSlack, kGuard) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) At(x, y) = fill;
  }
  uint32_t* pixels() { return words.data() + kSlack; }
  uint32_t& At(uint32_t x, uint32_t y) { return pixels()[size_t(y) * pitch + x]; }
  /* Every word that is not a picture pixel still holds the guard. */
  bool GuardsIntact() const {
    for (size_t i = 0; i < words.size(); ++i) {
      size_t inside = i - kSlack;
      bool picture = i >= kSlack && inside < size_t(pitch) * height && inside % pitch < width;
      if (!picture && words[i] != kGuard) return false;
    }
    return true;
  }
  static constexpr size_t kSlack = 16;
  uint32_t width, height, pitch;
  std::vector<uint32_t> words;
};

inline void Patch16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = uint8_t(value);
  bytes[at + 1] = uint8_t(value >> 8);
}
inline void Patch32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

/* A new, empty directory under the system's temporary directory, removed by the destructor. */
struct TempDir {
  TempDir() {
    auto base = std::filesystem::temp_directory_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = std::string("gauge-formats-") + (info ? info->name() : "test");
    for (int n = 0;; ++n) {
      path = base / (leaf + "-" + std::to_string(n));
      if (std::filesystem::create_directory(path)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string File(const std::string& name) const { return (path / name).string(); }
  std::filesystem::path path;
};

}  // namespace formats_test

#endif
