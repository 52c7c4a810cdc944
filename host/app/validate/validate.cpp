/* validate.cpp - the validator's supervisor and worker: options, one worker
 * per check (per fuzz shard), started and watched by the engine
 * (check_worker.h), what its outcome means, the result lines, JSON and JUnit.
 */
#include "app/validate/validate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/validate/checks.h"
#include "app/validate/fuzz.h"
#include "core/host.h"
#include "core/panel.h"
#include "loader/plugin_library.h"
#include "output/shell_words.h"
#include "app/validate/session.h"

namespace gauge_validate {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

/* Fuzz runs in shards of at most this many frames, so that --jobs spreads it. */
constexpr int kFuzzShardFrames = 2500;

/* A fuzz worker writes each frame's timeline entry, one line, to this file in
 * its scratch directory before the frame runs, rather than sending it: a
 * message a frame would wake the supervisor thousands of times a shard, which
 * on a busy machine costs more than the frames. A write has reached the file
 * when it returns, so the entries survive a crash or a kill of the worker. */
constexpr const char* kFramesFile = "frames.jsonl";

/* The worker's side: unbuffered, so each entry is in the file before its frame runs. */
class FramesFile {
 public:
  explicit FramesFile(const std::string& dir) {
    std::error_code code;
    fs::create_directories(fs::u8path(dir), code);
    if (!code) file_ = std::fopen((fs::u8path(dir) / kFramesFile).string().c_str(), "wb");
    if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~FramesFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  FramesFile(const FramesFile&) = delete;
  FramesFile& operator=(const FramesFile&) = delete;
  /* False when there is no file (the entry must then be sent). */
  bool Write(const std::string& entry) {
    if (file_ == nullptr) return false;
    const std::string line = entry + "\n";
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) return true;
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }

 private:
  std::FILE* file_ = nullptr;
};

/* The worker's listener for the fuzz: frames go to the file, the rest (and
 * frames the file could not take) to the supervisor. */
class FramesToFile : public gauge_engine::CheckListener {
 public:
  FramesToFile(const std::string& dir, gauge_engine::CheckListener* sent) : file_(dir), sent_(sent) {}
  void Progress(const std::string& text) override { sent_->Progress(text); }
  void Guarded(const gauge_engine::GuardedSurface& surface) override { sent_->Guarded(surface); }
  void FuzzPanel(const std::string& text) override { sent_->FuzzPanel(text); }
  void FuzzFrame(const std::string& entry) override {
    if (!file_.Write(entry)) sent_->FuzzFrame(entry);
  }

 private:
  FramesFile file_;
  gauge_engine::CheckListener* sent_;
};

/* The supervisor's side, once the worker has ended. An entry is a JSON object
 * on one line; a torn last line (a worker killed inside its write) is left out. */
void ReadFramesFile(const std::string& dir, std::vector<std::string>* entries) {
  std::ifstream in(fs::u8path(dir) / kFramesFile, std::ios::binary);
  std::vector<std::string> read;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.front() == '{' && line.back() == '}') read.push_back(line);
  /* Entries the worker had to send came after its file failed: the file's are first. */
  entries->insert(entries->begin(), read.begin(), read.end());
}

json SpecToJson(const gauge_host::GaugeSpec& spec) {
  json keywords = json::array();
  for (const gauge_host::Keyword& k : spec.keywords)
    keywords.push_back({{"code", k.code}, {"value", k.value}, {"file", k.file}, {"line", k.line}, {"column", k.valueColumn}});
  return {{"name", spec.name}, {"type", spec.type}, {"signature", spec.signature}, {"x", spec.x}, {"y", spec.y},
          {"width", spec.width}, {"height", spec.height}, {"pitch", spec.pitch}, {"keywords", keywords}};
}

gauge_host::GaugeSpec SpecFromJson(const json& j) {
  gauge_host::GaugeSpec spec;
  spec.name = j.at("name").get<std::string>();
  spec.type = j.at("type").get<uint32_t>();
  spec.signature = j.at("signature").get<uint32_t>();
  spec.x = j.at("x").get<int32_t>();
  spec.y = j.at("y").get<int32_t>();
  spec.width = j.at("width").get<uint32_t>();
  spec.height = j.at("height").get<uint32_t>();
  spec.pitch = j.at("pitch").get<uint32_t>();
  for (const json& k : j.at("keywords"))
    spec.keywords.push_back({k.at("code").get<uint32_t>(), k.at("value").get<std::string>(),
                             k.at("file").get<std::string>(), k.at("line").get<int>(), k.at("column").get<int>()});
  return spec;
}

json ResultToJson(const CheckResult& r) {
  return {{"status", StatusName(r.status)}, {"evidence", r.evidence}, {"details", r.details},
          {"seed", r.seed},                 {"frames", r.frames},     {"failingFrame", r.failingFrame}};
}

CheckResult ResultFromJson(const json& j) {
  CheckResult r;
  const std::string status = j.at("status").get<std::string>();
  for (Status s : {Status::kPass, Status::kWarn, Status::kFail, Status::kCrashed, Status::kTimeout})
    if (status == StatusName(s)) r.status = s;
  r.evidence = j.at("evidence").get<std::string>();
  r.details = j.at("details").get<std::vector<std::string>>();
  r.seed = j.at("seed").get<uint64_t>();
  r.frames = j.at("frames").get<int>();
  r.failingFrame = j.at("failingFrame").get<int>();
  return r;
}

/* Checks that place gauges learn the default ones in the worker, by loading
 * the plug-in there; the loading and binding checks must meet a fresh library. */
bool PlacesGauges(const std::string& name) {
  return name.rfind("load.", 0) != 0 && name.rfind("bind.", 0) != 0 && name.rfind("init.", 0) != 0;
}

/* What a check told as it went, kept by the supervisor for its result line. */
struct Notes : gauge_engine::CheckListener {
  void Progress(const std::string& text) override { lastProgress = text; }
  void Guarded(const gauge_engine::GuardedSurface& surface) override { guarded.push_back(surface); }
  void FuzzPanel(const std::string& text) override { fuzzPanel = text; }
  void FuzzFrame(const std::string& entry) override { fuzzEntries.push_back(entry); }

  std::string lastProgress;
  std::vector<gauge_engine::GuardedSurface> guarded;
  std::string fuzzPanel;
  std::vector<std::string> fuzzEntries;
};

/* One unit of work: a check, or one shard of the fuzz run. */
struct Task {
  const CheckInfo* check = nullptr;
  int shard = 0;
  CheckContext context;
  CheckResult result;
  double seconds = 0;
  Notes notes;
};

CheckResult RunCheckHere(const CheckInfo& check, CheckContext context, gauge_engine::CheckListener* listener) {
  context.listener = listener;
  if (PlacesGauges(check.name) && context.specs.empty()) {
    std::string error;
    context.specs = DefaultSpecs(context, &error);
    if (context.specs.empty()) return CheckResult{Status::kFail, error, {}, 0, 0, 0};
  }
  return check.run(context);
}

json JobJson(const Task& task) {
  json specs = json::array();
  for (const gauge_host::GaugeSpec& spec : task.context.specs) specs.push_back(SpecToJson(spec));
  return {{"check", task.check->name},          {"plugin", task.context.pluginPath},
          {"pluginDirs", task.context.paths.plugins}, {"assetDirs", task.context.paths.assets},
          {"specs", specs},                      {"fromPanel", task.context.fromPanel},
          {"seed", task.context.seed},           {"frames", task.context.frames},
          {"scratch", task.context.scratchDir}};
}

/* A fault in a guard page of a guarded surface is a write outside it. */
bool GuardPageWrite(const Task& task, uint64_t address, std::string* text) {
  for (const gauge_engine::GuardedSurface& g : task.notes.guarded) {
    if (address >= g.end && address < g.end + g.page) {
      *text = "write at " + AddressText(address) + ", " + std::to_string(address - g.end) +
              " bytes past the end of the pixel memory (" + AddressText(g.first) + ".." + AddressText(g.end) +
              "), in the guard page after it";
      return true;
    }
    if (address < g.first && address + g.page >= g.first) {
      *text = "write at " + AddressText(address) + ", " + std::to_string(g.first - address) +
              " bytes before the pixel memory (" + AddressText(g.first) + ".." + AddressText(g.end) +
              "), in the guard page before it";
      return true;
    }
  }
  return false;
}

/* Runs the task in a worker the engine starts and watches, and words how it
 * ended; false with *startError when no worker could be started. */
bool RunTaskInWorker(Task* task, const ValidateOptions& options, std::string* startError) {
  gauge_engine::CheckWorkerOptions worker;
  worker.program = options.engine.workerProgram;
  worker.args = {kValidateWorkerCommand};
  worker.silenceMs = int(options.timeoutSeconds * 1000);
  const std::string job = JobJson(*task).dump();
  const gauge_engine::CheckOutcome outcome =
      gauge_engine::SuperviseCheck(worker, std::vector<uint8_t>(job.begin(), job.end()), &task->notes);
  if (!outcome.startError.empty()) {
    *startError = outcome.startError;
    return false;
  }
  const CheckContext& c = task->context;
  const std::string during = task->notes.lastProgress.empty() ? "" : " (while " + task->notes.lastProgress + ")";
  if (outcome.result) {
    json j = json::parse(outcome.result->begin(), outcome.result->end(), nullptr, false);
    if (j.is_object()) {
      try {
        task->result = ResultFromJson(j);
        return true;
      } catch (const json::exception&) {
      }
    }
    task->result = {Status::kCrashed, "the worker sent an unreadable result", {}, 0, 0, 0};
  } else if (outcome.verdict.kind == gauge_engine::Verdict::Kind::kTimeout) {
    task->result = {Status::kTimeout,
                    "no sign of progress for " + std::to_string(options.timeoutSeconds).substr(0, 4) + " s" + during,
                    {}, c.seed, c.frames, 0};
  } else if (outcome.faulted && !outcome.fault) {
    task->result = {Status::kCrashed, "the worker crashed (an unreadable fault report)" + during, {}, c.seed, c.frames, 0};
  } else if (outcome.fault) {
    const gauge_process::Fault& fault = *outcome.fault;
    std::string write;
    const std::string described = gauge_process::DescribeFault(fault);
    if (GuardPageWrite(*task, fault.address, &write))
      task->result = {Status::kFail, write + ": " + described + during, {}, 0, 0, 0};
    else
      task->result = {Status::kCrashed, described + (fault.address ? " (address " + AddressText(fault.address) + ")" : "") + during,
                      {}, c.seed, c.frames, 0};
  } else {
    task->result = {Status::kCrashed, "the worker ended without a result: " + outcome.exit.Text() + during, {}, c.seed,
                    c.frames, 0};
  }
  return true;
}

std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string Quote(const std::string& argument) { return gauge_output::ShellWord(argument); }

/* Bytes that are not valid UTF-8, and controls, become '?': results go into
 * XML and JSON, and plug-in texts may hold anything. */
std::string Clean(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = length > 0 && i + length <= text.size();
    for (int k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 2;
    if (!ok || (length == 1 && c < 0x20 && c != '\t')) {
      out += '?';
      ++i;
      continue;
    }
    out.append(text, i, size_t(length));
    i += size_t(length);
  }
  return out;
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : Clean(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool WriteWhole(const std::string& path, const std::string& text, std::string* error) {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(fs::u8path(temporary), std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return *error = temporary + ": cannot write", false;
  }
  std::error_code code;
  fs::rename(fs::u8path(temporary), fs::u8path(path), code);
  if (code) {
    fs::remove(fs::u8path(temporary), code);
    return *error = path + ": cannot write", false;
  }
  return true;
}

/* One result per check: the fuzz shards merged into one. */
struct Outcome {
  const CheckInfo* check;
  CheckResult result;
  double seconds = 0;
  std::string repeat;   /* fuzz: the command that repeats a failure */
  std::string scenario; /* fuzz: the scenario written for it */
};

}  // namespace

int FramesForStrictness(int strictness) { return 2000 * std::clamp(strictness, 1, 10); }

void ListChecks(FILE* out) {
  const char* group = "";
  for (const CheckInfo& check : AllChecks()) {
    if (std::string(group) != check.group) std::fprintf(out, "%s%s\n", *group ? "\n" : "", check.group);
    group = check.group;
    std::fprintf(out, "  %s %s\n", Pad(check.name, 26).c_str(), check.rule.c_str());
  }
}

int RunValidate(const ValidateOptions& options, FILE* out, FILE* err) {
  const auto cannot = [&](const std::string& text) {
    std::fprintf(err, "gauge-host: validate: %s\n", text.c_str());
    return kExitCannotRun;
  };
  if (options.strictness < 1 || options.strictness > 10) return cannot("--strictness must be 1 to 10");
  if (options.jobs < 1 || options.jobs > 64) return cannot("--jobs must be 1 to 64");
  if (options.frames && (*options.frames < 1 || *options.frames > 10000000)) return cannot("--frames must be 1 to 10000000");
  if (!(options.timeoutSeconds > 0 && options.timeoutSeconds <= 3600)) return cannot("--timeout must be above 0 and at most 3600 seconds");
  for (const std::vector<std::string>* names : {&options.only, &options.skip})
    for (const std::string& name : *names)
      if (FindCheck(name) == nullptr) return cannot("no check named '" + Clean(name) + "' (see --list)");

  std::error_code code;
  /* Named as a path that is there but no file (a directory, a FIFO): say so
   * before anything opens it, since opening a FIFO would wait forever. */
  if (fs::exists(fs::u8path(options.plugin), code) && !fs::is_regular_file(fs::u8path(options.plugin), code))
    return cannot(Clean(options.plugin) + ": not a regular file");
  std::string path = gauge_loader::FindPlugin(options.plugin, options.engine.paths.plugins);
  if (path.empty()) return cannot(Clean(options.plugin) + ": no such plug-in file");
  if (!fs::is_regular_file(fs::u8path(path), code)) return cannot(Clean(path) + ": not a regular file");
  path = fs::absolute(fs::u8path(path), code).lexically_normal().string();

  CheckContext base;
  base.pluginPath = path;
  base.paths = options.engine.paths;
  if (!options.panel.empty()) {
    if (!fs::is_regular_file(fs::u8path(options.panel), code))
      return cannot(Clean(options.panel) + ": no such panel definition file");
    if (fs::file_size(fs::u8path(options.panel), code) > (16u << 20))
      return cannot(Clean(options.panel) + ": larger than 16 MB, not read as a panel definition");
    std::ifstream in(fs::u8path(options.panel), std::ios::binary);
    if (!in) return cannot(Clean(options.panel) + ": cannot read the panel definition");
    std::stringstream text;
    text << in.rdbuf();
    gauge_host::PanelDefinition panel;
    std::string error;
    if (!gauge_host::ParsePanel(text.str(), options.panel, &panel, &error)) return cannot(Clean(error));
    const std::string stem = fs::u8path(path).stem().string();
    for (const gauge_host::PanelGauge& g : panel.gauges) {
      fs::path named = fs::u8path(g.plugin);
      if (named.stem().string() == stem) base.specs.push_back(g.spec);
    }
    if (base.specs.empty()) return cannot(Clean(options.panel) + ": no gauge of plug-in '" + stem + "' on this panel");
    base.fromPanel = true;
  }
  const uint64_t seed = options.seed ? *options.seed
                                     : uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007u;
  const int frames = options.frames ? *options.frames : FramesForStrictness(options.strictness);
  base.seed = seed;
  const fs::path scratch = fs::temp_directory_path(code) /
                           ("gauge-validate-" + std::to_string(seed) + "-" +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000));
  base.scratchDir = scratch.string();

  std::vector<Task> tasks;
  for (const CheckInfo& check : AllChecks()) {
    const std::string name = check.name;
    if (!options.only.empty() && std::find(options.only.begin(), options.only.end(), name) == options.only.end()) continue;
    if (std::find(options.skip.begin(), options.skip.end(), name) != options.skip.end()) continue;
    if (name == "fuzz") {
      const int shards = (frames + kFuzzShardFrames - 1) / kFuzzShardFrames;
      for (int k = 0; k < shards; ++k) {
        Task task{&check, k, base, {}, 0, {}};
        task.context.seed = seed + uint64_t(k);
        task.context.frames = std::min(kFuzzShardFrames, frames - k * kFuzzShardFrames);
        task.context.scratchDir = (scratch / ("fuzz" + std::to_string(k))).string();
        tasks.push_back(std::move(task));
      }
    } else {
      Task task{&check, 0, base, {}, 0, {}};
      task.context.scratchDir = (scratch / name).string();
      tasks.push_back(std::move(task));
    }
  }
  if (tasks.empty()) return cannot("--only and --skip leave no check to run");

  if (!options.quiet)
    std::fprintf(out, "gauge-host validate %s (%s)\n  seed %llu, %d fuzz frames, strictness %d, %d job(s)\n", path.c_str(),
                 PluginLibrary::DescribeBinary(path).c_str(), (unsigned long long)seed, frames, options.strictness,
                 options.jobs);
  std::fflush(out);

  /* Workers start longest task first; results keep the table's order. */
  std::vector<size_t> order(tasks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto expectedMs = [](const Task& task) {
    return std::string(task.check->name) == "fuzz" ? double(task.check->workMs) * task.context.frames / 1000
                                                   : double(task.check->workMs);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return expectedMs(tasks[a]) > expectedMs(tasks[b]); });

  const auto started = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::atomic<bool> startFailed{false};
  std::string startError;
  std::mutex mutex;
  const auto work = [&] {
    for (size_t i; (i = next++) < tasks.size();) {
      Task& task = tasks[order[i]];
      const auto begin = std::chrono::steady_clock::now();
      bool ran = false;
      std::string error;
      if (options.inProcess) {
        task.result = RunCheckHere(*task.check, task.context, &task.notes);
        ran = true;
      } else {
        ran = RunTaskInWorker(&task, options, &error);
        if (ran && std::string(task.check->name) == "fuzz" && task.result.status != Status::kPass &&
            task.result.status != Status::kWarn)
          ReadFramesFile(task.context.scratchDir, &task.notes.fuzzEntries);
      }
      if (!ran) {
        std::lock_guard<std::mutex> lock(mutex);
        startFailed = true;
        startError = error;
        return;
      }
      task.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
  };
  if (options.inProcess || options.jobs == 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    for (int j = 0; j < options.jobs; ++j) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  if (startFailed) return cannot("cannot start a worker: " + startError);

  /* Merge the fuzz shards: the first that did not pass speaks for all. */
  std::vector<Outcome> outcomes;
  for (Task& task : tasks) {
    if (task.shard > 0 && !outcomes.empty() && outcomes.back().check == task.check) {
      Outcome& merged = outcomes.back();
      merged.seconds += task.seconds;
      if (int(task.result.status) > int(merged.result.status)) merged.result = task.result;
    } else {
      outcomes.push_back({task.check, task.result, task.seconds, {}, {}});
    }
    if (std::string(task.check->name) == "fuzz" && task.result.status != Status::kPass &&
        task.result.status != Status::kWarn && outcomes.back().repeat.empty()) {
      Outcome& o = outcomes.back();
      /* A failure names its frame; a worker that died was in the last frame it announced. */
      int lastFrame = task.result.failingFrame;
      if (lastFrame == 0)
        for (const std::string& entry : task.notes.fuzzEntries)
          lastFrame = std::max(lastFrame, json::parse(entry, nullptr, false).value("frame", 0));
      lastFrame = std::max(lastFrame, 1);
      o.repeat = gauge_output::ProgramWords() + " validate " + Quote(path) + " --only fuzz --seed " +
                 std::to_string(task.context.seed) + " --frames " + std::to_string(lastFrame);
      std::string scenarioPath, error;
      const std::string dir = options.outDir + "/fuzz-" + std::to_string(task.context.seed);
      if (!task.notes.fuzzPanel.empty() &&
          WriteFuzzScenario(dir, task.notes.fuzzPanel, task.notes.fuzzEntries, lastFrame, task.context.seed, &scenarioPath, &error))
        o.scenario = scenarioPath;
      else if (!error.empty())
        std::fprintf(err, "gauge-host: validate: %s\n", error.c_str());
    }
  }
  const int shards = (frames + kFuzzShardFrames - 1) / kFuzzShardFrames;
  for (Outcome& o : outcomes)
    if (std::string(o.check->name) == "fuzz" && o.result.status == Status::kPass)
      o.result.evidence = (shards == 1 ? "seed " + std::to_string(seed)
                                       : "seeds " + std::to_string(seed) + " to " + std::to_string(seed + shards - 1)) +
                          ": " + std::to_string(frames) + " frames in " + std::to_string(shards) + " run(s) of up to " +
                          std::to_string(kFuzzShardFrames) + " caused no fault";
  int counts[5] = {};
  for (const Outcome& o : outcomes) {
    ++counts[int(o.result.status)];
    if (options.quiet && o.result.status == Status::kPass) continue;
    std::fprintf(out, "%s %s %s | %s\n", Pad(StatusName(o.result.status), 7).c_str(), Pad(o.check->name, 25).c_str(),
                 o.check->rule.c_str(), Clean(o.result.evidence).c_str());
    for (const std::string& detail : o.result.details) std::fprintf(out, "        %s\n", Clean(detail).c_str());
    if (!o.repeat.empty()) std::fprintf(out, "        repeat: %s\n", o.repeat.c_str());
    if (!o.scenario.empty())
      std::fprintf(out, "        scenario: %s run %s\n", gauge_output::ProgramWords().c_str(), Quote(o.scenario).c_str());
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool warningsFail = options.strictness >= kWarningsFailFrom;
  const bool failed = counts[int(Status::kFail)] + counts[int(Status::kCrashed)] + counts[int(Status::kTimeout)] > 0 ||
                      (warningsFail && counts[int(Status::kWarn)] > 0);
  std::fprintf(out, "%zu checks: %d passed, %d warned%s, %d failed, %d crashed, %d timed out (%.1f s)\n", outcomes.size(),
               counts[0], counts[1], warningsFail ? " (counted as failures)" : "", counts[2], counts[3], counts[4], wall);

  const int status = failed ? kExitInvalid : kExitValid;
  if (!options.jsonPath.empty()) {
    json checks = json::array();
    for (const Outcome& o : outcomes) {
      json c = {{"name", o.check->name}, {"group", o.check->group}, {"rule", o.check->rule},
                {"status", StatusName(o.result.status)}, {"evidence", Clean(o.result.evidence)},
                {"seconds", o.seconds}};
      json details = json::array();
      for (const std::string& d : o.result.details) details.push_back(Clean(d));
      c["details"] = details;
      if (!o.repeat.empty()) c["repeat"] = o.repeat;
      if (!o.scenario.empty()) c["scenario"] = o.scenario;
      checks.push_back(c);
    }
    json doc = {{"plugin", path}, {"binary", PluginLibrary::DescribeBinary(path)}, {"seed", seed},
                {"frames", frames}, {"strictness", options.strictness}, {"jobs", options.jobs},
                {"seconds", wall}, {"exitStatus", status}, {"checks", checks},
                {"summary", {{"pass", counts[0]}, {"warn", counts[1]}, {"fail", counts[2]}, {"crashed", counts[3]}, {"timeout", counts[4]}}}};
    std::string error;
    if (!WriteWhole(options.jsonPath, doc.dump(1) + "\n", &error)) return cannot(error);
  }
  if (!options.junitPath.empty()) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    char head[256];
    std::snprintf(head, sizeof head, "<testsuites tests=\"%zu\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n", outcomes.size(),
                  counts[2] + (warningsFail ? counts[1] : 0), counts[3] + counts[4], wall);
    xml += head;
    std::snprintf(head, sizeof head, "<testsuite name=\"gauge-host validate\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n",
                  outcomes.size(), counts[2] + (warningsFail ? counts[1] : 0), counts[3] + counts[4], wall);
    xml += head;
    xml += "<properties><property name=\"plugin\" value=\"" + XmlEscape(path) + "\"/><property name=\"seed\" value=\"" +
           std::to_string(seed) + "\"/></properties>\n";
    for (const Outcome& o : outcomes) {
      std::snprintf(head, sizeof head, "%.3f", o.seconds);
      xml += " <testcase classname=\"validate." + XmlEscape(o.check->group) + "\" name=\"" + XmlEscape(o.check->name) +
             "\" time=\"" + head + "\">";
      const std::string message = XmlEscape(o.result.evidence);
      /* Joined as on the result line: Clean turns a line break into '?'. */
      const std::string body = XmlEscape(o.check->rule + " | " + o.result.evidence +
                                         (o.repeat.empty() ? "" : " | repeat: " + o.repeat));
      switch (o.result.status) {
        case Status::kPass: break;
        case Status::kWarn:
          xml += warningsFail ? "<failure type=\"WARN\" message=\"" + message + "\">" + body + "</failure>"
                              : "<system-out>WARN " + message + "</system-out>";
          break;
        case Status::kFail: xml += "<failure type=\"FAIL\" message=\"" + message + "\">" + body + "</failure>"; break;
        case Status::kCrashed:
        case Status::kTimeout:
          xml += std::string("<error type=\"") + StatusName(o.result.status) + "\" message=\"" + message + "\">" + body + "</error>";
          break;
      }
      xml += "</testcase>\n";
    }
    xml += "</testsuite>\n</testsuites>\n";
    std::string error;
    if (!WriteWhole(options.junitPath, xml, &error)) return cannot(error);
  }
  return status;
}

int RunValidateWorker(int argc, char** argv) {
  return gauge_engine::RunCheckWorker(argc, argv, [](const std::vector<uint8_t>& payload,
                                                     gauge_engine::CheckListener* sent, std::vector<uint8_t>* out) {
    json job = json::parse(payload.begin(), payload.end(), nullptr, false);
    const CheckInfo* check = job.is_object() ? FindCheck(job.value("check", "")) : nullptr;
    if (check == nullptr) return false;
    CheckContext context;
    try {
      context.pluginPath = job.at("plugin").get<std::string>();
      context.paths.plugins = job.at("pluginDirs").get<std::vector<std::string>>();
      context.paths.assets = job.at("assetDirs").get<std::vector<std::string>>();
      for (const json& spec : job.at("specs")) context.specs.push_back(SpecFromJson(spec));
      context.fromPanel = job.at("fromPanel").get<bool>();
      context.seed = job.at("seed").get<uint64_t>();
      context.frames = job.at("frames").get<int>();
      context.scratchDir = job.at("scratch").get<std::string>();
    } catch (const json::exception&) {
      return false;
    }
    std::optional<FramesToFile> frames;
    if (std::string(check->name) == "fuzz") frames.emplace(context.scratchDir, sent);
    const std::string text =
        ResultToJson(RunCheckHere(*check, context, frames ? static_cast<gauge_engine::CheckListener*>(&*frames) : sent)).dump();
    out->assign(text.begin(), text.end());
    return true;
  });
}

}  // namespace gauge_validate
