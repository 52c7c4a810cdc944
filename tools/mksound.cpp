/* mksound - synthesises the two switch clicks as 16-bit mono WAV files.
 *
 *   mksound --out-dir assets
 *
 * Writes switchup.wav (higher, brighter click) and switchdn.wav (lower,
 * duller click), 60 ms each at 22050 Hz. A click is a short burst of noise
 * (the contact) over a fast-decaying tone (the switch body ringing); the
 * noise comes from a fixed-seed generator so every run writes the same bytes.
 */
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "formats/sound_file.h"
#include "output/console.h"

namespace {

constexpr uint32_t kSampleRate = 22050;
constexpr double kSeconds = 0.060;

struct Click {
  const char* file;
  double toneHz;      // body ring
  double toneDecay;   // per second
  double noiseDecay;  // per second
  uint32_t seed;
};

constexpr Click kClicks[] = {
    {"switchup.wav", 2600.0, 90.0, 900.0, 0x2545F491u},
    {"switchdn.wav", 1500.0, 70.0, 700.0, 0x9E3779B9u},
};

std::vector<int16_t> Synthesise(const Click& click) {
  const int count = int(kSeconds * kSampleRate);
  std::vector<int16_t> samples(count);
  uint32_t state = click.seed;
  for (int i = 0; i < count; ++i) {
    double t = double(i) / kSampleRate;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    double noise = (double(state) / 4294967295.0) * 2.0 - 1.0;
    double tone = std::sin(2.0 * std::numbers::pi * click.toneHz * t);
    double value = 0.55 * noise * std::exp(-click.noiseDecay * t) + 0.45 * tone * std::exp(-click.toneDecay * t);
    // A 1 ms fade-in keeps the very first sample from being a hard step.
    value *= std::min(1.0, t / 0.001);
    samples[i] = int16_t(std::lround(std::clamp(value, -1.0, 1.0) * 26000.0));
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Synthesise the switch click sounds"};
  std::string outDir;
  app.add_option("--out-dir", outDir, "directory to write the .wav files into")->required();
  CLI11_PARSE(app, argc, argv);

  for (const Click& click : kClicks) {
    std::vector<int16_t> samples = Synthesise(click);
    gauge_formats::Sound sound = gauge_formats::MakeMono16(kSampleRate, samples);
    std::string path = outDir + "/" + click.file;
    std::string error;
    if (!gauge_formats::WriteWavFile(path, sound, &error)) {
      gauge_output::Print(stderr, "mksound: %s\n", error.c_str());
      return 1;
    }
    std::printf("mksound: wrote %s (%.3f s)\n", path.c_str(), sound.DurationSeconds());
  }
  return 0;
}
