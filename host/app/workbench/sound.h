/* sound.h - plays the WAV files the gauges ask for, through SDL audio.
 *
 *   gauge_workbench::SoundPlayer player(assetDirs);
 *   player.SetMuted(false);            // only now may an audio device open
 *   player.Play("switchup.wav");       // a name, resolved like the host resolves it
 *
 * The player opens no audio device until it is unmuted and asked to play, so
 * a headless run (which never unmutes it) and CI never touch one. A new sound
 * replaces the one still playing, as a switch's click replaces the last. A
 * sound that cannot be had (a name with a path, no such file, a file that
 * does not parse, no audio device) is skipped; lastError() says why. With no
 * audio device, lastError() says once that sound is off and the player stops
 * trying; the audio library's own complaints about the missing device are
 * kept off the terminal. Owned and used by the view's thread.
 */
#ifndef GAUGE_HOST_APP_WORKBENCH_SOUND_H
#define GAUGE_HOST_APP_WORKBENCH_SOUND_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gauge_workbench {

class SoundPlayer {
 public:
  explicit SoundPlayer(std::vector<std::string> assetDirs) : assetDirs_(std::move(assetDirs)) {}
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  void SetMuted(bool muted);
  bool muted() const { return muted_; }
  /* False when nothing was played (muted, or why in lastError()). */
  bool Play(const std::string& name);
  bool deviceOpen() const { return device_ != 0; }
  const std::string& lastError() const { return lastError_; }

 private:
  bool Open();
  bool Load(const std::string& name, std::vector<uint8_t>* samples);
  std::vector<std::string> assetDirs_;
  bool muted_ = true;
  uint32_t device_ = 0;
  bool audioStarted_ = false;
  bool soundOff_ = false;         /* no audio device: said once, not tried again */
  void* quietAlsa_ = nullptr;     /* libasound, held while its error printing is turned off */
  std::map<std::string, std::vector<uint8_t>> cache_; /* name -> samples in the device's format */
  std::string lastError_;
};

}  // namespace gauge_workbench

#endif
