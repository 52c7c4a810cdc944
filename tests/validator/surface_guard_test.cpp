/* surface_guard_test.cpp - the host core's guard-page surfaces, which the
 * validator's bounds check stands on: the pixel memory touches the chosen
 * guard page exactly, and a gauge draws the same picture as on a surface
 * with canary words. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/host.h"

namespace {

using gauge_host::HostOptions;

std::string SamplePath(const std::string& name) {
  return std::string(GAUGE_TEST_PLUGIN_DIR) + "/" + name + GAUGE_TEST_PLUGIN_SUFFIX;
}

HostOptions Options(HostOptions::SurfaceGuard guard) {
  HostOptions options;
  options.assetDirs = {std::string(GAUGE_TEST_PLUGIN_DIR) + "/../assets"};
  options.surfaceGuard = guard;
  return options;
}

struct Drawn {
  uintptr_t first = 0, end = 0;
  gauge_host::Picture picture;
};

Drawn DrawOnce(HostOptions::SurfaceGuard guard, uint32_t width, uint32_t height, uint32_t pitch) {
  gauge_host::Host host(Options(guard));
  std::string error;
  gauge_host::Plugin* plugin = host.LoadPlugin(SamplePath("autobrake"), &error);
  EXPECT_NE(plugin, nullptr) << error;
  Drawn drawn;
  if (plugin == nullptr) return drawn;
  gauge_host::GaugeSpec spec;
  spec.signature = MakeFourCC("absw");
  spec.width = width;
  spec.height = height;
  spec.pitch = pitch;
  gauge_host::Gauge* gauge = host.AddGauge(plugin, spec, &error);
  EXPECT_NE(gauge, nullptr) << error;
  if (gauge == nullptr) return drawn;
  host.data().SetReal(MakeFourCC("AB_C"), -0.7);
  host.DrawFrame();
  drawn.first = uintptr_t(gauge->SurfaceWords());
  drawn.end = drawn.first + uintptr_t(pitch) * height * 4;
  drawn.picture = gauge->SurfacePicture();
  EXPECT_TRUE(host.trace().ReportsWith(gauge_host::ReportCode::kCanaryDamaged).empty());
  return drawn;
}

TEST(SurfaceGuard, PixelMemoryTouchesTheChosenGuardPage) {
  /* 4096 is the page size on both targets; a whole number of pages touches both guards. */
  struct Case {
    HostOptions::SurfaceGuard guard;
    uint32_t width, height, pitch;
    bool startAligned, endAligned;
  } const cases[] = {
      {HostOptions::SurfaceGuard::kPagesAfter, 100, 40, 113, false, true},
      {HostOptions::SurfaceGuard::kPagesBefore, 100, 40, 113, true, false},
      {HostOptions::SurfaceGuard::kPagesAfter, 100, 40, 1024, true, true},
      {HostOptions::SurfaceGuard::kPagesBefore, 1, 1, 1, true, false},
  };
  for (const Case& c : cases) {
    Drawn drawn = DrawOnce(c.guard, c.width, c.height, c.pitch);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " pitch " + std::to_string(c.pitch));
    EXPECT_EQ(drawn.first % 4096 == 0, c.startAligned);
    EXPECT_EQ(drawn.end % 4096 == 0, c.endAligned);
  }
}

TEST(SurfaceGuard, GuardedSurfaceDrawsTheSamePictureAsCanaries) {
  Drawn canaries = DrawOnce(HostOptions::SurfaceGuard::kCanaryWords, 100, 40, 113);
  Drawn after = DrawOnce(HostOptions::SurfaceGuard::kPagesAfter, 100, 40, 113);
  Drawn before = DrawOnce(HostOptions::SurfaceGuard::kPagesBefore, 100, 40, 113);
  ASSERT_EQ(canaries.picture.pixels.size(), size_t(100 * 40));
  /* The sample draws its bitmap and a value: the picture is not blank. */
  EXPECT_NE(std::count(canaries.picture.pixels.begin(), canaries.picture.pixels.end(), 0u), 100 * 40);
  EXPECT_EQ(after.picture.pixels, canaries.picture.pixels);
  EXPECT_EQ(before.picture.pixels, canaries.picture.pixels);
}

}  // namespace
