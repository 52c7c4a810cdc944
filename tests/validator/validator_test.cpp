/* validator_test.cpp - `gauge-host validate` run as a gauge author runs it,
 * on the built sample plug-ins and on broken plug-ins of one fault each,
 * judged by its exit status, its JSON and JUnit files and its scenario. */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../host_app/scratch.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using nlohmann::json;

// Sample names a sound plug-in in the samples' directory. Broken below does the same for the
// faulty ones in the validator's own directory, so the two sets can't be mixed up by name.
std::string Sample(const std::string& name) { return std::string(GAUGE_TEST_PLUGIN_DIR) + "/" + name + GAUGE_TEST_PLUGIN_SUFFIX; }
std::string Broken(const std::string& name) { return std::string(VALIDATOR_PLUGIN_DIR) + "/" + name + GAUGE_TEST_PLUGIN_SUFFIX; }
std::string AssetDir() { return std::string(GAUGE_TEST_PLUGIN_DIR) + "/../assets"; }
// Read off the plug-in suffix at run time instead of a preprocessor test, so the code for both
// platforms is compiled on either one.
bool Windows() { return std::string(GAUGE_TEST_PLUGIN_SUFFIX) == ".dll"; }

// Runs gauge-host in a scratch directory and reads back what it wrote there. File names given to
// the host are relative, while the tests look for the same files under dir_, so both have to mean
// the same directory.
class ValidateTest : public ScratchTest {
 protected:
  ValidateTest() : ScratchTest("validate_") {}

  /* Runs validate with --json and returns the document (null when none was written). */
  json Validate(const std::string& plugin, std::vector<std::string> args, ProcessResult* result) {
    // The test's own arguments go after these, so a test adds checks, seeds or a JUnit file
    // without repeating the JSON and asset options.
    std::vector<std::string> all = {"validate", plugin, "--json", "result.json", "--assets", AssetDir()};
    all.insert(all.end(), args.begin(), args.end());
    *result = Host(all);
    const std::string text = ReadText(dir_ / "result.json");
    // Removed after reading, so that a later call in the same test that writes nothing yields null
    // and not the document of the call before.
    std::filesystem::remove(dir_ / "result.json");
    // Parsing with exceptions off turns malformed text into a discarded value. Like null, it fails
    // is_object(), so a test stops at its own assertion with the host's output and not on a parse
    // exception.
    return text.empty() ? json() : json::parse(text, nullptr, false);
  }

  // Indexes the checks by name. A document without "checks" gives an empty map, and of two checks
  // with one name the later stays. Looking up an absent name with [] inserts a null, so test the
  // size before the lookups or the looked-up value after them.
  static std::map<std::string, json> ByName(const json& doc) {
    std::map<std::string, json> checks;
    if (doc.is_object() && doc.contains("checks"))
      for (const json& check : doc["checks"]) checks[check.value("name", "")] = check;
    return checks;
  }
};

// Runs each sample through the full set of checks and holds four accounts of the run against each
// other: the JSON, the lines on standard output, the JUnit file and the order --list prints.
TEST_F(ValidateTest, BothSamplesPassEveryCheck) {
  /* The checks in --list order: results come in it, whichever worker ends first. */
  std::vector<std::string> listed;
  {
    std::istringstream list(Host({"validate", "--list"}).out);
    // An entry is a line indented by two spaces, its name running to the next space: in "
    // load.exports  ..." that space is at 14, so 12 characters are taken from 2. With no space
    // after the name the count is huge and substr stops at the line's end.
    for (std::string line; std::getline(list, line);)
      if (line.rfind("  ", 0) == 0) listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  // Fatal, because the order comparison below means little against a list that was not read
  // properly.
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
    // Passes equal to the number of checks leave no room for a warning, a skipped check or a
    // failure in the summary.
    EXPECT_EQ(doc["summary"]["pass"], doc["checks"].size());
    std::vector<std::string> names;
    for (const json& check : doc["checks"]) names.push_back(check["name"]);
    EXPECT_EQ(names, listed);
    const std::string xml = ReadText(dir_ / "result.xml");
    size_t cases = 0;
    // The trailing space keeps longer element names that begin the same way out of the count, and
    // at + 1 moves past the match just found, without which the loop would never end.
    for (size_t at = xml.find("<testcase "); at != std::string::npos; at = xml.find("<testcase ", at + 1)) ++cases;
    EXPECT_EQ(cases, doc["checks"].size());
    EXPECT_NE(xml.find("failures=\"0\" errors=\"0\""), std::string::npos) << xml.substr(0, 300);
  }
}

/* gauge-host starts its workers, the validator's and a run's, from the worker
 * program beside it, and is its own worker when there is none. */
TEST_F(ValidateTest, WorkersRunTheWorkerProgramBesideGaugeHost) {
  namespace fs = std::filesystem;
  // A directory holding gauge-host alone: the first two runs find no worker beside it, and the
  // later ones find the bogus file written there.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path host = bin / fs::path(GAUGE_HOST_PROGRAM).filename();
  std::error_code code;
  // The error_code overload reports failure without throwing. A hard link can't cross file
  // systems, for instance, and then a real copy takes its place.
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
  // Status 2 means the validation could not be done, as opposed to 1 for a check that found a
  // fault. The message must also name the worker file that did not start.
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

// With --panel the checks work from the keywords the demo panel gives the gauge, so the evidence
// is compared with what that panel file holds. Editing the demo panel can change the count of 4
// expected here.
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
      {"broken_out_of_bounds", "draw.sizes", "FAIL", "overwritten by plug-in code, found after DrawGauge", "load.exports"},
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
  // Names of the elements opened and not yet closed, innermost last. A closing tag has to match
  // the back.
  std::vector<std::string> open;
  for (size_t i = 0; i < xml.size(); ++i) {
    // Unsigned, since bytes of UTF-8 text from 0x80 up are negative where char is signed and would
    // otherwise count as control characters.
    const unsigned char c = static_cast<unsigned char>(xml[i]);
    if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return "control character at " + std::to_string(i);
    if (c == '&') {
      const size_t end = xml.find(';', i);
      // Without a ';' this is empty, which the pattern does not match, so a bare '&' is reported
      // too.
      const std::string entity = end == std::string::npos ? "" : xml.substr(i, end - i + 1);
      if (!std::regex_match(entity, std::regex("&(amp|lt|gt|quot|apos|#[0-9]+|#x[0-9a-fA-F]+);")))
        return "bad entity at " + std::to_string(i);
    } else if (c == '>') {
      return "'>' outside a tag at " + std::to_string(i);
    } else if (c == '<') {
      // The tag is taken to end at the first '>', so one inside an attribute value has to be
      // written as &gt; or the tag is cut short and reads as malformed.
      const size_t end = xml.find('>', i);
      if (end == std::string::npos) return "unclosed tag at " + std::to_string(i);
      const std::string tag = xml.substr(i + 1, end - i - 1);
      // Leaves i on the '>', which the loop's increment then steps over; otherwise it would be
      // reported as standing outside a tag.
      i = end;
      if (tag.starts_with("?")) continue;
      std::smatch m;
      if (tag.starts_with("/")) {
        if (open.empty() || open.back() != tag.substr(1)) return "</" + tag.substr(1) + "> closes nothing open";
        open.pop_back();
      } else if (std::regex_match(tag, m, std::regex(R"(([A-Za-z][\w.-]*)((\s+[A-Za-z][\w.-]*="[^"<&]*(&[^;"]+;[^"<&]*)*")*)\s*(/?))"))) {
        // Group 1 is the element's name and group 5 the closing slash: <a b="c"> waits for its
        // </a>, while <a b="c"/> is complete and is not pushed.
        if (m[5].str().empty()) open.push_back(m[1].str());
      } else {
        return "malformed tag <" + tag + ">";
      }
    }
  }
  // Text with no markup, even an empty file, passes as well, so a caller has to check separately
  // that the elements it wants are there.
  return open.empty() ? "" : "<" + open.back() + "> never closed";
}

// Turns the five named entities back into characters; numeric references stay as they are. &amp;
// has to come last: "&amp;lt;" then becomes "&lt;", the text that was escaped, where an earlier
// turn would go on to make it "<". The search resumes after each replacement, so its result is not
// decoded again in the same pass.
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
    // The content starts after the '>' that ends the element's opening tag, whatever attributes
    // that tag has. If the element is missing, npos + 1 wraps to 0, the closing tag is not found
    // either, and the assertion below stops the test.
    const size_t start = xml.find('>', xml.find(std::string("<") + c.element, testcase)) + 1;
    const size_t end = xml.find(std::string("</") + c.element + ">", start);
    ASSERT_NE(end, std::string::npos) << xml;
    EXPECT_EQ(XmlText(xml.substr(start, end - start)), expected);
    // A repeat command belongs to a fuzz finding and to neither of the other two cases. The
    // std::string makes this a comparison of text, not of pointers.
    EXPECT_EQ(c.check == std::string("fuzz"), check.contains("repeat")) << check.dump();
  }
}

// The control for the broken plug-ins: the same fixture with no fault built in passes the seven
// checks, so a failure elsewhere comes from the fault and not from the fixture.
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
    // One directory for each plug-in, so files left by the first case can't satisfy the existence
    // checks of the second.
    const std::string out = std::string("found-") + c.plugin;
    json doc = Validate(Broken(c.plugin), {"--only", "fuzz", "--seed", "1", "--frames", "30", "--out", out, "--timeout", "1"}, &r);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    json fuzz = ByName(doc)["fuzz"];
    EXPECT_EQ(fuzz["status"], c.status) << fuzz.dump();
    // "while fuzz frame 1" also matches frame 10; the exact number is checked on the repeat
    // command below.
    EXPECT_NE(fuzz["evidence"].get<std::string>().find(c.evidence), std::string::npos) << fuzz.dump();
    const std::string repeat = fuzz.value("repeat", "");
    EXPECT_NE(repeat.find("--only fuzz --seed 1 --frames "), std::string::npos) << fuzz.dump();
    // The repeat must stop at the frame of the fault, 1 or 10, not at the 30 frames asked for.
    EXPECT_EQ(repeat.substr(repeat.rfind(' ') + 1), std::to_string(c.frame)) << fuzz.dump();
    EXPECT_TRUE(std::filesystem::exists(dir_ / out / "fuzz-1" / "scenario.json"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / out / "fuzz-1" / "panel.txt"));
    json scenario = json::parse(ReadText(dir_ / out / "fuzz-1" / "scenario.json"), nullptr, false);
    ASSERT_TRUE(scenario.is_object());
    EXPECT_EQ(scenario["frames"], c.frame);

    const std::string scenarioPath = (dir_ / out / "fuzz-1" / "scenario.json").string();
    ProcessResult replay = Host({"run", scenarioPath, "--out", out + "-replay", "--quiet", "--callback-timeout", "1",
                                 "--assets", AssetDir()});
    // Status 3 stands for a plug-in that crashed or was ended in a callback; the out-of-bounds
    // write replayed in the test before gave 1.
    EXPECT_EQ(replay.exitCode, 3) << replay.out << replay.err;
    EXPECT_NE(replay.out.find(std::string(c.status) + ": " + c.plugin), std::string::npos) << replay.out;
    // The colon keeps "frame 1:" from matching a report about frame 10.
    EXPECT_NE(replay.out.find("frame " + std::to_string(c.frame) + ":"), std::string::npos) << replay.out;
  }
}

/* The result lines of standard output, without the two header lines and the summary. */
std::vector<std::string> ResultLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.size() > 8 && line[0] != ' ' && line.rfind("gauge-host validate", 0) != 0 && line.find(" checks: ") == std::string::npos)
      lines.push_back(line);
  return lines;
}

/* Checks that fault at one place are one finding: the cause on the first
 * result line with where it happened, the rest folded under it, and the
 * site as fields of their own in the JSON and the JUnit file. */
TEST_F(ValidateTest, ChecksThatFaultAtOnePlaceAreFoldedUnderTheFirstCause) {
  struct Case {
    const char* plugin;
    std::vector<std::string> checks; /* in --list order */
    const char* cause;
    const char* status;
    std::vector<std::string> consequences; /* the cause's, at its site */
    std::string evidence;
  } const cases[] = {
      /* A null write in DrawGauge: every check that draws crashes at one instruction. */
      {"broken_crash", {"load.exports", "life.destroy-frees", "draw.sizes", "clicks.outside"}, "life.destroy-frees",
       "CRASHED", {"draw.sizes", "clicks.outside"}, Windows() ? "(access violation) at broken_crash.dll+" : "SIGSEGV at broken_crash.so+"},
      /* A row written past the surface: the guard page catches it exactly, and that comes first,
         whatever the checks without guard pages met afterwards. */
      {"broken_row_past", {"life.destroy-frees", "draw.bounds", "draw.sizes"}, "draw.bounds", "FAIL", {},
       "past the end of the pixel memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    std::vector<std::string> args = {"--jobs", "2", "--timeout", "5", "--junit", "result.xml"};
    for (const std::string& check : c.checks) args.insert(args.end(), {"--only", check});
    ProcessResult r;
    json doc = Validate(Broken(c.plugin), args, &r);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    const std::string module = std::string(c.plugin) + GAUGE_TEST_PLUGIN_SUFFIX;

    /* The first result line is the cause, the next says where, and its consequences are one line. */
    const std::vector<std::string> lines = ResultLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines[0].rfind(std::string(c.status) + " ", 0), 0u) << r.out;
    EXPECT_NE(lines[0].find(std::string(" ") + c.cause + " "), std::string::npos) << r.out;
    EXPECT_NE(lines[0].find(c.evidence), std::string::npos) << r.out;
    const size_t first = r.out.find(lines[0]) + lines[0].size() + 1;
    EXPECT_EQ(r.out.substr(first, 12 + module.size()), "        at " + module + "+") << r.out;
    std::string folded;
    for (const std::string& name : c.consequences) folded += (folded.empty() ? "" : ", ") + name;
    if (!c.consequences.empty()) {
      EXPECT_NE(r.out.find("and " + std::to_string(c.consequences.size()) + " more checks crash at the same place: " + folded),
                std::string::npos)
          << r.out;
      /* Folded, not repeated: no result line of their own. */
      for (const std::string& name : c.consequences)
        for (const std::string& line : lines) EXPECT_EQ(line.find(" " + name + " "), std::string::npos) << line;
    }

    ASSERT_TRUE(doc["causes"].is_array() && !doc["causes"].empty()) << doc.dump();
    const json& cause = doc["causes"][0];
    EXPECT_EQ(cause["check"], c.cause);
    EXPECT_EQ(cause["status"], c.status);
    EXPECT_EQ(cause["site"]["module"], module);
    EXPECT_EQ(cause["consequences"], json(c.consequences));
    auto checks = ByName(doc);
    const json site = checks[c.cause]["site"];
    ASSERT_TRUE(site.is_object()) << checks[c.cause].dump();
    EXPECT_GT(site["offset"].get<uint64_t>(), 0u);
    for (const std::string& name : c.consequences) {
      EXPECT_EQ(checks[name]["site"], site) << checks[name].dump();
      EXPECT_EQ(checks[name]["cause"], c.cause) << checks[name].dump();
      EXPECT_EQ(checks[name]["status"], "CRASHED") << checks[name].dump();
    }
    for (const auto& [name, check] : checks)
      if (check["status"] == "PASS") {
        EXPECT_FALSE(check.contains("site")) << check.dump();
      }

    /* The JUnit entry of the cause carries the same site. */
    const std::string xml = ReadText(dir_ / "result.xml");
    EXPECT_EQ(XmlFault(xml), "") << xml;
    const size_t testcase = xml.find("name=\"" + std::string(c.cause) + "\"");
    ASSERT_NE(testcase, std::string::npos) << xml;
    const std::string entry = xml.substr(testcase, xml.find("</testcase>", testcase) - testcase);
    char offset[32];
    std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(site["offset"].get<uint64_t>()));
    EXPECT_NE(entry.find("<property name=\"module\" value=\"" + module + "\"/>"), std::string::npos) << entry;
    EXPECT_NE(entry.find("<property name=\"offset\" value=\"" + std::string(offset) + "\"/>"), std::string::npos) << entry;
  }
}

/* Bytes that are not UTF-8 where a user or a panel puts them: validate runs
 * as with any other name, and shows them as run does (U+FFFD), in a JSON
 * file that parses. */
TEST_F(ValidateTest, TextThatIsNotUtf8IsShownNotFatal) {
  namespace fs = std::filesystem;
  const std::string bad = "\xff\xfe";
  const std::string shown = "\xef\xbf\xbd\xef\xbf\xbd"; /* U+FFFD twice */
  /* The gauge takes only "mesg": the second keyword is refused, and the refusal names both texts. */
  WriteText(dir_ / "panel.txt", "panel 100 50\ngauge broken_none signature brkn at 0 0 size 40 20 name g" + bad +
                                    "\n  mesg getd real BRKN\n  minS 1" + bad + "\nend\n");
  struct Case {
    const char* what;
    std::string plugin;
    std::vector<std::string> args;
    int exitCode;
    const char* check; /* its evidence shows the text */
    std::string evidence;
  };
  std::vector<Case> cases = {
      {"a gauge name and a keyword of the panel", Broken("broken_none"),
       {"--panel", "panel.txt", "--only", "keywords.panel", "--only", "keywords.hostile", "--only", "draw.sizes"}, 1,
       "keywords.panel", "refused by gauge 'g" + shown + ".1'; value '1" + shown + "'"},
  };
  /* A byte like these cannot be in a Windows file name. */
  if (!Windows()) {
    fs::create_directories(dir_ / ("assets" + bad));
    for (const fs::directory_entry& asset : fs::directory_iterator(AssetDir()))
      if (asset.is_regular_file()) fs::copy_file(asset.path(), dir_ / ("assets" + bad) / asset.path().filename());
    fs::copy_file(Broken("broken_none"), dir_ / ("broken" + bad + GAUGE_TEST_PLUGIN_SUFFIX));
    cases.push_back({"the plug-in's path", (dir_ / ("broken" + bad + GAUGE_TEST_PLUGIN_SUFFIX)).string(),
                     {"--only", "load.exports", "--only", "bind.side-by-side", "--only", "draw.sizes", "--only", "fuzz",
                      "--frames", "20"},
                     0, "load.exports", "DLLInit"});
    cases.push_back({"the asset folder", Broken("broken_none"),
                     {"--assets", (dir_ / ("assets" + bad)).string(), "--only", "init.files", "--only", "draw.sizes"}, 0,
                     "init.files", "found FTASCI10.RAW"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult r;
    json doc = Validate(c.plugin, c.args, &r);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    auto checks = ByName(doc);
    EXPECT_NE(checks[c.check]["evidence"].get<std::string>().find(c.evidence), std::string::npos) << checks[c.check].dump();
    EXPECT_NE(r.out.find(c.evidence), std::string::npos) << r.out;
    /* Every check ran as it runs on any name. */
    EXPECT_EQ(checks.size(), size_t(std::count(c.args.begin(), c.args.end(), "--only")));
    if (c.exitCode == 0) {
      for (const auto& [name, check] : checks) EXPECT_EQ(check["status"], "PASS") << check.dump();
    }
    if (c.plugin != Broken("broken_none")) {
      EXPECT_NE(doc["plugin"].get<std::string>().find("broken" + shown), std::string::npos) << doc["plugin"];
      EXPECT_NE(r.out.find("broken" + shown), std::string::npos) << r.out;
    }
  }
}

/* A link planted where a result file, or a temporary file beside it, will
 * be is never written through: the file it points to is left alone, and the
 * result is a file of its own. */
TEST_F(ValidateTest, ResultFilesNeverFollowALinkPlantedAtTheirNames) {
  namespace fs = std::filesystem;
  if (Windows()) GTEST_SKIP() << "links of this kind are a POSIX file system's";
  const std::string victim = "victim text\n";
  WriteText(dir_ / "victim.txt", victim);
  const fs::path found = dir_ / "found" / "fuzz-5";
  fs::create_directories(found);
  for (const fs::path& link : {dir_ / "r.json", dir_ / "r.json.part", dir_ / "r.xml", dir_ / "r.xml.part",
                               found / "scenario.json.part", found / "panel.txt.part", found / "panel.txt"})
    fs::create_symlink(dir_ / "victim.txt", link);
  ProcessResult r = Host({"validate", Broken("broken_out_of_bounds"), "--only", "fuzz", "--seed", "5", "--frames", "40",
                          "--out", "found", "--json", "r.json", "--junit", "r.xml", "--assets", AssetDir()});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(ReadText(dir_ / "victim.txt"), victim);
  for (const fs::path& written : {dir_ / "r.json", dir_ / "r.xml", found / "scenario.json", found / "panel.txt"}) {
    SCOPED_TRACE(written.string());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written))) << r.out << r.err;
    EXPECT_NE(ReadText(written), victim);
  }
  EXPECT_TRUE(json::parse(ReadText(dir_ / "r.json"), nullptr, false).is_object());
  EXPECT_TRUE(json::parse(ReadText(found / "scenario.json"), nullptr, false).is_object());
  /* Nothing half-written is left beside them. */
  for (const fs::path& folder : {dir_, found})
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

/* The scratch folders in the temporary directory named for this test. */
std::set<std::string> ScratchFolders(const std::filesystem::path& temporary) {
  std::set<std::string> names;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(temporary))
    if (entry.path().filename().string().rfind("gauge-validate-", 0) == 0) names.insert(entry.path().filename().string());
  return names;
}

/* A folder left by a validator that was killed (its process is gone) is
 * swept by the next; one of a process still running is not; and a
 * validation leaves none of its own. */
TEST_F(ValidateTest, ScratchOfValidatorsThatAreGoneIsSweptAndNoneIsLeft) {
  namespace fs = std::filesystem;
  const fs::path temporary = dir_ / "tmp";
  fs::create_directories(temporary);
  /* No process has a number this high on either system; this test's own is running. */
  const std::string gone = "gauge-validate-2147483000-0", running = "gauge-validate-" + std::to_string(CurrentProcessId()) + "-0";
  const std::string unrelated = "gauge-validate-notes";
  for (const std::string& name : {gone, running, unrelated}) {
    fs::create_directories(temporary / name / "fuzz0");
    WriteText(temporary / name / "fuzz0" / "frames.jsonl", "{}\n");
  }
  std::map<std::string, std::string> before;
  for (const char* variable : {"TMPDIR", "TMP", "TEMP"}) {
    const char* value = std::getenv(variable);
    before[variable] = value == nullptr ? "" : value;
    SetEnvironment(variable, temporary.string());
  }
  ProcessResult r = Host({"validate", Broken("broken_none"), "--only", "fuzz", "--only", "bind.side-by-side", "--frames", "30",
                          "--assets", AssetDir()});
  for (const auto& [variable, value] : before) SetEnvironment(variable, value);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(ScratchFolders(temporary), (std::set<std::string>{running, unrelated}));
}

#if !defined(_WIN32)
/* keywords.hostile keeps to its budget on the largest legal gauge with a
 * hundred thousand keyword lines: under an address-space limit of 1 GiB
 * for the validator and its workers (its surfaces alone at full size would
 * take 256 MiB a gauge, more than a hundred of them) it passes. */
TEST_F(ValidateTest, HostileKeywordsKeepToTheirMemoryBudgetOnTheLargestGauge) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory takes more address space than any such limit";
#endif
  std::string panel = "panel 4096 4096\ngauge broken_none signature brkn at 0 0 size 4096 4096 pitch 16384 name big\n"
                      "  mesg getd real BRKN\n";
  for (int i = 0; i < 100000; ++i) panel += "  minS " + std::to_string(i % 7) + "\n";
  WriteText(dir_ / "big.txt", panel + "end\n");
  const std::string plugin = Broken("broken_none"), assets = AssetDir(), workDir = dir_.string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{rlim_t(1) << 30, rlim_t(1) << 30};
    setrlimit(RLIMIT_AS, &limit);
    if (chdir(workDir.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(GAUGE_HOST_PROGRAM, GAUGE_HOST_PROGRAM, "validate", plugin.c_str(), "--panel", "big.txt", "--only",
          "keywords.hostile", "--json", "big.json", "--timeout", "60", "--assets", assets.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  json doc = json::parse(ReadText(dir_ / "big.json"), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  const json check = ByName(doc)["keywords.hostile"];
  EXPECT_EQ(check["status"], "PASS") << check.dump();
  EXPECT_NE(check["evidence"].get<std::string>().find("13 hostile values of minS"), std::string::npos) << check.dump();
}

/* Ended by a signal while a worker is busy, the validator takes its scratch
 * folder with it, and ends as the signal ends a program. */
TEST_F(ValidateTest, AValidatorEndedByASignalLeavesNoScratch) {
  namespace fs = std::filesystem;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const fs::path temporary = dir_ / ("tmp" + std::to_string(signal));
    fs::create_directories(temporary);
    const std::string plugin = Broken("broken_none"), assets = AssetDir();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("TMPDIR", temporary.c_str(), 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(GAUGE_HOST_PROGRAM, GAUGE_HOST_PROGRAM, "validate", plugin.c_str(), "--only", "fuzz", "--frames", "10000000",
            "--jobs", "2", "--assets", assets.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    /* Once a fuzz worker has written its first frame, the validation is under way. */
    bool busy = false;
    for (int wait = 0; wait < 6000 && !busy; ++wait) {
      std::error_code ignored;
      for (const std::string& name : ScratchFolders(temporary))
        if (fs::file_size(temporary / name / "fuzz0" / "frames.jsonl", ignored) > 0 && !ignored) busy = true;
      if (!busy) usleep(10000);
    }
    EXPECT_TRUE(busy) << "no fuzz frame was written within a minute";
    kill(child, signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_TRUE(ScratchFolders(temporary).empty());
  }
}
#endif

/* One worker runs check after check, but a check that must meet a library
 * its process has not loaded never meets one that an earlier check left
 * loaded: the library that keeps itself loaded counts one DLLInit in the
 * process of init.info, after draw.sizes ran (first, being the longer)
 * with its own calls of DLLInit. */
TEST_F(ValidateTest, AChecksFreshLibraryIsNeverOneAnEarlierCheckLeftLoaded) {
  ProcessResult r;
  json doc = Validate(Broken("broken_resident"), {"--jobs", "1", "--only", "draw.sizes", "--only", "init.info"}, &r);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  auto checks = ByName(doc);
  EXPECT_EQ(checks["draw.sizes"]["status"], "PASS") << checks["draw.sizes"].dump();
  EXPECT_NE(checks["init.info"]["evidence"].get<std::string>().find("versionText \"inits 1\""), std::string::npos)
      << checks["init.info"].dump();
}

// One missing asset, judged at two strictness levels: the check stays WARN in both, and just the
// exit status moves, from 0 at 5 to 1 at 8.
TEST_F(ValidateTest, WarningsFailFromStrictnessEight) {
  std::filesystem::create_directories(dir_ / "no-assets");
  for (const auto& [strictness, exitCode] : {std::pair{"5", 0}, {"8", 1}}) {
    ProcessResult r;
    // Calls Host directly because Validate passes the real asset directory, where the file this
    // check has to miss could be found.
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
  // A panel with a size and no gauges: it parses, but holds nothing of the plug-in to validate.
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
    // Asked for in each case, so that the missing file shows the run stopped before writing
    // results. It also gives the lone "validate" case an args[1] for the message below.
    args.insert(args.end(), {"--json", "never.json"});
    ProcessResult r = Host(args);
    EXPECT_EQ(r.exitCode, 2) << args[1] << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "never.json"));
  }
}

}  // namespace
