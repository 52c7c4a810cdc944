/* mkpanel - draws the two gauge faces and writes them as two-frame panel bitmaps.
 *
 *   mkpanel --font assets/FTASCI10.RAW --out-dir assets [--png-dir /tmp/panels [--png-scale 4] [--png-value 0.3]]
 *
 * Writes ab_panel_l.pbg (auto-brake, amber lamp) and at_panel_l.pbg
 * (autothrottle, green lamp), each 100 x 40: frame 0 with the lamp lit, frame 1
 * with it unlit. The faces mark where the gauges' click quadrants lie: the left
 * half switches (ON above, OFF below), the right half steps (+ above, - below).
 * The gauge prints its value at (23, 8) in red, so a dark window sits there
 * and nothing else does. --png-dir also writes each frame as a PNG to look at;
 * --png-value prints a sample value on those PNGs the way the gauge would.
 */
#include "stb_impl.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "bitmap_file.h"
#include "panel_drawing.h"

namespace {

using panel::Canvas;
using panel::Rgb;

constexpr uint32_t kWidth = 100;
constexpr uint32_t kHeight = 40;
// The gauges draw their value text with its cell's top-left here.
constexpr int kValueX = 23;
constexpr int kValueY = 8;

struct Face {
  const char* file;
  const char* label;
  uint32_t lampLit;
  uint32_t lampUnlit;
};

constexpr Face kFaces[] = {
    {"ab_panel_l.pbg", "A/BRK", Rgb(255, 176, 0), Rgb(58, 42, 16)},
    {"at_panel_l.pbg", "A/THR", Rgb(60, 230, 90), Rgb(18, 52, 24)},
};

constexpr uint32_t kEdge = Rgb(12, 12, 12);
constexpr uint32_t kBezel = Rgb(78, 78, 80);
constexpr uint32_t kFaceTop = Rgb(52, 53, 55);
constexpr uint32_t kFaceBottom = Rgb(36, 37, 39);
constexpr uint32_t kMarking = Rgb(214, 214, 208);
constexpr uint32_t kHint = Rgb(160, 162, 160);
constexpr uint32_t kWindow = Rgb(6, 6, 6);
constexpr uint32_t kShadow = Rgb(0, 0, 0);
constexpr uint32_t kRim = Rgb(96, 96, 98);

void DrawFace(Canvas& canvas, const gauge_formats::Font& font, const Face& face, bool lit) {
  const int halfX = int(kWidth / 2), halfY = int(kHeight / 2);
  canvas.FillRect(0, 0, kWidth, kHeight, kEdge);
  canvas.FillRoundedRect(1, 1, kWidth - 1, kHeight - 1, 3, kBezel);
  Canvas inner(kWidth, kHeight);
  inner.FillGradient(0, 0, kWidth, kHeight, kFaceTop, kFaceBottom);
  // The face proper, inset in the bezel: copy the gradient through a rounded mask.
  Canvas mask(kWidth, kHeight);
  mask.FillRoundedRect(2, 2, kWidth - 2, kHeight - 2, 2, 0xFFFFFF);
  for (size_t i = 0; i < canvas.pixels.size(); ++i) {
    double coverage = (mask.pixels[i] & 0xFF) / 255.0;
    canvas.Blend(int(i % kWidth), int(i / kWidth), inner.pixels[i], coverage);
  }

  // Quadrant ticks on the bezel where the click halves meet.
  canvas.FillRect(halfX - 1, 1, halfX + 1, 3, kRim);
  canvas.FillRect(halfX - 1, kHeight - 3, halfX + 1, kHeight - 1, kRim);
  canvas.FillRect(1, halfY - 1, 4, halfY + 1, kRim);
  canvas.FillRect(kWidth - 4, halfY - 1, kWidth - 1, halfY + 1, kRim);

  // Recessed value window around the value text: shadow above and left, rim below and right.
  const int wx0 = kValueX - 3, wy0 = kValueY - 2, wx1 = kValueX + 29, wy1 = kValueY + font.lineHeight + 2;
  canvas.FillRect(wx0 - 1, wy0 - 1, wx1 + 1, wy1 + 1, kRim);
  canvas.FillRect(wx0 - 1, wy0 - 1, wx1, wy1, kShadow);
  canvas.FillRect(wx0, wy0, wx1, wy1, kWindow);

  // Switch hints on the left, step hints on the right, label along the bottom.
  const int topRow = kValueY, bottomRow = kHeight - 3 - font.lineHeight;
  canvas.TextCentred(font, 11, topRow, kHint, "ON");
  canvas.TextCentred(font, 12, bottomRow, kHint, "OFF");
  canvas.TextCentred(font, 90, topRow, kHint, "+");
  canvas.TextCentred(font, 90, bottomRow, kHint, "-");
  canvas.TextCentred(font, halfX, bottomRow, kMarking, face.label);

  // The annunciator lamp: a dark bezel ring around a lens.
  const double lampX = 69.5, lampY = kValueY + font.lineHeight / 2.0;
  canvas.FillCircle(lampX, lampY, 5.5, kShadow);
  canvas.FillCircle(lampX, lampY, 4.5, kRim);
  canvas.FillCircle(lampX, lampY, 3.6, lit ? face.lampLit : face.lampUnlit);
  if (lit) {
    canvas.Glow(lampX, lampY, 3.0, 8.0, face.lampLit, 0.35);
    canvas.FillCircle(lampX - 1.2, lampY - 1.2, 1.1, Rgb(255, 255, 230));
  } else {
    canvas.FillCircle(lampX - 1.2, lampY - 1.2, 0.9, Rgb(110, 110, 110));
  }
}

bool WritePng(const std::string& path, const Canvas& canvas, int scale) {
  std::vector<uint8_t> rgb;
  for (uint32_t y = 0; y < canvas.height * scale; ++y)
    for (uint32_t x = 0; x < canvas.width * scale; ++x) {
      uint32_t pixel = canvas.pixels[size_t(y / scale) * canvas.width + x / scale];
      rgb.push_back(uint8_t(pixel >> 16));
      rgb.push_back(uint8_t(pixel >> 8));
      rgb.push_back(uint8_t(pixel));
    }
  return stbi_write_png(path.c_str(), int(canvas.width) * scale, int(canvas.height) * scale, 3, rgb.data(),
                        int(canvas.width) * scale * 3) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Draw the gauge faces as two-frame panel bitmaps"};
  std::string fontPath, outDir, pngDir;
  std::string pngValue;
  int pngScale = 4;
  app.add_option("--font", fontPath, "glyph-atlas font (FTASCI10.RAW) for the labels")->required();
  app.add_option("--out-dir", outDir, "directory to write the .pbg files into")->required();
  app.add_option("--png-dir", pngDir, "also write every frame as a PNG here");
  app.add_option("--png-scale", pngScale, "PNG magnification")->check(CLI::Range(1, 16));
  app.add_option("--png-value", pngValue, "sample value text drawn in red on the PNGs only");
  CLI11_PARSE(app, argc, argv);

  gauge_formats::Font font;
  std::string error;
  if (!gauge_formats::ReadFontFile(fontPath, &font, &error)) {
    std::fprintf(stderr, "mkpanel: %s\n", error.c_str());
    return 1;
  }
  for (const Face& face : kFaces) {
    gauge_formats::Bitmap bitmap;
    bitmap.width = kWidth;
    bitmap.height = kHeight;
    bitmap.frameCount = 2;
    for (int frame = 0; frame < 2; ++frame) {
      Canvas canvas(kWidth, kHeight);
      DrawFace(canvas, font, face, frame == 0);
      bitmap.pixels.insert(bitmap.pixels.end(), canvas.pixels.begin(), canvas.pixels.end());
      std::string png = pngDir + "/" + face.file + "." + std::to_string(frame) + ".png";
      canvas.Text(font, kValueX, kValueY, Rgb(255, 0, 0), pngValue);
      if (!pngDir.empty() && !WritePng(png, canvas, pngScale)) {
        std::fprintf(stderr, "mkpanel: %s: cannot write\n", png.c_str());
        return 1;
      }
    }
    std::string path = outDir + "/" + face.file;
    if (!gauge_formats::WriteBitmapFile(path, bitmap, &error)) {
      std::fprintf(stderr, "mkpanel: %s\n", error.c_str());
      return 1;
    }
    std::printf("mkpanel: wrote %s (%u x %u, 2 frames)\n", path.c_str(), kWidth, kHeight);
  }
  return 0;
}
