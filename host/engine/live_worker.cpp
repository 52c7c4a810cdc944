/* live_worker.cpp - the engine driven one command at a time in a worker
 * process, and its supervisor (see live_worker.h).
 *
 * The worker batches its trace events as the batch run's worker does
 * (event_batch.h); every reply goes after everything batched before it, so
 * it carries all the command produced. The supervisor's side watches the
 * worker as the batch run's does (worker_watch.h), one command at a time.
 */
#include "engine/live_worker.h"

#include <cstdio>

#include "engine/event_batch.h"
#include "engine/worker_watch.h"
#include "output/console.h"

namespace gauge_engine {

using gauge_host::DataValue;
using gauge_host::Gauge;
using gauge_host::TraceEvent;

namespace {

/* Numbered well above the batch run's messages, which share the channel's types. */
enum LiveMessage : uint32_t {
  // The enumerators after this one count up from it, so inserting one renumbers those that follow;
  // supervisor and worker must be built from the same list.
  kStartCommand = gauge_process::kFirstUserType + 48,
  kFrameCommand,
  kClickCommand,
  kShutdownCommand,
  kStateReply, /* the command ran: LiveState */
  kTimelineCommand,
};

// The largest list a reader accepts, 65536 items. It is tested on reading, before the count sizes
// a vector, so a garbled count cannot ask for a huge allocation.
constexpr size_t kMaxItems = 1u << 16;

/* --- the wire form of the commands and the state ------------------------ */

void PutValue(const DataValue& value, WireWriter* out) {
  // The type byte tells GetValue which form follows: 1 an integer, 2 a real. 0 is not written, and
  // GetValue refuses it.
  out->U8(value.type == DataValue::Type::kInt ? 1 : 2);
  if (value.type == DataValue::Type::kInt) out->Signed(value.intValue);
  else out->Real(value.realValue);
}

// The wire carries 64 bits, so the range is tested before narrowing: 2147483648 is refused rather
// than turned into a negative number. On failure *value keeps what it had.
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
  // The type is tested first, so an unknown one is refused before anything is read as a real.
  if (type != 2 || !in->Real(&real)) return false;
  *value = DataValue::Real(real);
  return true;
}

// Each list length read from the wire passes through here before a resize or a loop uses it.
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

// On failure the strings read so far stay in *texts; the callers give up the whole message then.
bool GetStrings(WireReader* in, std::vector<std::string>* texts) {
  size_t count = 0;
  if (!GetCount(in, &count)) return false;
  texts->resize(count);
  for (std::string& text : *texts)
    if (!in->String(&text)) return false;
  return true;
}

// Nothing in the bytes names the fields, so GetChange must read them in exactly this order; a
// field added here needs its counterpart there at the same place.
void PutChange(const StateChange& change, WireWriter* out) {
  out->Varint(change.data.size());
  for (const auto& [tag, value] : change.data) {
    out->Varint(tag);
    // 0 stands for a tag to erase and has no value after it; 1 is followed by the value.
    out->U8(value ? 1 : 0);
    if (value) PutValue(*value, out);
  }
  out->Varint(change.answers.size());
  for (const auto& [tag, how] : change.answers) {
    out->Varint(tag);
    out->U8(uint8_t(how));
  }
  // Two nested optionals make three cases: 0 the change leaves the query alone, 1 it makes the
  // query unset, 2 a value follows. A queryB holding 7 goes out as 2 and then 7; one whose inner
  // optional is empty goes out as 1 alone.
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
    // The tag travels as a 64-bit varint, so it is held to 32 bits before the cast to FourCC
    // below; otherwise a larger number could pass for another tag.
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
    // The bound keeps the cast below to the values 0 to 2. An Override with a higher number would
    // be refused here until the bound is raised with it.
    if (!in->Varint(&tag) || tag > UINT32_MAX || !in->U8(&how) || how > 2) return false;
    change->answers.emplace_back(FourCC(tag), gauge_host::DataStore::Override(how));
  }
  uint8_t a = 0, b = 0;
  if (!in->U8(&a) || a > 2) return false;
  // Assigning an empty inner optional leaves the outer one set, which means "make it unset".
  // Assigning std::nullopt would clear the outer one and mean "no change" instead.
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

void PutClick(const Click& click, WireWriter* out) {
  out->String(click.gauge);
  out->Signed(click.x);
  out->Signed(click.y);
  // Where the click was given travels too, because the worker checks the click and words the
  // refusal.
  out->String(click.where);
}

bool GetClick(WireReader* in, Click* click) {
  return in->String(&click->gauge) && GetInt(in, &click->x) && GetInt(in, &click->y) && in->String(&click->where);
}

void PutClicks(const std::vector<Click>& clicks, WireWriter* out) {
  out->Varint(clicks.size());
  for (const Click& click : clicks) PutClick(click, out);
}

bool GetClicks(WireReader* in, std::vector<Click>* clicks) {
  size_t count = 0;
  if (!GetCount(in, &count)) return false;
  clicks->resize(count);
  for (Click& click : *clicks)
    if (!GetClick(in, &click)) return false;
  return true;
}

// One form serves three commands: a frame to draw, an entry of the timeline, and a click between
// frames, which fills in just the source and the clicks.
void PutFrame(const LiveFrame& frame, WireWriter* out) {
  out->Signed(frame.frame);
  out->String(frame.source);
  out->Varint(frame.changes.size());
  for (const StateChange& change : frame.changes) PutChange(change, out);
  PutClicks(frame.clicks, out);
}

bool GetFrame(WireReader* in, LiveFrame* frame) {
  size_t count = 0;
  if (!GetInt(in, &frame->frame) || !in->String(&frame->source) || !GetCount(in, &count)) return false;
  frame->changes.resize(count);
  for (StateChange& change : frame->changes)
    if (!GetChange(in, &change)) return false;
  return GetClicks(in, &frame->clicks);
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
  // The && chain reads the fields in the order EncodeStart wrote them and stops at the first that
  // fails. The panel text is given a limit of its own, 16u << 20 or 16777216, where the other
  // strings take String's default.
  return GetStrings(&in, &start->paths.plugins) && GetStrings(&in, &start->paths.assets) &&
         in.String(&start->panelText, 16u << 20) && in.String(&start->panelName) && GetStrings(&in, &start->plugins) &&
         GetChange(&in, &start->initial) && in.done();
}

std::vector<uint8_t> EncodeFrames(const std::vector<LiveFrame>& frames) {
  std::vector<uint8_t> bytes;
  WireWriter out(&bytes);
  out.Varint(frames.size());
  for (const LiveFrame& frame : frames) PutFrame(frame, &out);
  return bytes;
}

// An empty list decodes well and gives no frames; the commands that need exactly one entry check
// that themselves.
bool DecodeFrames(const std::vector<uint8_t>& payload, std::vector<LiveFrame>* frames) {
  WireReader in(payload);
  size_t count = 0;
  if (!GetCount(&in, &count)) return false;
  frames->resize(count);
  for (LiveFrame& frame : *frames)
    if (!GetFrame(&in, &frame)) return false;
  return in.done();
}

/* What a command leaves for the front-end to show, with what it refused
 * and the clicks it delivered. */
struct Outcome {
  std::string refused;
  std::vector<Click> delivered;
};

// Needs a loaded or at least created host. DecodeState reads these fields back in the same order,
// so the two change together.
std::vector<uint8_t> EncodeState(const gauge_host::Host& host, const Outcome& outcome) {
  std::vector<uint8_t> bytes;
  WireWriter out(&bytes);
  out.String(outcome.refused);
  PutClicks(outcome.delivered, &out);
  out.Signed(host.frame());
  out.Varint(host.gauges().size());
  for (const auto& placed : host.gauges()) {
    const Gauge& gauge = *placed;
    out.Signed(gauge.spec().line);
    out.String(gauge.name());
    out.String(gauge.plugin()->info().path);
    // Destroyed gauges stay in the list with this flag, so the gauge entries and the pictures
    // below keep the same indexes.
    out.U8(gauge.destroyed() ? 1 : 0);
  }
  EncodePicture(host.panel(), &out);
  // The count goes out a second time ahead of the pictures, and DecodeState refuses the state when
  // the two differ.
  out.Varint(host.gauges().size());
  for (const auto& gauge : host.gauges()) EncodePicture(gauge->SurfacePicture(), &out);
  out.Varint(host.data().values().size());
  for (const auto& [tag, value] : host.data().values()) {
    out.Varint(tag);
    PutValue(value, &out);
  }
  return bytes;
}

// Fills *reply as it reads, so after a failure it may hold half a state; Command sets hasState
// only once this has returned true.
bool DecodeState(const std::vector<uint8_t>& payload, LiveReply* reply) {
  WireReader in(payload);
  LiveState* state = &reply->state;
  size_t count = 0;
  if (!in.String(&reply->refused) || !GetClicks(&in, &reply->delivered) || !GetInt(&in, &state->frame) ||
      !GetCount(&in, &count))
    return false;
  state->gauges.resize(count);
  for (LiveGauge& gauge : state->gauges) {
    uint8_t destroyed = 0;
    if (!GetInt(&in, &gauge.line) || !in.String(&gauge.name) || !in.String(&gauge.plugin) || !in.U8(&destroyed))
      return false;
    gauge.destroyed = destroyed != 0;
  }
  // The pictures' frame number is not sent separately: it is the state's own.
  state->pictures.frame = state->frame;
  // Picture i belongs to gauge i, so a picture count other than the gauge count makes the whole
  // state unusable.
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
  LiveHost(EventBatch* batch, gauge_host::HostOptions::SurfaceGuard guard) : batch_(batch), guard_(guard) {}

  /* Loads the panel through the host's one panel loader, as `run` does;
   * false with *error when it cannot be loaded. */
  bool Start(const LiveStart& start, std::string* error) {
    gauge_host::HostOptions options;
    options.pluginDirs = start.paths.plugins;
    options.assetDirs = start.paths.assets;
    // As observer the batch learns when a call into plug-in code begins and ends, which is what
    // lets it report long calls to the supervisor.
    options.observer = batch_;
    options.surfaceGuard = guard_;
    host_ = std::make_unique<gauge_host::Host>(options);
    // The sink and the initial state are set before the panel loads, so the trace includes the
    // loading and the plug-ins already meet that state. If loading fails, host_ stays set and
    // Shutdown() can still close what did load.
    host_->SetTraceSink(batch_, false);
    driver_ = std::make_unique<FrameDriver>(host_.get());
    driver_->Apply(start.initial);
    return host_->LoadPanelText(start.panelText, start.panelName, "", error, &start.plugins);
  }

  /* Takes the entries as the timeline when every click resolves. */
  void SetTimeline(std::vector<LiveFrame>&& entries) {
    // The new timeline is built aside and replaces the old one only when every entry has resolved;
    // after a refusal the old one plays on unchanged.
    auto next = std::make_unique<Played>();
    // The entries are moved in before any address is taken: the timeline points into this vector,
    // which must not grow or be replaced afterwards. Moving the unique_ptr at the end leaves those
    // addresses as they are.
    next->entries = std::move(entries);
    for (const LiveFrame& entry : next->entries) {
      // Each entry is resolved in a timeline of its own, so that a refusal carries that entry's
      // source as its prefix.
      gauge_engine::Timeline one;
      for (const Click& click : entry.clicks) one.AddClick(entry.frame, &click);
      if (!driver_->Resolve(one, entry.source, &outcome_.refused)) return;
      for (const StateChange& change : entry.changes) next->timeline.AddChange(entry.frame, &change);
      for (const Click& click : entry.clicks) next->timeline.AddClick(entry.frame, &click);
    }
    played_ = std::move(next);
  }

  void Frame(const LiveFrame& frame) {
    // The host's own count decides the number: after frame 4 this is 5, whatever frame.frame says.
    const int next = host_->frame() + 1;
    gauge_engine::Timeline timeline;
    const gauge_engine::Timeline::Entry& planned = played_->timeline.At(next);
    // Planned changes go in before the command's, so when both set the same tag, say to 1 and then
    // to 2, the command's 2 comes last. The planned clicks are passed on by their old pointers,
    // since the driver looks up a click's target by its address and these were resolved in
    // SetTimeline.
    for (const StateChange* change : planned.changes) timeline.AddChange(next, change);
    for (const StateChange& change : frame.changes) timeline.AddChange(next, &change);
    for (const Click* click : planned.clicks) timeline.AddClick(next, click);
    gauge_engine::Timeline extra;
    for (const Click& click : frame.clicks) extra.AddClick(next, &click);
    // The command's clicks are taken all together or not at all. When one is refused the frame is
    // still drawn, with the planned changes and clicks and the command's changes, and the reply
    // carries the refusal.
    if (driver_->Resolve(extra, frame.source, &outcome_.refused))
      for (const Click& click : frame.clicks) timeline.AddClick(next, &click);
    driver_->Frame(timeline);
  }

  void ClickNow(const LiveFrame& clicks) {
    for (const Click& click : clicks.clicks) {
      Click delivered;
      // Stops at the first refusal but keeps what went before: of three clicks with the second
      // refused, one is reported delivered and the third is not tried.
      if (!driver_->ClickNow(click, clicks.source, &outcome_.refused, &delivered)) return;
      outcome_.delivered.push_back(std::move(delivered));
    }
  }

  void Shutdown() {
    // There is no host yet when the very first command is refused.
    if (host_) host_->Shutdown();
  }

  /* The state after a command, with what it refused and delivered; the
   * next command starts afresh. */
  std::vector<uint8_t> State() {
    // Needs a host, so the command loop turns away other commands until started() is true.
    std::vector<uint8_t> bytes = EncodeState(*host_, outcome_);
    outcome_ = {};
    return bytes;
  }
  bool started() const { return host_ != nullptr; }

 private:
  /* A timeline and the entries its pointers point into. */
  struct Played {
    std::vector<LiveFrame> entries;
    gauge_engine::Timeline timeline;
  };

  EventBatch* batch_;
  gauge_host::HostOptions::SurfaceGuard guard_;
  // Declared before driver_, which points at it: members are destroyed in reverse order, so the
  // driver goes first.
  std::unique_ptr<gauge_host::Host> host_;
  std::unique_ptr<FrameDriver> driver_;
  // Starts as an empty timeline, so Frame can look up its entry before a timeline command has
  // come.
  std::unique_ptr<Played> played_ = std::make_unique<Played>();
  Outcome outcome_;
};

}  // namespace

// Returns 2 when there is no supervisor or a command was refused, else 0, also when the loop ends
// because no further message can be received.
int RunLiveWorker(int argc, char** argv) {
  std::string error;
  std::unique_ptr<gauge_process::Channel> channel = gauge_process::ConnectToSupervisor(argc, argv, &error);
  if (!channel) {
    gauge_output::Print(stderr, "gauge-host: %s: %s\n", kLiveWorkerCommand, error.c_str());
    return 2;
  }
  EngineSettings settings;
  // Starts after the program's name and hands over i itself, so that a setting can take more than
  // one argument.
  for (int i = 1; i < argc; ++i) TakeSettingsArgument(argc, argv, &i, &settings);
  // Under a debugger the crash guard stays out, so that it does not handle a fault the debugger is
  // there to show.
  if (!settings.debugger) gauge_process::InstallCrashGuard(channel.get());
  EventBatch batch(channel.get());
  int code = 0;
  {
    // The inner scope destroys the host while the batch still lives, because the host holds the
    // batch as sink and observer.
    LiveHost host(&batch, settings.surfaceGuard);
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
      // This break stands outside the switch and leaves the loop at once; the refusals inside the
      // switch need done, as a break there leaves only the switch.
      if (type != kStartCommand && !host.started()) {
        code = refuse("a command before the panel was loaded");
        break;
      }
      switch (type) {
        case kStartCommand: {
          LiveStart start;
          // A second start is refused without being decoded, since the host and its panel are made
          // once per worker.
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
        case kFrameCommand:
        case kClickCommand: {
          std::vector<LiveFrame> frames;
          if (!DecodeFrames(payload, &frames) || frames.size() != 1) {
            code = refuse(type == kFrameCommand ? "a malformed frame command" : "a malformed click command");
            done = true;
            break;
          }
          if (type == kFrameCommand) host.Frame(frames[0]);
          else host.ClickNow(frames[0]);
          batch.Send(kStateReply, host.State());
          break;
        }
        case kTimelineCommand: {
          std::vector<LiveFrame> entries;
          if (!DecodeFrames(payload, &entries)) {
            code = refuse("a malformed timeline command");
            done = true;
            break;
          }
          host.SetTimeline(std::move(entries));
          // A refused click is no reason to end: the refusal goes back inside the state and the
          // worker waits for the next command.
          batch.Send(kStateReply, host.State());
          break;
        }
        case kShutdownCommand:
          // Shutdown() leaves the host object in place, so the state can still be read from it for
          // the last reply.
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
  // Sends whatever was recorded after the last message, up to and including the host's
  // destruction.
  batch.Flush();
  return code;
}

/* --- the supervisor -------------------------------------------------------- */

LiveEngine::LiveEngine(Options options) : options_(std::move(options)) {}

LiveEngine::~LiveEngine() { End(); }

void LiveEngine::End() {
  if (!worker_) return;
  // The watch holds a pointer to the worker, so it goes first. The worker is then killed and
  // waited for before its object is released; a second call finds no worker and does nothing.
  watch_.reset();
  worker_->Kill();
  worker_->Wait();
  worker_.reset();
}

LiveReply LiveEngine::Start(const LiveStart& start) {
  LiveReply reply;
  std::string error;
  // A worker from an earlier Start is ended first, so one engine has at most one at a time.
  End();
  EngineSettings settings;
  settings.surfaceGuard = options_.surfaceGuard;
  settings.debugger = options_.debugger;
  std::vector<std::string> args = {kLiveWorkerCommand};
  AppendSettingsArguments(settings, &args);
  worker_ = gauge_process::Worker::Start(options_.program, args, options_.limits, &error);
  if (!worker_) {
    reply.verdict.kind = Verdict::Kind::kCannotRun;
    reply.verdict.text = "cannot start the engine's worker: " + error;
    return reply;
  }
  // A day, 86400000 ms, which still fits an int. Someone halted at a breakpoint would otherwise be
  // taken for a call over its budget or, by the silence limit below, for a worker that hangs.
  constexpr int kDebuggerPatienceMs = 24 * 3600 * 1000;
  watch_ = std::make_unique<WorkerWatch>(worker_.get(), options_.debugger ? kDebuggerPatienceMs : options_.callbackTimeoutMs,
                                         options_.frameBase);
  if (options_.debugger) watch_->SetSilenceLimit(kDebuggerPatienceMs);
  return Command(kStartCommand, EncodeStart(start), false);
}

LiveReply LiveEngine::Timeline(const std::vector<LiveFrame>& entries) {
  return Command(kTimelineCommand, EncodeFrames(entries), false);
}

LiveReply LiveEngine::Frame(const LiveFrame& frame) { return Command(kFrameCommand, EncodeFrames({frame}), false); }

// The frame number and the changes keep their defaults, as the worker's ClickNow reads neither.
LiveReply LiveEngine::Click(const gauge_engine::Click& click, const std::string& source) {
  LiveFrame clicks;
  clicks.source = source;
  clicks.clicks.push_back(click);
  return Command(kClickCommand, EncodeFrames({clicks}), false);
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
    if (got != kStateReply) {
      // The loop does not end here: it returns to Next, and the watch, now told of the fault,
      // brings it to its end.
      watch_->Corrupt("a frame of unknown type " + std::to_string(got));
      continue;
    }
    if (!DecodeState(message, &reply)) {
      watch_->Fail(Verdict::Kind::kCrashed, "the worker sent a malformed state");
    } else {
      reply.hasState = true;
      break;
    }
  }
  // The verdict is copied whole before the output is put into it; the other way round the copy
  // would overwrite the output.
  if (watch_->decided()) reply.verdict = watch_->verdict();
  /* What the command printed goes with its reply (after a fault, all up to the worker's end). */
  reply.verdict.output = watch_->TakeOutput();
  // Comes after the verdict and the output were taken, because End() destroys the watch that holds
  // them. From then on commands are answered with kCannotRun until the next Start.
  if (watch_->decided() || last) End();
  return reply;
}

}  // namespace gauge_engine
