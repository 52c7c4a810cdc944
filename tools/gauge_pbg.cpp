/* gauge-pbg - turns PNG artwork into a panel bitmap (.pbg) and back.
 *
 *   gauge-pbg make --out FACE.pbg FRAME0.png [FRAME1.png ...]   one PNG per frame, frame 0 first
 *   gauge-pbg make --out FACE.pbg --frames N STRIP.png          N frames stacked top to bottom in one PNG
 *   gauge-pbg png FACE.pbg --out-dir DIR [--scale S]            DIR/FACE.0.png, DIR/FACE.1.png, ...
 *   gauge-pbg png FACE.pbg --strip STRIP.png [--scale S]        all frames stacked in one PNG
 *
 * Every frame has the bitmap's size (1 to 4096 pixels a side), at most 64
 * frames; pixels must be opaque. A bad input (frames of different sizes, a
 * strip whose height does not divide by N, an unreadable or non-PNG file)
 * gets one line naming the file and what is wrong, exit status 1, and no
 * output. Every file is written atomically. A missing --out-dir is made, with
 * its parents, once the input has been read.
 */
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/bitmap_file.h"
#include "formats/formats_io.h"
#include "png_file.h"
#include "output/console.h"

namespace {

using gauge_formats::Bitmap;

bool Fail(const std::string& error) {
  gauge_output::Print(stderr, "gauge-pbg: %s\n", error.c_str());
  return false;
}

bool Make(const std::vector<std::string>& inputs, uint32_t stripFrames, const std::string& out) {
  Bitmap bitmap;
  std::string error;
  if (stripFrames != 0) {
    if (inputs.size() != 1) return Fail("--frames takes exactly one strip PNG, got " + std::to_string(inputs.size()));
    tools::Picture strip;
    if (!tools::ReadPng(inputs[0], gauge_formats::kBitmapMaxSide * gauge_formats::kBitmapMaxFrames, &strip, &error))
      return Fail(error);
    if (strip.height % stripFrames != 0)
      return Fail(inputs[0] + ": " + std::to_string(strip.height) + " rows do not divide into " +
                  std::to_string(stripFrames) + " frames");
    bitmap.width = strip.width;
    bitmap.height = strip.height / stripFrames;
    bitmap.frameCount = stripFrames;
    bitmap.pixels = std::move(strip.pixels);
  } else {
    if (inputs.size() > gauge_formats::kBitmapMaxFrames)
      return Fail(std::to_string(inputs.size()) + " frames given; a panel bitmap has at most " +
                  std::to_string(gauge_formats::kBitmapMaxFrames));
    for (const std::string& input : inputs) {
      tools::Picture frame;
      if (!tools::ReadPng(input, gauge_formats::kBitmapMaxSide, &frame, &error)) return Fail(error);
      if (bitmap.frameCount == 0) {
        bitmap.width = frame.width;
        bitmap.height = frame.height;
      } else if (frame.width != bitmap.width || frame.height != bitmap.height) {
        return Fail(input + ": " + std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                    " pixels, but frame 0 (" + inputs[0] + ") is " + std::to_string(bitmap.width) + " x " +
                    std::to_string(bitmap.height));
      }
      bitmap.pixels.insert(bitmap.pixels.end(), frame.pixels.begin(), frame.pixels.end());
      ++bitmap.frameCount;
    }
  }
  if (!gauge_formats::WriteBitmapFile(out, bitmap, &error)) return Fail(error);
  std::printf("gauge-pbg: wrote %s (%u x %u, %u frame%s)\n", out.c_str(), bitmap.width, bitmap.height,
              bitmap.frameCount, bitmap.frameCount == 1 ? "" : "s");
  return true;
}

/* The file name without its directory and its .pbg ending, for frame PNG names. */
std::string Stem(const std::string& path) {
  std::string name = gauge_formats::FileNameOf(path);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pbg") == 0) name.resize(name.size() - 4);
  return name;
}

bool ToPng(const std::string& input, const std::string& outDir, const std::string& stripPath, uint32_t scale) {
  Bitmap bitmap;
  std::string error;
  if (!gauge_formats::ReadBitmapFile(input, &bitmap, &error)) return Fail(error);
  if (!stripPath.empty()) {
    if (!tools::WritePng(stripPath, bitmap.width, bitmap.height * bitmap.frameCount, bitmap.pixels.data(), &error,
                         scale))
      return Fail(error);
    std::printf("gauge-pbg: wrote %s (%u frames stacked)\n", stripPath.c_str(), bitmap.frameCount);
    return true;
  }
  /* Made only after the input read cleanly, so a refused input leaves no folder behind. */
  std::error_code made;
  std::filesystem::create_directories(outDir, made);
  if (made) return Fail(outDir + ": cannot make the folder (" + made.message() + ")");
  for (uint32_t frame = 0; frame < bitmap.frameCount; ++frame) {
    const std::string path = outDir + "/" + Stem(input) + "." + std::to_string(frame) + ".png";
    if (!tools::WritePng(path, bitmap.width, bitmap.height, bitmap.Frame(frame), &error, scale)) return Fail(error);
    std::printf("gauge-pbg: wrote %s\n", path.c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  gauge_output::UseConsoleBuffers();
  CLI::App app{"gauge-pbg: PNG artwork to a gauge panel bitmap (.pbg), and back for checking"};
  app.require_subcommand(1, 1);
  app.allow_windows_style_options(false);

  std::vector<std::string> inputs;
  std::string out;
  uint32_t frames = 0;
  CLI::App* make = app.add_subcommand("make", "Make a .pbg from one PNG per frame, or from one strip with --frames");
  make->add_option("png", inputs, "Frame PNGs in frame order, or one strip PNG")->required();
  make->add_option("--out", out, "The .pbg file to write")->required();
  make->add_option("--frames", frames, "The one PNG holds this many frames, stacked top to bottom")
      ->check(CLI::Range(1u, gauge_formats::kBitmapMaxFrames));

  std::string bitmapPath, outDir, strip;
  uint32_t scale = 1;
  CLI::App* png = app.add_subcommand("png", "Write a .pbg's frames as PNG files");
  png->add_option("pbg", bitmapPath, "The .pbg file to read")->required();
  CLI::Option* dirOption = png->add_option("--out-dir", outDir, "Write one PNG per frame into this directory");
  CLI::Option* stripOption = png->add_option("--strip", strip, "Write all frames stacked into this one PNG");
  dirOption->excludes(stripOption);
  png->add_option("--scale", scale, "Enlarge each pixel S x S times")->check(CLI::Range(1u, 16u));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (*make) return Make(inputs, frames, out) ? 0 : 1;
  if (outDir.empty() && strip.empty()) {
    gauge_output::Print(stderr, "gauge-pbg: png: give --out-dir DIR or --strip FILE.png\n");
    return 2;
  }
  return ToPng(bitmapPath, outDir, strip, scale) ? 0 : 1;
}
