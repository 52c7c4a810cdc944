/* fuzz.cpp - frames of random answers, vehicle values, clicks and surface
 * sizes from a printed seed, each frame announced as a scenario timeline
 * entry before it runs, so that the supervisor can write a scenario that
 * replays a failure with `gauge-host run` even when the worker died in it.
 * Each frame is a timeline entry run by the frame driver, as `gauge-host
 * run` runs the scenario, so the replay meets the plug-in the same way. */
#include "app/validate/fuzz.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "app/validate/session.h"
#include "formats/formats_io.h"
#include "output/text.h"

namespace gauge_validate {

namespace {

using nlohmann::json;

/* A string as JSON, as nlohmann writes it. */
std::string Quoted(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return gauge_output::DumpJson(json(text));
  return '"' + text + '"';
}

/* A double as nlohmann writes it (its shortest form, "1.0" for one). */
std::string RealJson(double value) { return json(value).dump(); }

/* A typed value of the scenario format as JSON, and the same applied to the host. */
std::string RandomValue(std::mt19937_64& random, gauge_host::DataValue* value) {
  const double inf = std::numeric_limits<double>::infinity();
  std::uniform_int_distribution<int> pick(0, 11);
  switch (pick(random)) {
    case 0: *value = gauge_host::DataValue::Real(std::nan("")); return "{\"real\":\"nan\"}";
    case 1: *value = gauge_host::DataValue::Real(inf); return "{\"real\":\"inf\"}";
    case 2: *value = gauge_host::DataValue::Real(-inf); return "{\"real\":\"-inf\"}";
    case 3: *value = gauge_host::DataValue::Real(4.9e-324); return "{\"real\":" + RealJson(4.9e-324) + "}";
    case 4: *value = gauge_host::DataValue::Real(1e300); return "{\"real\":" + RealJson(1e300) + "}";
    case 5: *value = gauge_host::DataValue::Int(INT_MIN); return "{\"int\":" + std::to_string(INT_MIN) + "}";
    case 6: *value = gauge_host::DataValue::Int(INT_MAX); return "{\"int\":" + std::to_string(INT_MAX) + "}";
    case 7: case 8: {
      const int32_t v = std::uniform_int_distribution<int32_t>(-400, 400)(random);
      *value = gauge_host::DataValue::Int(v);
      return "{\"int\":" + std::to_string(v) + "}";
    }
    default: {
      /* A short decimal, so the scenario reads back the same double. */
      const double v = double(std::uniform_int_distribution<int32_t>(-50000, 50000)(random)) / 100.0;
      *value = gauge_host::DataValue::Real(v);
      return "{\"real\":" + RealJson(v) + "}";
    }
  }
}

}  // namespace

void FuzzEntry::Data(const std::string& tag, std::string valueJson) { data_.push_back({tag, std::move(valueJson)}); }
void FuzzEntry::Answer(const std::string& tag, const char* how) { answers_.push_back({tag, '"' + std::string(how) + '"'}); }
void FuzzEntry::Vehicle(std::string queryA, std::string queryB) {
  queryA_ = std::move(queryA);
  queryB_ = std::move(queryB);
}
void FuzzEntry::Click(const std::string& gauge, int32_t x, int32_t y) {
  if (!clicks_.empty()) clicks_ += ',';
  clicks_ += "{\"gauge\":" + Quoted(gauge) + ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
}

std::string FuzzEntry::Text(int frame) const {
  /* An object's keys as nlohmann keeps them: in the order of their text. */
  const auto object = [](std::vector<std::pair<std::string, std::string>> members) {
    std::sort(members.begin(), members.end());
    std::string text = "{";
    for (const auto& [key, value] : members) text += (text.size() > 1 ? "," : "") + Quoted(key) + ":" + value;
    return text + "}";
  };
  std::string text = "{";
  if (!answers_.empty()) text += "\"answers\":" + object(answers_) + ",";
  if (!clicks_.empty()) text += "\"clicks\":[" + clicks_ + "],";
  if (!data_.empty()) text += "\"data\":" + object(data_) + ",";
  text += "\"frame\":" + std::to_string(frame);
  if (!queryA_.empty()) text += ",\"vehicle\":{\"queryA\":" + queryA_ + ",\"queryB\":" + queryB_ + "}";
  return text + "}";
}

std::string FuzzPanelText(const std::string& pluginPath, const std::vector<GaugeSpec>& gauges) {
  uint32_t width = 1, height = 1;
  for (const GaugeSpec& g : gauges) {
    width = std::max<uint32_t>(width, uint32_t(g.x) + g.width);
    height = std::max<uint32_t>(height, uint32_t(g.y) + g.height);
  }
  std::string text = "# Made by gauge-host validate: the gauges of a fuzz run.\n";
  text += "panel " + std::to_string(width) + " " + std::to_string(height) + "\n";
  for (const GaugeSpec& g : gauges) {
    text += "gauge \"" + pluginPath + "\" type " + FourCCText(g.type) + " signature " + FourCCText(g.signature) +
            " at " + std::to_string(g.x) + " " + std::to_string(g.y) + " size " + std::to_string(g.width) + " " +
            std::to_string(g.height) + " name " + g.name + "\n";
    for (const gauge_host::Keyword& k : g.keywords) text += "  " + FourCCText(k.code) + " " + k.value + "\n";
    text += "end\n";
  }
  return text;
}

bool WriteFuzzScenario(const std::string& dir, const std::string& panelText, const std::vector<std::string>& entries,
                       int frames, uint64_t seed, std::string* scenarioPath, std::string* error) {
  std::error_code code;
  std::filesystem::create_directories(std::filesystem::u8path(dir), code);
  if (code) return *error = dir + ": cannot make the directory: " + code.message(), false;
  json scenario;
  scenario["description"] = "Replays fuzz seed " + std::to_string(seed) + " of gauge-host validate up to frame " +
                            std::to_string(frames) + "; passes once the fault is mended.";
  scenario["panel"] = "panel.txt";
  scenario["frames"] = std::max(frames, 1);
  json timeline = json::array();
  for (const std::string& entry : entries) {
    json e = json::parse(entry, nullptr, false);
    if (!e.is_discarded() && e.size() > 1 && e.value("frame", 0) <= frames) timeline.push_back(e);
  }
  scenario["timeline"] = timeline;
  scenario["expect"] = json::array({json{{"noReports", "error"}}});
  const std::string panelPath = dir + "/panel.txt";
  *scenarioPath = dir + "/scenario.json";
  /* Each file whole or not at all, never through a link planted beside it. */
  for (const auto& [path, text] : {std::pair{panelPath, panelText}, {*scenarioPath, gauge_output::DumpJson(scenario, 1) + "\n"}})
    if (!gauge_formats::WriteFileAtomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error))
      return false;
  return true;
}

namespace {

/* The fuzz host's trace, which keeps no event: a long run must not hold its
 * whole trace. What the fuzz reads of it is kept as it streams by. */
class FuzzTrace : public gauge_host::TraceSink {
 public:
  void Write(const TraceEvent& event) override {
    if (event.kind == TraceEvent::Kind::kReport)
      reports.push_back(gauge_host::ReportOf(event));
    else if (event.kind == TraceEvent::Kind::kMessageSent && event.message.id == kMessageGetData)
      tags.insert(event.message.dataTag);
  }
  std::vector<gauge_host::Report> reports; /* since the last judgement */
  std::set<FourCC> tags;                   /* the data tags the gauges asked for ("getd") so far */
};

CheckResult Fuzz(const CheckContext& context) {
  std::mt19937_64 random(context.seed);
  FuzzTrace trace; /* outlives the host, which still writes to it as it shuts down */
  Session s(context);
  s.host().SetTraceSink(&trace, false);
  if (!s.Load()) return Fail(s.error());
  /* Two gauges of random size per kind, side by side on the panel. */
  std::vector<GaugeSpec> gauges;
  int32_t x = 0;
  for (int copy = 0; copy < 2; ++copy)
    for (GaugeSpec spec : context.specs) {
      spec.width = std::uniform_int_distribution<uint32_t>(1, copy == 0 ? 160 : 400)(random);
      spec.height = std::uniform_int_distribution<uint32_t>(1, copy == 0 ? 80 : 300)(random);
      spec.pitch = 0;
      spec.x = x;
      spec.y = 0;
      spec.name = "g" + std::to_string(gauges.size() + 1);
      x += int32_t(spec.width);
      gauges.push_back(spec);
    }
  if (gauges.empty()) return Fail("the plug-in registered no kind to place");
  if (context.listener != nullptr) context.listener->FuzzPanel(FuzzPanelText(context.pluginPath, gauges));
  std::vector<Gauge*> placed;
  for (const GaugeSpec& spec : gauges) {
    context.Progress("placing fuzz gauge " + spec.name);
    Gauge* gauge = s.host().AddGauge(s.plugin(), spec, nullptr);
    if (gauge == nullptr) return Fail("gauge " + spec.name + " could not be placed");
    placed.push_back(gauge);
  }
  std::vector<FourCC> tags;
  CheckResult warned;
  for (int frame = 1; frame <= context.frames; ++frame) {
    FuzzEntry entry;
    StateChange change;
    std::vector<Click> clicks;
    std::bernoulli_distribution often(0.3), sometimes(0.1), rarely(0.03);
    if (frame == 2) tags.assign(trace.tags.begin(), trace.tags.end());
    for (FourCC tag : tags) {
      if (often(random)) {
        gauge_host::DataValue value;
        entry.Data(FourCCText(tag), RandomValue(random, &value));
        change.data.push_back({tag, value});
      }
      if (rarely(random)) {
        static const char* const kAnswers[] = {"normal", "unanswered", "other-type"};
        const int how = std::uniform_int_distribution<int>(0, 2)(random);
        entry.Answer(FourCCText(tag), kAnswers[how]);
        change.answers.push_back({tag, gauge_host::DataStore::Override(how)});
      }
    }
    if (sometimes(random)) {
      /* Whole and half numbers, NaN and unset: exact in single precision and in JSON. */
      const int kind = std::uniform_int_distribution<int>(0, 5)(random);
      std::optional<float> a;
      std::string queryA, queryB;
      if (kind == 0) queryA = "\"unset\"";
      else if (kind == 1) a = std::numeric_limits<float>::quiet_NaN(), queryA = "\"nan\"";
      else a = float(std::uniform_int_distribution<int>(-200, 200)(random)) / 2.0f, queryA = RealJson(*a);
      std::optional<int32_t> b;
      if (kind == 2) queryB = "\"unset\"";
      else b = std::uniform_int_distribution<int32_t>(-3, 3)(random), queryB = std::to_string(*b);
      entry.Vehicle(queryA, queryB);
      change.queryA.emplace(a);
      change.queryB.emplace(b);
    }
    if (often(random)) {
      /* On the surface only: a scenario's clicks must land on their gauge
       * (clicks.outside tries the rest). */
      const int count = std::uniform_int_distribution<int>(1, 6)(random);
      for (int i = 0; i < count; ++i) {
        Gauge* gauge = placed[std::uniform_int_distribution<size_t>(0, placed.size() - 1)(random)];
        const int32_t cx = std::uniform_int_distribution<int32_t>(0, int32_t(gauge->spec().width) - 1)(random);
        const int32_t cy = std::uniform_int_distribution<int32_t>(0, int32_t(gauge->spec().height) - 1)(random);
        clicks.push_back({gauge->name(), cx, cy, "fuzz click"});
        entry.Click(gauge->name(), cx, cy);
      }
    }
    /* Every frame is announced, changes or not, so a crash names its frame. */
    if (context.listener != nullptr) context.listener->FuzzFrame(entry.Text(frame));
    if (frame % 50 == 1) context.Progress("fuzz frame " + std::to_string(frame));
    if (!s.Frame(&change, clicks)) return Fail(s.error());
    /* Judge every frame, so the failing frame is the first with an error. */
    CheckResult judged = JudgeReports(trace.reports, "", {ReportCode::kMissingFile});
    trace.reports.clear();
    if (judged.status == Status::kFail) {
      judged.seed = context.seed;
      judged.frames = frame;
      judged.failingFrame = frame;
      judged.evidence = "seed " + std::to_string(context.seed) + ", " + judged.evidence;
      return judged;
    }
    if (judged.status == Status::kWarn && warned.status == Status::kPass) warned = judged;
  }
  if (warned.status == Status::kWarn) {
    warned.evidence = "seed " + std::to_string(context.seed) + ", " + warned.evidence;
    warned.seed = context.seed;
    warned.frames = context.frames;
    return warned;
  }
  CheckResult result = Pass("seed " + std::to_string(context.seed) + ": " + std::to_string(context.frames) + " frames on " +
                            std::to_string(placed.size()) + " gauges of random sizes caused no fault");
  result.seed = context.seed;
  result.frames = context.frames;
  return result;
}

}  // namespace

std::vector<CheckInfo> FuzzChecks() {
  return {{"fuzz", "Fuzz",
           "Frames of random answers, vehicle values, clicks and surface sizes from a printed seed cause no fault.",
           Fuzz, 45}};
}

}  // namespace gauge_validate
