/* pictures.h - PNG in and out, and a picture compared with its golden: the
 * one comparison `gauge-host run` (app/run) and the C++ test API
 * (gauge/testing.h) make, so both pass and fail the same pictures.
 *
 *   std::vector<uint8_t> png;
 *   gauge_testing::EncodePng(picture, &png);
 *   gauge_testing::Comparison c = gauge_testing::Compare(actual, golden, 2);
 *   if (c.differing > allowed) EncodePng(gauge_testing::DifferencePicture(actual, golden, 2), &png);
 *
 * Pictures are plain data (gauge_host::Picture: 0x00RRGGBB words, row-major)
 * owned by the caller; nothing here writes files.
 */
#ifndef GAUGE_HOST_TESTING_PICTURES_H
#define GAUGE_HOST_TESTING_PICTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/host.h"

namespace gauge_testing {

using gauge_host::Picture;

/* RGB PNG of the picture (the top byte of each word is ignored). False only
 * when the encoder fails or the picture is empty. */
bool EncodePng(const Picture& picture, std::vector<uint8_t>* png);
/* Decodes a PNG (or any format the decoder knows) from memory; alpha is dropped.
 * False with *error naming the reason. */
bool DecodePng(const std::vector<uint8_t>& bytes, Picture* picture, std::string* error);

struct Comparison {
  bool sameSize = false;
  int64_t differing = 0; /* pixels with a channel off by more than the tolerance (all, when sizes differ) */
  int worstChannel = 0;  /* largest channel difference seen where both have the pixel */
  /* The smallest rectangle holding every differing pixel, edges included;
   * meaningful when differing > 0. */
  uint32_t left = 0, top = 0, right = 0, bottom = 0;
};
Comparison Compare(const Picture& actual, const Picture& golden, int maxChannelDiff);
/* The actual picture dimmed to grey, with red wherever Compare counts a
 * difference; as large as both pictures together when their sizes differ
 * (pixels that only one of them has are red). */
Picture DifferencePicture(const Picture& actual, const Picture& golden, int maxChannelDiff);

}  // namespace gauge_testing

#endif
