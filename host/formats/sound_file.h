/* sound_file.h - RIFF WAVE (PCM) sound files: reader with validation, and writer.
 *
 * Part of gauge_formats. The stand-in host does not play sounds; for
 * HostPlaySound it records the event and checks, with ReadWavFile, that the
 * named file parses, keeping its duration for the trace. tools/mksound
 * synthesises the switch clicks and writes them with WriteWavFile.
 *
 *   gauge_formats::Sound click;
 *   if (!gauge_formats::ReadWavFile(dir + "/switchup.wav", &click, &error)) report(error);
 *   double seconds = click.DurationSeconds();
 *
 * Accepted: uncompressed PCM, 1 to 8 channels, 8 or 16 bits, a "fmt " chunk
 * before the "data" chunk, other chunks skipped. The assets are 16-bit mono.
 */
#ifndef GAUGE_HOST_FORMATS_SOUND_FILE_H
#define GAUGE_HOST_FORMATS_SOUND_FILE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gauge_formats {

inline constexpr size_t kSoundMaxFileBytes = 16u << 20;
inline constexpr uint32_t kSoundMaxSampleRate = 384000;

struct Sound {
  std::string name; /* file name it was read from, for messages */
  uint16_t channels = 1;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 16;
  std::vector<uint8_t> data; /* the sample bytes as stored: interleaved, little-endian */

  uint32_t BytesPerFrame() const { return uint32_t(channels) * (bitsPerSample / 8); }
  uint32_t FrameCount() const;
  double DurationSeconds() const;
};

/* A 16-bit mono sound of the given samples. */
Sound MakeMono16(uint32_t sampleRate, std::span<const int16_t> samples);

/* Checks and decodes a WAV file's bytes; name starts every error text.
 * On failure *sound is left unchanged. */
bool ParseWav(std::span<const uint8_t> bytes, const std::string& name, Sound* sound, std::string* error);
/* ReadWholeFile + ParseWav; sound->name becomes the path's file name. */
bool ReadWavFile(const std::string& path, Sound* sound, std::string* error);

/* Encodes a canonical 44-byte-header WAV (RIFF, "fmt " of 16 bytes, "data")
 * after checking what ParseWav checks. */
bool EncodeWav(const Sound& sound, std::vector<uint8_t>* bytes, std::string* error);
/* EncodeWav + WriteFileAtomic. */
bool WriteWavFile(const std::string& path, const Sound& sound, std::string* error);

}  // namespace gauge_formats

#endif
