/* worker.cpp - the worker side: the engine run in this process, everything
 * it records batched onto the channel (see worker.h).
 *
 * Events are encoded into one frame-shaped batch as they are committed. The
 * batch goes out at the end of a frame once it is large or a few
 * milliseconds old, when it grows very large, before any other message,
 * and, while a call into plug-in code runs, every tenth of a second together
 * with how long the call has run, so the supervisor times the call from its
 * start; a call that took more than a few milliseconds is reported so as
 * soon as it returns, so none overruns its budget unseen. Each message wakes the supervisor (on a virtual machine that is
 * dearer than encoding a frame), hence no send before every call: the
 * crash guard writes whatever is still batched before its fault report, and
 * an exit() inside a callback sends it from an exit handler, so a fault
 * still loses nothing that happened before it.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "worker.h"

namespace gauge_engine {

using gauge_host::Gauge;
using gauge_host::Plugin;
using gauge_host::TraceEvent;

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kFlushAt = 1u << 20;
constexpr size_t kReserve = 4u << 20;
/* At the end of a frame: sent when this large or this old. */
constexpr size_t kFrameFlushAt = 64u << 10;
constexpr auto kFrameFlushAge = std::chrono::milliseconds(20);
/* How often a running call's batch is sent. */
constexpr auto kBeat = std::chrono::milliseconds(100);
/* A call that took this long is reported as soon as it returns: it may have
 * overrun its budget between two beats (no budget is shorter than this). */
constexpr auto kReportCallsFrom = std::chrono::milliseconds(5);
using Clock = std::chrono::steady_clock;

class Batch : public gauge_host::TraceSink, public gauge_host::CallObserver {
 public:
  explicit Batch(gauge_process::Channel* channel) : channel_(channel) {
    buffer_.Reserve(kReserve);
    Reset();
    gauge_process::SetCrashBacklog(&data_, &size_);
    heartbeat_ = std::thread([this] { Beat(); });
  }
  ~Batch() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    heartbeat_.join();
    gauge_process::SetCrashBacklog(nullptr, nullptr);
  }

  void Write(const TraceEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    /* The crash guard may read the batch at any moment: hide it while the
     * buffer might move, show it again at a frame boundary. */
    size_ = 0;
    encoder_.Encode(event, &buffer_);
    gauge_process::MakeFrameHeader(kEventsMessage, uint32_t(buffer_.size() - kHeader), buffer_.data());
    data_ = buffer_.data();
    size_ = buffer_.size();
    if (buffer_.size() >= kFlushAt) SendLocked();
  }

  void Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    SendLocked();
  }

  /* A frame ended: send what it recorded unless more frames can join it. */
  void FrameEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffer_.size() >= kFrameFlushAt || Clock::now() - lastSend_ >= kFrameFlushAge) SendLocked();
  }

  /* Sends a message after everything batched before it. */
  void Send(uint32_t type, const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    SendLocked();
    channel_->Send(type, payload);
  }

  void BeforeCall(const Plugin*, const Gauge*, const char*) override {
    callStart_ = Clock::now().time_since_epoch().count();
    inCall_ = true;
  }
  void AfterCall(const Plugin*, const Gauge*, const char*) override {
    inCall_ = false;
    const auto ran = Clock::now() - Clock::time_point(Clock::duration(callStart_.load()));
    if (ran < kReportCallsFrom) return;
    /* Before the call's return is recorded: overrun, the run ends inside the call. */
    std::lock_guard<std::mutex> lock(mutex_);
    SendLocked();
    SendRunning(ran);
  }
  void Threw(const Plugin*, const Gauge*, const char*, const std::string& what) override {
    Send(kExceptionMessage, std::vector<uint8_t>(what.begin(), what.end()));
    /* The plug-in's state is unknown after an exception left it: the run ends here. */
    std::_Exit(4);
  }

 private:
  void Reset() {
    size_ = 0;
    buffer_.Resize(0);
    buffer_.Resize(kHeader);
    data_ = buffer_.data();
  }
  void SendLocked() {
    if (buffer_.size() > kHeader) channel_->Send(kEventsMessage, buffer_.data() + kHeader, buffer_.size() - kHeader);
    Reset();
    lastSend_ = Clock::now();
  }
  /* A call that runs long (or forever) still shows what it did so far, and
   * how long it has run, which the supervisor's time budget counts from. */
  void Beat() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, kBeat);
      if (stopping_ || !inCall_) continue;
      SendLocked();
      SendRunning(Clock::now() - Clock::time_point(Clock::duration(callStart_.load())));
    }
  }
  /* How long the call the batch just sent ends in has run. */
  void SendRunning(Clock::duration ran) {
    std::vector<uint8_t> payload;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(ran).count();
    WireWriter(&payload).Varint(uint64_t(std::max<int64_t>(0, us)));
    channel_->Send(kCallRunningMessage, payload);
  }

  gauge_process::Channel* channel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  WireBuffer buffer_;
  EventEncoder encoder_; /* one stream for the whole run: the supervisor decodes it in order */
  const uint8_t* data_ = nullptr; /* what the crash guard writes: whole frames only */
  size_t size_ = 0;
  std::atomic<bool> inCall_{false};
  std::atomic<Clock::rep> callStart_{0}; /* when the call under way began */
  Clock::time_point lastSend_ = Clock::now();
  bool stopping_ = false;
  std::thread heartbeat_;
};

Batch* liveBatch = nullptr;

/* exit() inside a callback: the supervisor still gets what was batched. */
void FlushAtExit() {
  if (liveBatch != nullptr) liveBatch->Flush();
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int RunWorker(int argc, char** argv, const std::function<bool(EngineJob* job, std::string* error)>& makeJob) {
  std::string error;
  std::unique_ptr<gauge_process::Channel> channel = gauge_process::ConnectToSupervisor(argc, argv, &error);
  if (!channel) {
    std::fprintf(stderr, "gauge-host: worker: %s\n", error.c_str());
    return 2;
  }
  gauge_process::InstallCrashGuard(channel.get());
  const auto refuse = [&](Batch* batch, const std::string& text) {
    const std::vector<uint8_t> payload(text.begin(), text.end());
    if (batch != nullptr) batch->Send(kCannotRunMessage, payload);
    else channel->Send(kCannotRunMessage, payload);
    return 2;
  };
  EngineJob job;
  if (!makeJob(&job, &error)) return refuse(nullptr, error);

  Batch batch(channel.get());
  liveBatch = &batch;
  std::atexit(FlushAtExit);
  job.host.observer = &batch;
  int code = 0;
  {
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
      for (const auto& gauge : host.gauges()) loaded.gauges.push_back(gauge->name());
      for (const auto& plugin : host.plugins()) loaded.pluginFiles.push_back(FileNameOf(plugin->info().path));
      batch.Send(kLoadedMessage, EncodeLoaded(loaded));
      const auto capture = [&](int frame) {
        if (!std::binary_search(job.pictureFrames.begin(), job.pictureFrames.end(), frame)) return;
        FramePictures pictures;
        pictures.frame = frame;
        pictures.panel = host.panel();
        for (const auto& gauge : host.gauges()) pictures.gauges.push_back(gauge->SurfacePicture());
        batch.Send(kPicturesMessage, EncodePictures(pictures));
      };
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
      batch.Send(kDoneMessage, {});
    }
  }
  batch.Flush();
  liveBatch = nullptr;
  return code;
}

}  // namespace gauge_engine
