/* main.cpp - gauge-host, the stand-in host's command-line program.
 *
 *   gauge-host                               run the bundled demo, pictures and trace into ./out
 *   gauge-host demo [--out DIR]              the same, elsewhere
 *   gauge-host run SCENARIO.json [--out DIR] [--plugins DIR]... [--assets DIR]... [--quiet] [--update-goldens]
 *   gauge-host info PLUGIN [--plugins DIR]... [--assets DIR]...
 *   gauge-host view [PANEL.txt] [--scenario S.json] [--scale N] [--fps N]
 *                   [--frames N --screenshot FILE.png] [--click X,Y@FRAME]... [--trace FILE.jsonl]
 *
 * Exit status: 0 passed, 1 an expectation failed, 2 could not run (see run.h).
 * The commands and their outputs are described in docs/host.md.
 */
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host.h"
#include "plugin_library.h"
#include "run.h"
#include "scenario.h"
#include "view.h"

namespace {

using gauge_app::JoinPath;

bool IsDirectory(const std::string& path) {
  std::error_code code;
  return std::filesystem::is_directory(std::filesystem::u8path(path), code);
}

/* <exe dir>/../<name> as installed (bin/ beside plugins/ and assets/); when
 * run from the build tree (build/<preset>/host/app/) the directory is one
 * level further up. */
std::string DefaultDirectory(const std::string& name) {
  const std::string exe = gauge_host::ExecutableDirectory();
  const auto tidy = [](const std::string& path) { return std::filesystem::u8path(path).lexically_normal().string(); };
  for (const char* up : {"..", "../.."}) {
    const std::string candidate = JoinPath(JoinPath(exe, up), name);
    if (IsDirectory(candidate)) return tidy(candidate);
  }
  return tidy(JoinPath(JoinPath(exe, ".."), name));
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

int Info(const std::string& plugin, const gauge_app::RunOptions& options) {
  gauge_host::HostOptions hostOptions;
  hostOptions.pluginDirs = options.pluginDirs;
  hostOptions.assetDirs = options.assetDirs;
  gauge_host::Host host(hostOptions);
  std::string error;
  const gauge_host::Plugin* loaded = host.LoadPlugin(plugin, &error);
  if (loaded == nullptr) {
    std::fprintf(stderr, "gauge-host: %s\n", error.c_str());
    return gauge_app::kExitCannotRun;
  }
  const gauge_host::PluginInfo& info = loaded->info();
  std::printf("plug-in       %s\n", info.path.c_str());
  std::printf("binary        %s\n", PluginLibrary::DescribeBinary(info.path).c_str());
  std::printf("SDK version   %d\n", info.sdkVersion);
  std::printf("name          %s\n", info.infoName.c_str());
  std::printf("company       %s\n", info.infoCompany.c_str());
  std::printf("author        %s\n", info.infoAuthor.c_str());
  std::printf("version text  %s\n", info.infoVersionText.c_str());
  std::printf("email         %s\n", info.infoEmail.c_str());
  std::printf("version       %d\n", info.infoVersion);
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
  CLI::App app{"gauge-host: loads gauge plug-ins, drives them as the simulator does, and records what they do.\n"
               "Without a command it runs the bundled demo and writes its pictures and trace to out/."};
  app.require_subcommand(0, 1);
  /* On Windows CLI11 would take "/work/panel.txt" for a "/option": paths win. */
  app.allow_windows_style_options(false);
  gauge_app::RunOptions options;
  std::vector<std::string> pluginDirs, assetDirs;
  bool quiet = false;
  const auto addSearchOptions = [&](CLI::App* command) {
    command->add_option("--plugins", pluginDirs, "Directory to find plug-ins in (repeatable; default <exe dir>/../plugins)");
    command->add_option("--assets", assetDirs, "Directory of fonts, bitmaps and sounds (repeatable; default <exe dir>/../assets)");
  };

  std::string scenarioPath;
  CLI::App* run = app.add_subcommand("run", "Run a scenario: pictures, trace and expectations");
  run->add_option("scenario", scenarioPath, "Scenario file (docs/scenario-format.md)")->required();
  run->add_option("--out", options.outDir, "Output directory (default out)");
  run->add_flag("--quiet", quiet, "No progress lines");
  run->add_flag("--update-goldens", options.updateGoldens,
                "Write each golden-picture expectation's actual picture to its golden file instead of comparing");
  addSearchOptions(run);

  CLI::App* demo = app.add_subcommand("demo", "Run the bundled demo (the default)");
  demo->add_option("--out", options.outDir, "Output directory (default out)");
  demo->add_flag("--quiet", quiet, "No progress lines");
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
  addSearchOptions(viewCommand);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : gauge_app::kExitCannotRun;
  }

  options.pluginDirs = pluginDirs.empty() ? std::vector<std::string>{DefaultDirectory("plugins")} : pluginDirs;
  options.assetDirs = assetDirs.empty() ? std::vector<std::string>{DefaultDirectory("assets")} : assetDirs;
  options.progress = !quiet;

  if (*info) return Info(plugin, options);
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
    view.pluginDirs = options.pluginDirs;
    view.assetDirs = options.assetDirs;
    return gauge_app::RunView(view, stdout, stderr);
  }
  if (*run) return RunFile(scenarioPath, options);

  const std::string demoScenario = JoinPath(JoinPath(options.assetDirs.front(), "demo"), "scenario.json");
  std::printf("gauge-host: running the demo %s\n", demoScenario.c_str());
  const int code = RunFile(demoScenario, options);
  if (code != gauge_app::kExitCannotRun)
    std::printf("The pictures and the trace are in %s/ - start with %s\n", options.outDir.c_str(),
                JoinPath(options.outDir, "sheet.png").c_str());
  return code;
}
