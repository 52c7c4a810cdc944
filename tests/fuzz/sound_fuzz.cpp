/* sound_fuzz.cpp - the WAV reader: any file is refused with one line or read
 * as a whole number of sample frames. */
#include <string>

#include "fuzz_target.h"
#include "formats/sound_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gauge_formats::Sound sound;
  std::string error;
  if (!gauge_formats::ParseWav({data, size}, "fuzz.wav", &sound, &error)) {
    FuzzCheckOneLine(error, "ParseWav");
    return 0;
  }
  FuzzCheck(sound.BytesPerFrame() != 0 && sound.data.size() % sound.BytesPerFrame() == 0,
            "sample bytes are not a whole number of frames");
  FuzzCheck(sound.data.size() <= size, "more sample bytes than the file holds");
  FuzzCheck(sound.DurationSeconds() >= 0.0, "negative duration");
  return 0;
}
