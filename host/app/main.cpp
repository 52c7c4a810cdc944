/* main.cpp - gauge-host, the stand-in host's command-line program.
 *
 *   gauge-host                               run the bundled demo, pictures and trace into ./out
 *   gauge-host demo [--out DIR] [--chrome-trace FILE.json]  the same, elsewhere
 *   gauge-host run SCENARIO.json [--out DIR] [--plugins DIR]... [--assets DIR]... [--quiet] [--update-goldens]
 *                  [--allow-reports CODE,...] [--callback-timeout SECONDS] [--raw-addresses]
 *                  [--chrome-trace FILE.json [--chrome-trace-clock simulated|wall]]
 *   gauge-host info PLUGIN [--plugins DIR]... [--assets DIR]...
 *   gauge-host --version
 *   gauge-host validate PLUGIN [--panel P.txt] [--only C]... [--skip C]... [--seed S] [--frames N]
 *                   [--strictness 1..10] [--jobs N] [--json FILE] [--junit FILE] [--list]
 *   gauge-host view [PANEL.txt] [--scenario S.json] [--scale N] [--fps N]
 *                   [--frames N --screenshot FILE.png] [--click X,Y@FRAME]... [--trace FILE.jsonl]
 *                   [--script FILE] [--mute] [--no-watch] [--callback-timeout SECONDS]
 *
 * Exit status: 0 passed, 1 an expectation failed or an error report, 2 could not run, 3 the plug-in faulted (see run.h).
 * The commands and their outputs are described in docs/host.md.
 */
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host.h"
#include "plugin_library.h"
#include "run.h"
#include "search_paths.h"
#include "settings.h"
#include "scenario.h"
#include "validate.h"
#include "view.h"
#include "worker_commands.h"
#include "worker_process.h"

namespace {

using gauge_app::JoinPath;

bool IsFile(const std::filesystem::path& path) {
  std::error_code code;
  return std::filesystem::is_regular_file(path, code);
}

/* The worker processes' program: gauge-host-worker beside this program,
 * which links no window libraries and so starts faster, or this program
 * itself (it answers the same worker commands) when that is not there. */
std::string WorkerProgram() {
  const std::string self = gauge_process::SelfPath();
  if (self.empty()) return self;
#if defined(_WIN32)
  const char* name = "gauge-host-worker.exe";
#else
  const char* name = "gauge-host-worker";
#endif
  const std::filesystem::path worker = std::filesystem::u8path(self).parent_path() / name;
  return IsFile(worker) ? worker.string() : self;
}

/* The info block's texts came back holding nothing but the host's fill: the
 * plug-in never wrote them, and the fill is no text to print. */
std::string InfoText(const char* field, size_t size, const std::string& text, uint8_t fill) {
  bool untouched = true;
  for (size_t i = 0; i < size; ++i) untouched = untouched && uint8_t(field[i]) == fill;
  return untouched ? std::string("(not written by DLLInit)") : text;
}

std::string CodeText(FourCC code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return "\"" + gauge_host::FourCCText(code) + "\" (" + hex + ")";
}

int RunFile(const std::string& path, gauge_app::RunOptions options) {
  gauge_app::Scenario scenario;
  std::string error;
  if (!gauge_app::LoadScenario(path, &scenario, &error, options.updateGoldens)) {
    std::fprintf(stderr, "gauge-host: %s\n", error.c_str());
    return gauge_app::kExitCannotRun;
  }
  return gauge_app::RunScenario(scenario, options, stdout, stderr);
}

int Info(const std::string& plugin, const gauge_engine::EngineSettings& settings) {
  const gauge_host::HostOptions hostOptions = gauge_engine::HostOptionsFor(settings);
  gauge_host::Host host(hostOptions);
  std::string error;
  const gauge_host::Plugin* loaded = host.LoadPlugin(plugin, &error);
  if (loaded == nullptr) {
    std::fprintf(stderr, "gauge-host: %s\n", error.c_str());
    return gauge_app::kExitCannotRun;
  }
  const gauge_host::PluginInfo& info = loaded->info();
  const DllInfo& block = info.infoBlock;
  const uint8_t fill = hostOptions.infoBlockFill;
  std::printf("plug-in       %s\n", info.path.c_str());
  std::printf("binary        %s\n", PluginLibrary::DescribeBinary(info.path).c_str());
  std::printf("SDK version   %d\n", info.sdkVersion);
  std::printf("name          %s\n", InfoText(block.name, sizeof block.name, info.infoName, fill).c_str());
  std::printf("company       %s\n", InfoText(block.company, sizeof block.company, info.infoCompany, fill).c_str());
  std::printf("author        %s\n", InfoText(block.author, sizeof block.author, info.infoAuthor, fill).c_str());
  std::printf("version text  %s\n",
              InfoText(block.versionText, sizeof block.versionText, info.infoVersionText, fill).c_str());
  std::printf("email         %s\n", InfoText(block.email, sizeof block.email, info.infoEmail, fill).c_str());
  char versionField[sizeof block.version];
  std::memcpy(versionField, &block.version, sizeof versionField);
  std::printf("version       %s\n",
              InfoText(versionField, sizeof versionField, std::to_string(info.infoVersion), fill).c_str());
  std::printf("DLLInit       returned %d\n", info.initResult);
  std::string exports;
  for (const std::string& name : info.exports) exports += (exports.empty() ? "" : " ") + name;
  std::printf("exports       %s\n", exports.empty() ? "(none readable)" : exports.c_str());
  if (info.kinds.empty()) std::printf("gauge kind    none registered\n");
  for (const gauge_host::RegisteredKind& kind : info.kinds)
    std::printf("gauge kind    type %s, signature %s\n", CodeText(kind.type).c_str(), CodeText(kind.signature).c_str());
  std::string callbacks;
  const std::pair<int, const char*> words[] = {{2, "DestroyGauge"},      {4, "InstantiateGauge"},
                                               {7, "DrawGauge"},         {8, "ReadGaugeTag"},
                                               {9, "InitGaugeDefaults"}, {11, "GaugeMouseClick"}};
  for (const auto& [word, name] : words)
    if (loaded->HasCallback(word)) callbacks += (callbacks.empty() ? "" : " ") + std::string(name);
  std::printf("callbacks     %s\n", callbacks.empty() ? "none" : callbacks.c_str());
  host.Shutdown();
  for (const gauge_host::Report& report : host.trace().Reports())
    std::printf("report        %s %s: %s\n", gauge_host::SeverityName(report.severity),
                gauge_host::ReportCodeName(report.code), report.text.c_str());
  return gauge_app::kExitPassed;
}

}  // namespace

int main(int argc, char** argv) {
  /* This program is also each of its own worker processes when gauge-host-worker is not beside it. */
  if (int code = 0; gauge_app::RunWorkerCommand(argc, argv, &code)) return code;
  CLI::App app{"gauge-host: loads gauge plug-ins, drives them as the simulator does, and records what they do.\n"
               "Without a command it runs the bundled demo and writes its pictures and trace to out/."};
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", std::string("gauge-host ") + GAUGE_SDK_RELEASE + " (SDK version " +
                                        std::to_string(kGaugeSdkVersion) + ", " + GAUGE_SDK_PLATFORM + ") build " +
                                        GAUGE_SDK_BUILD);
  /* On Windows CLI11 would take "/work/panel.txt" for a "/option": paths win. */
  app.allow_windows_style_options(false);
  gauge_app::RunOptions options;
  /* What every command's engine is told: filled once, below, from the options. */
  gauge_engine::EngineSettings settings;
  std::vector<std::string> pluginDirs, assetDirs;
  bool quiet = false;
  const auto addSearchOptions = [&](CLI::App* command) {
    command->add_option("--plugins", pluginDirs, "Directory to find plug-ins in (repeatable; default: the gauge project's build tree, then the SDK's)");
    command->add_option("--assets", assetDirs, "Directory of fonts, bitmaps and sounds (repeatable; default: the project's build tree, then the SDK's)");
  };

  std::string scenarioPath;
  CLI::App* run = app.add_subcommand("run", "Run a scenario: pictures, trace and expectations");
  run->add_option("scenario", scenarioPath, "Scenario file (docs/scenario-format.md)")->required();
  run->add_option("--out", options.outDir, "Output directory (default out)");
  run->add_flag("--quiet", quiet, "No progress lines");
  run->add_flag("--update-goldens", options.updateGoldens,
                "Write each golden-picture expectation's actual picture to its golden file instead of comparing");
  std::string chromeTraceClock = "simulated";
  const auto addChromeTraceOptions = [&](CLI::App* command) {
    command->add_option("--chrome-trace", options.chromeTracePath,
                        "Also write the trace in the Trace Event JSON format that Perfetto and chrome://tracing open");
    command->add_option("--chrome-trace-clock", chromeTraceClock,
                        "Timestamps of --chrome-trace: simulated (frame N at N x 100 ms, the same on every target) or wall")
        ->check(CLI::IsMember({"simulated", "wall"}))
        ->capture_default_str();
  };
  addChromeTraceOptions(run);
  std::vector<std::string> allowedReports;
  double callbackTimeout = gauge_engine::kDefaultCallbackTimeoutMs / 1000.0;
  const auto addEngineOptions = [&](CLI::App* command) {
    command->add_option("--allow-reports", allowedReports, "Error report codes that do not fail the run (CODE,...)")
        ->delimiter(',');
    command->add_option("--callback-timeout", callbackTimeout, "Seconds each call into the plug-in may take")
        ->default_val(callbackTimeout)
        ->capture_default_str()
        ->check(CLI::Range(0.01, 3600.0));
    command->add_flag("--raw-addresses", settings.rawAddresses, "Pointers as process addresses, not handles, in the trace");
  };
  addEngineOptions(run);
  addSearchOptions(run);

  CLI::App* demo = app.add_subcommand("demo", "Run the bundled demo (the default)");
  demo->add_option("--out", options.outDir, "Output directory (default out)");
  demo->add_flag("--quiet", quiet, "No progress lines");
  addChromeTraceOptions(demo);
  addEngineOptions(demo);
  addSearchOptions(demo);

  std::string plugin;
  CLI::App* info = app.add_subcommand("info", "Describe a plug-in: SDK version, info block, exports, gauge kind");
  info->add_option("plugin", plugin, "Plug-in file, or name looked up in the plug-in directories")->required();
  addSearchOptions(info);

  gauge_app::ViewOptions view;
  std::vector<std::string> clickTexts;
  CLI::App* viewCommand = app.add_subcommand("view", "A live window on a panel: see the gauges run, click them (native build)");
  viewCommand->add_option("panel", view.panelPath, "Panel definition (docs/panel-format.md); default: the scenario's");
  viewCommand->add_option("--scenario", view.scenarioPath, "Apply this scenario's initial state and timeline as run does");
  viewCommand->add_option("--scale", view.scale, "Enlargement of the panel (default 3)")->check(CLI::Range(1, gauge_app::kMaxScale));
  viewCommand->add_option("--fps", view.fps, "Frames per second (default 10)")->check(CLI::Range(1, 60));
  viewCommand->add_option("--frames", view.frames, "Run N frames without waiting for input, then exit")
      ->check(CLI::Range(1, gauge_app::kMaxFrames));
  viewCommand->add_option("--screenshot", view.screenshotPath, "After the last frame, save the whole window as PNG (with --frames)");
  viewCommand->add_option("--click", clickTexts, "Click at panel X,Y after frame FRAME's draw (repeatable)")
      ->allow_extra_args(false);
  viewCommand->add_option("--trace", view.tracePath, "Write the trace (JSON lines) here on exit");
  viewCommand->add_option("--script", view.scriptPath, "Timed actions: clicks, edits, reloads, recording (docs/workbench.md)");
  viewCommand->add_flag("--mute", view.mute, "Start with sound muted");
  bool noWatch = false;
  viewCommand->add_flag("--no-watch", noWatch, "Do not reload plug-ins, panel and scenario when their files change");
  viewCommand->add_option("--callback-timeout", callbackTimeout, "Seconds each call into the plug-in may take")
      ->default_val(callbackTimeout)
      ->capture_default_str()
      ->check(CLI::Range(0.01, 3600.0));
  addSearchOptions(viewCommand);

  gauge_validate::ValidateOptions validate;
  bool listChecks = false;
  uint64_t validateSeed = 0;
  int validateFrames = 0;
  CLI::App* validateCommand =
      app.add_subcommand("validate", "Run the validator's checks on a plug-in, each in its own worker process (docs/validator.md)");
  validateCommand->add_option("plugin", validate.plugin, "Plug-in file, or name looked up in the plug-in directories");
  validateCommand->add_flag("--list", listChecks, "List the checks and their rules");
  validateCommand->add_option("--panel", validate.panel, "Panel definition whose gauges of this plug-in are placed, with their keywords");
  validateCommand->add_option("--only", validate.only, "Run only this check (repeatable)");
  validateCommand->add_option("--skip", validate.skip, "Do not run this check (repeatable)");
  CLI::Option* seedOption = validateCommand->add_option("--seed", validateSeed, "Fuzz seed (default: from the clock, printed)");
  CLI::Option* framesOption = validateCommand->add_option("--frames", validateFrames, "Fuzz frames (default 2000 x strictness)");
  validateCommand->add_option("--strictness", validate.strictness, "1..10: more fuzz frames; from 8 on warnings fail (default 5)");
  validateCommand->add_option("--jobs", validate.jobs, "Checks run at once in parallel workers (default 1)");
  validateCommand->add_option("--timeout", validate.timeoutSeconds, "Seconds a worker may show no progress before TIMEOUT (default 10)");
  validateCommand->add_option("--json", validate.jsonPath, "Write the results as JSON");
  validateCommand->add_option("--junit", validate.junitPath, "Write the results as JUnit XML");
  validateCommand->add_option("--out", validate.outDir, "Where a failing fuzz run's scenario is written (default validate-out)");
  validateCommand->add_flag("--quiet", validate.quiet, "Print only the checks that did not pass, and the summary");
  validateCommand->add_flag("--in-process", validate.inProcess, "Run the checks in this process, without isolation (debugging)");
  addSearchOptions(validateCommand);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : gauge_app::kExitCannotRun;
  }

  settings.paths = gauge_loader::WithDefaults({pluginDirs, assetDirs});
  settings.workerProgram = WorkerProgram();
  settings.callbackTimeoutMs = int(callbackTimeout * 1000 + 0.5);
  options.engine = settings;
  options.progress = !quiet;
  gauge_app::ParseChromeTraceClock(chromeTraceClock, &options.chromeTraceClock);
  for (const std::string& name : allowedReports) {
    gauge_host::ReportCode code;
    if (!gauge_host::ParseReportCode(name, &code)) {
      std::fprintf(stderr, "gauge-host: --allow-reports: \"%s\" is no report code (they are named as in summary.json: leak, canary-damaged, ...)\n",
                   name.c_str());
      return gauge_app::kExitCannotRun;
    }
    options.allowedReports.push_back(code);
  }

  if (*info) return Info(plugin, settings);
  if (*validateCommand) {
    if (listChecks) {
      gauge_validate::ListChecks(stdout);
      return 0;
    }
    if (validate.plugin.empty()) {
      std::fprintf(stderr, "gauge-host: validate: name the plug-in to validate (or --list)\n");
      return gauge_validate::kExitCannotRun;
    }
    if (*seedOption) validate.seed = validateSeed;
    if (*framesOption) validate.frames = validateFrames;
    validate.engine = settings;
    return gauge_validate::RunValidate(validate, stdout, stderr);
  }
  if (*viewCommand) {
    if (!view.screenshotPath.empty() && view.frames == 0) {
      std::fprintf(stderr, "gauge-host: view: --screenshot needs --frames N\n");
      return gauge_app::kExitCannotRun;
    }
    for (const std::string& text : clickTexts) {
      gauge_app::ViewClick click;
      std::string error;
      if (!gauge_app::ParseViewClick(text, &click, &error)) {
        std::fprintf(stderr, "gauge-host: view: %s\n", error.c_str());
        return gauge_app::kExitCannotRun;
      }
      view.clicks.push_back(click);
    }
    view.watch = !noWatch;
    view.engine = settings;
    return gauge_app::RunView(view, stdout, stderr);
  }
  if (*run) return RunFile(scenarioPath, options);

  /* The demo ships with the SDK's assets, which may follow a project's own. */
  std::string demoScenario = JoinPath(JoinPath(settings.paths.assets.front(), "demo"), "scenario.json");
  for (const std::string& dir : settings.paths.assets) {
    const std::string candidate = JoinPath(JoinPath(dir, "demo"), "scenario.json");
    if (IsFile(std::filesystem::u8path(candidate))) {
      demoScenario = candidate;
      break;
    }
  }
  std::printf("gauge-host: running the demo %s\n", demoScenario.c_str());
  const int code = RunFile(demoScenario, options);
  if (code != gauge_app::kExitCannotRun)
    std::printf("The pictures and the trace are in %s/ - start with %s\n", options.outDir.c_str(),
                JoinPath(options.outDir, "sheet.png").c_str());
  return code;
}
