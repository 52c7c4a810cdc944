/* validator_test.cpp - `gauge-host validate` run as a gauge author runs it,
 * on the built sample plug-ins and on broken plug-ins of one fault each,
 * judged by its exit status, its JSON and JUnit files and its scenario. */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../host_app/scratch.h"

namespace {

using nlohmann::json;

std::string Sample(const std::string& name) { return std::string(GAUGE_TEST_PLUGIN_DIR) + "/" + name + GAUGE_TEST_PLUGIN_SUFFIX; }
std::string Broken(const std::string& name) { return std::string(VALIDATOR_PLUGIN_DIR) + "/" + name + GAUGE_TEST_PLUGIN_SUFFIX; }
std::string AssetDir() { return std::string(GAUGE_TEST_PLUGIN_DIR) + "/../assets"; }
bool Windows() { return std::string(GAUGE_TEST_PLUGIN_SUFFIX) == ".dll"; }

class ValidateTest : public ScratchTest {
 protected:
  ValidateTest() : ScratchTest("validate_") {}

  /* Runs validate with --json and returns the document (null when none was written). */
  json Validate(const std::string& plugin, std::vector<std::string> args, ProcessResult* result) {
    std::vector<std::string> all = {"validate", plugin, "--json", "result.json", "--assets", AssetDir()};
    all.insert(all.end(), args.begin(), args.end());
    *result = Host(all);
    const std::string text = ReadText(dir_ / "result.json");
    std::filesystem::remove(dir_ / "result.json");
    return text.empty() ? json() : json::parse(text, nullptr, false);
  }

  static std::map<std::string, json> ByName(const json& doc) {
    std::map<std::string, json> checks;
    if (doc.is_object() && doc.contains("checks"))
      for (const json& check : doc["checks"]) checks[check.value("name", "")] = check;
    return checks;
  }
};

TEST_F(ValidateTest, BothSamplesPassEveryCheck) {
  /* The checks in --list order: results come in it, whichever worker ends first. */
  std::vector<std::string> listed;
  {
    std::istringstream list(Host({"validate", "--list"}).out);
    for (std::string line; std::getline(list, line);)
      if (line.rfind("  ", 0) == 0) listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  ASSERT_GE(listed.size(), 25u);
  for (const char* sample : {"autobrake", "autothrottle"}) {
    SCOPED_TRACE(sample);
    ProcessResult r;
    json doc = Validate(Sample(sample), {"--seed", "11", "--frames", "300", "--jobs", "3", "--junit", "result.xml"}, &r);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    EXPECT_GE(doc["checks"].size(), 25u);
    for (const json& check : doc["checks"]) {
      EXPECT_EQ(check["status"], "PASS") << check.dump();
      /* The line on standard output names the rule and the evidence. */
      EXPECT_NE(r.out.find(check["rule"].get<std::string>() + " | " + check["evidence"].get<std::string>()),
                std::string::npos)
          << check["name"];
    }
    EXPECT_EQ(doc["summary"]["pass"], doc["checks"].size());
    std::vector<std::string> names;
    for (const json& check : doc["checks"]) names.push_back(check["name"]);
    EXPECT_EQ(names, listed);
    const std::string xml = ReadText(dir_ / "result.xml");
    size_t cases = 0;
    for (size_t at = xml.find("<testcase "); at != std::string::npos; at = xml.find("<testcase ", at + 1)) ++cases;
    EXPECT_EQ(cases, doc["checks"].size());
    EXPECT_NE(xml.find("failures=\"0\" errors=\"0\""), std::string::npos) << xml.substr(0, 300);
  }
}

/* gauge-host starts its workers, the validator's and a run's, from the worker
 * program beside it, and is its own worker when there is none. */
TEST_F(ValidateTest, WorkersRunTheWorkerProgramBesideGaugeHost) {
  namespace fs = std::filesystem;
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path host = bin / fs::path(GAUGE_HOST_PROGRAM).filename();
  std::error_code code;
  fs::create_hard_link(GAUGE_HOST_PROGRAM, host, code);
  if (code) fs::copy_file(GAUGE_HOST_PROGRAM, host);
  WriteText(dir_ / "panel.txt", kPanel);
  WriteText(dir_ / "scenario.json", "{\"panel\": \"panel.txt\", \"frames\": 2}");
  const std::vector<std::string> validate = {"validate", Sample("autobrake"), "--only", "load.exports", "--only", "fuzz",
                                             "--frames", "20", "--seed", "4", "--assets", AssetDir()};
  const std::vector<std::string> run = {"run", "scenario.json", "--out", "run-out", "--quiet",
                                        "--plugins", GAUGE_TEST_PLUGIN_DIR, "--assets", AssetDir()};

  ProcessResult r = RunProcess(host.string(), validate, dir_.string());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2 checks: 2 passed"), std::string::npos) << r.out;
  r = RunProcess(host.string(), run, dir_.string());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  /* A file of the worker's name that is no program: used, so nothing starts. */
  WriteText(bin / (std::string("gauge-host-worker") + (Windows() ? ".exe" : "")), "not a program\n");
  r = RunProcess(host.string(), validate, dir_.string());
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot start a worker"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gauge-host-worker"), std::string::npos) << r.err;
  r = RunProcess(host.string(), {"run", "scenario.json", "--out", "run-out-2", "--quiet", "--plugins", GAUGE_TEST_PLUGIN_DIR,
                                 "--assets", AssetDir()},
                 dir_.string());
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("gauge-host-worker"), std::string::npos) << r.err;

  /* By hand it only says what it is for. */
  r = RunProcess((fs::path(GAUGE_HOST_PROGRAM).parent_path() / (std::string("gauge-host-worker") + (Windows() ? ".exe" : ""))).string(),
                 {}, dir_.string());
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("started by gauge-host"), std::string::npos) << r.err;
}

TEST_F(ValidateTest, KeywordsOfAPanelAreTheOnesPlaced) {
  ProcessResult r;
  json doc = Validate(Sample("autothrottle"),
                      {"--panel", std::string(GAUGE_TEST_SOURCE_DIR) + "/assets/demo/panel.txt", "--only", "keywords.panel",
                       "--only", "messages.host-bytes", "--only", "keywords.hostile"},
                      &r);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  auto checks = ByName(doc);
  EXPECT_EQ(checks["keywords.panel"]["evidence"], "4 keyword(s) of the panel accepted");
  /* The demo's definition names no host bytes: they must stay zero. */
  EXPECT_EQ(checks["messages.host-bytes"]["status"], "PASS");
  EXPECT_NE(checks["keywords.hostile"]["evidence"].get<std::string>().find("maxS minS step"), std::string::npos);
}

/* Each broken plug-in is caught by the check named for its fault; a sound
 * check of the same run still passes, so the validator went on. */
TEST_F(ValidateTest, EachBrokenPluginIsCaughtByItsCheck) {
  struct Case {
    const char* plugin;
    const char* check;
    const char* status;
    std::string evidence;
    const char* sound; /* a check of the same run that passes */
  };
  const Case cases[] = {
      {"broken_crash", "draw.sizes", "CRASHED", "broken_crash", "load.exports"},
      {"broken_crash", "draw.sizes", "CRASHED", "DrawGauge", "load.exports"},
      {"broken_hang", "draw.sizes", "TIMEOUT", "DrawGauge", "load.exports"},
      {"broken_out_of_bounds", "draw.bounds", "FAIL", "past the end of the pixel memory", "load.exports"},
      {"broken_out_of_bounds", "draw.sizes", "FAIL", "written outside its pixel memory", "load.exports"},
      {"broken_leak", "life.destroy-frees", "FAIL", "not given back by DestroyGauge", "load.exports"},
      {"broken_double_free", "life.destroy-frees", "FAIL", "already freed", "load.exports"},
      {"broken_uninitialised", "draw.uninitialised", "FAIL", "with blocks filled with 0x00", "draw.deterministic"},
      {"broken_exports", "load.exports", "FAIL", "extra export DLLGetGaugeCount", "load.imports"},
      {"broken_no_click", "init.callbacks", "FAIL", "word 11 (GaugeMouseClick)", "load.exports"},
      {"broken_runtime_import", "load.imports", "FAIL", Windows() ? "libstdc++-6.dll" : "libvalidator_helper.so",
       "load.exports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " " + c.check);
    ProcessResult r;
    json doc = Validate(Broken(c.plugin), {"--only", c.check, "--only", c.sound, "--timeout", "3", "--jobs", "2"}, &r);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    auto checks = ByName(doc);
    ASSERT_EQ(checks.size(), 2u) << r.out << r.err;
    EXPECT_EQ(checks[c.check]["status"], c.status) << checks[c.check].dump();
    EXPECT_NE(checks[c.check]["evidence"].get<std::string>().find(c.evidence), std::string::npos) << checks[c.check].dump();
    EXPECT_EQ(checks[c.sound]["status"], "PASS") << checks[c.sound].dump();
  }
}

/* Where the text is not well-formed XML (unbalanced or unquoted markup, an
 * unknown entity, a control character): "" when it is. Enough for the flat
 * files validate writes; it reads no DTD and no CDATA. */
std::string XmlFault(const std::string& xml) {
  std::vector<std::string> open;
  for (size_t i = 0; i < xml.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(xml[i]);
    if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return "control character at " + std::to_string(i);
    if (c == '&') {
      const size_t end = xml.find(';', i);
      const std::string entity = end == std::string::npos ? "" : xml.substr(i, end - i + 1);
      if (!std::regex_match(entity, std::regex("&(amp|lt|gt|quot|apos|#[0-9]+|#x[0-9a-fA-F]+);")))
        return "bad entity at " + std::to_string(i);
    } else if (c == '>') {
      return "'>' outside a tag at " + std::to_string(i);
    } else if (c == '<') {
      const size_t end = xml.find('>', i);
      if (end == std::string::npos) return "unclosed tag at " + std::to_string(i);
      const std::string tag = xml.substr(i + 1, end - i - 1);
      i = end;
      if (tag.starts_with("?")) continue;
      std::smatch m;
      if (tag.starts_with("/")) {
        if (open.empty() || open.back() != tag.substr(1)) return "</" + tag.substr(1) + "> closes nothing open";
        open.pop_back();
      } else if (std::regex_match(tag, m, std::regex(R"(([A-Za-z][\w.-]*)((\s+[A-Za-z][\w.-]*="[^"<&]*(&[^;"]+;[^"<&]*)*")*)\s*(/?))"))) {
        if (m[5].str().empty()) open.push_back(m[1].str());
      } else {
        return "malformed tag <" + tag + ">";
      }
    }
  }
  return open.empty() ? "" : "<" + open.back() + "> never closed";
}

std::string XmlText(std::string text) {
  for (const auto& [entity, plain] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}})
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + plain.size()))
      text.replace(at, entity.size(), plain);
  return text;
}

/* A failed check's JUnit entry carries the rule and the evidence (and a fuzz
 * finding its repeat) as the result line joins them, in a file that parses. */
TEST_F(ValidateTest, JUnitFailuresAreWellFormedAndJoinRuleAndEvidencePlainly) {
  struct Case {
    const char* plugin;
    std::vector<std::string> args;
    const char* check;
    const char* element; /* failure for FAIL, error for CRASHED and TIMEOUT */
  };
  const Case cases[] = {
      {"broken_exports", {"--only", "load.exports"}, "load.exports", "failure"},
      {"broken_crash", {"--only", "draw.sizes", "--timeout", "3"}, "draw.sizes", "error"},
      {"broken_out_of_bounds", {"--only", "fuzz", "--seed", "5", "--frames", "40", "--out", "found"}, "fuzz", "failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--junit", "result.xml"});
    ProcessResult r;
    json doc = Validate(Broken(c.plugin), args, &r);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const json check = ByName(doc)[c.check];
    ASSERT_TRUE(check.is_object()) << r.out << r.err;
    const std::string xml = ReadText(dir_ / "result.xml");
    EXPECT_EQ(XmlFault(xml), "") << xml;

    std::string expected = check["rule"].get<std::string>() + " | " + check["evidence"].get<std::string>();
    if (check.contains("repeat")) expected += " | repeat: " + check["repeat"].get<std::string>();
    const size_t testcase = xml.find("name=\"" + std::string(c.check) + "\"");
    ASSERT_NE(testcase, std::string::npos) << xml;
    const size_t start = xml.find('>', xml.find(std::string("<") + c.element, testcase)) + 1;
    const size_t end = xml.find(std::string("</") + c.element + ">", start);
    ASSERT_NE(end, std::string::npos) << xml;
    EXPECT_EQ(XmlText(xml.substr(start, end - start)), expected);
    EXPECT_EQ(c.check == std::string("fuzz"), check.contains("repeat")) << check.dump();
  }
}

TEST_F(ValidateTest, TheFixtureWithoutAFaultPassesTheSameChecks) {
  ProcessResult r;
  std::vector<std::string> args = {"--jobs", "3"};
  for (const char* check : {"draw.sizes", "draw.bounds", "life.destroy-frees", "draw.uninitialised", "load.exports",
                            "init.callbacks", "load.imports"})
    args.insert(args.end(), {"--only", check});
  json doc = Validate(Broken("broken_none"), args, &r);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_EQ(ByName(doc).size(), 7u) << r.out << r.err;
  for (const auto& [name, check] : ByName(doc)) EXPECT_EQ(check["status"], "PASS") << check.dump();
}

TEST_F(ValidateTest, AFuzzFailurePrintsItsRepeatAndWritesAScenario) {
  ProcessResult r;
  json doc = Validate(Broken("broken_out_of_bounds"), {"--only", "fuzz", "--seed", "5", "--frames", "40", "--out", "found"}, &r);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  json fuzz = ByName(doc)["fuzz"];
  ASSERT_EQ(fuzz["status"], "FAIL") << r.out << r.err;
  EXPECT_NE(fuzz["evidence"].get<std::string>().find("seed 5"), std::string::npos);
  const std::string repeat = fuzz.value("repeat", "");
  EXPECT_NE(repeat.find("--only fuzz --seed 5 --frames "), std::string::npos) << repeat;
  EXPECT_NE(r.out.find("repeat: " + repeat), std::string::npos) << r.out;
  const std::string scenario = fuzz.value("scenario", "");
  ASSERT_FALSE(scenario.empty()) << fuzz.dump();

  /* The scenario replays the fault with gauge-host run, whose surfaces sit
   * between guard pages too, so the write itself is stopped and named... */
  ProcessResult replay = Host({"run", scenario, "--out", "replay", "--quiet", "--assets", AssetDir()});
  EXPECT_EQ(replay.exitCode, 3) << replay.out << replay.err;
  EXPECT_NE(replay.err.find("DrawGauge of gauge 'g1' wrote past the end of its surface at broken_gauge.cpp:"), std::string::npos)
      << replay.err;
  /* ...and with canaries instead of guard pages the damage is found after the call. */
  replay = Host({"run", scenario, "--out", "replay", "--quiet", "--assets", AssetDir(), "--surface-guard", "canaries"});
  EXPECT_EQ(replay.exitCode, 1) << replay.out << replay.err;
  EXPECT_NE((replay.out + replay.err).find("outside its pixel memory"), std::string::npos) << replay.out << replay.err;
  /* ...and the printed command repeats the same finding. */
  const std::string frames = repeat.substr(repeat.rfind(' ') + 1);
  json again = Validate(Broken("broken_out_of_bounds"), {"--only", "fuzz", "--seed", "5", "--frames", frames, "--out", "again"}, &r);
  EXPECT_EQ(ByName(again)["fuzz"]["evidence"], fuzz["evidence"]);
}

/* A worker that dies or is ended in a frame still leaves the frames it
 * announced: the repeat and the scenario reach the frame it was in, and
 * gauge-host run replays the scenario into the same fault there. (Seed 1
 * clicks in its first frames, which the scenario must carry as run takes
 * them: on the gauge.) */
TEST_F(ValidateTest, AFuzzRunThatCrashesOrHangsNamesTheFrameItStoppedIn) {
  struct Case {
    const char* plugin;
    const char* status;
    const char* evidence;
    int frame; /* the frame it stops in */
  } const cases[] = {
      {"broken_crash", "CRASHED", "broken_crash", 1},
      /* Two gauges: the 20th draw is in frame 10. */
      {"broken_late_hang", "TIMEOUT", "while fuzz frame 1", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    ProcessResult r;
    const std::string out = std::string("found-") + c.plugin;
    json doc = Validate(Broken(c.plugin), {"--only", "fuzz", "--seed", "1", "--frames", "30", "--out", out, "--timeout", "1"}, &r);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    json fuzz = ByName(doc)["fuzz"];
    EXPECT_EQ(fuzz["status"], c.status) << fuzz.dump();
    EXPECT_NE(fuzz["evidence"].get<std::string>().find(c.evidence), std::string::npos) << fuzz.dump();
    const std::string repeat = fuzz.value("repeat", "");
    EXPECT_NE(repeat.find("--only fuzz --seed 1 --frames "), std::string::npos) << fuzz.dump();
    EXPECT_EQ(repeat.substr(repeat.rfind(' ') + 1), std::to_string(c.frame)) << fuzz.dump();
    EXPECT_TRUE(std::filesystem::exists(dir_ / out / "fuzz-1" / "scenario.json"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / out / "fuzz-1" / "panel.txt"));
    json scenario = json::parse(ReadText(dir_ / out / "fuzz-1" / "scenario.json"), nullptr, false);
    ASSERT_TRUE(scenario.is_object());
    EXPECT_EQ(scenario["frames"], c.frame);

    const std::string scenarioPath = (dir_ / out / "fuzz-1" / "scenario.json").string();
    ProcessResult replay = Host({"run", scenarioPath, "--out", out + "-replay", "--quiet", "--callback-timeout", "1",
                                 "--assets", AssetDir()});
    EXPECT_EQ(replay.exitCode, 3) << replay.out << replay.err;
    EXPECT_NE(replay.out.find(std::string(c.status) + ": " + c.plugin), std::string::npos) << replay.out;
    EXPECT_NE(replay.out.find("frame " + std::to_string(c.frame) + ":"), std::string::npos) << replay.out;
  }
}

TEST_F(ValidateTest, WarningsFailFromStrictnessEight) {
  std::filesystem::create_directories(dir_ / "no-assets");
  for (const auto& [strictness, exitCode] : {std::pair{"5", 0}, {"8", 1}}) {
    ProcessResult r;
    r = Host({"validate", Broken("broken_none"), "--only", "init.files", "--assets", (dir_ / "no-assets").string(),
              "--strictness", strictness, "--json", "w.json"});
    EXPECT_EQ(r.exitCode, exitCode) << r.out << r.err;
    json doc = json::parse(ReadText(dir_ / "w.json"), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    EXPECT_EQ(doc["checks"][0]["status"], "WARN");
    EXPECT_NE(doc["checks"][0]["evidence"].get<std::string>().find("FTASCI10.RAW"), std::string::npos);
  }
}

TEST_F(ValidateTest, ValidationThatCannotStartSaysWhyAndWritesNothing) {
  std::ofstream(dir_ / "empty-panel.txt") << "panel 10 10\n";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } const cases[] = {
      {{"validate", "no-such-plugin.so"}, "no such plug-in"},
      {{"validate", Sample("autobrake"), "--only", "no.such-check"}, "no check named 'no.such-check'"},
      {{"validate", Sample("autobrake"), "--strictness", "11"}, "--strictness must be 1 to 10"},
      {{"validate", Sample("autobrake"), "--jobs", "0"}, "--jobs must be 1 to 64"},
      {{"validate", Sample("autobrake"), "--panel", "empty-panel.txt"}, "no gauge of plug-in 'autobrake'"},
      {{"validate", Sample("autobrake"), "--panel", "missing.txt"}, "missing.txt"},
      {{"validate", dir_.string()}, "not a regular file"},
      {{"validate"}, "name the plug-in"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--json", "never.json"});
    ProcessResult r = Host(args);
    EXPECT_EQ(r.exitCode, 2) << args[1] << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "never.json"));
  }
}

}  // namespace
