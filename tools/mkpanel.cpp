/* mkpanel - draws the artwork of the two sample gauge faces as PNG frames.
 *
 *   mkpanel --font assets/FTASCI10.RAW --out-dir DIR [--preview-dir D [--preview-scale 4] [--preview-value 0.3]]
 *
 * Writes DIR/ab_panel_l.0.png and .1.png (auto-brake, amber lamp) and
 * DIR/at_panel_l.0.png and .1.png (autothrottle, green lamp), each 100 x 40:
 * frame 0 with the lamp lit, frame 1 with it unlit; gauge-pbg turns each pair
 * into the sample's panel bitmap. The faces mark where the gauges' click
 * quadrants lie: the left half switches (ON above, OFF below), the right half
 * steps (+ above, - below). The gauge prints its value at (23, 8) in red, so
 * a dark window sits there and nothing else does. --preview-dir also writes
 * each frame enlarged, with --preview-value printed where the gauge prints.
 */
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "formats/font_file.h"
#include "panel_drawing.h"
#include "png_file.h"
#include "output/console.h"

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
    {"ab_panel_l", "A/BRK", Rgb(255, 176, 0), Rgb(58, 42, 16)},
    {"at_panel_l", "A/THR", Rgb(60, 230, 90), Rgb(18, 52, 24)},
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Draw the sample gauge faces as PNG frames"};
  std::string fontPath, outDir, previewDir, previewValue;
  uint32_t previewScale = 4;
  app.add_option("--font", fontPath, "glyph-atlas font (FTASCI10.RAW) for the labels")->required();
  app.add_option("--out-dir", outDir, "directory to write the frame PNGs into")->required();
  app.add_option("--preview-dir", previewDir, "also write every frame enlarged here");
  app.add_option("--preview-scale", previewScale, "preview magnification")->check(CLI::Range(1u, 16u));
  app.add_option("--preview-value", previewValue, "sample value text drawn in red on the previews only");
  CLI11_PARSE(app, argc, argv);

  gauge_formats::Font font;
  std::string error;
  if (!gauge_formats::ReadFontFile(fontPath, &font, &error)) {
    gauge_output::Print(stderr, "mkpanel: %s\n", error.c_str());
    return 1;
  }
  for (const Face& face : kFaces) {
    for (int frame = 0; frame < 2; ++frame) {
      Canvas canvas(kWidth, kHeight);
      DrawFace(canvas, font, face, frame == 0);
      const std::string name = std::string(face.file) + "." + std::to_string(frame) + ".png";
      if (!tools::WritePng(outDir + "/" + name, kWidth, kHeight, canvas.pixels.data(), &error)) {
        gauge_output::Print(stderr, "mkpanel: %s\n", error.c_str());
        return 1;
      }
      if (!previewDir.empty()) {
        canvas.Text(font, kValueX, kValueY, Rgb(255, 0, 0), previewValue);
        if (!tools::WritePng(previewDir + "/" + name, kWidth, kHeight, canvas.pixels.data(), &error, previewScale)) {
          gauge_output::Print(stderr, "mkpanel: %s\n", error.c_str());
          return 1;
        }
      }
    }
    std::printf("mkpanel: wrote %s/%s.0.png and .1.png (%u x %u)\n", outDir.c_str(), face.file, kWidth, kHeight);
  }
  return 0;
}
