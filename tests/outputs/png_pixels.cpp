/* png_pixels - the pixels of PNG files, in a form whose bytes depend on the
 * pixels alone, for outputs_unchanged.cmake.
 *
 *   outputs_png_pixels <out dir> <picture.png>...
 *
 * Each picture is decoded and written again as <out dir>/<file name> by stb's
 * PNG writer, whose bytes follow from the pixels alone: the writer the host
 * used before it had a writer of its own. The reference hashes of
 * pictures are therefore those of the pixels, and stay valid whichever
 * encoder, level or filter choice the host uses. A file that does not decode
 * fails the run with its name. One program run takes every picture, so a run
 * under Wine starts one process. */
#include <cstdio>
#include <string>
#include <vector>

#include "formats/formats_io.h"
#include "formats/stb_impl.h"
#include "testing/pictures.h"

namespace {

void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

/* Far above any picture a scenario writes. */
constexpr size_t kMaxFileBytes = size_t(256) << 20;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: outputs_png_pixels <out dir> <picture.png>...\n");
    return 2;
  }
  const std::string outDir = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!gauge_formats::ReadWholeFile(argv[i], kMaxFileBytes, &bytes, &error)) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
      return 1;
    }
    gauge_testing::Picture picture;
    if (!gauge_testing::DecodePng(bytes, &picture, &error)) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
      return 1;
    }
    std::vector<uint8_t> rgb(picture.pixels.size() * 3);
    for (size_t p = 0; p < picture.pixels.size(); ++p) {
      rgb[p * 3 + 0] = uint8_t(picture.pixels[p] >> 16);
      rgb[p * 3 + 1] = uint8_t(picture.pixels[p] >> 8);
      rgb[p * 3 + 2] = uint8_t(picture.pixels[p]);
    }
    std::vector<uint8_t> canonical;
    if (stbi_write_png_to_func(AppendBytes, &canonical, int(picture.width), int(picture.height), 3, rgb.data(),
                               int(picture.width) * 3) == 0) {
      std::fprintf(stderr, "%s: cannot write its pixels again\n", argv[i]);
      return 1;
    }
    const std::string outPath = gauge_formats::JoinPath(outDir, gauge_formats::FileNameOf(argv[i]));
    if (!gauge_formats::WriteFileAtomic(outPath, canonical, &error)) {
      std::fprintf(stderr, "%s: %s\n", outPath.c_str(), error.c_str());
      return 1;
    }
  }
  return 0;
}
