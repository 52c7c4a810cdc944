/* png_fuzz.cpp - the PNG reader used for golden pictures: any bytes decode to
 * a picture within the size limit or give a reason. */
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "app/run/pictures.h"
#include "app/run/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  gauge_app::Picture picture;
  std::string error;
  if (!gauge_app::DecodePng(bytes, &picture, &error)) {
    FuzzCheckOneLine(error, "DecodePng");
    return 0;
  }
  FuzzCheck(picture.width > 0 && picture.height > 0, "an empty picture decoded");
  FuzzCheck(picture.pixels.size() == size_t(picture.width) * picture.height, "pixel count does not match the size");
  FuzzCheck(uint64_t(picture.width) * picture.height <= gauge_app::kMaxPicturePixels, "a picture beyond the limit decoded");
  return 0;
}
