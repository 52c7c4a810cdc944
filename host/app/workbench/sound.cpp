/* sound.cpp - WAV playback through SDL audio (see sound.h). */
#include "app/workbench/sound.h"

#include <cstring>

#include <SDL.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include "formats/formats_io.h"
#include "formats/sound_file.h"
#include "loader/search_paths.h"

namespace gauge_workbench {
namespace {

constexpr int kDeviceRate = 44100;

#ifndef _WIN32
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
#endif

/* SDL loads libasound itself; loaded here first, the same library gets a
 * handler that drops its error lines ("ALSA lib ... cannot find card"), which
 * it would otherwise print to stderr for every device it probes. Nothing
 * when libasound is not there: then SDL does not use it either. Windows'
 * audio back ends print nothing of their own. */
void* QuietAlsa() {
#ifdef _WIN32
  return nullptr;
#else
  void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (alsa == nullptr) return nullptr;
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetHandler = int (*)(Handler);
  if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) set(IgnoreAlsaError);
  return alsa;
#endif
}

}  // namespace

SoundPlayer::~SoundPlayer() {
  if (device_ != 0) SDL_CloseAudioDevice(device_);
  if (audioStarted_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
#ifndef _WIN32
  if (quietAlsa_ != nullptr) dlclose(quietAlsa_);
#endif
}

void SoundPlayer::SetMuted(bool muted) {
  muted_ = muted;
  // Dropped samples do not come back on unmuting; the device stays open.
  if (muted_ && device_ != 0) SDL_ClearQueuedAudio(device_);
}

bool SoundPlayer::Open() {
  if (device_ != 0) return true;
  if (soundOff_) {
    lastError_.clear(); /* said when it was found */
    return false;
  }
  if (quietAlsa_ == nullptr) quietAlsa_ = QuietAlsa();
  if (!audioStarted_) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      lastError_ = std::string("no audio (") + SDL_GetError() + "): sound is off";
      soundOff_ = true;
      return false;
    }
    audioStarted_ = true;
  }
  SDL_AudioSpec want{};
  want.freq = kDeviceRate;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = 1024;
  device_ = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  if (device_ == 0) {
    lastError_ = std::string("no audio device (") + SDL_GetError() + "): sound is off";
    soundOff_ = true;
    return false;
  }
  SDL_PauseAudioDevice(device_, 0);
  return true;
}

/* The host resolves sound names in the asset directories and never as paths; so does this. */
bool SoundPlayer::Load(const std::string& name, std::vector<uint8_t>* samples) {
  const auto cached = cache_.find(name);
  if (cached != cache_.end()) {
    *samples = cached->second;
    return true;
  }
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos) {
    lastError_ = "sound '" + name + "': a name, not a path, is resolved";
    return false;
  }
  gauge_formats::Sound sound;
  // Stands when FindAsset returns an empty path, since ReadWavFile is then not called.
  std::string error = "not found in the asset directories";
  const std::string path = gauge_loader::FindAsset(name, assetDirs_);
  if (path.empty() || !gauge_formats::ReadWavFile(path, &sound, &error)) {
    lastError_ = "sound '" + name + "': " + error;
    return false;
  }
  SDL_AudioCVT convert;
  const SDL_AudioFormat format = sound.bitsPerSample == 8 ? AUDIO_U8 : AUDIO_S16LSB;
  if (SDL_BuildAudioCVT(&convert, format, Uint8(sound.channels), int(sound.sampleRate), AUDIO_S16SYS, 2,
                        kDeviceRate) < 0) {
    lastError_ = "sound '" + name + "': " + SDL_GetError();
    return false;
  }
  // Conversion runs in place, so the buffer needs room for its largest stage: 1000 bytes of 8-bit
  // mono at 22050 Hz become about 8000.
  std::vector<uint8_t> buffer(sound.data.size() * size_t(convert.len_mult > 0 ? convert.len_mult : 1));
  std::memcpy(buffer.data(), sound.data.data(), sound.data.size());
  convert.buf = buffer.data();
  convert.len = int(sound.data.size());
  if (convert.needed && SDL_ConvertAudio(&convert) != 0) {
    lastError_ = "sound '" + name + "': " + SDL_GetError();
    return false;
  }
  buffer.resize(size_t(convert.needed ? convert.len_cvt : convert.len));
  cache_[name] = buffer;
  *samples = std::move(buffer);
  return true;
}

bool SoundPlayer::Play(const std::string& name) {
  if (muted_) return false;
  std::vector<uint8_t> samples;
  if (!Load(name, &samples) || !Open()) return false;
  SDL_ClearQueuedAudio(device_);
  if (SDL_QueueAudio(device_, samples.data(), Uint32(samples.size())) != 0) {
    lastError_ = std::string("sound '") + name + "': " + SDL_GetError();
    return false;
  }
  return true;
}

}  // namespace gauge_workbench
