/* host_app_names_test.cpp - a file named on gauge-host's command line is that
 * file, whether given as a bare name in the current folder, a path relative
 * to it or an absolute path: info and validate on a plug-in, run on a
 * scenario, view on a panel (where gauge-host has its window).
 *
 * The plug-in is a sample copied under a name no plug-in directory holds
 * (mygauge), so only the file as written can be what was loaded; and a copy
 * of one sample under the other's name shows that a file in the folder wins
 * over a plug-in of that name in the plug-in directories.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scratch.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kSuffix = GAUGE_TEST_PLUGIN_SUFFIX;
const std::string kPlugin = "mygauge" + kSuffix;

enum class Form { kBare, kRelative, kAbsolute };

const char* FormName(Form form) {
  switch (form) {
    case Form::kBare: return "Bare";
    case Form::kRelative: return "Relative";
    case Form::kAbsolute: return "Absolute";
  }
  return "?";
}

struct NameCase {
  const char* command;    /* info, validate, run or view */
  Form form;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.command << " " << FormName(c.form); }

/* dir_/gauge holds the plug-in, a panel of it and a scenario of that panel.
 * A bare name runs in gauge/; a relative one from dir_ as gauge/<file>; an
 * absolute one from dir_/elsewhere. The panel names its plug-in the same way
 * as the command names its file, except relative (run reads a panel's
 * relative plug-in path from the current folder, view from the panel's),
 * where it names it absolutely. */
class FileNames : public ScratchTest, public ::testing::WithParamInterface<NameCase> {
 protected:
  FileNames() : ScratchTest("gauge_host_names_") {}

  void Lay(Form form) {
    const fs::path gauge = dir_ / "gauge";
    fs::create_directories(gauge);
    fs::create_directories(dir_ / "elsewhere");
    fs::copy_file(fs::path(GAUGE_TEST_PLUGIN_DIR) / ("autothrottle" + kSuffix), gauge / kPlugin);
    const std::string reference = form == Form::kBare ? kPlugin : (gauge / kPlugin).string();
    WriteText(gauge / "panel.txt", "panel 110 50 background #102030\ngauge " + reference +
                                       " signature atrv at 5 5 size 100 40 name at\n  mesg getd real TASC\nend\n");
    WriteText(gauge / "scenario.json", R"({"panel": "panel.txt", "frames": 2})");
  }

  /* The folder the command runs in, and how it names gauge/<file>. */
  fs::path WorkDir(Form form) const {
    return form == Form::kBare ? dir_ / "gauge" : form == Form::kRelative ? dir_ : dir_ / "elsewhere";
  }
  std::string Named(Form form, const std::string& file) const {
    if (form == Form::kBare) return file;
    if (form == Form::kRelative) return "gauge/" + file;
    return (dir_ / "gauge" / file).string();
  }
  ProcessResult HostIn(const fs::path& workDir, const std::vector<std::string>& args) {
    return RunProcess(GAUGE_HOST_PROGRAM, args, workDir.string());
  }
};

TEST_P(FileNames, AreTheFileInTheirForm) {
  const NameCase& c = GetParam();
  Lay(c.form);
  const fs::path work = WorkDir(c.form);
  const std::string command = c.command;
  if (command == "info") {
    const ProcessResult r = HostIn(work, {"info", Named(c.form, kPlugin)});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("AutoThrottle DLL"));
    EXPECT_THAT(r.out, HasSubstr(kPlugin));
  } else if (command == "validate") {
    const ProcessResult r = HostIn(work, {"validate", Named(c.form, kPlugin), "--only", "load.exports", "--only",
                                          "init.result", "--out", (dir_ / "validate-out").string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("init.result"));
    EXPECT_THAT(r.out, HasSubstr(kPlugin));
  } else if (command == "run") {
    const ProcessResult r = HostIn(work, {"run", Named(c.form, "scenario.json"), "--out", "out", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(work / "out" / "summary.json")) << r.out;
    EXPECT_THAT(ReadText(work / "out" / "trace.jsonl"), HasSubstr("mygauge"));
  } else {
    ASSERT_EQ(command, "view");
    const ProcessResult r = HostIn(work, {"view", Named(c.form, "panel.txt"), "--frames", "2", "--screenshot",
                                          "shot.png", "--mute", "--no-watch"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_GT(ReadPng(work / "shot.png").width, 110);
  }
}

std::vector<NameCase> AllCases() {
  std::vector<const char*> commands = {"info", "validate", "run"};
  if (GAUGE_TEST_HOST_HAS_VIEW) commands.push_back("view");
  std::vector<NameCase> cases;
  for (const char* command : commands)
    for (Form form : {Form::kBare, Form::kRelative, Form::kAbsolute}) cases.push_back({command, form});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(HostApp, FileNames, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                           return std::string(info.param.command) + FormName(info.param.form);
                         });

/* A bare name that is a file here is that file, even where a plug-in
 * directory holds a plug-in of that very name; and a bare name that is no
 * file here is still found by name. */
class FileBeforeName : public ScratchTest {
 protected:
  FileBeforeName() : ScratchTest("gauge_host_names_") {}
};

TEST_F(FileBeforeName, FileInTheFolderWinsOverThePluginDirectories) {
  const std::string name = "autothrottle" + kSuffix;
  fs::copy_file(fs::path(GAUGE_TEST_PLUGIN_DIR) / ("autobrake" + kSuffix), dir_ / name);
  const ProcessResult here = Host({"info", name});
  ASSERT_EQ(here.exitCode, 0) << here.err;
  EXPECT_THAT(here.out, HasSubstr("signature \"absw\""));
  EXPECT_THAT(here.out, Not(HasSubstr("signature \"atrv\"")));

  const ProcessResult byName = Host({"info", "autothrottle"});
  ASSERT_EQ(byName.exitCode, 0) << byName.err;
  EXPECT_THAT(byName.out, HasSubstr("signature \"atrv\""));

  /* A folder of that name is not a plug-in file: the name is looked up as before. */
  fs::remove(dir_ / name);
  fs::create_directories(dir_ / "autothrottle");
  const ProcessResult folder = Host({"info", "autothrottle"});
  ASSERT_EQ(folder.exitCode, 0) << folder.err;
  EXPECT_THAT(folder.out, HasSubstr("signature \"atrv\""));
}

}  // namespace
