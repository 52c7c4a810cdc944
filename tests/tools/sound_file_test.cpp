/* WAV reading and writing. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formats_test_support.h"
#include "formats/sound_file.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace gauge_formats;

namespace {

// Zero, both signs and both ends of the 16-bit range. The six samples make 12 data bytes, and
// sizes expected further down, such as the RIFF size of 48, depend on that count.
const int16_t kSamples[] = {0, 1000, -1000, 32767, -32768, 5};

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failed encode the test is marked failed but carries on with
// whatever bytes there are.
std::vector<uint8_t> Encoded(const Sound& sound) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(EncodeWav(sound, &bytes, &error)) << error;
  return bytes;
}

TEST(FormatsWav, MonoSixteenBitRoundTripAndDuration) {
  Sound sound = MakeMono16(8000, kSamples);
  std::vector<uint8_t> bytes = Encoded(sound);
  // A 44-byte header, then six samples of 2 bytes each.
  ASSERT_EQ(bytes.size(), 44u + 12u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  // The size field has four bytes, but 48 fits in the lowest, so checking that one is enough here.
  EXPECT_EQ(bytes[4], 36 + 12);  // RIFF size: everything after its own 8 bytes
  // Sample 3 starts 3 * 2 = 6 bytes into the data.
  EXPECT_EQ(bytes[44 + 6], 0xFF);  // 32767 little-endian
  EXPECT_EQ(bytes[44 + 7], 0x7F);

  Sound read;
  std::string error;
  ASSERT_TRUE(ParseWav(bytes, "switchup.wav", &read, &error)) << error;
  // The name comes from the argument to ParseWav, which also puts it in front of its error
  // messages.
  EXPECT_EQ(read.name, "switchup.wav");
  EXPECT_EQ(read.channels, 1);
  EXPECT_EQ(read.sampleRate, 8000u);
  EXPECT_EQ(read.bitsPerSample, 16);
  EXPECT_EQ(read.data, sound.data);
  EXPECT_EQ(read.FrameCount(), 6u);
  EXPECT_DOUBLE_EQ(read.DurationSeconds(), 6.0 / 8000.0);
}

// The odd size is tried with one channel, since three bytes cannot form whole stereo frames; the
// stereo part then uses four.
TEST(FormatsWav, EightBitStereoWithAnOddDataSizeIsPadded) {
  Sound sound;
  sound.channels = 1;
  sound.bitsPerSample = 8;
  sound.sampleRate = 11025;
  sound.data = {128, 0, 255};
  std::vector<uint8_t> bytes = Encoded(sound);
  ASSERT_EQ(bytes.size(), 44u + 4u);  // one pad byte
  Sound read;
  std::string error;
  ASSERT_TRUE(ParseWav(bytes, "odd.wav", &read, &error)) << error;
  // The pad byte is in the file but not in the chunk's size, so three bytes come back and not
  // four.
  EXPECT_EQ(read.data, sound.data);

  // The 8 bits and the rate of 11025 carry over from the mono sound; only the channels and the
  // data change.
  sound.channels = 2;
  sound.data = {1, 2, 3, 4};
  ASSERT_TRUE(ParseWav(Encoded(sound), "stereo.wav", &read, &error)) << error;
  EXPECT_EQ(read.channels, 2);
  // A frame is one sample for each channel, so four 8-bit samples in two channels make 2 frames.
  EXPECT_EQ(read.FrameCount(), 2u);
}

TEST(FormatsWav, OtherChunksAreSkippedAndBytesAfterTheRiffChunkIgnored) {
  // The first 36 bytes are the 12-byte RIFF header and the 24-byte "fmt " chunk, so a cut there
  // falls exactly between two chunks.
  std::vector<uint8_t> plain = Encoded(MakeMono16(8000, kSamples));
  // A "LIST" chunk of 3 bytes (plus pad) between "fmt " and "data".
  std::vector<uint8_t> bytes(plain.begin(), plain.begin() + 36);
  for (char c : std::string("LIST")) bytes.push_back(uint8_t(c));
  // The size of 3 in little-endian order, three bytes of content, then the pad byte that the size
  // leaves out. A reader that skipped only 3 bytes would look for "data" one byte too early.
  for (uint8_t b : {3, 0, 0, 0, int('a'), int('b'), int('c'), 0}) bytes.push_back(b);
  bytes.insert(bytes.end(), plain.begin() + 36, plain.end());
  // The RIFF size has to cover the inserted chunk: 56 + 12 = 68 bytes in all, less 8, gives 60. It
  // is patched before the extra byte is added, so that byte lies outside the RIFF chunk.
  formats_test::Patch32(bytes, 4, uint32_t(bytes.size() - 8));
  bytes.push_back(0xEE);  // after the RIFF chunk
  Sound read;
  std::string error;
  ASSERT_TRUE(ParseWav(bytes, "list.wav", &read, &error)) << error;
  EXPECT_EQ(read.FrameCount(), 6u);
}

// One way to spoil a valid file and a part of the message it must produce. The spoil member is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct MalformedWav {
  const char* what;
  void (*spoil)(std::vector<uint8_t>&);
  const char* expected;
};

// Offsets in the canonical file: 4 RIFF size, 12 "fmt ", 16 its size, 20 format, 22 channels,
// 24 rate, 28 byte rate, 32 block align, 34 bits, 36 "data", 40 its size, 44 samples.
const MalformedWav kMalformedWavs[] = {
    {"empty file", [](std::vector<uint8_t>& b) { b.clear(); }, "truncated: RIFF tag"},
    {"cut in the header", [](std::vector<uint8_t>& b) { b.resize(10); }, "truncated: WAVE tag"},
    {"not RIFF", [](std::vector<uint8_t>& b) { b[0] = 'J'; }, "not a WAV file (no RIFF WAVE header)"},
    {"not WAVE", [](std::vector<uint8_t>& b) { b[8] = 'A'; }, "not a WAV file"},
    {"cut samples", [](std::vector<uint8_t>& b) { b.resize(b.size() - 2); },
     "truncated: RIFF size 48 needs 56 bytes, file has 54"},
    {"absurd RIFF size", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 4, 0xFFFFFFF0u); },
     "truncated: RIFF size 4294967280"},
    {"data chunk runs past the end", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 40, 14); },
     "chunk \"data\" of 14 bytes at offset 36 runs past the end"},
    {"no fmt chunk", [](std::vector<uint8_t>& b) { b[12] = 'j', b[13] = 'u', b[14] = 'n', b[15] = 'k'; },
     "data chunk comes before the fmt chunk"},
    {"no data chunk", [](std::vector<uint8_t>& b) { b[36] = 'z'; }, "no data chunk"},
    {"only a header", [](std::vector<uint8_t>& b) { b.resize(12), formats_test::Patch32(b, 4, 4); },
     "no fmt chunk"},
    {"short fmt chunk", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 16, 14); },
     "fmt chunk of 14 bytes is shorter than 16"},
    {"float samples", [](std::vector<uint8_t>& b) { formats_test::Patch16(b, 20, 3); },
     "sample format 3 is not PCM (1)"},
    {"no channels", [](std::vector<uint8_t>& b) { formats_test::Patch16(b, 22, 0); }, "channel count 0 is not 1 to 8"},
    {"absurd channels", [](std::vector<uint8_t>& b) { formats_test::Patch16(b, 22, 900); }, "channel count 900"},
    {"zero rate", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 24, 0); }, "sample rate 0 is not 1 to 384000"},
    {"absurd rate", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 24, 0x7FFFFFFF); }, "sample rate 2147483647"},
    {"24-bit samples", [](std::vector<uint8_t>& b) { formats_test::Patch16(b, 34, 24); },
     "24 bits per sample is not 8 or 16"},
    {"block align", [](std::vector<uint8_t>& b) { formats_test::Patch16(b, 32, 4); },
     "block align 4 does not match 1 channels of 16 bits"},
    {"byte rate", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 28, 8000); },
     "byte rate 8000 does not match the sample rate"},
    {"half a sample", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 40, 11); },
     "data size 11 is not a whole number of 2-byte frames"},
};

// Every case spoils a freshly encoded file, so no damage carries over from one case to the next.
// Cutting two bytes, for example, leaves 54 while the RIFF size of 48 still promises 48 + 8 = 56,
// and the message quotes all three numbers.
TEST(FormatsWav, EachMalformedFileGetsItsOwnErrorAndLeavesTheSoundAlone) {
  for (const MalformedWav& c : kMalformedWavs) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = Encoded(MakeMono16(8000, kSamples));
    c.spoil(bytes);
    Sound sound;
    // A marker rate that differs from the file's 8000, so a parser that filled in the sound before
    // finding the error would be noticed.
    sound.sampleRate = 1234;
    std::string error;
    EXPECT_FALSE(ParseWav(bytes, "switchdn.wav", &sound, &error));
    EXPECT_THAT(error, StartsWith("switchdn.wav: "));
    EXPECT_THAT(error, HasSubstr(c.expected));
    EXPECT_EQ(sound.sampleRate, 1234u);
    EXPECT_TRUE(sound.data.empty());
  }
}

TEST(FormatsWav, FileRoundTripAndMissingFile) {
  formats_test::TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteWavFile(dir.File("switchup.wav"), MakeMono16(22050, kSamples), &error)) << error;
  Sound sound;
  ASSERT_TRUE(ReadWavFile(dir.File("switchup.wav"), &sound, &error)) << error;
  // ReadWavFile names the sound after the last component of the path, not the full path; the error
  // for a missing file gives the full path.
  EXPECT_EQ(sound.name, "switchup.wav");
  EXPECT_EQ(sound.data, MakeMono16(22050, kSamples).data);
  EXPECT_FALSE(ReadWavFile(dir.File("nothere.wav"), &sound, &error));
  EXPECT_THAT(error, StartsWith(dir.File("nothere.wav") + ": cannot open"));
}

TEST(FormatsWav, EncoderRefusesAShapeTheReaderWouldRefuse) {
  Sound sound = MakeMono16(22050, kSamples);
  // The reader accepts 8 or 16 bits only, so the encoder must not write a file with 12.
  sound.bitsPerSample = 12;
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(EncodeWav(sound, &bytes, &error));
  EXPECT_THAT(error, HasSubstr("12 bits per sample"));
  // Built anew to bring back 16 bits, so that the data size is the only thing wrong in the second
  // attempt.
  sound = MakeMono16(22050, kSamples);
  // Dropping one byte leaves 11, which is five and a half frames of 2 bytes.
  sound.data.pop_back();
  EXPECT_FALSE(EncodeWav(sound, &bytes, &error));
  EXPECT_THAT(error, HasSubstr("not a whole number of frames"));
  // Checked after both refusals: neither may leave a partly written header in the output.
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
