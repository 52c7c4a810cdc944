/* hardening_test.cpp - gauge-host never crashes, hangs or exhausts the machine on a bad input.
 *
 * One table: each row builds a hostile input in a fresh directory (a number
 * beyond the double range, JSON nested 100,000 deep, NUL bytes, a directory,
 * an empty name, a FIFO or a device where a file belongs, a truncated or
 * corrupt library, pictures too large for memory), runs gauge-host on it and
 * checks the one-line message, the exit status, and that the output
 * directory kept exactly what it held before (a refused run writes nothing)
 * or, for an input that only causes a report, that the run completed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../host_app/scratch.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// A valid panel for the rows whose fault lies elsewhere. The gauge is named "ab" because the click
// in the sound row refers to it by that name.
constexpr const char* kPanel = R"(panel 110 50
gauge autobrake signature absw at 5 5 size 100 40 name ab
  mesg getd real AB_C
end
)";

// Binary mode and the string's own length keep NUL bytes, line ends and invalid UTF-8 exactly as
// the row wrote them.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string SampleLibrary(const char* name) { return std::string(GAUGE_TEST_PLUGIN_DIR) + "/" + name + GAUGE_TEST_PLUGIN_SUFFIX; }

// Maps each file name directly inside dir to its bytes, so comparing two maps finds added, removed
// and changed files. A missing directory gives an empty map and does not throw.
std::map<std::string, std::string> Contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code code;
  if (!fs::is_directory(dir, code)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) files[entry.path().filename().string()] = ReadText(entry.path());
  return files;
}

#if !defined(_WIN32)
/* The 64-bit ELF section header of the first .dynsym, as (offset of its sh_offset field, of its sh_size field). */
std::pair<size_t, size_t> DynsymFields(const std::string& elf) {
  // Reads a little-endian 16-bit number. The cast to uint8_t comes first because a plain char may
  // be negative and would spread its sign into the upper bits.
  auto u16 = [&](size_t at) { return size_t(uint8_t(elf[at])) | size_t(uint8_t(elf[at + 1])) << 8; };
  uint64_t shoff = 0;
  std::memcpy(&shoff, elf.data() + 0x28, 8);
  // Walks the section headers by the ELF header's own values: table offset at 0x28, entry size at
  // 0x3a, count at 0x3c. With a table at 1000 and entries of 64 bytes, entry 2 starts at 1128, and
  // its offset and size fields are at 1152 and 1160.
  for (size_t i = 0; i < u16(0x3c); ++i) {
    const size_t header = size_t(shoff) + i * u16(0x3a);
    uint32_t type = 0;
    std::memcpy(&type, elf.data() + header + 4, 4);
    if (type == 11) return {header + 24, header + 32};
  }
  // Records the failure without leaving the function, so a pair still has to be returned.
  ADD_FAILURE() << "no .dynsym in the sample library";
  return {0, 0};
}

// Works on its own copy and overwrites eight bytes in place. The length stays the same, so the
// library differs from the sample in that one field. The field must lie wholly inside the bytes.
std::string Patched(std::string bytes, size_t at, uint64_t value) {
  std::memcpy(&bytes[at], &value, 8);
  return bytes;
}
#endif

struct Hostile {
  const char* label;
  /* Makes the input inside dir and returns gauge-host's arguments. */
  std::function<std::vector<std::string>(const fs::path& dir)> make;
  // 2 for a refused input, 1 for a run that completed but reported an error, 0 for a clean end.
  int exitCode;
  // Searched for as a part of standard error, so a row may give only the telling piece. An empty
  // text matches whatever was printed.
  std::string message; /* on standard error */
  // True unless a row says otherwise, so only the rows whose input must be survived rather than
  // refused spell it out.
  bool refused = true; /* refused: out/ keeps what it held; else the run completes and writes its summary */
};

// Prints the label for a failing row; the struct holds a std::function, whose bytes would tell the
// reader nothing.
void PrintTo(const Hostile& input, std::ostream* out) { *out << input.label; }

// Writes the good panel beside the scenario under test, so a scenario that names panel.txt fails
// for its own fault and not for a missing file. The file names in the arguments are relative to
// dir.
std::vector<std::string> RunScenario(const fs::path& dir, const std::string& scenario) {
  WriteBytes(dir / "panel.txt", kPanel);
  WriteBytes(dir / "scenario.json", scenario);
  return {"run", "scenario.json", "--out", "out"};
}

/* A run of the scenario {"panel": "big.txt", "frames": 1} or {"panel": "big.txt", <rest>}. */
std::vector<std::string> RunPanel(const fs::path& dir, const std::string& panel, const std::string& rest = "\"frames\": 1") {
  // The counterpart of RunScenario for a hostile panel. It is called big.txt, which is the name
  // that the expected messages show.
  WriteBytes(dir / "big.txt", panel);
  WriteBytes(dir / "scenario.json", "{\"panel\": \"big.txt\", " + rest + "}");
  return {"run", "scenario.json", "--out", "out"};
}

// Builds the table only. The lambdas touch the disk later, inside the running test, when a scratch
// directory exists.
std::vector<Hostile> Cases() {
  std::vector<Hostile> cases = {
      {"NumberBeyondDouble",
       [](const fs::path& d) { return RunScenario(d, "{\"panel\": \"panel.txt\", \"frames\": 1e400}"); }, 2,
       "scenario.json:1:38: not valid JSON: number overflow parsing '1e400'"},
      {"NumberBeyondDoubleDeepInside",
       [](const fs::path& d) {
         return RunScenario(d, "{\"panel\": \"panel.txt\", \"frames\": 2,\n \"initial\": {\"data\": {\"AB_C\": {\"real\": -1e400}}}}");
       },
       2, "scenario.json:2:45: not valid JSON: number overflow parsing '-1e400'"},
      {"Nested100000Deep",
       [](const fs::path& d) {
         // The outer brace is level 1 and the first bracket, at column 52, is level 2. Level 65 is
         // therefore the 64th bracket, at column 52 + 63 = 115, which is where the message points.
         return RunScenario(d, "{\"panel\": \"panel.txt\", \"frames\": 1, \"description\": " + std::string(100000, '[') +
                                   std::string(100000, ']') + "}");
       },
       2, "scenario.json:1:115: nested more than 64 levels deep"},
      {"GarbageAfterNul",
       [](const fs::path& d) { return RunScenario(d, std::string("{\"panel\": \"panel.txt\", \"frames\": 1}") + '\0' + "garbage"); },
       2, "scenario.json:1:36: a NUL byte, which no JSON text holds"},
      {"NulEscapeInPanelPath",
       [](const fs::path& d) { return RunScenario(d, "{\"panel\": \"panel.txt\\u0000.old\", \"frames\": 1}"); }, 2,
       "scenario.json: panel: a text may not hold the character \\u0000"},
      {"NewlineInPanelPathStaysOneLine",
       [](const fs::path& d) { return RunScenario(d, "{\"panel\": \"pa\\nnel.txt\", \"frames\": 1}"); }, 2,
       "cannot open the panel definition pa\\nnel.txt"},
      {"DirectoryAsPlugin",
       [](const fs::path& d) {
         fs::create_directory(d / "lib.dir");
         return std::vector<std::string>{"info", (d / "lib.dir").string()};
       },
       2, "lib.dir: is a directory, not a regular file"},
      {"EmptyPluginName", [](const fs::path&) { return std::vector<std::string>{"info", ""}; }, 2,
       "the plug-in name is empty"},
      {"PanelGaugeNamingADirectory",
       [](const fs::path& d) {
         fs::create_directory(d / "gauges");
         return RunPanel(d, "panel 100 40\ngauge ./gauges signature absw at 0 0 size 100 40\nend\n");
       },
       2, "panel: big.txt:2: ././gauges: is a directory, not a regular file"},
      {"PanelGaugeWithEmptyName",
       [](const fs::path& d) { return RunPanel(d, "panel 100 40\ngauge \"\" signature absw at 0 0 size 100 40\nend\n"); }, 2,
       "big.txt:2:7: 'gauge' needs a plug-in name or path"},
      {"TruncatedLibrary",
       [](const fs::path& d) {
         // Keeps the beginning of a real library and drops the rest, so the file starts like one
         // but lacks what its headers refer to. It carries the platform's suffix like a real
         // plug-in.
         WriteBytes(d / (std::string("cut") + GAUGE_TEST_PLUGIN_SUFFIX), ReadText(SampleLibrary("autobrake")).substr(0, 1000));
         return std::vector<std::string>{"info", (d / (std::string("cut") + GAUGE_TEST_PLUGIN_SUFFIX)).string()};
       },
       2, "damaged library"},
      {"PanelNulByte",
       [](const fs::path& d) { return RunPanel(d, std::string("panel 100 40\ngauge auto") + '\0' + "brake signature absw"); }, 2,
       "big.txt:2:11: a NUL byte"},
      {"PanelAtScaleBeyondMemory",
       [](const fs::path& d) { return RunPanel(d, "panel 8192 8192\n", "\"frames\": 1, \"save\": {\"frames\": [1], \"scale\": 8}"); }, 2,
       "save.scale: the 8192 x 8192 panel at scale 8 makes a picture of 4096 Mi pixels, more than the limit of 64 Mi"},
      {"ContactSheetBeyondMemory",
       [](const fs::path& d) {
         // Each frame is 16 Mi pixels, and the sheet would have to hold 40 of them. The row does
         // not turn the sheet off, so the refusal names save.sheet.
         return RunPanel(d, "panel 4096 4096\n", "\"frames\": 40, \"save\": {\"frames\": \"all\"}");
       },
       2, "save.sheet: a contact sheet of 40 frames"},
      {"SavedFramesBeyondMemory",
       [](const fs::path& d) {
         // A frame is 1024 x 1024 pixels of 4 bytes, or 4 MiB, so 1000 of them make the 4000 MiB
         // of the message. The sheet is turned off so that the limit on saved frames answers and
         // not the one on the sheet.
         return RunPanel(d, "panel 1024 1024\n", "\"frames\": 1000, \"save\": {\"frames\": \"all\", \"sheet\": false}");
       },
       2, "save.frames: 1000 saved frames of this panel hold 4000 MiB of pictures until they are written, more than the limit of 1024 MiB"},
      {"PanelKeywordNotUtf8",
       [](const fs::path& d) {
         // The literal is split after \xfe on purpose: a hex escape takes as many hex digits as
         // follow, so "AB" in the same literal would become part of it. The gauge refuses the
         // keyword and the run goes on.
         WriteBytes(d / "panel.txt", "panel 110 50\ngauge autobrake signature absw at 5 5 size 100 40\n  \xff\xfe" "AB 1\nend\n");
         WriteBytes(d / "scenario.json", "{\"panel\": \"panel.txt\", \"frames\": 1}");
         return std::vector<std::string>{"run", "scenario.json", "--out", "out"};
       },
       0, "refused by gauge", false},
      {"ScenarioFileNameNotUtf8",
       [](const fs::path& d) {
         WriteBytes(d / "panel.txt", kPanel);
         // The file name itself holds a byte that is not UTF-8. The run must complete, and its
         // summary must still parse as JSON.
         WriteBytes(d / "sc\xff.json", "{\"panel\": \"panel.txt\", \"frames\": 1}");
         return std::vector<std::string>{"run", "sc\xff.json", "--out", "out"};
       },
       0, "", false},
      {"GaugeSurfacesBeyondMemory",
       [](const fs::path& d) {
         std::string panel = "panel 100 40\n";
         // Each surface takes 16384 x 4096 bytes, or 64 MiB. Four would come to exactly 256 MiB;
         // the fifth brings the sum to 320 MiB and over the limit.
         for (int i = 0; i < 5; ++i) panel += "gauge autobrake signature absw at 0 0 size 4096 4096 pitch 16384\nend\n";
         return RunPanel(d, panel);
       },
       2, "more than the 256 MiB a panel may use"},
  };
#if !defined(_WIN32)
  /* What only a POSIX file system can hold: FIFOs with no writer, devices, and library headers patched in place. */
  const auto fifo = [](const fs::path& path) {
    // Nothing ever writes to the FIFO, so a plain open for reading would wait without end. A
    // missing check therefore shows as a hang, not as a wrong message.
    EXPECT_EQ(mkfifo(path.string().c_str(), 0600), 0);
  };
  // The helper is captured by copy, here and below, because the stored function runs long after
  // this local variable is gone.
  cases.push_back({"FifoAsScenario",
                   [fifo](const fs::path& d) {
                     fifo(d / "pipe.json");
                     return std::vector<std::string>{"run", "pipe.json", "--out", "out"};
                   },
                   2, "pipe.json: is a FIFO, not a regular file"});
  cases.push_back({"FifoAsPanel",
                   [fifo](const fs::path& d) {
                     fifo(d / "pipe.txt");
                     WriteBytes(d / "scenario.json", "{\"panel\": \"pipe.txt\", \"frames\": 1}");
                     return std::vector<std::string>{"run", "scenario.json", "--out", "out"};
                   },
                   2, "pipe.txt: is a FIFO, not a regular file"});
  cases.push_back({"DevZeroAsPanel",
                   [](const fs::path& d) {
                     // The device never reaches an end of file, so reading it whole would use up
                     // memory. The file type has to be checked before the first read.
                     WriteBytes(d / "scenario.json", "{\"panel\": \"/dev/zero\", \"frames\": 1}");
                     return std::vector<std::string>{"run", "scenario.json", "--out", "out"};
                   },
                   2, "/dev/zero: is a character device, not a regular file"});
  cases.push_back({"FifoAsSound",
                   [fifo](const fs::path& d) {
                     fs::create_directory(d / "assets");
                     // The other assets are real copies, so the FIFO put in place of switchup.wav
                     // is the only thing wrong with the directory.
                     for (const char* name : {"FTASCI10.RAW", "ab_panel_l.pbg", "switchdn.wav"})
                       fs::copy_file(fs::path(GAUGE_TEST_SOURCE_DIR) / "assets" / name, d / "assets" / name);
                     fifo(d / "assets" / "switchup.wav");
                     // The click in frame 1 is what makes the gauge ask for the sound; without it
                     // the FIFO would never be opened.
                     std::vector<std::string> args = RunScenario(
                         d, "{\"panel\": \"panel.txt\", \"frames\": 1, \"timeline\": [{\"frame\": 1, \"clicks\": [{\"gauge\": \"ab\", \"x\": 75, \"y\": 10}]}]}");
                     args.insert(args.end(), {"--assets", (d / "assets").string()});
                     return args;
                   },
                   /* The run completes; the unreadable sound is an error report, which fails it. */
                   1, "switchup.wav: is a FIFO, not a regular file", false});
  // The number selects the field to patch: 1 for the section's size, 0 for its offset.
  for (auto [label, patch] : std::vector<std::pair<const char*, int>>{{"DynsymSize2To62", 1}, {"DynsymOffsetNear2To64", 0}})
    cases.push_back({label,
                     [patch](const fs::path& d) {
                       const std::string library = ReadText(SampleLibrary("autobrake"));
                       const auto [offsetField, sizeField] = DynsymFields(library);
                       // A size of 2^62 is far beyond the file. The offset becomes 2^64 - 31, so
                       // adding a size of 31 or more wraps around to a small number, and a bounds
                       // check on the plain sum would accept it.
                       WriteBytes(d / "odd.so", patch ? Patched(library, sizeField, uint64_t(1) << 62)
                                                      : Patched(library, offsetField, ~uint64_t(0) - 30));
                       return std::vector<std::string>{"info", (d / "odd.so").string()};
                     },
                     0, "", false});
#endif
  return cases;
}

// ScratchTest already brings the GoogleTest base along with dir_ and Host, so only the parameter
// interface is added here; TestWithParam would bring in a second base.
class HostileInput : public ScratchTest, public ::testing::WithParamInterface<Hostile> {
 protected:
  HostileInput() : ScratchTest("gauge_hardening_") {}
};

TEST_P(HostileInput, EndsWithItsMessageAndExitStatusAndLeavesTheOutputWhole) {
  const Hostile& input = GetParam();
  // Runs before out/ is created below, so a row must not count on that directory.
  const std::vector<std::string> args = input.make(dir_);
  /* An earlier run's output, which a refused run must leave exactly as it was. */
  fs::create_directories(dir_ / "out");
  // Seeded under the name that a completed run writes. A refused run must leave it alone, and a
  // completed one must replace or add to it, so the same snapshot serves both checks.
  WriteBytes(dir_ / "out" / "summary.json", "{\"from\": \"the earlier run\"}");
  const auto before = Contents(dir_ / "out");

  const ProcessResult result = Host(args);
  // Stops here on a wrong status and prints both streams, since the checks below would only repeat
  // the same failure.
  ASSERT_EQ(result.exitCode, input.exitCode) << result.out << result.err;
  EXPECT_THAT(result.err, HasSubstr(input.message));
  if (input.refused) {
    // A refusal is exactly one line. This also catches a line break from the input, as in the
    // panel path with \n, that reaches the message unescaped.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "one line: " << result.err;
    EXPECT_EQ(Contents(dir_ / "out"), before) << "a refused run changed its output directory";
  } else if (args.front() == "run") {
    EXPECT_NE(Contents(dir_ / "out"), before) << "the run did not write its outputs";
    // Parsing proves more than presence: the parser rejects invalid UTF-8, so raw bytes copied
    // from a keyword or file name into the summary would fail here.
    EXPECT_NO_THROW(nlohmann::json::parse(ReadText(dir_ / "out" / "summary.json")));
  } else {
    /* info on a library whose symbol table is corrupt: it loads, and the exports are simply not readable. */
    EXPECT_THAT(result.out, HasSubstr("exports       (none readable)"));
  }
}

// Each row becomes a test of its own, named by its label, so labels must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, HostileInput, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.label); });

}  // namespace
