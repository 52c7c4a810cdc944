/* validate.cpp - the validator's supervisor and worker: options, the checks
 * (and fuzz shards) run one after another in --jobs workers started and
 * watched by the engine (check_worker.h), what each outcome means, results
 * grouped by fault site, the result lines, JSON and JUnit.
 */
#include "app/validate/validate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "app/validate/checks.h"
#include "engine/worker_watch.h"
#include "app/validate/fuzz.h"
#include "app/validate/scratch.h"
#include "app/validate/session.h"
#include "core/host.h"
#include "core/panel.h"
#include "formats/formats_io.h"
#include "loader/plugin_library.h"
#include "output/text.h"
#include "output/shell_words.h"
#include "app/validate/session.h"
#include "output/console.h"

namespace gauge_validate {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

/* Fuzz runs in shards of at most this many frames, so that --jobs spreads it. */
constexpr int kFuzzShardFrames = 2500;

/* A fuzz worker writes each frame's timeline entry, one line, to this file in
 * its scratch directory before the frame runs, rather than sending it: a
 * message a frame would wake the supervisor thousands of times a shard, which
 * on a busy machine costs more than the frames. The file is mapped into the
 * worker's memory and written there: what is written to a shared mapping of
 * a file is the file's, in the system's page cache, the moment it is written,
 * so the entries survive a crash or a kill of the worker, without a system
 * call a frame (which under Wine cost about 20 us a frame). */
constexpr const char* kFramesFile = "frames.jsonl";

/* The worker's side. The file is made larger than what is in it and grown
 * by doubling; zero bytes follow the last entry until it is closed and cut
 * to its length. Anything going wrong drops the file (entries are then sent). */
class FramesFile {
 public:
  explicit FramesFile(const std::string& dir) {
    /* The folder itself only, never its parent: a supervisor that is gone
     * has removed the scratch folder, and it must not come back. */
    std::error_code code;
    fs::create_directory(fs::u8path(dir), code);
    if (code) return;
    const fs::path path = fs::u8path(dir) / kFramesFile;
#if defined(_WIN32)
    file_ = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) file_ = nullptr;
    if (file_ != nullptr && !Map(kFirstSize)) Drop();
#else
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && !Map(kFirstSize)) Drop();
#endif
  }
  ~FramesFile() {
    if (bytes_ == nullptr) return;
    Unmap();
#if defined(_WIN32)
    LARGE_INTEGER end;
    end.QuadPart = LONGLONG(used_);
    if (SetFilePointerEx(file_, end, nullptr, FILE_BEGIN)) SetEndOfFile(file_);
    CloseHandle(file_);
#else
    [[maybe_unused]] const int cut = ftruncate(fd_, off_t(used_));
    close(fd_);
#endif
  }
  FramesFile(const FramesFile&) = delete;
  FramesFile& operator=(const FramesFile&) = delete;
  /* False when there is no file (the entry must then be sent). */
  bool Write(const std::string& entry) {
    if (bytes_ == nullptr) return false;
    const size_t need = used_ + entry.size() + 1;
    if (need > size_ && !Map(std::max(2 * size_, need))) {
      Drop();
      return false;
    }
    std::memcpy(bytes_ + used_, entry.data(), entry.size());
    bytes_[used_ + entry.size()] = '\n';
    used_ = need;
    return true;
  }

 private:
  static constexpr size_t kFirstSize = size_t(1) << 20;

  /* The file made size bytes long and mapped whole, what was written kept. */
  bool Map(size_t size) {
    Unmap();
#if defined(_WIN32)
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, DWORD(uint64_t(size) >> 32), DWORD(size & 0xffffffffu), nullptr);
    if (mapping_ == nullptr) return false;
    bytes_ = static_cast<char*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, size));
#else
    if (ftruncate(fd_, off_t(size)) != 0) return false;
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    bytes_ = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
#endif
    size_ = bytes_ == nullptr ? 0 : size;
    return bytes_ != nullptr;
  }
  void Unmap() {
#if defined(_WIN32)
    if (bytes_ != nullptr) UnmapViewOfFile(bytes_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
    mapping_ = nullptr;
#else
    if (bytes_ != nullptr) munmap(bytes_, size_);
#endif
    bytes_ = nullptr;
  }
  void Drop() {
    Unmap();
#if defined(_WIN32)
    if (file_ != nullptr) CloseHandle(file_);
    file_ = nullptr;
#else
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
#endif
  }

#if defined(_WIN32)
  HANDLE file_ = nullptr, mapping_ = nullptr;
#else
  int fd_ = -1;
#endif
  char* bytes_ = nullptr;
  size_t size_ = 0, used_ = 0;
};

/* The worker's listener for the fuzz: frames go to the file, the rest (and
 * frames the file could not take) to the supervisor. */
class FramesToFile : public gauge_engine::CheckListener {
 public:
  // The file is opened in dir as soon as the listener is made. sent is borrowed, not owned, and
  // must outlive this object.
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
  std::ifstream file(fs::u8path(dir) / kFramesFile, std::ios::binary);
  std::stringstream whole;
  whole << file.rdbuf();
  /* A worker that did not close the file left zero bytes after its last entry. */
  std::string text = whole.str();
  text.resize(std::min(text.size(), text.find('\0')));
  std::istringstream in(text);
  std::vector<std::string> read;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.front() == '{' && line.back() == '}') read.push_back(line);
  /* Entries the worker had to send came after its file failed: the file's are first. */
  entries->insert(entries->begin(), read.begin(), read.end());
}

// Writes a spec for the job. The key names must stay in step with SpecFromJson, which reads them
// with at(); note that valueColumn travels as "column".
json SpecToJson(const gauge_host::GaugeSpec& spec) {
  json keywords = json::array();
  for (const gauge_host::Keyword& k : spec.keywords)
    keywords.push_back({{"code", k.code}, {"value", k.value}, {"file", k.file}, {"line", k.line}, {"column", k.valueColumn}});
  return {{"name", spec.name}, {"type", spec.type}, {"signature", spec.signature}, {"x", spec.x}, {"y", spec.y},
          {"width", spec.width}, {"height", spec.height}, {"pitch", spec.pitch}, {"keywords", keywords}};
}

// Throws json::exception on an absent key or a wrong type. RunValidateWorker catches it and
// refuses the whole job.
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
  // The braces fill a Keyword in order: code, value, file, line, value column. Reordering its
  // fields would mix these up.
  for (const json& k : j.at("keywords"))
    spec.keywords.push_back({k.at("code").get<uint32_t>(), k.at("value").get<std::string>(),
                             k.at("file").get<std::string>(), k.at("line").get<int>(), k.at("column").get<int>()});
  return spec;
}

// The status travels as its name, not its number. ResultFromJson maps it back by comparing it with
// the names StatusName gives, so both ends must use the same names.
json ResultToJson(const CheckResult& r) {
  return {{"status", StatusName(r.status)}, {"evidence", r.evidence}, {"details", r.details},
          {"seed", r.seed},                 {"frames", r.frames},     {"failingFrame", r.failingFrame}};
}

// Throws json::exception when a key is absent or of the wrong type; RunTaskInWorker turns that
// into a CRASHED result.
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
  // rfind with position 0 matches just at the start, so it is a prefix test: a name beginning
  // "load." gives 0, while one with "load." further in gives npos and counts as placing gauges.
  return name.rfind("load.", 0) != 0 && name.rfind("bind.", 0) != 0 && name.rfind("init.", 0) != 0;
}

/* Whether a check must meet a library that is not loaded in its process:
 * the loading, binding and initialisation checks watch what its load runs.
 * One worker runs such a check after others only when the library the
 * others loaded has really gone (see StillLoaded); every other check loads
 * the library afresh in a session of its own. */
bool NeedsFreshLibrary(const std::string& name) { return !PlacesGauges(name); }

/* Whether the library at path is still loaded in this process, as one that
 * the system loader will not unload (a library with unique symbols, say)
 * stays after the check that loaded it. */
bool StillLoaded(const std::string& path) {
#if defined(_WIN32)
  return GetModuleHandleA(path.c_str()) != nullptr;
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
#endif
}

/* The worker's answer to a check that needs a fresh library when this
 * process still holds the library: the supervisor runs it in a new worker. */
constexpr const char* kNeedsFreshWorker = "needsFreshWorker";

/* The job and the result travel as CBOR, not JSON text: paths, gauge names,
 * keyword values and plug-in texts are bytes that need not be UTF-8, which
 * CBOR carries as they are and JSON text cannot. */
std::vector<uint8_t> Encode(const json& j) { return json::to_cbor(j); }
json Decode(const std::vector<uint8_t>& bytes) { return json::from_cbor(bytes, true, false); }

/* What a check told as it went, kept by the supervisor for its result line. */
struct Notes : gauge_engine::CheckListener {
  // Just the latest text is kept. It becomes the "(while ...)" part of the evidence when the
  // worker dies or falls silent.
  void Progress(const std::string& text) override { lastProgress = text; }
  void Guarded(const gauge_engine::GuardedSurface& surface) override { guarded.push_back(surface); }
  void FuzzPanel(const std::string& text) override { fuzzPanel = text; }
  void FuzzFrame(const std::string& entry) override { fuzzEntries.push_back(entry); }

  std::string lastProgress;
  // The address ranges GuardPageWrite compares a fault address with.
  std::vector<gauge_engine::GuardedSurface> guarded;
  std::string fuzzPanel;
  // The frames in the order they ran. From a worker this holds just the entries it had to send,
  // until ReadFramesFile puts those of the file in front.
  std::vector<std::string> fuzzEntries;
};

/* Where a fault happened: the module and the offset in it, which results
 * are grouped by, and the function, source file and line there when the
 * fault record carries them. */
struct FaultSite {
  std::string module;
  uint64_t offset = 0;
  std::string function, file;
  int line = 0;
  bool Same(const FaultSite& other) const { return module == other.module && offset == other.offset; }
};

template <typename Record>
std::optional<FaultSite> SiteOf(const Record& fault) {
  if (fault.module.empty()) return std::nullopt;
  FaultSite site{fault.module, fault.moduleOffset, {}, {}, 0};
  /* A fault record that names the source (function, file, line) lends it. */
  if constexpr (requires { fault.function; }) site.function = fault.function;
  if constexpr (requires { fault.file; }) site.file = fault.file;
  if constexpr (requires { fault.line; }) site.line = int(fault.line);
  return site;
}

/* "DrawGauge at flapind.cpp:99 (flapind.so+0x148e)", or "flapind.so+0x148e"
 * without the source; every part shown as one line. */
std::string SiteText(const FaultSite& site) {
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(site.offset));
  const std::string place = gauge_output::OneLine(site.module) + offset;
  std::string source;
  if (!site.function.empty()) source = gauge_output::OneLine(site.function);
  if (!site.file.empty())
    source += (source.empty() ? "" : " at ") + gauge_output::OneLine(site.file) +
              (site.line > 0 ? ":" + std::to_string(site.line) : "");
  return source.empty() ? place : source + " (" + place + ")";
}

json SiteJson(const FaultSite& site) {
  json j = {{"module", site.module}, {"offset", site.offset}};
  if (!site.function.empty()) j["function"] = site.function;
  if (!site.file.empty()) j["file"] = site.file;
  if (site.line > 0) j["line"] = site.line;
  return j;
}

/* One unit of work: a check, or one shard of the fuzz run. */
struct Task {
  const CheckInfo* check = nullptr;
  int shard = 0;
  CheckContext context;
  CheckResult result;
  double seconds = 0;
  Notes notes;
  std::optional<FaultSite> site; /* where the worker faulted, when it did */
};

CheckResult RunCheckHere(const CheckInfo& check, CheckContext context, gauge_engine::CheckListener* listener) {
  context.listener = listener;
  if (PlacesGauges(check.name) && context.specs.empty()) {
    /* Learned once per process and plug-in: a worker that runs many checks
     * loads the library for them once, not once more for each check. */
    static std::map<std::string, std::vector<gauge_host::GaugeSpec>> learned;
    std::vector<gauge_host::GaugeSpec>& specs = learned[context.pluginPath];
    if (specs.empty()) {
      std::string error;
      specs = DefaultSpecs(context, &error);
      if (specs.empty()) return CheckResult{Status::kFail, error, {}, 0, 0, 0};
    }
    context.specs = specs;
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
          {"scratch", task.context.scratchDir}, {"fresh", NeedsFreshLibrary(task.check->name)}};
}

/* A fault in a guard page of a guarded surface is a write outside it. */
bool GuardPageWrite(const Task& task, uint64_t address, std::string* text) {
  // The pixel memory is first up to but not including end, with one guard page on each side. Say
  // first is 0x10000, end 0x12000 and page 0x1000: a fault at 0x12010 is 16 bytes past the end,
  // and one at 0x13000 is outside the page and does not match.
  for (const gauge_engine::GuardedSurface& g : task.notes.guarded) {
    if (address >= g.end && address < g.end + g.page) {
      *text = "write at " + AddressText(address) + ", " + std::to_string(address - g.end) +
              " bytes past the end of the pixel memory (" + AddressText(g.first) + ".." + AddressText(g.end) +
              "), in the guard page after it";
      return true;
    }
    // Adding the page to the address, rather than taking it from first, keeps the unsigned sum
    // from wrapping below zero for a low first. With first 0x10000 and a 0x1000 page, 0xF000 is
    // the lowest address that matches, and 0xFFF0 is reported as 16 bytes before.
    if (address < g.first && address + g.page >= g.first) {
      *text = "write at " + AddressText(address) + ", " + std::to_string(g.first - address) +
              " bytes before the pixel memory (" + AddressText(g.first) + ".." + AddressText(g.end) +
              "), in the guard page before it";
      return true;
    }
  }
  return false;
}

/* Words how the task's worker ended; false with *startError when no worker could be started. */
bool WordOutcome(Task* task, const ValidateOptions& options, const gauge_engine::CheckOutcome& outcome,
                 std::string* startError) {
  if (!outcome.startError.empty()) {
    *startError = outcome.startError;
    return false;
  }
  const CheckContext& c = task->context;
  const std::string during = task->notes.lastProgress.empty() ? "" : " (while " + task->notes.lastProgress + ")";
  /* What the check's worker printed goes under its result, never onto the terminal raw. */
  const auto withOutput = [&] {
    for (const std::string& line : gauge_engine::OutputLines(outcome.output)) task->result.details.push_back("printed: " + line);
    return true;
  };
  if (outcome.result) {
    json j = Decode(*outcome.result);
    if (j.is_object()) {
      try {
        task->result = ResultFromJson(j);
        return withOutput();
      } catch (const json::exception&) {
      }
    }
    task->result = {Status::kCrashed, "the worker sent an unreadable result", {}, 0, 0, 0};
  } else if (!outcome.corrupted.empty()) {
    task->result = {Status::kCrashed, "the plug-in corrupted the host's channel: " + outcome.corrupted + during, {}, c.seed,
                    c.frames, 0};
  } else if (!outcome.faulted && outcome.exit.kind == gauge_process::ExitStatus::Kind::kKilled &&
             outcome.verdict.kind != gauge_engine::Verdict::Kind::kTimeout && !outcome.detail.empty()) {
    /* Ended by the watch for what it saw itself: over its memory budget. */
    task->result = {Status::kCrashed, outcome.detail + during, {}, c.seed, c.frames, 0};
  } else if (outcome.stopped) {
    task->result = {Status::kTimeout, outcome.detail + during, {}, c.seed, c.frames, 0};
  } else if (outcome.verdict.kind == gauge_engine::Verdict::Kind::kTimeout) {
    task->result = {Status::kTimeout,
                    "no sign of progress for " + std::to_string(options.timeoutSeconds).substr(0, 4) + " s" + during,
                    {}, c.seed, c.frames, 0};
  } else if (outcome.faulted && !outcome.fault) {
    task->result = {Status::kCrashed, "the worker crashed (an unreadable fault report)" + during, {}, c.seed, c.frames, 0};
  } else if (outcome.fault) {
    const gauge_process::Fault& fault = *outcome.fault;
    task->site = SiteOf(fault);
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
  return withOutput();
}

// Fills with spaces on the right, counting bytes. Text already as long as width comes back whole,
// never cut.
std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string Quote(const std::string& argument) { return gauge_output::ShellWord(argument); }

/* What the validator shows of a text, on its lines and in its JSON and
 * XML, as run shows it: bytes that are not UTF-8 become U+FFFD and controls
 * are escaped (\n, \xNN), since paths, panels and plug-ins may hold anything. */
std::string Clean(const std::string& text) { return gauge_output::OneLine(text); }

// Works on cleaned text, since XML 1.0 forbids most control characters even when escaped. The
// apostrophe is left alone, which suits the double-quoted attributes RunValidate writes.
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

/* Written whole or not at all, into a temporary file made exclusively (a
 * link planted at any name beside it is never followed), then renamed over path. */
bool WriteWhole(const std::string& path, const std::string& text, std::string* error) {
  return gauge_formats::WriteFileAtomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error);
}

/* One result per check: the fuzz shards merged into one. */
struct Outcome {
  const CheckInfo* check;
  CheckResult result;
  double seconds = 0;
  std::string repeat;   /* fuzz: the command that repeats a failure */
  std::string scenario; /* fuzz: the scenario written for it */
  std::optional<FaultSite> site;
  int cause = -1; /* the outcome (index) this one is a consequence of: the same fault site */
};

/* Results that share a fault site, the first cause first. */
struct Cause {
  size_t outcome;                   /* the cause: the exact FAIL, else the earliest that did not pass */
  std::vector<size_t> consequences; /* the others at the same site, in check order */
};

/* Groups the outcomes that faulted by site. A group's cause is its FAIL
 * (a write caught at a guard page is exact), else its first result in check
 * order; groups with a FAIL come first, then by their cause's place. */
std::vector<Cause> GroupBySite(std::vector<Outcome>* outcomes) {
  std::vector<Cause> causes;
  for (size_t i = 0; i < outcomes->size(); ++i) {
    const Outcome& o = (*outcomes)[i];
    if (!o.site || o.result.status == Status::kPass || o.result.status == Status::kWarn) continue;
    auto group = std::find_if(causes.begin(), causes.end(),
                              [&](const Cause& c) { return (*outcomes)[c.outcome].site->Same(*o.site); });
    if (group == causes.end()) {
      causes.push_back({i, {}});
      continue;
    }
    if (o.result.status == Status::kFail && (*outcomes)[group->outcome].result.status != Status::kFail) {
      group->consequences.push_back(group->outcome);
      std::sort(group->consequences.begin(), group->consequences.end());
      group->outcome = i;
    } else {
      group->consequences.push_back(i);
    }
  }
  std::stable_sort(causes.begin(), causes.end(), [&](const Cause& a, const Cause& b) {
    const bool failA = (*outcomes)[a.outcome].result.status == Status::kFail;
    const bool failB = (*outcomes)[b.outcome].result.status == Status::kFail;
    return failA != failB ? failA : a.outcome < b.outcome;
  });
  for (const Cause& c : causes)
    for (size_t k : c.consequences) (*outcomes)[k].cause = int(c.outcome);
  return causes;
}

/* "and 14 more checks crash at the same place: a, b, c" */
std::string FoldedText(const std::vector<Outcome>& outcomes, const Cause& cause) {
  bool crashed = false, failed = false;
  std::string names;
  for (size_t k : cause.consequences) {
    (outcomes[k].result.status == Status::kFail ? failed : crashed) = true;
    names += (names.empty() ? "" : ", ") + std::string(outcomes[k].check->name);
  }
  const size_t n = cause.consequences.size();
  return "and " + std::to_string(n) + " more check" + (n == 1 ? "" : "s") + " " +
         (failed && crashed ? "fail or crash" : failed ? (n == 1 ? "fails" : "fail") : (n == 1 ? "crashes" : "crash")) +
         " at the same place: " + names;
}

}  // namespace

// 2000 frames per step: 1 gives 2000, 5 gives 10000, and values outside 1 to 10 are drawn to the
// nearer end.
int FramesForStrictness(int strictness) { return 2000 * std::clamp(strictness, 1, 10); }

void ListChecks(FILE* out) {
  const char* group = "";
  for (const CheckInfo& check : AllChecks()) {
    if (std::string(group) != check.group) gauge_output::Print(out, "%s%s\n", *group ? "\n" : "", check.group);
    group = check.group;
    gauge_output::Print(out, "  %s %s\n", Pad(check.name, 26).c_str(), check.rule.c_str());
  }
}

int RunValidate(const ValidateOptions& options, FILE* out, FILE* err) {
  const auto cannot = [&](const std::string& text) {
    gauge_output::Print(err, "gauge-host: validate: %s\n", text.c_str());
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
  /* Made before any worker (or thread) starts: it also sets up what removes it when the validator is ended. */
  std::string scratchError;
  std::unique_ptr<ScratchFolder> scratchFolder = ScratchFolder::Make(&scratchError);
  if (!scratchFolder) return cannot(scratchError);
  const fs::path scratch = scratchFolder->path();
  base.scratchDir = scratch.string();

  std::vector<Task> tasks;
  for (const CheckInfo& check : AllChecks()) {
    const std::string name = check.name;
    if (!options.only.empty() && std::find(options.only.begin(), options.only.end(), name) == options.only.end()) continue;
    if (std::find(options.skip.begin(), options.skip.end(), name) != options.skip.end()) continue;
    if (name == "fuzz") {
      const int shards = (frames + kFuzzShardFrames - 1) / kFuzzShardFrames;
      for (int k = 0; k < shards; ++k) {
        Task task{&check, k, base, {}, 0, {}, {}};
        task.context.seed = seed + uint64_t(k);
        task.context.frames = std::min(kFuzzShardFrames, frames - k * kFuzzShardFrames);
        task.context.scratchDir = (scratch / ("fuzz" + std::to_string(k))).string();
        tasks.push_back(std::move(task));
      }
    } else {
      Task task{&check, 0, base, {}, 0, {}, {}};
      task.context.scratchDir = (scratch / name).string();
      tasks.push_back(std::move(task));
    }
  }
  if (tasks.empty()) return cannot("--only and --skip leave no check to run");

  if (!options.quiet)
    gauge_output::Print(out, "gauge-host validate %s (%s)\n  seed %llu, %d fuzz frames, strictness %d, %d job(s)\n", Clean(path).c_str(),
                 Clean(PluginLibrary::DescribeBinary(path)).c_str(), (unsigned long long)seed, frames, options.strictness,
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
  gauge_engine::CheckWorkerOptions workerOptions;
  workerOptions.program = options.engine.workerProgram;
  workerOptions.args = {kValidateWorkerCommand};
  workerOptions.silenceMs = int(options.timeoutSeconds * 1000);
  /* The one folder the checks' workers may write in, and their memory budget. */
  workerOptions.limits.scratchDir = scratch.string();
  workerOptions.limits.memoryMegabytes = options.engine.memoryMegabytes;
  /* A check alone in a worker of its own; false when no worker could start. */
  const auto runAlone = [&](Task* task, std::string* error) {
    task->notes = {};
    const gauge_engine::CheckOutcome outcome = gauge_engine::SuperviseCheck(workerOptions, Encode(JobJson(*task)), &task->notes);
    return WordOutcome(task, options, outcome, error);
  };
  const auto work = [&] {
    /* This thread's worker, which runs one check after another while they
     * pass. Their results stand once it ends with its own end message; a
     * worker that ends otherwise may have written them itself, so each of
     * its checks is run again alone. */
    gauge_engine::CheckSupervisor shared(workerOptions);
    std::vector<Task*> unconfirmed;
    const auto confirm = [&](bool endedAsTold, std::string* error) {
      bool ran = true;
      if (!endedAsTold)
        for (Task* task : unconfirmed) ran = runAlone(task, error) && ran;
      unconfirmed.clear();
      return ran;
    };
    const auto endShared = [&](std::string* error) {
      const std::optional<gauge_engine::CheckOutcome> ending = shared.End();
      return confirm(!ending || ending->ended, error);
    };
    for (size_t i; (i = next++) < tasks.size();) {
      Task& task = tasks[order[i]];
      const auto begin = std::chrono::steady_clock::now();
      bool ran = false;
      std::string error;
      if (options.inProcess) {
        task.result = RunCheckHere(*task.check, task.context, &task.notes);
        ran = true;
      } else {
        const std::vector<uint8_t> job = Encode(JobJson(task));
        gauge_engine::CheckOutcome outcome = shared.Run(job, &task.notes);
        if (outcome.result && Decode(*outcome.result).contains(kNeedsFreshWorker)) {
          ran = runAlone(&task, &error);
        } else {
          ran = WordOutcome(&task, options, outcome, &error);
          if (outcome.result) unconfirmed.push_back(&task);
          else ran = confirm(false, &error) && ran; /* the worker ended without its end message */
        }
        /* A worker that met a fault goes: what the plug-in damaged must not reach the next check. */
        if (task.result.status != Status::kPass && task.result.status != Status::kWarn) ran = endShared(&error) && ran;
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
    std::string error;
    if (!endShared(&error)) {
      std::lock_guard<std::mutex> lock(mutex);
      startFailed = true;
      startError = error;
    }
  };
  if (options.inProcess || options.jobs == 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    for (int j = 0; j < options.jobs; ++j) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
  }
  scratchFolder.reset();
  if (startFailed) return cannot("cannot start a worker: " + startError);

  /* Merge the fuzz shards: the first that did not pass speaks for all. */
  std::vector<Outcome> outcomes;
  for (Task& task : tasks) {
    if (task.shard > 0 && !outcomes.empty() && outcomes.back().check == task.check) {
      Outcome& merged = outcomes.back();
      merged.seconds += task.seconds;
      if (int(task.result.status) > int(merged.result.status)) merged.result = task.result, merged.site = task.site;
    } else {
      outcomes.push_back({task.check, task.result, task.seconds, {}, {}, task.site, -1});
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
        gauge_output::Print(err, "gauge-host: validate: %s\n", error.c_str());
    }
  }
  const int shards = (frames + kFuzzShardFrames - 1) / kFuzzShardFrames;
  for (Outcome& o : outcomes)
    if (std::string(o.check->name) == "fuzz" && o.result.status == Status::kPass)
      o.result.evidence = (shards == 1 ? "seed " + std::to_string(seed)
                                       : "seeds " + std::to_string(seed) + " to " + std::to_string(seed + shards - 1)) +
                          ": " + std::to_string(frames) + " frames in " + std::to_string(shards) + " run(s) of up to " +
                          std::to_string(kFuzzShardFrames) + " caused no fault";
  /* The causes first, each with where it happened and its consequences folded
   * under it; then every other result in check order. */
  const std::vector<Cause> causes = GroupBySite(&outcomes);
  const std::string pluginModule = fs::u8path(path).filename().string();
  int counts[5] = {};
  for (const Outcome& o : outcomes) ++counts[int(o.result.status)];
  const auto print = [&](const Outcome& o) {
    gauge_output::Print(out, "%s %s %s | %s\n", Pad(StatusName(o.result.status), 7).c_str(), Pad(o.check->name, 25).c_str(),
                 o.check->rule.c_str(), Clean(o.result.evidence).c_str());
    for (const std::string& detail : o.result.details) gauge_output::Print(out, "        %s\n", Clean(detail).c_str());
    if (!o.repeat.empty()) gauge_output::Print(out, "        repeat: %s\n", Clean(o.repeat).c_str());
    if (!o.scenario.empty())
      gauge_output::Print(out, "        scenario: %s run %s\n", gauge_output::ProgramWords().c_str(), Clean(Quote(o.scenario)).c_str());
  };
  bool exactBefore = false;
  for (const Cause& c : causes) {
    const Outcome& o = outcomes[c.outcome];
    print(o);
    gauge_output::Print(out, "        at %s\n", SiteText(*o.site).c_str());
    if (exactBefore && o.site->module != pluginModule)
      gauge_output::Print(out, "        in %s, not in the plug-in: most likely damage done by the fault above\n",
                   Clean(o.site->module).c_str());
    if (!c.consequences.empty()) gauge_output::Print(out, "        %s\n", Clean(FoldedText(outcomes, c)).c_str());
    exactBefore = exactBefore || o.result.status == Status::kFail;
  }
  for (const Outcome& o : outcomes) {
    if (o.site && o.result.status != Status::kPass && o.result.status != Status::kWarn) continue; /* shown above */
    if (options.quiet && o.result.status == Status::kPass) continue;
    print(o);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool warningsFail = options.strictness >= kWarningsFailFrom;
  const bool failed = counts[int(Status::kFail)] + counts[int(Status::kCrashed)] + counts[int(Status::kTimeout)] > 0 ||
                      (warningsFail && counts[int(Status::kWarn)] > 0);
  gauge_output::Print(out, "%zu checks: %d passed, %d warned%s, %d failed, %d crashed, %d timed out (%.1f s)\n", outcomes.size(),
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
      if (!o.repeat.empty()) c["repeat"] = Clean(o.repeat);
      if (!o.scenario.empty()) c["scenario"] = Clean(o.scenario);
      if (o.site) c["site"] = SiteJson(*o.site);
      if (o.cause >= 0) c["cause"] = outcomes[size_t(o.cause)].check->name;
      checks.push_back(c);
    }
    json causeList = json::array();
    for (const Cause& cause : causes) {
      json consequences = json::array();
      for (size_t k : cause.consequences) consequences.push_back(outcomes[k].check->name);
      causeList.push_back({{"check", outcomes[cause.outcome].check->name},
                           {"status", StatusName(outcomes[cause.outcome].result.status)},
                           {"site", SiteJson(*outcomes[cause.outcome].site)},
                           {"consequences", consequences}});
    }
    json doc = {{"plugin", Clean(path)}, {"binary", Clean(PluginLibrary::DescribeBinary(path))}, {"seed", seed},
                {"frames", frames}, {"strictness", options.strictness}, {"jobs", options.jobs},
                {"seconds", wall}, {"exitStatus", status}, {"checks", checks}, {"causes", causeList},
                {"summary", {{"pass", counts[0]}, {"warn", counts[1]}, {"fail", counts[2]}, {"crashed", counts[3]}, {"timeout", counts[4]}}}};
    std::string error;
    if (!WriteWhole(options.jsonPath, gauge_output::DumpJson(doc, 1) + "\n", &error)) return cannot(Clean(error));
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
      if (o.site) {
        /* The fault site as fields of its own, for tools that link to the source. */
        std::snprintf(head, sizeof head, "0x%llx", static_cast<unsigned long long>(o.site->offset));
        xml += "<properties>";
        const auto property = [&](const char* name, const std::string& value) {
          xml += std::string("<property name=\"") + name + "\" value=\"" + XmlEscape(value) + "\"/>";
        };
        if (!o.site->function.empty()) property("function", o.site->function);
        if (!o.site->file.empty()) property("file", o.site->file);
        if (o.site->line > 0) property("line", std::to_string(o.site->line));
        property("module", o.site->module);
        property("offset", head);
        if (o.cause >= 0) property("cause", outcomes[size_t(o.cause)].check->name);
        xml += "</properties>";
      }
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
    if (!WriteWhole(options.junitPath, xml, &error)) return cannot(Clean(error));
  }
  return status;
}

int RunValidateWorker(int argc, char** argv) {
  return gauge_engine::RunCheckWorker(argc, argv, [](const std::vector<uint8_t>& payload,
                                                     gauge_engine::CheckListener* sent, std::vector<uint8_t>* out) {
    json job = Decode(payload);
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
    if (job.value("fresh", false) && StillLoaded(context.pluginPath)) {
      *out = Encode(json{{kNeedsFreshWorker, true}});
      return true;
    }
    std::optional<FramesToFile> frames;
    if (std::string(check->name) == "fuzz") frames.emplace(context.scratchDir, sent);
    *out = Encode(
        ResultToJson(RunCheckHere(*check, context, frames ? static_cast<gauge_engine::CheckListener*>(&*frames) : sent)));
    return true;
  });
}

}  // namespace gauge_validate
