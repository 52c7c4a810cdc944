/* info.cpp - the "info" command of info.h. */
#include "app/info/info.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/run/run.h"
#include "core/host.h"
#include "engine/check_worker.h"
#include "engine/worker_watch.h"
#include "loader/plugin_library.h"
#include "loader/search_paths.h"
#include "formats/formats_io.h"
#include "output/text.h"
#include "output/console.h"

namespace gauge_app {

namespace {

/* The info block's texts came back holding nothing but the host's fill: the
 * plug-in never wrote them, and the fill is no text to print. */
std::string InfoText(const char* field, size_t size, const std::string& text, uint8_t fill) {
  // The raw bytes of the field decide, not the converted text: one byte that differs from the fill
  // is enough to count as written. Were the fill 0xCC, a four-byte field CC CC CC CC would be
  // reported as not written, while CC CC CC 01 prints its text. Callers pass sizeof the field, so
  // the whole field is compared and not just the part before a terminator.
  bool untouched = true;
  for (size_t i = 0; i < size; ++i) untouched = untouched && uint8_t(field[i]) == fill;
  return untouched ? std::string("(not written by DLLInit)") : text;
}

/* printf into a text. */
[[gnu::format(printf, 2, 3)]] void Line(std::string* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Formats on the stack first and goes to the heap only for a long text.
  char buffer[2048];
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // A negative length is a formatting error; the text stays as it was.
  if (length < 0) return;
  // The length excludes the terminator, so the test is strict: 2047 characters fit in the 2048
  // bytes, 2048 do not and take the second pass.
  if (size_t(length) < sizeof buffer) {
    text->append(buffer, size_t(length));
    return;
  }
  // One byte more than the length, for the terminator that vsnprintf writes; the append below
  // leaves it out again.
  std::string big(size_t(length) + 1, '\0');
  // The first vsnprintf used up args, so the list has to be started afresh before it is read a
  // second time.
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  text->append(big.data(), size_t(length));
}

std::string CodeText(FourCC code) {
  // "0x" and eight digits take 11 bytes with the terminator.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return "\"" + gauge_host::FourCCText(code) + "\" (" + hex + ")";
}

/* The whole description, as `info` prints it: *out for stdout, *err for
 * stderr. Runs the plug-in's code: in the info worker only. */
int DescribeHere(const std::string& plugin, const gauge_engine::EngineSettings& settings, std::string* out, std::string* err) {
  // Kept in a variable because the host is built from it and its infoBlockFill is needed again
  // below: both must use the same fill for the untouched test to hold.
  const gauge_host::HostOptions hostOptions = gauge_engine::HostOptionsFor(settings);
  gauge_host::Host host(hostOptions);
  std::string error;
  const gauge_host::Plugin* loaded = host.LoadPlugin(plugin, &error);
  // A failed load leaves *out empty and puts its one line in *err; the worker still hands both
  // back as a normal answer.
  if (loaded == nullptr) {
    Line(err, "gauge-host: %s\n", error.c_str());
    return kExitCannotRun;
  }
  // info and block refer into the loaded plug-in, so everything taken from them is read before
  // Shutdown.
  const gauge_host::PluginInfo& info = loaded->info();
  const DllInfo& block = info.infoBlock;
  const uint8_t fill = hostOptions.infoBlockFill;
  Line(out, "plug-in       %s\n", info.path.c_str());
  Line(out, "binary        %s\n", PluginLibrary::DescribeBinary(info.path).c_str());
  Line(out, "SDK version   %d\n", info.sdkVersion);
  Line(out, "name          %s\n", InfoText(block.name, sizeof block.name, info.infoName, fill).c_str());
  Line(out, "company       %s\n", InfoText(block.company, sizeof block.company, info.infoCompany, fill).c_str());
  Line(out, "author        %s\n", InfoText(block.author, sizeof block.author, info.infoAuthor, fill).c_str());
  Line(out, "version text  %s\n",
              InfoText(block.versionText, sizeof block.versionText, info.infoVersionText, fill).c_str());
  Line(out, "email         %s\n", InfoText(block.email, sizeof block.email, info.infoEmail, fill).c_str());
  // The version is a number, while InfoText compares chars: its bytes are copied out so that an
  // unwritten version is recognized the same way as an unwritten text.
  char versionField[sizeof block.version];
  std::memcpy(versionField, &block.version, sizeof versionField);
  Line(out, "version       %s\n",
              InfoText(versionField, sizeof versionField, std::to_string(info.infoVersion), fill).c_str());
  Line(out, "DLLInit       returned %d\n", info.initResult);
  std::string exports;
  for (const std::string& name : info.exports) exports += (exports.empty() ? "" : " ") + name;
  Line(out, "exports       %s\n", exports.empty() ? "(none readable)" : exports.c_str());
  if (info.kinds.empty()) Line(out, "gauge kind    none registered\n");
  for (const gauge_host::RegisteredKind& kind : info.kinds)
    Line(out, "gauge kind    type %s, signature %s\n", CodeText(kind.type).c_str(), CodeText(kind.signature).c_str());
  std::string callbacks;
  // The names come out in the order of kGaugeCallbacks, whatever order the plug-in set them in.
  for (const auto& [word, name] : kGaugeCallbacks)
    if (loaded->HasCallback(word)) callbacks += (callbacks.empty() ? "" : " ") + std::string(name);
  Line(out, "callbacks     %s\n", callbacks.empty() ? "none" : callbacks.c_str());
  // Shut down before the reports are listed, so that those made while unloading are in the list
  // too.
  host.Shutdown();
  for (const gauge_host::Report& report : host.trace().Reports())
    Line(out, "report        %s %s: %s\n", gauge_host::SeverityName(report.severity),
                gauge_host::ReportCodeName(report.code), report.text.c_str());
  // Reports are printed but do not change the status: a plug-in that loaded counts as passed here.
  return kExitPassed;
}

/* The worker's side: the job is the plug-in and the settings that find it;
 * the result is the description and its exit status. */
class InfoListener : public gauge_engine::CheckListener {
 public:
  // RunInfo needs only the outcome that SuperviseCheck returns, so each event on the way is
  // dropped.
  void Progress(const std::string&) override {}
  void Guarded(const gauge_engine::GuardedSurface&) override {}
  void FuzzPanel(const std::string&) override {}
  void FuzzFrame(const std::string&) override {}
};

}  // namespace

int RunInfoWorker(int argc, char** argv) {
  return gauge_engine::RunCheckWorker(argc, argv, [](const std::vector<uint8_t>& payload, gauge_engine::CheckListener* told,
                                                     std::vector<uint8_t>* result) {
    // With exceptions off, malformed JSON gives a discarded value instead of a throw. The at()
    // calls below then throw on it, so one catch covers both a broken job and a missing or
    // mistyped key.
    const nlohmann::json job = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    gauge_engine::EngineSettings settings;
    std::string plugin;
    try {
      // The keys must match those RunInfo writes. Only these settings cross to the worker; the
      // rest of EngineSettings keeps its defaults here.
      plugin = job.at("plugin").get<std::string>();
      settings.paths.plugins = job.at("pluginDirs").get<std::vector<std::string>>();
      settings.paths.assets = job.at("assetDirs").get<std::vector<std::string>>();
      settings.callbackTimeoutMs = job.at("budget").get<int>();
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    /* Started and ready: the watch times the plug-in's load from here. */
    told->Progress("loading");
    std::string out, err;
    const int code = DescribeHere(plugin, settings, &out, &err);
    // Texts from a plug-in may not be valid UTF-8, on which dump would throw by default; the
    // replace handler puts a replacement character there instead.
    const std::string text = nlohmann::json{{"code", code}, {"out", out}, {"err", err}}.dump(-1, ' ', false,
                                                                                         nlohmann::json::error_handler_t::replace);
    result->assign(text.begin(), text.end());
    // True means that there is an answer, not that the plug-in loaded: a failed load travels in
    // "code" and "err".
    return true;
  });
}

int RunInfo(const std::string& plugin, const gauge_engine::EngineSettings& settings) {
  nlohmann::json job = {{"plugin", plugin},
                        {"pluginDirs", settings.paths.plugins},
                        {"assetDirs", settings.paths.assets},
                        {"budget", settings.callbackTimeoutMs}};
  gauge_engine::CheckWorkerOptions options;
  // The same worker program serves other commands; the first argument selects the info worker.
  options.program = settings.workerProgram;
  options.args = {kInfoWorkerCommand};
  /* Loading runs DLLInit and every constructor of the library: one budget for it all. */
  options.silenceMs = settings.callbackTimeoutMs;
  // The memory limit is applied to the process from outside, which is why it is not part of the
  // job.
  options.limits.memoryMegabytes = settings.memoryMegabytes;
  InfoListener ignore;
  const std::string text = job.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const gauge_engine::CheckOutcome outcome =
      gauge_engine::SuperviseCheck(options, std::vector<uint8_t>(text.begin(), text.end()), &ignore);
  // No worker ran at all, so this is "could not run" and no verdict on the plug-in.
  if (!outcome.startError.empty()) {
    gauge_output::Print(stderr, "gauge-host: cannot start the worker that loads the plug-in: %s\n", outcome.startError.c_str());
    return kExitCannotRun;
  }
  if (outcome.result) {
    // The answer comes from a process that ran foreign code, so its shape is checked before use.
    // is_object() goes first because value() throws on anything else; a missing key becomes null
    // and fails its type test. An answer that does not pass falls through to the report below.
    const nlohmann::json answer = nlohmann::json::parse(outcome.result->begin(), outcome.result->end(), nullptr, false);
    if (answer.is_object() && answer.value("out", nlohmann::json()).is_string() && answer.value("err", nlohmann::json()).is_string() &&
        answer.value("code", nlohmann::json()).is_number_integer()) {
      // fputs, not printf: a plug-in's texts may contain percent signs. The flush puts the
      // description ahead of the stderr lines when both go to one place.
      std::fputs(answer["out"].get<std::string>().c_str(), stdout);
      std::fflush(stdout);
      std::fputs(answer["err"].get<std::string>().c_str(), stderr);
      for (const std::string& line : gauge_engine::OutputLines(outcome.output)) gauge_output::Print(stderr, "  | %s\n", line.c_str());
      return answer["code"].get<int>();
    }
  }
  /* The plug-in's code ended its worker: say what the file itself says, then how it ended. */
  const std::string path = gauge_loader::FindPlugin(plugin, settings.paths.plugins);
  // When the search finds nothing, the name as the user gave it stands in for the path, and the
  // lines read from the file are left out.
  const std::string shown = path.empty() ? plugin : path;
  std::printf("plug-in       %s\n", gauge_output::OneLine(shown).c_str());
  if (!path.empty()) {
    std::printf("binary        %s\n", PluginLibrary::DescribeBinary(path).c_str());
    std::string exports;
    for (const std::string& name : PluginLibrary::ListExports(path)) exports += (exports.empty() ? "" : " ") + name;
    std::printf("exports       %s\n", exports.empty() ? "(none readable)" : gauge_output::OneLine(exports).c_str());
  }
  std::fflush(stdout);
  const std::string where = "loading " + gauge_formats::FileNameOf(shown) + ": ";
  std::string verdict;
  // The order matters: the most exact account comes first. A described fault wins over a bare
  // fault flag, that over a timeout, and the exit status is consulted only when none of these
  // applies.
  if (outcome.fault) {
    verdict = "CRASHED: " + where + gauge_process::DescribeFault(*outcome.fault);
  } else if (outcome.faulted) {
    verdict = "CRASHED: " + where + "a fault it could not describe";
  } else if (outcome.verdict.kind == gauge_engine::Verdict::Kind::kTimeout) {
    // A stopped worker brings its own detail. Otherwise the budget is shown in seconds with at
    // most one decimal, cut and not rounded: 2000 ms gives "2", 2500 gives "2.5" and 2570 also
    // gives "2.5".
    verdict = "TIMEOUT: " + where +
              (outcome.stopped ? outcome.detail
                               : "no return within " + std::to_string(settings.callbackTimeoutMs / 1000) +
                                     (settings.callbackTimeoutMs % 1000 == 0 ? "" : "." + std::to_string(settings.callbackTimeoutMs % 1000 / 100)) +
                                     " s (the worker was ended)");
  } else if (!outcome.detail.empty() && outcome.exit.kind == gauge_process::ExitStatus::Kind::kKilled) {
    verdict = "CRASHED: " + where + outcome.detail;
  } else if (outcome.exit.kind == gauge_process::ExitStatus::Kind::kExited) {
    // The process ended by itself without an answer, for example because the plug-in called exit()
    // while loading.
    verdict = "EXITED: " + where + "the worker ended with exit status " + std::to_string(outcome.exit.code);
  } else {
    verdict = "CRASHED: " + where + outcome.exit.Text();
  }
  // The verdict is squeezed to one line; what the worker printed follows it, indented.
  gauge_output::Print(stderr, "%s\n", gauge_output::OneLine(verdict).c_str());
  for (const std::string& line : gauge_engine::OutputLines(outcome.output)) gauge_output::Print(stderr, "  | %s\n", line.c_str());
  return kExitFault;
}

}  // namespace gauge_app
