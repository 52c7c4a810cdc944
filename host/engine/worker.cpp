/* worker.cpp - the worker side: the engine run in this process, everything
 * it records batched onto the channel (see worker.h; event_batch.h says when
 * the batch goes).
 */
#include <algorithm>
#include <cstdio>

#include "engine/event_batch.h"
#include "formats/formats_io.h"
#include "engine/worker.h"
#include "output/console.h"

namespace gauge_engine {

// Runs one engine job in this process and reports it to the supervisor over a channel. The channel
// comes first, since even a job that cannot be made is reported on it; without one, the error goes
// to stderr. The batch then serves as the host's observer and trace sink, while the frame driver
// steps the host through the job's timeline. A refused job returns 2 and sends no done message; a
// completed one returns 0.
int RunWorker(int argc, char** argv, const std::function<bool(EngineJob* job, std::string* error)>& makeJob) {
  std::string error;
  std::unique_ptr<gauge_process::Channel> channel = gauge_process::ConnectToSupervisor(argc, argv, &error);
  if (!channel) {
    gauge_output::Print(stderr, "gauge-host: worker: %s\n", error.c_str());
    return 2;
  }
  /* Under a debugger the fault is the debugger's to stop at. */
  bool debugger = false;
  for (int i = 1; i < argc; ++i) debugger |= std::string(argv[i]) == kDebuggerArgument;
  if (!debugger) gauge_process::InstallCrashGuard(channel.get());
  // Until the batch exists the text goes straight to the channel. The result is always 2, so
  // callers can return it or store it as the exit code.
  const auto refuse = [&](EventBatch* batch, const std::string& text) {
    const std::vector<uint8_t> payload(text.begin(), text.end());
    if (batch != nullptr) batch->Send(kCannotRunMessage, payload);
    else channel->Send(kCannotRunMessage, payload);
    return 2;
  };
  EngineJob job;
  if (!makeJob(&job, &error)) return refuse(nullptr, error);

  EventBatch batch(channel.get());
  job.host.observer = &batch;
  int code = 0;
  {
    // Declared after the batch and closed in by this block, the host is destroyed while its sink
    // still exists and before the last flush.
    gauge_host::Host host(job.host);
    host.SetTraceSink(&batch, false);
    FrameDriver driver(&host);
    if (job.initial != nullptr) driver.Apply(*job.initial);
    if (!host.LoadPanel(job.panelPath, &error)) {
      code = refuse(&batch, job.inputName + ": panel: " + error);
    } else if (!driver.Resolve(job.timeline, job.inputName, &error)) {
      code = refuse(&batch, error);
    } else {
      LoadedPanel loaded;
      loaded.width = host.panel().width;
      loaded.height = host.panel().height;
      // The receiver finds names by Gauge::index(), so this order must match it.
      for (const auto& gauge : host.gauges()) loaded.gauges.push_back(gauge->name());
      for (const auto& plugin : host.plugins()) loaded.pluginFiles.push_back(gauge_formats::FileNameOf(plugin->info().path));
      batch.Send(kLoadedMessage, EncodeLoaded(loaded));
      const auto capture = [&](int frame) {
        // The search needs pictureFrames in ascending order; unsorted, it could miss a requested
        // frame.
        if (!std::binary_search(job.pictureFrames.begin(), job.pictureFrames.end(), frame)) return;
        FramePictures pictures;
        pictures.frame = frame;
        pictures.panel = host.panel();
        for (const auto& gauge : host.gauges()) pictures.gauges.push_back(gauge->SurfacePicture());
        batch.Send(kPicturesMessage, EncodePictures(pictures));
      };
      // Frames count from 1; with job.frames 0 none runs, yet shutdown and the done message still
      // follow.
      for (int frame = 1; frame <= job.frames; ++frame) {
        driver.Frame(job.timeline, capture);
        if (auto it = job.tagsAfter.find(frame); it != job.tagsAfter.end()) {
          FrameTags tags;
          tags.frame = frame;
          for (FourCC tag : it->second) tags.values.push_back({tag, host.data().Get(tag)});
          batch.Send(kTagsMessage, EncodeTags(tags));
        }
        batch.FrameEnded();
      }
      host.Shutdown();
      batch.SendDone();
    }
  }
  batch.Flush();
  return code;
}

}  // namespace gauge_engine
