/* live_worker.cpp - the engine driven one command at a time in a worker
 * process, and its supervisor (see live_worker.h).
 *
 * The worker batches the trace events it records into one frame-shaped
 * buffer and sends it before every call into plug-in code (so the
 * supervisor knows which call is under way and starts its budget), before
 * each reply, and every quarter second while a call runs long. The crash
 * guard writes what is still batched before its fault report, so what the
 * plug-in did right before a fault reaches the front-end.
 */
#include "live_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "panel.h"

namespace gauge_engine {

using gauge_host::DataValue;
using gauge_host::Gauge;
using gauge_host::Plugin;
using gauge_host::TraceEvent;
using Clock = std::chrono::steady_clock;

namespace {

/* Numbered well above the batch run's messages, which share the channel's types. */
enum LiveMessage : uint32_t {
  kStartCommand = gauge_process::kFirstUserType + 48,
  kFrameCommand,
  kClickCommand,
  kShutdownCommand,
  kStateReply, /* the command ran: LiveState */
};

#if defined(_WIN32)
constexpr const char* kPluginSuffix = ".dll";
#else
constexpr const char* kPluginSuffix = ".so";
#endif

/* Between calls the engine does only its own work; this long without a word
 * from it means it is stuck where no budget applies. */
constexpr int kEngineSilenceMs = 30000;
constexpr size_t kMaxItems = 1u << 16;

/* --- the wire form of the commands and the state ------------------------ */

void PutValue(const DataValue& value, WireWriter* out) {
  out->U8(value.type == DataValue::Type::kInt ? 1 : 2);
  if (value.type == DataValue::Type::kInt) out->Signed(value.intValue);
  else out->Real(value.realValue);
}

bool GetValue(WireReader* in, DataValue* value) {
  uint8_t type = 0;
  if (!in->U8(&type)) return false;
  if (type == 1) {
    int64_t number = 0;
    if (!in->Signed(&number) || number < INT32_MIN || number > INT32_MAX) return false;
    *value = DataValue::Int(int32_t(number));
    return true;
  }
  double real = 0;
  if (type != 2 || !in->Real(&real)) return false;
  *value = DataValue::Real(real);
  return true;
}

bool GetCount(WireReader* in, size_t* count) {
  uint64_t value = 0;
  if (!in->Varint(&value) || value > kMaxItems) return false;
  *count = size_t(value);
  return true;
}

bool GetInt(WireReader* in, int32_t* value) {
  int64_t number = 0;
  if (!in->Signed(&number) || number < INT32_MIN || number > INT32_MAX) return false;
  *value = int32_t(number);
  return true;
}

void PutStrings(const std::vector<std::string>& texts, WireWriter* out) {
  out->Varint(texts.size());
  for (const std::string& text : texts) out->String(text);
}

bool GetStrings(WireReader* in, std::vector<std::string>* texts) {
  size_t count = 0;
  if (!GetCount(in, &count)) return false;
  texts->resize(count);
  for (std::string& text : *texts)
    if (!in->String(&text)) return false;
  return true;
}

void PutChange(const StateChange& change, WireWriter* out) {
  out->Varint(change.data.size());
  for (const auto& [tag, value] : change.data) {
    out->Varint(tag);
    out->U8(value ? 1 : 0);
    if (value) PutValue(*value, out);
  }
  out->Varint(change.answers.size());
  for (const auto& [tag, how] : change.answers) {
    out->Varint(tag);
    out->U8(uint8_t(how));
  }
  out->U8(!change.queryA ? 0 : !*change.queryA ? 1 : 2);
  if (change.queryA && *change.queryA) out->Real(double(**change.queryA));
  out->U8(!change.queryB ? 0 : !*change.queryB ? 1 : 2);
  if (change.queryB && *change.queryB) out->Signed(**change.queryB);
}

bool GetChange(WireReader* in, StateChange* change) {
  size_t count = 0;
  if (!GetCount(in, &count)) return false;
  for (size_t i = 0; i < count; ++i) {
    uint64_t tag = 0;
    uint8_t has = 0;
    if (!in->Varint(&tag) || tag > UINT32_MAX || !in->U8(&has) || has > 1) return false;
    std::optional<DataValue> value;
    if (has) {
      DataValue stored;
      if (!GetValue(in, &stored)) return false;
      value = stored;
    }
    change->data.emplace_back(FourCC(tag), value);
  }
  if (!GetCount(in, &count)) return false;
  for (size_t i = 0; i < count; ++i) {
    uint64_t tag = 0;
    uint8_t how = 0;
    if (!in->Varint(&tag) || tag > UINT32_MAX || !in->U8(&how) || how > 2) return false;
    change->answers.emplace_back(FourCC(tag), gauge_host::DataStore::Override(how));
  }
  uint8_t a = 0, b = 0;
  if (!in->U8(&a) || a > 2) return false;
  if (a == 1) change->queryA = std::optional<float>();
  if (a == 2) {
    double value = 0;
    if (!in->Real(&value)) return false;
    change->queryA = std::optional<float>(float(value));
  }
  if (!in->U8(&b) || b > 2) return false;
  if (b == 1) change->queryB = std::optional<int32_t>();
  if (b == 2) {
    int32_t value = 0;
    if (!GetInt(in, &value)) return false;
    change->queryB = std::optional<int32_t>(value);
  }
  return true;
}

void PutClick(const LiveClick& click, WireWriter* out) {
  out->String(click.gauge);
  out->Signed(click.x);
  out->Signed(click.y);
}

bool GetClick(WireReader* in, LiveClick* click) {
  return in->String(&click->gauge) && GetInt(in, &click->x) && GetInt(in, &click->y);
}

std::vector<uint8_t> EncodeStart(const LiveStart& start) {
  std::vector<uint8_t> bytes;
  WireWriter out(&bytes);
  PutStrings(start.pluginDirs, &out);
  PutStrings(start.assetDirs, &out);
  out.String(start.panelText);
  out.String(start.panelName);
  PutStrings(start.plugins, &out);
  PutChange(start.initial, &out);
  return bytes;
}

bool DecodeStart(const std::vector<uint8_t>& payload, LiveStart* start) {
  WireReader in(payload);
  return GetStrings(&in, &start->pluginDirs) && GetStrings(&in, &start->assetDirs) &&
         in.String(&start->panelText, 16u << 20) && in.String(&start->panelName) && GetStrings(&in, &start->plugins) &&
         GetChange(&in, &start->initial) && in.done();
}

std::vector<uint8_t> EncodeFrame(const LiveFrame& frame) {
  std::vector<uint8_t> bytes;
  WireWriter out(&bytes);
  out.Varint(frame.changes.size());
  for (const StateChange& change : frame.changes) PutChange(change, &out);
  out.Varint(frame.clicks.size());
  for (const LiveClick& click : frame.clicks) PutClick(click, &out);
  return bytes;
}

bool DecodeFrame(const std::vector<uint8_t>& payload, LiveFrame* frame) {
  WireReader in(payload);
  size_t count = 0;
  if (!GetCount(&in, &count)) return false;
  frame->changes.resize(count);
  for (StateChange& change : frame->changes)
    if (!GetChange(&in, &change)) return false;
  if (!GetCount(&in, &count)) return false;
  frame->clicks.resize(count);
  for (LiveClick& click : frame->clicks)
    if (!GetClick(&in, &click)) return false;
  return in.done();
}

std::vector<uint8_t> EncodeState(const gauge_host::Host& host, const std::vector<int>& lines) {
  std::vector<uint8_t> bytes;
  WireWriter out(&bytes);
  out.Signed(host.frame());
  out.Varint(host.gauges().size());
  for (size_t i = 0; i < host.gauges().size(); ++i) {
    const Gauge& gauge = *host.gauges()[i];
    out.Signed(i < lines.size() ? lines[i] : -1);
    out.String(gauge.name());
    out.String(gauge.plugin()->info().path);
    out.U8(gauge.destroyed() ? 1 : 0);
  }
  EncodePicture(host.panel(), &out);
  out.Varint(host.gauges().size());
  for (const auto& gauge : host.gauges()) EncodePicture(gauge->SurfacePicture(), &out);
  out.Varint(host.data().values().size());
  for (const auto& [tag, value] : host.data().values()) {
    out.Varint(tag);
    PutValue(value, &out);
  }
  return bytes;
}

bool DecodeState(const std::vector<uint8_t>& payload, LiveState* state) {
  WireReader in(payload);
  size_t count = 0;
  if (!GetInt(&in, &state->frame) || !GetCount(&in, &count)) return false;
  state->gauges.resize(count);
  for (LiveGauge& gauge : state->gauges) {
    uint8_t destroyed = 0;
    if (!GetInt(&in, &gauge.line) || !in.String(&gauge.name) || !in.String(&gauge.plugin) || !in.U8(&destroyed))
      return false;
    gauge.destroyed = destroyed != 0;
  }
  state->pictures.frame = state->frame;
  if (!DecodePicture(&in, &state->pictures.panel) || !GetCount(&in, &count) || count != state->gauges.size())
    return false;
  state->pictures.gauges.resize(count);
  for (gauge_host::Picture& picture : state->pictures.gauges)
    if (!DecodePicture(&in, &picture)) return false;
  if (!GetCount(&in, &count)) return false;
  for (size_t i = 0; i < count; ++i) {
    uint64_t tag = 0;
    DataValue value;
    if (!in.Varint(&tag) || tag > UINT32_MAX || !GetValue(&in, &value)) return false;
    state->values[FourCC(tag)] = value;
  }
  return in.done();
}

/* --- the worker ------------------------------------------------------------ */

constexpr size_t kHeader = 8;
constexpr size_t kFlushAt = 1u << 20;

/* The trace events as they are committed, batched onto the channel; see the
 * top of the file for when the batch goes. */
class Batch : public gauge_host::TraceSink, public gauge_host::CallObserver {
 public:
  explicit Batch(gauge_process::Channel* channel) : channel_(channel) {
    buffer_.reserve(kFlushAt + (64u << 10));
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
    if (event.kind == TraceEvent::Kind::kReport && event.code == gauge_host::ReportCode::kNoObject) ++noObjects_;
    std::lock_guard<std::mutex> lock(mutex_);
    /* The crash guard may read the batch at any moment: hide it while the
     * buffer might move, show it again at a frame boundary. */
    size_ = 0;
    WireWriter out(&buffer_);
    EncodeEvent(event, &out);
    gauge_process::MakeFrameHeader(kEventsMessage, uint32_t(buffer_.size() - kHeader), buffer_.data());
    data_ = buffer_.data();
    size_ = buffer_.size();
    if (buffer_.size() >= kFlushAt) SendLocked();
  }

  void Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    SendLocked();
  }

  /* Sends a message after everything batched before it. */
  void Send(uint32_t type, const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    SendLocked();
    channel_->Send(type, payload);
  }

  void BeforeCall(const Plugin*, const Gauge*, const char*) override {
    Flush();
    inCall_ = true;
  }
  void AfterCall(const Plugin*, const Gauge*, const char*) override { inCall_ = false; }
  void Threw(const Plugin*, const Gauge*, const char*, const std::string& what) override {
    Send(kExceptionMessage, std::vector<uint8_t>(what.begin(), what.end()));
    /* The plug-in's state is unknown after an exception left it: the worker ends here. */
    std::_Exit(4);
  }

  size_t noObjects() const { return noObjects_; }

 private:
  void Reset() {
    size_ = 0;
    buffer_.assign(kHeader, 0);
    data_ = buffer_.data();
  }
  void SendLocked() {
    if (buffer_.size() > kHeader) channel_->Send(kEventsMessage, buffer_.data() + kHeader, buffer_.size() - kHeader);
    Reset();
  }
  /* A call that runs long (or forever) still shows what it did so far. */
  void Beat() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(250));
      if (!stopping_ && inCall_) SendLocked();
    }
  }

  gauge_process::Channel* channel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<uint8_t> buffer_;
  const uint8_t* data_ = nullptr; /* what the crash guard writes: whole frames only */
  size_t size_ = 0;
  std::atomic<bool> inCall_{false};
  bool stopping_ = false;
  size_t noObjects_ = 0;
  std::thread heartbeat_;
};

Batch* liveBatch = nullptr;

/* exit() inside a callback: the supervisor still gets what was batched. */
void FlushAtExit() {
  if (liveBatch != nullptr) liveBatch->Flush();
}

/* The host of one worker, driven by the commands through the one frame
 * driver every front-end uses. */
class LiveHost {
 public:
  explicit LiveHost(Batch* batch) : batch_(batch) {}

  /* False with *error when the panel cannot be loaded. */
  bool Start(const LiveStart& start, std::string* error) {
    gauge_host::HostOptions options;
    options.pluginDirs = start.pluginDirs;
    options.assetDirs = start.assetDirs;
    options.observer = batch_;
    host_ = std::make_unique<gauge_host::Host>(options);
    host_->SetTraceSink(batch_, false);
    driver_ = std::make_unique<FrameDriver>(host_.get());
    driver_->Apply(start.initial);
    gauge_host::PanelDefinition panel;
    if (!gauge_host::ParsePanel(start.panelText, start.panelName, &panel, error)) return false;
    if (start.plugins.size() != panel.gauges.size()) {
      *error = start.panelName + ": " + std::to_string(panel.gauges.size()) + " gauges but " +
               std::to_string(start.plugins.size()) + " plug-ins to load";
      return false;
    }
    std::vector<Plugin*> pluginOf;
    for (size_t i = 0; i < panel.gauges.size(); ++i) {
      std::string why;
      Plugin* plugin = host_->LoadPlugin(start.plugins[i], &why);
      if (plugin == nullptr) {
        *error = start.panelName + ":" + std::to_string(panel.gauges[i].line) + ": " + why;
        return false;
      }
      pluginOf.push_back(plugin);
    }
    for (size_t i = 0; i < panel.gauges.size(); ++i) {
      std::string why;
      /* A gauge that writes no object is reported and left out, as LoadPanel does. */
      const size_t noObjects = batch_->noObjects();
      if (host_->AddGauge(pluginOf[i], panel.gauges[i].spec, &why) != nullptr) {
        lines_.push_back(int(i));
      } else if (batch_->noObjects() == noObjects) {
        *error = start.panelName + ":" + std::to_string(panel.gauges[i].line) + ": " + why;
        return false;
      }
    }
    host_->SetPanel(panel.width, panel.height, panel.background);
    return true;
  }

  void Frame(const LiveFrame& frame) {
    const int next = host_->frame() + 1;
    std::vector<gauge_engine::Click> clicks;
    for (const LiveClick& click : frame.clicks) clicks.push_back({click.gauge, click.x, click.y, "click"});
    Timeline timeline;
    for (const StateChange& change : frame.changes) timeline.AddChange(next, &change);
    std::string error;
    /* The front-end checked its clicks against the panel; one that no longer
     * resolves is reported, not sent somewhere else. */
    bool resolved = true;
    for (const gauge_engine::Click& click : clicks) {
      Timeline one;
      one.AddClick(next, &click);
      if (!driver_->Resolve(one, "view", &error)) {
        host_->AddReport(gauge_host::Severity::kError, gauge_host::ReportCode::kNoGauge, error);
        resolved = false;
      }
    }
    if (resolved)
      for (const gauge_engine::Click& click : clicks) timeline.AddClick(next, &click);
    driver_->Frame(timeline);
  }

  void Click(const LiveClick& click) {
    if (click.gauge.empty()) host_->ClickPanel(click.x, click.y);
    else host_->ClickGauge(host_->FindGauge(click.gauge), click.x, click.y);
  }

  void Shutdown() {
    if (host_) host_->Shutdown();
  }

  std::vector<uint8_t> State() const { return EncodeState(*host_, lines_); }
  bool started() const { return host_ != nullptr; }

 private:
  Batch* batch_;
  std::unique_ptr<gauge_host::Host> host_;
  std::unique_ptr<FrameDriver> driver_;
  std::vector<int> lines_;
};

std::string Where(const std::string& plugin, const std::string& gauge, const std::string& name, int frame) {
  std::string text = plugin + kPluginSuffix + ", ";
  if (!gauge.empty()) text += "gauge '" + gauge + "', ";
  return text + name + ", frame " + std::to_string(frame);
}

}  // namespace

int RunLiveWorker(int argc, char** argv) {
  std::string error;
  std::unique_ptr<gauge_process::Channel> channel = gauge_process::ConnectToSupervisor(argc, argv, &error);
  if (!channel) {
    std::fprintf(stderr, "gauge-host: %s: %s\n", kLiveWorkerCommand, error.c_str());
    return 2;
  }
  gauge_process::InstallCrashGuard(channel.get());
  Batch batch(channel.get());
  liveBatch = &batch;
  std::atexit(FlushAtExit);
  int code = 0;
  {
    LiveHost host(&batch);
    const auto refuse = [&](const std::string& text) {
      /* What did load is shut down, so its DLLKill is in the trace. */
      host.Shutdown();
      batch.Send(kCannotRunMessage, std::vector<uint8_t>(text.begin(), text.end()));
      return 2;
    };
    for (bool done = false; !done;) {
      uint32_t type = 0;
      std::vector<uint8_t> payload;
      if (channel->Receive(&type, &payload, -1) != gauge_process::Channel::Status::kMessage) break;
      if (type != kStartCommand && !host.started()) {
        code = refuse("a command before the panel was loaded");
        break;
      }
      switch (type) {
        case kStartCommand: {
          LiveStart start;
          if (host.started() || !DecodeStart(payload, &start)) {
            code = refuse("a malformed or second start command");
            done = true;
          } else if (!host.Start(start, &error)) {
            code = refuse(error);
            done = true;
          } else {
            batch.Send(kStateReply, host.State());
          }
          break;
        }
        case kFrameCommand: {
          LiveFrame frame;
          if (!DecodeFrame(payload, &frame)) {
            code = refuse("a malformed frame command");
            done = true;
            break;
          }
          host.Frame(frame);
          batch.Send(kStateReply, host.State());
          break;
        }
        case kClickCommand: {
          LiveClick click;
          WireReader in(payload);
          if (!GetClick(&in, &click) || !in.done()) {
            code = refuse("a malformed click command");
            done = true;
            break;
          }
          host.Click(click);
          batch.Send(kStateReply, host.State());
          break;
        }
        case kShutdownCommand:
          host.Shutdown();
          batch.Send(kStateReply, host.State());
          done = true;
          break;
        default:
          code = refuse("an unknown command " + std::to_string(type));
          done = true;
          break;
      }
    }
  }
  batch.Flush();
  liveBatch = nullptr;
  return code;
}

/* --- the supervisor -------------------------------------------------------- */

LiveEngine::LiveEngine(Options options) : options_(std::move(options)) {}

LiveEngine::~LiveEngine() { End(); }

void LiveEngine::End() {
  if (!worker_) return;
  worker_->Kill();
  worker_->Wait();
  worker_.reset();
}

LiveReply LiveEngine::Start(const LiveStart& start) {
  LiveReply reply;
  std::string error;
  End();
  worker_ = gauge_process::Worker::Start(options_.program, {kLiveWorkerCommand}, &error);
  if (!worker_) {
    reply.verdict.kind = Verdict::Kind::kCannotRun;
    reply.verdict.text = "cannot start the engine's worker: " + error;
    return reply;
  }
  return Command(kStartCommand, EncodeStart(start), false);
}

LiveReply LiveEngine::Frame(const LiveFrame& frame) { return Command(kFrameCommand, EncodeFrame(frame), false); }

LiveReply LiveEngine::Click(const LiveClick& click) {
  std::vector<uint8_t> bytes;
  WireWriter out(&bytes);
  PutClick(click, &out);
  return Command(kClickCommand, bytes, false);
}

LiveReply LiveEngine::Shutdown() { return Command(kShutdownCommand, {}, true); }

/* Sends one command and takes in what the worker reports until its state
 * arrives or the worker is gone, watching the time of every call into
 * plug-in code as Supervise does for a whole run. */
LiveReply LiveEngine::Command(uint32_t type, const std::vector<uint8_t>& payload, bool last) {
  LiveReply reply;
  if (!worker_) {
    reply.verdict.kind = Verdict::Kind::kCannotRun;
    reply.verdict.text = "the engine's worker is not running";
    return reply;
  }
  struct {
    bool open = false;
    std::string plugin, gauge, name;
    int frame = 0;
    Clock::time_point since;
  } call;
  int& frame = frame_;
  bool decided = false;
  const auto decide = [&](Verdict::Kind kind, const std::string& detail) {
    if (decided) return;
    decided = true;
    reply.verdict.kind = kind;
    reply.verdict.frame = (call.open ? call.frame : frame) + options_.frameBase;
    const std::string where = call.open ? Where(call.plugin, call.gauge, call.name, call.frame + options_.frameBase)
                                        : "outside any plug-in call, frame " + std::to_string(frame + options_.frameBase);
    reply.verdict.text =
        kind == Verdict::Kind::kCannotRun ? detail : std::string(VerdictWord(kind)) + ": " + where + ": " + detail;
  };
  worker_->channel().Send(type, payload); /* a worker already gone shows as the channel closing */
  Clock::time_point lastWord = Clock::now();
  bool answered = false;
  while (!decided && !answered) {
    const auto now = Clock::now();
    int waitMs = 0;
    if (call.open) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - call.since).count();
      waitMs = int(std::max<int64_t>(0, options_.callbackTimeoutMs - spent));
    } else {
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastWord).count();
      waitMs = int(std::max<int64_t>(0, kEngineSilenceMs - quiet));
    }
    uint32_t got = 0;
    std::vector<uint8_t> message;
    const gauge_process::Channel::Status status = worker_->channel().Receive(&got, &message, waitMs);
    if (status == gauge_process::Channel::Status::kTimeout) {
      const auto later = Clock::now();
      if (call.open && later - call.since >= std::chrono::milliseconds(options_.callbackTimeoutMs)) {
        worker_->Kill();
        const int ms = options_.callbackTimeoutMs;
        decide(Verdict::Kind::kTimeout, "no return within " +
                                            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                                            " (the worker was ended)");
      } else if (!call.open && later - lastWord >= std::chrono::milliseconds(kEngineSilenceMs)) {
        worker_->Kill();
        decide(Verdict::Kind::kTimeout,
               "the engine sent nothing for " + std::to_string(kEngineSilenceMs / 1000) + " s (the worker was ended)");
      }
      continue;
    }
    if (status == gauge_process::Channel::Status::kClosed) {
      const gauge_process::ExitStatus exit = worker_->Wait();
      if (exit.kind == gauge_process::ExitStatus::Kind::kExited)
        decide(Verdict::Kind::kExited,
               "the worker ended with exit status " + std::to_string(exit.code) + (call.open ? " inside the call" : ""));
      else
        decide(Verdict::Kind::kCrashed, exit.Text());
      break;
    }
    lastWord = Clock::now();
    switch (got) {
      case kEventsMessage: {
        WireReader in(message);
        while (!in.done()) {
          TraceEvent event;
          if (!DecodeEvent(&in, &event)) {
            worker_->Kill();
            decide(Verdict::Kind::kCrashed, "the worker sent a malformed trace batch");
            break;
          }
          frame = event.frame;
          if (event.kind == TraceEvent::Kind::kCall) {
            call.open = true;
            call.plugin = event.pluginName;
            call.gauge = event.gaugeName;
            call.name = event.name;
            call.frame = event.frame;
            call.since = Clock::now();
          } else if (event.kind == TraceEvent::Kind::kReturn) {
            call.open = false;
          }
          reply.events.push_back(std::move(event));
        }
        break;
      }
      case gauge_process::kFaultMessage: {
        gauge_process::Fault fault;
        worker_->Kill();
        decide(Verdict::Kind::kCrashed, gauge_process::DecodeFault(message, &fault) ? gauge_process::DescribeFault(fault)
                                                                                    : "a fault it could not describe");
        break;
      }
      case kExceptionMessage:
        worker_->Kill();
        decide(Verdict::Kind::kException, "C++ exception: " + std::string(message.begin(), message.end()));
        break;
      case kCannotRunMessage:
        decide(Verdict::Kind::kCannotRun, std::string(message.begin(), message.end()));
        break;
      case kStateReply:
        if (!DecodeState(message, &reply.state)) {
          worker_->Kill();
          decide(Verdict::Kind::kCrashed, "the worker sent a malformed state");
        } else {
          reply.hasState = true;
          answered = true;
        }
        break;
      default: break;
    }
  }
  if (decided || last) End();
  return reply;
}

}  // namespace gauge_engine
