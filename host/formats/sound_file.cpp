/* sound_file.cpp - WAV reading and writing (see sound_file.h). */
#include "formats/sound_file.h"

#include <cstring>

#include "formats/byte_order.h"
#include "formats/formats_io.h"

namespace gauge_formats {

// Counts whole frames only: 10 bytes of 16-bit stereo give 10 / 4 = 2. BytesPerFrame is 0 without
// channels or with fewer than 8 bits, and such a sound has 0 frames instead of a division by zero.
uint32_t Sound::FrameCount() const {
  uint32_t perFrame = BytesPerFrame();
  return perFrame == 0 ? 0 : uint32_t(data.size() / perFrame);
}

// A default Sound has rate 0 and so lasts 0 seconds; 8000 frames at 16000 Hz last 0.5.
double Sound::DurationSeconds() const { return sampleRate == 0 ? 0.0 : double(FrameCount()) / sampleRate; }

// The cast to uint16_t keeps each sample's two's complement bits, so -2 is stored as 0xFFFE. The
// rate is not checked here; that waits until the sound is encoded.
Sound MakeMono16(uint32_t sampleRate, std::span<const int16_t> samples) {
  Sound sound;
  sound.channels = 1;
  sound.sampleRate = sampleRate;
  sound.bitsPerSample = 16;
  for (int16_t sample : samples) PutU16(&sound.data, uint16_t(sample));
  return sound;
}

namespace {

constexpr uint16_t kPcmFormat = 1;

// Reader and writer share these limits, so what one refuses the other refuses too. Once it returns
// true, BytesPerFrame lies between 1 (8-bit mono) and 16 (8 channels of 16 bits), and callers rely
// on that when they divide by it.
bool CheckSoundShape(unsigned format, unsigned channels, uint32_t sampleRate, unsigned bits,
                     const std::string& name, std::string* error) {
  if (format != kPcmFormat)
    return FailWith(error, name, "sample format " + std::to_string(format) + " is not PCM (1)");
  if (channels == 0 || channels > 8)
    return FailWith(error, name, "channel count " + std::to_string(channels) + " is not 1 to 8");
  if (sampleRate == 0 || sampleRate > kSoundMaxSampleRate)
    return FailWith(error, name,
                    "sample rate " + std::to_string(sampleRate) + " is not 1 to " +
                        std::to_string(kSoundMaxSampleRate));
  if (bits != 8 && bits != 16)
    return FailWith(error, name, std::to_string(bits) + " bits per sample is not 8 or 16");
  return true;
}

/* EncodeWav with the name its errors start with given apart, so that
 * WriteWavFile can name the file without copying the samples. */
bool EncodeNamed(const Sound& sound, const std::string& name, std::vector<uint8_t>* bytes, std::string* error) {
  // Must come before the modulo below, which would divide by zero for a sound without channels.
  // All the checks precede the assignment to *bytes, so a refused sound leaves it as it was.
  if (!CheckSoundShape(kPcmFormat, sound.channels, sound.sampleRate, sound.bitsPerSample, name, error))
    return false;
  if (sound.data.size() % sound.BytesPerFrame() != 0)
    return FailWith(error, name, "sample bytes are not a whole number of frames");
  // The 44 header bytes count towards the limit, which keeps a written file small enough for
  // ReadWavFile. The remaining limit is even, so a pad byte after odd data still fits.
  if (sound.data.size() > kSoundMaxFileBytes - 44) return FailWith(error, name, "too many samples");
  uint32_t dataSize = uint32_t(sound.data.size());
  std::vector<uint8_t> out;
  PutTag(&out, "RIFF");
  // RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the fmt chunk and 8 for the
  // data header make 36. Three bytes of 8-bit mono give 36 + 3 + 1 = 40, in a file of 48 bytes.
  PutU32(&out, 36 + dataSize + (dataSize & 1));
  PutTag(&out, "WAVE");
  PutTag(&out, "fmt ");
  PutU32(&out, 16);
  PutU16(&out, kPcmFormat);
  PutU16(&out, sound.channels);
  PutU32(&out, sound.sampleRate);
  // At most 384000 * 16 = 6144000 after the shape check, so the product cannot overflow 32 bits.
  PutU32(&out, sound.sampleRate * sound.BytesPerFrame());
  PutU16(&out, uint16_t(sound.BytesPerFrame()));
  PutU16(&out, sound.bitsPerSample);
  PutTag(&out, "data");
  PutU32(&out, dataSize);
  out.insert(out.end(), sound.data.begin(), sound.data.end());
  // The pad byte is counted in the RIFF size but not in the data chunk's own size, so a reader
  // does not take it for a sample.
  if (dataSize & 1) PutU8(&out, 0);
  *bytes = std::move(out);
  return true;
}

}  // namespace

// Works in two passes: the first reader checks the 12-byte header, the second walks the chunks
// inside the size the header declares. The first data chunk after a valid fmt chunk ends the walk,
// so later chunks are not looked at.
bool ParseWav(std::span<const uint8_t> bytes, const std::string& name, Sound* sound, std::string* error) {
  ByteReader in(bytes, name, error);
  auto riff = in.Bytes(4, "RIFF tag");
  uint32_t riffSize = in.U32("RIFF size");
  auto wave = in.Bytes(4, "WAVE tag");
  if (!in.ok()) return false;
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(wave.data(), "WAVE", 4) != 0)
    return in.Fail("not a WAV file (no RIFF WAVE header)");
  // Widened to 64 bits because a RIFF size near 0xFFFFFFFF plus 8 would wrap to a small number and
  // pass.
  if (uint64_t(riffSize) + 8 > bytes.size())
    return in.Fail("truncated: RIFF size " + std::to_string(riffSize) + " needs " +
                   std::to_string(uint64_t(riffSize) + 8) + " bytes, file has " + std::to_string(bytes.size()));
  // Anything after the RIFF chunk is not part of the sound.
  ByteReader chunks(bytes.first(size_t(riffSize) + 8), name, error);
  // The chunk reader starts at the file's beginning, not after the header, so the offsets in its
  // messages count from the start of the file.
  chunks.Skip(12, "header");

  // Filled in here and moved to *sound only on success, which is how a failure leaves the caller's
  // sound unchanged.
  Sound parsed;
  bool haveFormat = false;
  while (chunks.ok()) {
    if (chunks.remaining() == 0) return chunks.Fail(haveFormat ? "no data chunk" : "no fmt chunk");
    auto id = chunks.Bytes(4, "chunk id");
    uint32_t size = chunks.U32("chunk size");
    if (!chunks.ok()) return false;
    // Checked before the chunk's kind is known, so skipped chunks must fit as well. The 8 taken
    // off the position is the id and size just read.
    if (size > chunks.remaining())
      return chunks.Fail("truncated: chunk \"" + std::string(reinterpret_cast<const char*>(id.data()), 4) +
                         "\" of " + std::to_string(size) + " bytes at offset " +
                         std::to_string(chunks.position() - 8) + " runs past the end");
    if (std::memcmp(id.data(), "fmt ", 4) == 0) {
      if (size < 16) return chunks.Fail("fmt chunk of " + std::to_string(size) + " bytes is shorter than 16");
      // A reader of its own keeps the fields inside this chunk. The whole chunk is consumed from
      // the outer reader, so extra bytes after the first 16 are ignored.
      ByteReader format(chunks.Bytes(size, "fmt chunk"), name, error);
      unsigned tag = format.U16("sample format");
      parsed.channels = format.U16("channel count");
      parsed.sampleRate = format.U32("sample rate");
      uint32_t byteRate = format.U32("byte rate");
      unsigned blockAlign = format.U16("block align");
      parsed.bitsPerSample = format.U16("bits per sample");
      if (!CheckSoundShape(tag, parsed.channels, parsed.sampleRate, parsed.bitsPerSample, name, error))
        return false;
      if (blockAlign != parsed.BytesPerFrame())
        return chunks.Fail("block align " + std::to_string(blockAlign) + " does not match " +
                           std::to_string(parsed.channels) + " channels of " +
                           std::to_string(parsed.bitsPerSample) + " bits");
      // Multiplied in 64 bits. For 16-bit mono at 44100 Hz the block align is 2 and the byte rate
      // must be 88200.
      if (byteRate != uint64_t(parsed.sampleRate) * blockAlign)
        return chunks.Fail("byte rate " + std::to_string(byteRate) + " does not match the sample rate");
      haveFormat = true;
    } else if (std::memcmp(id.data(), "data", 4) == 0) {
      // Besides enforcing the order, this guarantees a checked shape, so the modulo below has a
      // nonzero divisor. A data size of 0 passes and gives a sound without frames.
      if (!haveFormat) return chunks.Fail("data chunk comes before the fmt chunk");
      if (size % parsed.BytesPerFrame() != 0)
        return chunks.Fail("data size " + std::to_string(size) + " is not a whole number of " +
                           std::to_string(parsed.BytesPerFrame()) + "-byte frames");
      auto data = chunks.Bytes(size, "data chunk");
      parsed.data.assign(data.begin(), data.end());
      parsed.name = name;
      *sound = std::move(parsed);
      return true;
    } else {
      chunks.Skip(size, "chunk");
    }
    // Chunks are padded to an even size; a missing pad byte at the very end is tolerated.
    if (size % 2 == 1 && chunks.remaining() > 0) chunks.Skip(1, "chunk pad byte");
  }
  // Reached only when a reader step has failed and ended the loop.
  return false;
}

// The size limit applies to the file as a whole, while errors from parsing carry only the file
// name, not the full path.
bool ReadWavFile(const std::string& path, Sound* sound, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, kSoundMaxFileBytes, &bytes, error)) return false;
  return ParseWav(bytes, FileNameOf(path), sound, error);
}

// A sound built in memory may have no name, so its errors start with "sound" instead.
bool EncodeWav(const Sound& sound, std::vector<uint8_t>* bytes, std::string* error) {
  return EncodeNamed(sound, sound.name.empty() ? std::string("sound") : sound.name, bytes, error);
}

// Encoding finishes before the file is touched: a sound that fails the checks never reaches
// WriteFileAtomic.
bool WriteWavFile(const std::string& path, const Sound& sound, std::string* error) {
  std::vector<uint8_t> bytes;
  return EncodeNamed(sound, FileNameOf(path), &bytes, error) && WriteFileAtomic(path, bytes, error);
}

}  // namespace gauge_formats
