/* live_worker.cpp - the engine driven one command at a time in a worker
 * process, and its supervisor (see live_worker.h).
 *
 * The worker batches its trace events as the batch run's worker does
 * (event_batch.h); every reply goes after everything batched before it, so
 * it carries all the command produced. The supervisor's side watches the
 * worker as the batch run's does (worker_watch.h), one command at a time.
 */
#include "live_worker.h"

#include <cstdio>

#include "event_batch.h"
#include "panel.h"
#include "worker_watch.h"

namespace gauge_engine {

using gauge_host::DataValue;
using gauge_host::Gauge;
using gauge_host::Plugin;
using gauge_host::TraceEvent;

namespace {

/* Numbered well above the batch run's messages, which share the channel's types. */
enum LiveMessage : uint32_t {
  kStartCommand = gauge_process::kFirstUserType + 48,
  kFrameCommand,
  kClickCommand,
  kShutdownCommand,
  kStateReply, /* the command ran: LiveState */
};

constexpr size_t kMaxItems = 1u << 16;

/* --- the wire form of the commands and the state ------------------------ */

void PutValue(const DataValue& value, WireWriter* out) {
  out->U8(value.type == DataValue::Type::kInt ? 1 : 2);
  if (value.type == DataValue::Type::kInt) out->Signed(value.intValue);
  else out->Real(value.realValue);
}

bool GetInt(WireReader* in, int32_t* value) {
  int64_t number = 0;
  if (!in->Signed(&number) || number < INT32_MIN || number > INT32_MAX) return false;
  *value = int32_t(number);
  return true;
}

bool GetValue(WireReader* in, DataValue* value) {
  uint8_t type = 0;
  if (!in->U8(&type)) return false;
  if (type == 1) {
    int32_t number = 0;
    if (!GetInt(in, &number)) return false;
    *value = DataValue::Int(number);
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
  PutStrings(start.paths.plugins, &out);
  PutStrings(start.paths.assets, &out);
  out.String(start.panelText);
  out.String(start.panelName);
  PutStrings(start.plugins, &out);
  PutChange(start.initial, &out);
  return bytes;
}

bool DecodeStart(const std::vector<uint8_t>& payload, LiveStart* start) {
  WireReader in(payload);
  return GetStrings(&in, &start->paths.plugins) && GetStrings(&in, &start->paths.assets) &&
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

/* The host of one worker, driven by the commands through the one frame
 * driver every front-end uses. Its trace goes on to the batch. */
class LiveHost {
 public:
  explicit LiveHost(EventBatch* batch) : batch_(batch) {}

  /* False with *error when the panel cannot be loaded. */
  bool Start(const LiveStart& start, std::string* error) {
    gauge_host::HostOptions options;
    options.pluginDirs = start.paths.plugins;
    options.assetDirs = start.paths.assets;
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
      bool noObject = false;
      if (host_->AddGauge(pluginOf[i], panel.gauges[i].spec, &why, &noObject) != nullptr) {
        lines_.push_back(int(i));
      } else if (!noObject) {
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
  EventBatch* batch_;
  std::unique_ptr<gauge_host::Host> host_;
  std::unique_ptr<FrameDriver> driver_;
  std::vector<int> lines_;
};

}  // namespace

int RunLiveWorker(int argc, char** argv) {
  std::string error;
  std::unique_ptr<gauge_process::Channel> channel = gauge_process::ConnectToSupervisor(argc, argv, &error);
  if (!channel) {
    std::fprintf(stderr, "gauge-host: %s: %s\n", kLiveWorkerCommand, error.c_str());
    return 2;
  }
  gauge_process::InstallCrashGuard(channel.get());
  EventBatch batch(channel.get());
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
  return code;
}

/* --- the supervisor -------------------------------------------------------- */

LiveEngine::LiveEngine(Options options) : options_(std::move(options)) {}

LiveEngine::~LiveEngine() { End(); }

void LiveEngine::End() {
  if (!worker_) return;
  watch_.reset();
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
  watch_ = std::make_unique<WorkerWatch>(worker_.get(), options_.callbackTimeoutMs, options_.frameBase);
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
 * arrives or the worker is gone; the watch times every call into plug-in
 * code as it does for a whole run. */
LiveReply LiveEngine::Command(uint32_t type, const std::vector<uint8_t>& payload, bool last) {
  LiveReply reply;
  if (!worker_) {
    reply.verdict.kind = Verdict::Kind::kCannotRun;
    reply.verdict.text = "the engine's worker is not running";
    return reply;
  }
  worker_->channel().Send(type, payload); /* a worker already gone shows as the channel closing */
  watch_->Expect();
  const WorkerWatch::EventTaker take = [&](TraceEvent& event) {
    reply.events.push_back(std::move(event));
    event = TraceEvent(); /* each event of a reply as decoded on its own */
  };
  uint32_t got = 0;
  std::vector<uint8_t> message;
  while (watch_->Next(&got, &message, take)) {
    if (got != kStateReply) continue;
    if (!DecodeState(message, &reply.state)) {
      watch_->Fail(Verdict::Kind::kCrashed, "the worker sent a malformed state");
    } else {
      reply.hasState = true;
      break;
    }
  }
  if (watch_->decided()) reply.verdict = watch_->verdict();
  if (watch_->decided() || last) End();
  return reply;
}

}  // namespace gauge_engine
