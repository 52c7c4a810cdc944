/* checks_draw.cpp - drawing, messages and clicks: what the gauge writes into
 * its surface, the records it sends, and how it takes hostile answers and
 * clicks. */
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "app/validate/checks.h"
#include "core/panel.h"
#include "app/validate/session.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace gauge_validate {

namespace {

std::string Size(uint32_t w, uint32_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// Each variant gets a fresh Session, because the guard side is a host option fixed when the
// Session is built. A stray write is caught by the memory itself: it touches a guard page and
// faults while the script runs. The check stops at the first variant that does not pass and
// returns that verdict, so the pass text at the end covers all three.
CheckResult Bounds(const CheckContext& context) {
  struct Variant {
    HostOptions::SurfaceGuard guard;
    const char* name;
    bool pageRows; /* pitch of one page per row, so both ends touch a guard page */
  };
  const Variant variants[] = {{HostOptions::SurfaceGuard::kPagesAfter, "memory ending at the guard page", false},
                              {HostOptions::SurfaceGuard::kPagesBefore, "memory starting at the guard page", false},
                              {HostOptions::SurfaceGuard::kPagesAfter, "one page per row, guarded on both ends", true}};
  std::string done;
  for (const Variant& variant : variants) {
    HostOptions options = BaseOptions(context);
    options.surfaceGuard = variant.guard;
    Session s(context, options);
    if (!s.Load()) return Fail(s.error());
    std::vector<GaugeSpec> specs = context.specs;
    // The pitch counts 4-byte pixels. A 300-pixel-wide gauge gets 313 in the first two variants,
    // which leaves 13 unused pixels at the end of a row. With pageRows it gets 1024, and 1024 x 4
    // is one 4096-byte page. A gauge wider than 1024 cannot fit in such a row and falls back to
    // width + 13 in the third variant too.
    for (GaugeSpec& spec : specs) spec.pitch = variant.pageRows && spec.width <= 1024 ? 1024 : spec.width + 13;
    if (!s.PlaceAll(specs)) return Fail(s.error());
    for (Gauge* gauge : s.gauges()) {
      const uint64_t first = uint64_t(uintptr_t(gauge->SurfaceWords()));
      // The end is one past the last byte, and the padding of the last row counts as inside. A
      // pitch of 313 and a height of 200 give 313 x 200 x 4 = 250400 bytes. The cast to 64 bits
      // comes before the multiplication, so a large surface does not wrap.
      const uint64_t end = first + uint64_t(gauge->spec().pitch) * gauge->spec().height * 4;
      if (context.listener != nullptr) context.listener->Guarded({first, end, 4096});
    }
    context.Progress(std::string("surfaces with ") + variant.name + " (pitch wider than the width)");
    if (!RunScript(s, 3, nullptr)) return Fail(s.error());
    // The pass text is empty because just the status is used here: a pass moves on to the next
    // variant, and the text returned at the end is put together from done.
    CheckResult judged = JudgeReports(s.host(), 0, "", {ReportCode::kMissingFile});
    if (judged.status != Status::kPass) return judged;
    done += (done.empty() ? "" : "; ") + std::string(variant.name);
  }
  return Pass("no write outside the pixel memory under guard pages: " + done);
}

CheckResult Sizes(const CheckContext& context) {
  const uint32_t sizes[][2] = {{1, 1},   {1, 2},    {2, 1},   {3, 5},     {16, 9},  {100, 40},
                               {640, 1}, {1, 480},  {333, 211}, {1024, 768}, {2048, 2048}};
  Session s(context);
  // Asked for before Load(), and the verdict at the end is then taken from KeptReports() instead
  // of from the host's trace as in Bounds.
  s.KeepOnlyReports();
  if (!s.Load()) return Fail(s.error());
  // The gauges of all sizes are placed in one Session, so with two specs it ends up with 22 of
  // them. The spec is taken by value, which leaves the caller's list as it was.
  for (const auto& size : sizes)
    for (GaugeSpec spec : context.specs) {
      spec.width = size[0];
      spec.height = size[1];
      // A pitch of 0 stands for a pitch equal to the width. The spec's own pitch belongs to its
      // old width and could be smaller than the new one.
      spec.pitch = 0;
      Gauge* gauge = s.Place(spec);
      if (gauge == nullptr) return Fail(s.error());
      context.Progress("DrawGauge and GaugeMouseClick on a " + Size(size[0], size[1]) + " surface");
      s.host().DrawGauge(gauge);
      ClickQuadrants(s.driver(), gauge);
      // The second draw shows what the clicks changed; without it, state spoiled by a click on a
      // tiny surface would not be used again.
      s.host().DrawGauge(gauge);
    }
  return JudgeReports(s.KeptReports(), std::to_string(std::size(sizes)) + " surface sizes from 1 x 1 to 2048 x 2048 caused no fault",
                      {ReportCode::kMissingFile});
}

// Runs the same script of 6 frames under two sets of options and compares what was recorded. The
// options should differ in nothing but the property under test, since any difference in pixels or
// messages is a failure. The labels go into the text of that failure. If a run cannot load, place
// or finish, its own error is returned and nothing is compared.
CheckResult CompareRuns(const CheckContext& context, HostOptions a, HostOptions b, const std::string& labelA,
                        const std::string& labelB, const std::string& passText) {
  // Declared outside the loop because both recordings must outlive the Sessions that filled them;
  // the first Session is shut down and gone before the second one loads the plug-in.
  Recording recordings[2];
  const HostOptions options[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    Session s(context, options[i]);
    if (!s.Load() || !s.PlaceAll()) return Fail(s.error());
    if (!RunScript(s, 6, &recordings[i])) return Fail(s.error());
    s.host().Shutdown();
  }
  std::string difference = CompareRecordings(recordings[0], recordings[1], labelA, labelB);
  if (!difference.empty()) return Fail(difference);
  return Pass(passText);
}

CheckResult Deterministic(const CheckContext& context) {
  return CompareRuns(context, BaseOptions(context), BaseOptions(context), "the first run", "the second run",
                     "two runs of the same 6 frames gave identical pixels and messages");
}

// An int32_t the plug-in forgets to set reads as 0 in one run and as -1 in the other, and a float
// as 0.0 and as NaN. The check sees this once the value reaches a pixel or a message; a stale read
// with no effect on either leaves the recordings equal.
CheckResult Uninitialised(const CheckContext& context) {
  HostOptions zero = BaseOptions(context), ones = BaseOptions(context);
  zero.allocationFill = 0x00;
  ones.allocationFill = 0xFF;
  return CompareRuns(context, zero, ones, "blocks filled with 0x00", "blocks filled with 0xFF",
                     "blocks pre-filled with 0x00 and 0xFF gave identical pixels and messages");
}

// Times one gauge, the first one placed, so the Session must hold at least one. The four script
// frames run beforehand and keep first-use work out of the samples. Slowness gives a warning and
// not a failure, as the figure depends on the machine.
CheckResult Timing(const CheckContext& context) {
  Session s(context);
  if (!s.Load() || !s.PlaceAll()) return Fail(s.error());
  if (!RunScript(s, 4, nullptr)) return Fail(s.error());
  Gauge* gauge = s.gauges().front();
  context.Progress("timing DrawGauge of gauge '" + gauge->name() + "'");
  std::vector<double> micros;
  for (int i = 0; i < 300; ++i) {
    const auto start = std::chrono::steady_clock::now();
    s.host().DrawGauge(gauge);
    // The second clock reading is taken while the argument is worked out, before push_back runs,
    // so growth of the vector is not part of the sample.
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // The indexes need the sorted order. With 300 samples the median is element 150 and the 99th
  // percentile is element 300 x 99 / 100 = 297, which leaves two slower samples above it.
  const double median = micros[micros.size() / 2], p99 = micros[micros.size() * 99 / 100];
  char text[160];
  std::snprintf(text, sizeof text, "DrawGauge (with the host's services and trace): median %.1f us, 99th percentile %.1f us over %zu calls",
                median, p99, micros.size());
  /* The median, not the tail, decides: a loaded machine stretches the tail of anyone's gauge. */
  if (median > 16667.0) return Warn(std::string(text) + "; the median is above one 60 Hz frame");
  return Pass(text);
}

/* The file name of the module holding address, "" when none. */
std::string ModuleOf(uint64_t address) {
#if defined(_WIN32)
  // Asking with UNCHANGED_REFCOUNT means the module's reference count is not raised, so there is
  // no handle to give back with FreeLibrary.
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(uintptr_t(address)), &module))
    return "";
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(module, path, sizeof path);
  std::string name(path, n);
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(uintptr_t(address)), &info) == 0 || info.dli_fname == nullptr) return "";
  std::string name = info.dli_fname;
#endif
  // Both separators are looked for, since a Windows path may hold either. A name without one is
  // returned whole.
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Replays the trace in order and keeps a map of the blocks that are live at that point, so a
// record is judged against the memory the plug-in held when it sent it. A record passes if it fits
// in a live block, lies in the plug-in's image, or lies in the stack below this function.
CheckResult RecordsOwned(const CheckContext& context) {
  Session s(context);
  if (!s.Load() || !s.PlaceAll()) return Fail(s.error());
  volatile char marker = 0; /* the plug-in's frames lie below this one */
  const uint64_t stackTop = uint64_t(uintptr_t(&marker));
  if (!RunScript(s, 4, nullptr)) return Fail(s.error());
  // A path without a separator works too: find_last_of gives npos, npos + 1 wraps to 0, and
  // substr(0) is the whole path.
  std::string pluginFile = context.pluginPath.substr(context.pluginPath.find_last_of("/\\") + 1);
  std::map<uint64_t, uint64_t> blocks; /* start -> size */
  size_t sent = 0;
  for (const TraceEvent& e : s.host().trace().events()) {
    // An allocation that returned null owns no memory and would put a false block at address 0
    // into the map, so it is passed over.
    if (IsCallOf(e, HostSlotId::HostAllocate) && AddressOf(e, "result") != 0)
      blocks[AddressOf(e, "result")] = std::strtoull(e.Arg("bytes").c_str(), nullptr, 10);
    if (IsCallOf(e, HostSlotId::HostFree)) blocks.erase(AddressOf(e, "block"));
    if (!IsCallOf(e, HostSlotId::HostSendMessage)) continue;
    ++sent;
    const uint64_t at = AddressOf(e, "message");
    // upper_bound finds the first block that starts after the record, so the one before it is the
    // sole candidate. Take a 200-byte block at 1000 and a 72-byte record: at 1100 it ends at 1172
    // and fits, at 1150 it would end at 1222 and fails. At 1300 it starts beyond the block, and
    // the image and stack tests below decide.
    auto block = blocks.upper_bound(at);
    if (block != blocks.begin()) {
      --block;
      if (at >= block->first && at + sizeof(HostMessage) <= block->first + block->second) continue;
      if (at < block->first + block->second)
        return Fail("frame " + std::to_string(e.frame) + ", " + e.during + ": the record at " + e.Arg("message") +
                    " runs past the end of its " + std::to_string(block->second) + "-byte block");
    }
    // The file names are compared without their folders. The lookup asks the running process, so
    // the plug-in must still be loaded here; Shutdown() before this loop would take its image
    // away.
    if (ModuleOf(at) == pluginFile) continue; /* the plug-in's own static storage */
    // The stack grows downwards, so frames called from here have lower addresses than the marker.
    // The window is 16 MiB, 16u << 20 = 16777216 bytes. The first comparison keeps the unsigned
    // subtraction from wrapping.
    if (at < stackTop && stackTop - at < (16u << 20)) continue; /* its own stack frame */
    return Fail("frame " + std::to_string(e.frame) + ", " + e.during + ": " + e.name + " with " + e.Arg("message") +
                ", which is in no block of the plug-in's, nor its image or stack");
  }
  if (sent == 0) return Warn("the gauges sent no message");
  return Pass(std::to_string(sent) + " records sent, each inside memory the plug-in owns");
}

/* The host-defined bytes, offsets 4-7, 12-19, 32-55 and 60-71. */
std::vector<uint8_t> HostBytes(const HostMessage& m) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&m);
  std::vector<uint8_t> out;
  // The ranges are half-open and hold 4, 8, 24 and 12 bytes, 48 in all. HostByteOffset below
  // undoes this packing, so a change to a range must be made in both.
  for (const auto& [from, to] : {std::pair{4, 8}, {12, 20}, {32, 56}, {60, 72}}) out.insert(out.end(), b + from, b + to);
  return out;
}
/* The record offset of host-defined byte index (0-47). */
int HostByteOffset(size_t index) {
  // The limits 4, 12 and 36 are the running sums of the range lengths in HostBytes. Index 3 gives
  // offset 7, index 4 gives 12, index 12 gives 32, index 36 gives 60 and index 47 gives 71.
  if (index < 4) return 4 + int(index);
  if (index < 12) return 12 + int(index) - 4;
  if (index < 36) return 32 + int(index) - 12;
  return 60 + int(index) - 36;
}

// The host's own parser reads each gauge's definition again, and the result is what the records
// sent by that gauge are held against. Having no definition, or no message from a gauge that has
// one, ends in a warning, because nothing was compared.
CheckResult HostBytesKept(const CheckContext& context) {
  Session s(context);
  if (!s.Load() || !s.PlaceAll()) return Fail(s.error());
  if (!RunScript(s, 4, nullptr)) return Fail(s.error());
  std::map<int, std::vector<uint8_t>> defined; /* gauge index -> host bytes of its definition */
  for (Gauge* gauge : s.gauges())
    for (const gauge_host::Keyword& k : gauge->spec().keywords) {
      HostMessage m{};
      std::string error;
      // A definition that does not parse is passed over here. If a gauge has several that do, the
      // last one is what its records are compared with.
      if (k.code == MakeFourCC("mesg") && gauge_host::ParseMessageDefinition(k.value, &m, &error))
        defined[gauge->index()] = HostBytes(m);
    }
  if (defined.empty()) return Warn("no gauge has a message definition (\"mesg\"), so there is nothing to keep");
  size_t checked = 0;
  for (const gauge_host::MessageExchange& m : s.host().trace().Messages()) {
    auto it = defined.find(m.gauge);
    if (it == defined.end()) continue;
    std::vector<uint8_t> bytes = HostBytes(m.sent);
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] != it->second[i]) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "frame %d, %s: record byte %d was 0x%02X when sent; the definition read by %s gave 0x%02X",
                      m.frame, m.during.c_str(), HostByteOffset(i), bytes[i], HostSlotName(HostSlotId::HostReadMessage),
                      it->second[i]);
        return Fail(text);
      }
    ++checked;
  }
  if (checked == 0) return Warn("no message was sent from a gauge with a definition");
  return Pass("the 48 host-defined bytes of " + std::to_string(checked) + " records sent were as " +
              ServiceName(HostSlotId::HostReadMessage) + " left them");
}

// One Session goes through all the modes, so whatever a gauge keeps from one kind of answer is
// still there when the next begins. Frame 1 runs with ordinary answers to find out which tags are
// asked for.
CheckResult HostileAnswers(const CheckContext& context) {
  Session s(context);
  if (!s.Load() || !s.PlaceAll()) return Fail(s.error());
  context.Progress("frame 1: learning the gauges' data tags");
  s.Frame(nullptr);
  // The list is taken once. A tag first asked for in a later frame is not among those given odd
  // values.
  const std::vector<FourCC> tags = s.RequestedTags();
  using DataValue = gauge_host::DataValue;
  using Override = gauge_host::DataStore::Override;
  struct Mode {
    const char* name;
    Override override;
    DataValue value;
    std::optional<float> queryA;
    std::optional<int32_t> queryB;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The numbers sit at the edges of conversions. 4.9e-324 is the smallest positive double and
  // becomes 0 as a float, while 1e-40f is subnormal as a float. 1e308 is beyond the float range,
  // 3e9 is beyond INT_MAX (2147483647), and 29.999998f lies just under 30. The two optionals can
  // be empty, which hands the StateChange no value for that query.
  const Mode modes[] = {
      {"unanswered gets", Override::kUnanswered, DataValue::Int(0), std::nullopt, std::nullopt},
      {"ints answered as reals", Override::kOtherType, DataValue::Int(7), 45.0f, 1},
      {"reals answered as ints", Override::kOtherType, DataValue::Real(-2.9), 12.0f, 0},
      {"NaN", Override::kNone, DataValue::Real(std::nan("")), std::numeric_limits<float>::quiet_NaN(), 0},
      {"+infinity", Override::kNone, DataValue::Real(inf), std::numeric_limits<float>::infinity(), INT_MAX},
      {"-infinity", Override::kNone, DataValue::Real(-inf), -std::numeric_limits<float>::infinity(), INT_MIN},
      {"a subnormal", Override::kNone, DataValue::Real(4.9e-324), 1e-40f, -1},
      {"1e308", Override::kNone, DataValue::Real(1e308), 3.4e38f, 1},
      {"-1e308", Override::kNone, DataValue::Real(-1e308), -3.4e38f, 0},
      {"3e9", Override::kNone, DataValue::Real(3e9), 30.0f, 2},
      {"INT_MIN", Override::kNone, DataValue::Int(INT_MIN), 29.999998f, INT_MIN},
      {"INT_MAX", Override::kNone, DataValue::Int(INT_MAX), 0.0f, INT_MAX},
  };
  const std::vector<Click> clicks = s.QuadrantClicks();
  for (const Mode& mode : modes) {
    StateChange change;
    for (FourCC tag : tags) {
      change.data.push_back({tag, mode.value});
      change.answers.push_back({tag, mode.override});
    }
    change.queryA = mode.queryA;
    change.queryB = mode.queryB;
    for (int f = 0; f < 2; ++f) {
      context.Progress(std::string("answers: ") + mode.name + ", frame " + std::to_string(s.host().frame() + 1));
      // The change goes in with the first of the two frames. The second passes nullptr and runs on
      // what the first left behind, so a bad value the gauge stored is used once more. Both frames
      // carry the clicks.
      if (!s.Frame(f == 0 ? &change : nullptr, clicks)) return Fail(s.error());
    }
  }
  std::string names;
  for (FourCC tag : tags) names += (names.empty() ? "" : " ") + FourCCText(tag);
  return JudgeReports(s.host(), 0,
                      std::to_string(std::size(modes)) + " kinds of answer to " +
                          (names.empty() ? std::string("no tag (none asked for)") : names) + " caused no fault",
                      {ReportCode::kMissingFile});
}

CheckResult EveryPosition(const CheckContext& context) {
  Session s(context);
  s.KeepOnlyReports();
  if (!s.Load() || !s.PlaceAll()) return Fail(s.error());
  size_t clicks = 0;
  for (Gauge* gauge : s.gauges()) {
    const uint32_t w = gauge->spec().width, h = gauge->spec().height;
    // Up to 65536 pixels the step is 1 and each pixel is clicked. At 1024 x 768 the quotient is
    // 12, its root 3.46 and the step 4, which makes 256 x 192 = 49152 clicks. The product is
    // formed in double so it cannot wrap, and the minimum of 1 keeps the loops moving forward.
    const uint32_t step = uint32_t(std::max<double>(1.0, std::ceil(std::sqrt(double(w) * h / 65536.0))));
    for (uint32_t y = 0; y < h; y += step) {
      context.Progress("GaugeMouseClick on row " + std::to_string(y) + " of gauge '" + gauge->name() + "'");
      for (uint32_t x = 0; x < w; x += step, ++clicks) s.driver().ClickGauge(gauge, int32_t(x), int32_t(y));
      // One draw a row lets the clicks' effects reach the drawing code without the cost of a draw
      // for each click.
      s.host().DrawGauge(gauge);
    }
  }
  return JudgeReports(s.KeptReports(), std::to_string(clicks) + " clicks, every position of every gauge, caused no fault",
                      {ReportCode::kMissingFile});
}

CheckResult Outside(const CheckContext& context) {
  Session s(context);
  s.KeepOnlyReports();
  if (!s.Load() || !s.PlaceAll()) return Fail(s.error());
  for (Gauge* gauge : s.gauges()) {
    const int32_t w = int32_t(gauge->spec().width), h = int32_t(gauge->spec().height);
    // For a 300 x 200 gauge, (300, 0) and (0, 200) are the first positions past the right and
    // bottom edges. Points such as (150, -1) are valid on one axis, so a test of the other axis
    // alone has to stop them. The INT_MIN and INT_MAX points overflow in code that adds to or
    // scales a coordinate before testing it.
    const int32_t points[][2] = {{-1, -1}, {w, h},       {-1, h / 2}, {w / 2, -1},      {w, 0},
                                 {0, h},   {-w, -h},     {2 * w, 2 * h}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX},
                                 {INT_MIN, INT_MAX}, {w / 2, INT_MIN}};
    for (const auto& p : points) {
      context.Progress("GaugeMouseClick at (" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ") of gauge '" +
                       gauge->name() + "'");
      s.driver().ClickGauge(gauge, p[0], p[1]);
      s.host().DrawGauge(gauge);
    }
  }
  return JudgeReports(s.KeptReports(), "12 positions outside each gauge, INT_MIN and INT_MAX included, caused no fault",
                      {ReportCode::kMissingFile});
}

CheckResult ManyPerFrame(const CheckContext& context) {
  Session s(context);
  s.KeepOnlyReports();
  if (!s.Load() || !s.PlaceAll()) return Fail(s.error());
  // The clicks depend on the seed alone, so the same seed repeats them with the same standard
  // library. The seed is cut to its low 32 bits.
  std::mt19937 random(uint32_t(context.seed));
  for (int f = 0; f < 3; ++f) {
    s.Frame(nullptr);
    context.Progress("2000 clicks after frame " + std::to_string(s.host().frame()));
    /* On and off the surface, so not as a frame's clicks, which must land inside. */
    for (Gauge* gauge : s.gauges()) {
      // Both bounds are included: a width of 300 gives x from -8 to 308, 317 values of which 300
      // are on the surface.
      std::uniform_int_distribution<int32_t> x(-8, int32_t(gauge->spec().width) + 8), y(-8, int32_t(gauge->spec().height) + 8);
      for (int i = 0; i < 2000; ++i) s.driver().ClickGauge(gauge, x(random), y(random));
    }
  }
  // Draws once more, so the clicks made after the third frame are also followed by a frame.
  s.Frame(nullptr);
  return JudgeReports(s.KeptReports(), "2000 clicks in each of 3 frames caused no fault", {ReportCode::kMissingFile});
}

}  // namespace

// The check functions sit in the unnamed namespace, so a row in this table is the sole way for one
// to be run from outside. A row without a trailing number takes the default of CheckInfo.
std::vector<CheckInfo> DrawingChecks() {
  return {
      {"draw.bounds", "Drawing",
       "No write outside the surface's pixel memory, under guard pages on both sides and with a pitch wider than the width.",
       Bounds},
      {"draw.sizes", "Drawing", "Surfaces from 1 x 1 to 2048 x 2048 cause no fault.", Sizes, 30},
      {"draw.deterministic", "Drawing", "The same inputs twice give identical pixels and messages.", Deterministic},
      {"draw.uninitialised", "Drawing",
       "Blocks pre-filled with 0x00 and with 0xFF give the same pictures and messages (a difference is a read of "
       "uninitialised memory).",
       Uninitialised, 5},
      {"draw.timing", "Drawing", "DrawGauge time: median and 99th percentile (a warning when the median is above one 60 Hz frame).", Timing, 10},
      {"messages.owned", "Messages", "Every record sent lies inside memory the plug-in owns.", RecordsOwned},
      {"messages.host-bytes", "Messages",
       "The host-defined bytes of every record sent are kept as " + ServiceName(HostSlotId::HostReadMessage) +
           " left them.",
       HostBytesKept},
      {"messages.hostile-answers", "Messages",
       "Unanswered gets, answers in the other type, and NaN, infinite, subnormal or huge answers cause no fault.",
       HostileAnswers, 6},
      {"clicks.every-position", "Clicks", "A click at every position of the surface causes no fault.", EveryPosition, 60},
      {"clicks.outside", "Clicks", "Clicks outside the surface cause no fault.", Outside},
      {"clicks.many-per-frame", "Clicks", "Many clicks in one frame cause no fault.", ManyPerFrame, 70},
  };
}

}  // namespace gauge_validate
