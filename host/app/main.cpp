/* main.cpp - gauge-host, the stand-in host's command-line program.
 *
 *   gauge-host                               run the bundled demo, pictures and trace into ./out
 *   gauge-host demo [--out DIR] [--chrome-trace FILE.json]  the same, elsewhere
 *   gauge-host run SCENARIO.json [--out DIR] [--plugins DIR]... [--assets DIR]... [--quiet]
 *                  [--update-goldens[=missing|changed|all]] [--only-golden PATH]... [--remove-stale-goldens]
 *                  [--chrome-trace FILE.json [--chrome-trace-clock simulated|wall]]
 *                  [--allow-reports CODE,...] [--callback-timeout SECONDS] [--raw-addresses]
 *                  [--surface-guard pages|canaries] [--debugger]
 *                  [--chrome-trace FILE.json [--chrome-trace-clock simulated|wall]]
 *   gauge-host info PLUGIN [--plugins DIR]... [--assets DIR]...
 *   gauge-host --version
 *   gauge-host validate PLUGIN [--panel P.txt] [--only C]... [--skip C]... [--seed S] [--frames N]
 *                   [--strictness 1..10] [--jobs N] [--json FILE] [--junit FILE] [--list] [--debugger]
 *   gauge-host view [PANEL.txt] [--scenario S.json] [--scale N] [--fps N]
 *                   [--frames N --screenshot FILE.png] [--click X,Y@FRAME]... [--trace FILE.jsonl]
 *                   [--script FILE] [--mute] [--no-watch] [--callback-timeout SECONDS]
 *                   [--surface-guard pages|canaries] [--debugger]
 *
 * Exit status: 0 passed, 1 an expectation failed or an error report, 2 could not run, 3 the plug-in faulted (see run.h).
 * The commands and their outputs are described in docs/host.md.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/run/goldens.h"
#include "info/info.h"
#include "core/host.h"
#include "loader/plugin_library.h"
#include "app/run/run.h"
#include "loader/search_paths.h"
#include "engine/settings.h"
#include "app/run/scenario.h"
#include "app/validate/validate.h"
#include "workbench/view.h"
#include "app/worker_commands.h"
#include "output/shell_words.h"
#include "process/worker_process.h"
#include "output/console.h"

namespace {

using gauge_app::JoinPath;

bool IsFile(const std::filesystem::path& path) {
  // The error_code overload does not throw: a path that is missing or cannot be read simply gives
  // false.
  std::error_code code;
  return std::filesystem::is_regular_file(path, code);
}

/* The program called name in this program's directory. */
std::filesystem::path BesideThisProgram(const char* name) {
  // Relative to the program's own location, not to the working directory, so it works from
  // wherever the program is called.
  return std::filesystem::u8path(gauge_process::SelfPath()).parent_path() / name;
}

/* The worker processes' program: gauge-host-worker beside this program,
 * which links no window libraries and so starts faster, or this program
 * itself (it answers the same worker commands) when that is not there. */
std::string WorkerProgram() {
  const std::string self = gauge_process::SelfPath();
  // Without its own path the program cannot look beside itself; the empty text is passed on as it
  // is.
  if (self.empty()) return self;
#if defined(_WIN32)
  const char* name = "gauge-host-worker.exe";
#else
  const char* name = "gauge-host-worker";
#endif
  const std::filesystem::path worker = BesideThisProgram(name);
  // Decided by the presence of the file alone; the worker program is not started to try it.
  return IsFile(worker) ? worker.string() : self;
}

// Shared by run and the demo. A scenario that does not load ends here with one line on stderr,
// before any plug-in is run. The last argument of LoadScenario tells it whether this run is to
// write goldens.
int RunFile(const std::string& path, gauge_app::RunOptions options) {
  gauge_app::Scenario scenario;
  std::string error;
  if (!gauge_app::LoadScenario(path, &scenario, &error, options.goldenUpdate != gauge_app::GoldenUpdate::kNone)) {
    gauge_output::Print(stderr, "gauge-host: %s\n", error.c_str());
    return gauge_app::kExitCannotRun;
  }
  return gauge_app::RunScenario(scenario, options, stdout, stderr);
}

/* The words that start a run like this one, for the commands it suggests:
 * the program as it was called and every argument but the command, the
 * scenario and the golden options (which the suggestion gives itself). */
std::vector<std::string> CommandWords(int argc, char** argv, const std::string& scenario) {
  // Options whose value is the next word. That value is copied along with its option, so it is not
  // taken for the scenario: in "run --out s.json s.json" the first s.json stays and the second is
  // dropped. The "--out=DIR" form is a single word and needs no such care.
  static const char* const valued[] = {"--out", "--plugins", "--assets", "--allow-reports", "--callback-timeout"};
  // For "gauge-host run s.json --quiet --update-goldens=all" the result is the program's words and
  // --quiet.
  std::vector<std::string> words = {gauge_output::ProgramWords()};
  // Only the first "run" and the first word equal to the scenario are dropped; a later word of the
  // same spelling is kept.
  bool commandSeen = false, scenarioSeen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!commandSeen && arg == "run") {
      commandSeen = true;
      continue;
    }
    if (arg == "--only-golden") {
      // Skips the value as well; left in, it would stand in the suggested command as a stray
      // argument. The form with "=" is handled by the next test.
      ++i;
      continue;
    }
    // The prefix covers both the bare --update-goldens and its forms with a value, such as
    // --update-goldens=missing.
    if (arg.starts_with("--only-golden=") || arg.starts_with("--update-goldens") || arg == "--remove-stale-goldens")
      continue;
    if (!scenarioSeen && arg == scenario) {
      scenarioSeen = true;
      continue;
    }
    // Quoted for the shell, since the words are meant to be pasted into one.
    words.push_back(gauge_app::ShellWord(arg));
    if (std::find(std::begin(valued), std::end(valued), arg) != std::end(valued) && i + 1 < argc)
      words.push_back(gauge_app::ShellWord(argv[++i]));
  }
  return words;
}

}  // namespace

// The worker commands are answered before anything else, as the parser below does not know them.
// After that the order is fixed: declare the options, parse, turn the parsed texts into settings,
// then run the one command chosen. Each command gets its own copy of settings, so a setting
// changed after the copy would not reach it.
int main(int argc, char** argv) {
  /* This program is also each of its own worker processes when gauge-host-worker is not beside it. */
  if (int code = 0; gauge_app::RunWorkerCommand(argc, argv, &code)) return code;
  gauge_output::UseConsoleBuffers();
  /* The commands it prints start it again as it was called; the view's own
   * program names the command-line program beside it, which its user ran. */
#if defined(GAUGE_HOST_COMMAND_PROGRAM)
  gauge_output::RememberProgram(BesideThisProgram(GAUGE_HOST_COMMAND_PROGRAM).string());
#else
  gauge_output::RememberProgram(argv[0]);
#endif
  CLI::App app{"gauge-host: loads gauge plug-ins, drives them as the simulator does, and records what they do.\n"
               "Without a command it runs the bundled demo and writes its pictures and trace to out/."};
  // No command is allowed and leads to the demo at the end of main; two commands are an error.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", std::string("gauge-host ") + GAUGE_SDK_RELEASE + " (SDK version " +
                                        std::to_string(kGaugeSdkVersion) + ", " + GAUGE_SDK_PLATFORM + ") build " +
                                        GAUGE_SDK_BUILD);
  /* On Windows CLI11 would take "/work/panel.txt" for a "/option": paths win. */
  app.allow_windows_style_options(false);
  // CLI11 keeps references to the variables bound below and writes them during parse, so they must
  // live until then. Several commands bind the same variable, which works because at most one
  // command is given.
  gauge_app::RunOptions options;
  /* What every command's engine is told: filled once, below, from the options. */
  gauge_engine::EngineSettings settings;
  std::vector<std::string> pluginDirs, assetDirs;
  bool quiet = false;
  // Adds the same two options to each command that looks for plug-ins; the lists stay empty when
  // not given and get their defaults after the parse.
  const auto addSearchOptions = [&](CLI::App* command) {
    command->add_option("--plugins", pluginDirs, "Directory to find plug-ins in (repeatable; default: the gauge project's build tree, then the SDK's)");
    command->add_option("--assets", assetDirs, "Directory of fonts, bitmaps and sounds (repeatable; default: the project's build tree, then the SDK's)");
  };

  std::string scenarioPath;
  CLI::App* run = app.add_subcommand("run", "Run a scenario: pictures, trace and expectations");
  run->add_option("scenario", scenarioPath, "Scenario file (docs/scenario-format.md)")->required();
  run->add_option("--out", options.outDir, "Output directory (default out)");
  run->add_flag("--quiet", quiet, "No progress lines");
  std::string goldenUpdate;
  // "{all}" is the value of the bare flag: --update-goldens means all, --update-goldens=missing
  // means missing. The option is kept because its presence decides later whether the environment
  // is asked.
  CLI::Option* goldenUpdateOption =
      run->add_flag("--update-goldens{all}", goldenUpdate,
                    "Write the actual pictures to the golden files instead of comparing: =missing those not there, "
                    "=changed those that differ, =all (the default) every one; else from GAUGE_UPDATE_GOLDENS")
          ->check(CLI::IsMember({"missing", "changed", "all"}));
  // One value for each occurrence. A vector option would otherwise go on taking words, and in
  // "--only-golden a.png s.json" it would swallow the scenario.
  run->add_option("--only-golden", options.onlyGoldens,
                  "Update only this golden, named as the scenario's \"image\" (repeatable)")
      ->allow_extra_args(false);
  run->add_flag("--remove-stale-goldens", options.removeStaleGoldens,
                "Remove the PNGs beside the goldens that no expectation uses");
  // Parsed as text and converted after the parse; the initial value is the default that the help
  // shows.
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
  // Writes straight into settings, so the default shown is the one EngineSettings starts with. The
  // upper bound is 2^30 megabytes.
  const auto addMemoryOption = [&](CLI::App* command) {
    command->add_option("--memory-limit", settings.memoryMegabytes,
                        "Megabytes of memory each worker may take for the plug-in's code (0: no limit)")
        ->capture_default_str()
        ->check(CLI::Range(size_t(0), size_t(1) << 30));
  };
  // Also a text until the parse is over. The check on the option admits just the two names, so the
  // later conversion need compare only one of them.
  std::string surfaceGuard = "pages";
  const auto addGuardOptions = [&](CLI::App* command) {
    command->add_option("--surface-guard", surfaceGuard,
                        "pages: a write past a surface stops at the writing line; canaries: it is found after the call")
        ->check(CLI::IsMember({"pages", "canaries"}))
        ->capture_default_str();
    command->add_flag("--debugger", settings.debugger,
                      "Leave a fault to the debugger gauge-host runs under, with no time budget (docs/host.md)");
  };
  std::vector<std::string> allowedReports;
  // The constant is in milliseconds and the option in seconds; dividing by 1000.0 keeps the
  // fraction. The value goes back to milliseconds once parsed.
  double callbackTimeout = gauge_engine::kDefaultCallbackTimeoutMs / 1000.0;
  const auto addEngineOptions = [&](CLI::App* command) {
    command->add_option("--allow-reports", allowedReports, "Error report codes that do not fail the run (CODE,...)")
        ->delimiter(',');
    // The range runs from 10 ms to one hour, so the budget cannot be zero or negative.
    command->add_option("--callback-timeout", callbackTimeout, "Seconds each call into the plug-in may take")
        ->default_val(callbackTimeout)
        ->capture_default_str()
        ->check(CLI::Range(0.01, 3600.0));
    command->add_flag("--raw-addresses", settings.rawAddresses, "Pointers as process addresses, not handles, in the trace");
    addMemoryOption(command);
    addGuardOptions(command);
  };
  addEngineOptions(run);
  addSearchOptions(run);

  // The demo takes no scenario and no golden options, and the golden environment variable is read
  // for run only.
  CLI::App* demo = app.add_subcommand("demo", "Run the bundled demo (the default)");
  demo->add_option("--out", options.outDir, "Output directory (default out)");
  demo->add_flag("--quiet", quiet, "No progress lines");
  addChromeTraceOptions(demo);
  addEngineOptions(demo);
  addSearchOptions(demo);

  std::string plugin;
  CLI::App* info = app.add_subcommand("info", "Describe a plug-in: SDK version, info block, exports, gauge kind");
  info->add_option("plugin", plugin, "Plug-in file, or name looked up in the plug-in directories")->required();
  // The same variable as the other commands' timeout, but here one budget covers the whole load
  // and not each call.
  info->add_option("--callback-timeout", callbackTimeout, "Seconds the plug-in's load (its constructors and DLLInit) may take")
      ->default_val(callbackTimeout)
      ->capture_default_str()
      ->check(CLI::Range(0.01, 3600.0));
  addMemoryOption(info);
  addSearchOptions(info);

  // The view has options of its own; the engine settings are copied into it when the command is
  // chosen.
  gauge_app::ViewOptions view;
  std::vector<std::string> clickTexts;
  CLI::App* viewCommand = app.add_subcommand("view", "A live window on a panel: see the gauges run, click them (native build)");
  viewCommand->add_option("panel", view.panelPath, "Panel definition (docs/panel-format.md); default: the scenario's");
  viewCommand->add_option("--scenario", view.scenarioPath, "Apply this scenario's initial state and timeline as run does");
  viewCommand->add_option("--scale", view.scale, "Enlargement of the panel (default 3)")->check(CLI::Range(1, gauge_app::kMaxScale));
  viewCommand->add_option("--fps", view.fps, "Frames per second (default 10)")->check(CLI::Range(1, 60));
  // At least 1 when given, so 0 is free to mean "not given" in the test of --screenshot below.
  viewCommand->add_option("--frames", view.frames, "Run N frames without waiting for input, then exit")
      ->check(CLI::Range(1, gauge_app::kMaxFrames));
  viewCommand->add_option("--screenshot", view.screenshotPath, "After the last frame, save the whole window as PNG (with --frames)");
  // Collected as text, because X,Y@FRAME is not a form CLI11 converts; ParseViewClick reads each
  // one after the parse.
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
  addMemoryOption(viewCommand);
  addGuardOptions(viewCommand);
  addSearchOptions(viewCommand);

  gauge_validate::ValidateOptions validate;
  bool listChecks = false;
  // The seed and the frame count are read into plain variables and handed on only if their option
  // was given. That keeps "--seed 0" apart from no seed at all.
  uint64_t validateSeed = 0;
  int validateFrames = 0;
  CLI::App* validateCommand =
      app.add_subcommand("validate", "Run the validator's checks on a plug-in, each in its own worker process (docs/validator.md)");
  // Not marked as required, since --list works without a plug-in; its absence is checked by hand
  // later.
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
  addMemoryOption(validateCommand);
  // Separate from the settings.debugger of the other commands: for validate the flag means the
  // same as --in-process and is merged into it below.
  bool validateDebugger = false;
  validateCommand->add_flag("--debugger", validateDebugger,
                            "Run the checks in this process, so the debugger gauge-host runs under stops at a fault (with --only)");
  addSearchOptions(validateCommand);

  try {
    // CLI11 throws for --help and --version too. exit() prints the text that belongs to the
    // exception and returns 0 for those two; its other codes are replaced by kExitCannotRun, so
    // that a wrong command line keeps to the documented statuses.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : gauge_app::kExitCannotRun;
  }

  // Done after the parse, when the directories given by the user are known.
  settings.paths = gauge_loader::WithDefaults({pluginDirs, assetDirs});
  settings.workerProgram = WorkerProgram();
  // Adding 0.5 rounds to the nearest millisecond. A product that lands just below a whole number,
  // say 1000.9999, becomes 1001, where plain truncation would give 1000.
  settings.callbackTimeoutMs = int(callbackTimeout * 1000 + 0.5);
  settings.surfaceGuard = surfaceGuard == "canaries" ? gauge_host::HostOptions::SurfaceGuard::kCanaryWords
                                                     : gauge_host::HostOptions::SurfaceGuard::kPagesAfter;
  validate.inProcess = validate.inProcess || validateDebugger;
  // A copy: every field of settings has to be filled by this point, or run and the demo would miss
  // it.
  options.engine = settings;
  options.progress = !quiet;
  // The result needs no test, as the option's check has let only the two known names through.
  gauge_app::ParseChromeTraceClock(chromeTraceClock, &options.chromeTraceClock);
  // The first unknown name ends the program before anything is run; a mistyped code would
  // otherwise turn up only as a failed run. The list is empty for commands that do not offer the
  // option.
  for (const std::string& name : allowedReports) {
    gauge_host::ReportCode code;
    if (!gauge_host::ParseReportCode(name, &code)) {
      gauge_output::Print(stderr, "gauge-host: --allow-reports: \"%s\" is no report code (they are named as in summary.json: leak, canary-damaged, ...)\n",
                   name.c_str());
      return gauge_app::kExitCannotRun;
    }
    options.allowedReports.push_back(code);
  }

  // A CLI11 command converts to true when it was given on the command line.
  if (*info) return gauge_app::RunInfo(plugin, settings);
  if (*validateCommand) {
    // Before the test for a plug-in name, so that --list works alone.
    if (listChecks) {
      gauge_validate::ListChecks(stdout);
      return 0;
    }
    if (validate.plugin.empty()) {
      gauge_output::Print(stderr, "gauge-host: validate: name the plug-in to validate (or --list)\n");
      return gauge_validate::kExitCannotRun;
    }
    // Without the option the field stays unset and the validator picks the seed itself.
    if (*seedOption) validate.seed = validateSeed;
    if (*framesOption) validate.frames = validateFrames;
    validate.engine = settings;
    return gauge_validate::RunValidate(validate, stdout, stderr);
  }
  if (*viewCommand) {
    // The picture is taken after the last frame, and without --frames there is none.
    if (!view.screenshotPath.empty() && view.frames == 0) {
      gauge_output::Print(stderr, "gauge-host: view: --screenshot needs --frames N\n");
      return gauge_app::kExitCannotRun;
    }
    // Stops at the first click that does not parse, before a window is opened. The clicks keep the
    // order of the command line.
    for (const std::string& text : clickTexts) {
      gauge_app::ViewClick click;
      std::string error;
      if (!gauge_app::ParseViewClick(text, &click, &error)) {
        gauge_output::Print(stderr, "gauge-host: view: %s\n", error.c_str());
        return gauge_app::kExitCannotRun;
      }
      view.clicks.push_back(click);
    }
    view.watch = !noWatch;
    view.engine = settings;
#if defined(GAUGE_HOST_VIEW_PROGRAM) && !defined(GAUGE_HOST_HAVE_SDL2)
    /* The window is a program of its own here (see host/app/CMakeLists.txt),
     * which takes the same command line, checked above already. */
    std::string error;
    // The other program reads this process's own arguments again, so nothing gathered in view is
    // handed over. A negative status means that it could not be run; any other value is its exit
    // status and is passed on unchanged.
    const int status = gauge_process::RunBesideWithOwnArguments(GAUGE_HOST_VIEW_PROGRAM, &error);
    if (status < 0) {
      gauge_output::Print(stderr, "gauge-host: view: %s\n", error.c_str());
      return gauge_app::kExitCannotRun;
    }
    return status;
#else
    return gauge_app::RunView(view, stdout, stderr);
#endif
  }
  if (*run) {
    std::string error;
    // The command line wins: with --update-goldens present the environment variable is not looked
    // at, so a bad value there does no harm. Without the option, a bad value ends the run.
    if (*goldenUpdateOption) {
      gauge_app::ParseGoldenUpdate(goldenUpdate, &options.goldenUpdate);
    } else if (!gauge_app::GoldenUpdateFromEnvironment(&options.goldenUpdate, &error)) {
      gauge_output::Print(stderr, "gauge-host: %s\n", error.c_str());
      return gauge_app::kExitCannotRun;
    }
    // Tested only now because the update may come from either source. Alone, --only-golden would
    // have nothing to choose from.
    if (!options.onlyGoldens.empty() && options.goldenUpdate == gauge_app::GoldenUpdate::kNone) {
      gauge_output::Print(stderr, "gauge-host: --only-golden chooses among the goldens --update-goldens (or %s) writes; give one of them\n",
                   gauge_app::kGoldenUpdateVariable);
      return gauge_app::kExitCannotRun;
    }
    // Built from the raw arguments, not from the parsed options, so the suggested commands repeat
    // the user's own words.
    options.commandWords = CommandWords(argc, argv, scenarioPath);
    return RunFile(scenarioPath, options);
  }

  /* The demo ships with the SDK's assets, which may follow a project's own. */
  std::string demoScenario = gauge_loader::FindAsset("demo/scenario.json", settings.paths.assets);
  // Falls back to the first asset directory, so that the message and the loader have a definite
  // path to name. front() relies on WithDefaults having left at least one directory in the list.
  if (demoScenario.empty()) demoScenario = JoinPath(JoinPath(settings.paths.assets.front(), "demo"), "scenario.json");
  std::printf("gauge-host: running the demo %s\n", demoScenario.c_str());
  // The options are those of a bare call or of the demo command; both end up here.
  const int code = RunFile(demoScenario, options);
  // A demo that failed or faulted still has output worth opening; only one that could not run gets
  // no hint.
  if (code != gauge_app::kExitCannotRun) {
    /* A fault before the first saved frame leaves no sheet: the report says what happened. */
    std::string start = JoinPath(options.outDir, "sheet.png");
    // The report takes the place of the sheet when no sheet was written. For the output directory
    // "out" the hint names out/sheet.png or out/report.html.
    if (!std::filesystem::exists(std::filesystem::u8path(start))) start = JoinPath(options.outDir, "report.html");
    std::printf("The pictures and the trace are in %s/ - start with %s\n", options.outDir.c_str(), start.c_str());
  }
  return code;
}
