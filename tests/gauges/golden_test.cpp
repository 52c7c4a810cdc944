/* golden_test.cpp - one picture of each sample gauge, drawn by the real
 * plug-in through the host, against a PNG in tests/gauges/golden/.
 *
 * A picture matches when every channel of every pixel is within
 * kChannelTolerance of the golden one. On a mismatch the picture drawn is
 * written next to the test program as <name>.actual.png.
 *
 * To remake the golden pictures after an intended change of the drawing, the
 * assets or the host's renderer, run the program with GAUGE_UPDATE_GOLDEN=1:
 *   GAUGE_UPDATE_GOLDEN=1 build/native/tests/gauges/gauge_behaviour_tests --gtest_filter='Golden*'
 * and look at the new files before committing them. */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "gauge_test_support.h"
#include "formats/stb_impl.h"

using gauge_host::Picture;
using namespace gauge_test;

namespace {

constexpr int kChannelTolerance = 2;

std::string GoldenPath(const std::string& name) {
  return std::string(GAUGE_TEST_SOURCE_DIR) + "/tests/gauges/golden/" + name + ".png";
}

bool WritePng(const std::string& path, const Picture& picture) {
  std::vector<uint8_t> rgb;
  for (uint32_t word : picture.pixels) {
    rgb.push_back(uint8_t(word >> 16));
    rgb.push_back(uint8_t(word >> 8));
    rgb.push_back(uint8_t(word));
  }
  return stbi_write_png(path.c_str(), int(picture.width), int(picture.height), 3, rgb.data(),
                        int(picture.width) * 3) != 0;
}

bool ReadPng(const std::string& path, Picture* picture) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int width = 0, height = 0, channels = 0;
  unsigned char* rgb = stbi_load_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels, 3);
  if (rgb == nullptr) return false;
  picture->width = uint32_t(width);
  picture->height = uint32_t(height);
  picture->pixels.clear();
  for (int i = 0; i < width * height; ++i)
    picture->pixels.push_back(uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2]);
  stbi_image_free(rgb);
  return true;
}

int ChannelDifference(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int shift : {0, 8, 16}) worst = std::max(worst, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
  return worst;
}

/* Compares with the golden picture, or writes it when GAUGE_UPDATE_GOLDEN=1. */
void ExpectMatchesGolden(const std::string& name, const Picture& actual) {
  const std::string path = GoldenPath(name);
  const char* update = std::getenv("GAUGE_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    ASSERT_TRUE(WritePng(path, actual)) << path;
    std::printf("wrote %s\n", path.c_str());
    return;
  }
  Picture golden;
  ASSERT_TRUE(ReadPng(path, &golden)) << "no readable golden picture " << path
                                      << " (make it with GAUGE_UPDATE_GOLDEN=1)";
  bool same = golden.width == actual.width && golden.height == actual.height;
  int64_t differing = 0;
  if (same)
    for (size_t i = 0; i < actual.pixels.size(); ++i)
      if (ChannelDifference(actual.pixels[i], golden.pixels[i]) > kChannelTolerance) ++differing;
  if (!same || differing != 0) {
    WritePng(name + ".actual.png", actual);
    ADD_FAILURE() << name << ": " << actual.width << " x " << actual.height << " drawn, golden "
                  << golden.width << " x " << golden.height << ", " << differing
                  << " pixels differ; the drawn picture is in " << name << ".actual.png";
  }
}

/* A frame must show more than the bitmap: some pixels in the text colour. */
size_t RedPixels(const Picture& picture) {
  return size_t(std::count(picture.pixels.begin(), picture.pixels.end(), 0x00FF0000u));
}

TEST(Golden, AutobrakeSwitchedOnShowingZeroPointThree) {
  GaugeHost h;
  gauge_host::Gauge* gauge = h.Place("autobrake", MakeFourCC("absw"), 100, 40, Keywords({{"mesg", "getd real AB_C"}}));
  ASSERT_NE(gauge, nullptr);
  h.host.data().SetReal(MakeFourCC("AB_C"), -0.3);
  h.host.data().SetInt(MakeFourCC("swAB"), 1);
  h.host.SetVehicleQuery(45.0f, std::nullopt);
  h.Draw();
  const Picture picture = gauge->SurfacePicture();
  EXPECT_GT(RedPixels(picture), 10u);
  ExpectMatchesGolden("autobrake", picture);
}

TEST(Golden, AutothrottleEngagedShowingTwoHundredFiftyFive) {
  GaugeHost h;
  gauge_host::Gauge* gauge =
      h.Place("autothrottle", MakeFourCC("atrv"), 100, 40, Keywords({{"mesg", "getd real TASC"}}));
  ASSERT_NE(gauge, nullptr);
  h.host.data().SetReal(MakeFourCC("TASC"), 250.0);
  h.host.data().SetInt(MakeFourCC("__AT"), 1);
  h.host.data().SetInt(MakeFourCC("apOn"), 1);
  h.host.SetVehicleQuery(std::nullopt, 0);
  h.Draw();
  const Picture picture = gauge->SurfacePicture();
  EXPECT_GT(RedPixels(picture), 10u);
  ExpectMatchesGolden("autothrottle", picture);
}

/* The draw clears the surface first: with no bitmap to cover it, the text of
 * an earlier frame must not show through a later one. */
TEST(Golden, EachFrameStartsFromAClearedSurface) {
  /* An asset directory with the font and without the bitmap. */
  const std::string dir = std::string(GAUGE_TEST_PLUGIN_DIR) + "/../h7-font-only";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  {
    std::ifstream in(AssetDir() + "/FTASCI10.RAW", std::ios::binary);
    std::ofstream out(dir + "/FTASCI10.RAW", std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    ASSERT_TRUE(in && out) << "cannot copy the font into " << dir;
  }
  gauge_host::HostOptions options = GaugeHost::Defaults();
  options.assetDirs = {dir};

  auto draw = [&](const std::vector<double>& settings) {
    GaugeHost h(options);
    gauge_host::Gauge* gauge = h.Place("autobrake", MakeFourCC("absw"), 100, 40, {});
    for (double setting : settings) {
      h.host.data().SetReal(MakeFourCC("AB_C"), setting);
      h.Draw();
    }
    return gauge != nullptr ? gauge->SurfacePicture() : Picture{};
  };
  const Picture twoFrames = draw({-0.8, -0.1});
  const Picture oneFrame = draw({-0.1});
  EXPECT_GT(RedPixels(oneFrame), 10u);
  EXPECT_EQ(twoFrames.pixels, oneFrame.pixels);
}

}  // namespace
