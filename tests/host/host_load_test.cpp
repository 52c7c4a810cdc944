/* host_load_test.cpp - loading plug-ins: the bad inputs each give one clear
 * line and leave nothing behind; the samples load in the required order
 * with their own reference numbers; shutdown runs in its order. */
#include <algorithm>
#include <cstring>
#include <functional>

#include "host_test_support.h"

using gauge_host::Host;
using gauge_host::ReportCode;
using gauge_host::TraceEvent;
using namespace host_test;

namespace {

/* A file whose header says "a library of the other platform". */
std::string OtherArchitectureBytes() {
#if defined(_WIN32)
  // 64 bytes is the size of the ELF header alone. Byte 4 marks the 64-bit class, byte 5
  // little-endian order, and byte 18 is the low byte of the machine number, 62 for x86-64. The
  // rest stays zero: the header is enough to tell the architecture, and nothing here could be
  // loaded.
  std::string elf(64, '\0'); /* 64-bit ELF for x86-64 */
  elf[0] = 0x7f, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F', elf[4] = 2, elf[5] = 1, elf[18] = 62;
  return elf;
#else
  // The 0x40 bytes are the DOS header, whose word at 0x3c gives the offset of the PE header, here
  // 0x40. The 24 bytes after it are the four-byte signature and the 20-byte file header. Its first
  // field is the machine, 0x014c, stored low byte first as 0x4c, 0x01.
  std::string pe(0x40 + 24, '\0'); /* PE for 32-bit x86 */
  pe[0] = 'M', pe[1] = 'Z', pe[0x3c] = 0x40;
  pe[0x40] = 'P', pe[0x41] = 'E', pe[0x44] = 0x4c, pe[0x45] = 0x01;
  return pe;
#endif
}

struct LoadCase {
  const char* label;
  // A function and not a string, because the table exists before the test's temporary directory
  // does. It makes the file, if the case needs one, and returns its path.
  std::function<std::string(const TempDir&)> path;
  // A fragment that tells this failure from the others; the path in front of it is checked
  // separately.
  const char* expected;
  bool ranSdkVersion; /* whether plug-in code ran at all */
};

class LoadFailure : public ::testing::TestWithParam<LoadCase> {};

// Every failure must look the same from outside: a null plug-in, one line of text holding the
// path, the same line as the only load report in the trace, and an empty plug-in list.
TEST_P(LoadFailure, GivesOneLineNamingTheFileAndKeepsNothing) {
  TempDir dir;
  const LoadCase& c = GetParam();
  std::string path = c.path(dir);
  Host host(Options());
  std::string error;
  EXPECT_EQ(host.LoadPlugin(path, &error), nullptr);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_TRUE(host.plugins().empty());
  std::vector<std::string> calls = CallNames(host);
  // A missing export is found before any function of the library is called, so that case records
  // no calls. Only the version case runs plug-in code, and it must stop after that first call:
  // DLLInitPrivate and DLLInit may not run in a plug-in that is going to be refused.
  EXPECT_EQ(calls, c.ranSdkVersion ? std::vector<std::string>{"DLLGetSDKVersion"} : std::vector<std::string>{});
  auto reports = host.trace().ReportsWith(ReportCode::kLoadFailed);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, error);
  /* The host stays usable: a good plug-in loads afterwards. */
  EXPECT_NE(host.LoadPlugin(SamplePath("autobrake"), &error), nullptr) << error;
}

// The cases follow the steps of a load: the file exists, it is a library, it is built for this
// platform, it has the exports, and its version fits. "notes.dll" has a library's name on Windows,
// so its contents have to give it away. "missing" uses File, which only forms a path, while the
// next two use Write to create the file.
INSTANTIATE_TEST_SUITE_P(
    BadInputs, LoadFailure,
    ::testing::Values(
        LoadCase{"missing", [](const TempDir& d) { return d.File(std::string("absent") + GAUGE_TEST_PLUGIN_SUFFIX); },
                 "no such file", false},
        LoadCase{"text", [](const TempDir& d) { return d.Write("notes.dll", "just some text, not a library\n"); },
                 "not a plug-in library", false},
        LoadCase{"otherArchitecture", [](const TempDir& d) { return d.Write("other.bin", OtherArchitectureBytes()); },
                 "built for", false},
        LoadCase{"missingExport", [](const TempDir&) { return TestPluginPath("host_odd_nokill"); },
                 "missing export DLLKill", false},
        LoadCase{"sdkVersion", [](const TempDir&) { return TestPluginPath("host_odd_version"); },
                 "SDK version 199", true}),
    [](const auto& info) { return std::string(info.param.label); });

// A bare name is looked up in the plug-in directories instead of being opened as a path, so its
// error names the plug-in and says that none was found.
TEST(Load, UnknownNameIsSearchedAndReported) {
  Host host(Options());
  std::string error;
  EXPECT_EQ(host.LoadPlugin("nosuchgauge", &error), nullptr);
  EXPECT_NE(error.find("nosuchgauge: no plug-in of that name"), std::string::npos) << error;
  EXPECT_TRUE(host.plugins().empty());
}

TEST(Load, SamplesBindInOrderWithTheirOwnReferenceNumbers) {
  Host host(Options());
  std::string error;
  gauge_host::Plugin* brake = host.LoadPlugin("autobrake", &error); /* by name, found in the plug-in dirs */
  ASSERT_NE(brake, nullptr) << error;
  gauge_host::Plugin* throttle = host.LoadPlugin(SamplePath("autothrottle"), &error);
  ASSERT_NE(throttle, nullptr) << error;
  // The first load was by name and this one is by path. Both lead to the same file, so the host
  // must hand back the existing plug-in and not start it a second time.
  EXPECT_EQ(host.LoadPlugin(SamplePath("autobrake"), &error), brake) << "the same file twice is the same plug-in";
  ASSERT_EQ(host.plugins().size(), 2u);

  // Four calls for each plug-in, one plug-in finished before the next begins. The repeated load of
  // autobrake adds none.
  EXPECT_EQ(CallNames(host), (std::vector<std::string>{"DLLGetSDKVersion", "DLLInitPrivate", "DLLGetReferenceNumber",
                                                       "DLLInit", "DLLGetSDKVersion", "DLLInitPrivate",
                                                       "DLLGetReferenceNumber", "DLLInit"}));
  for (gauge_host::Plugin* plugin : {brake, throttle}) {
    const gauge_host::PluginInfo& info = plugin->info();
    EXPECT_EQ(info.sdkVersion, 200);
    EXPECT_NE(info.referenceNumber, 0u);
    // The host's number for the plug-in must match both the result of DLLInitPrivate and the
    // number the plug-in itself reports. A difference would mean that the plug-in did not keep the
    // number it was given.
    EXPECT_EQ(info.initPrivateResult, info.referenceNumber);
    EXPECT_EQ(info.reportedReference, info.referenceNumber);
    EXPECT_EQ(info.initResult, 1);
    // The comparison depends on order, and the list is alphabetical, not in the order of the
    // calls.
    EXPECT_EQ(info.exports, (std::vector<std::string>{"DLLGetReferenceNumber", "DLLGetSDKVersion", "DLLInit",
                                                      "DLLInitPrivate", "DLLKill"}));
    // These are the words of the callback table that the samples fill in. The other six of the
    // twelve are checked for autobrake in the next test.
    for (int word : {2, 4, 7, 8, 9, 11}) EXPECT_TRUE(plugin->HasCallback(word)) << info.name << " word " << word;
    // Stops here if the list is empty, before kinds[0] is read.
    ASSERT_EQ(info.kinds.size(), 1u);
    EXPECT_EQ(info.kinds[0].type, Code("gage"));
  }
  EXPECT_NE(brake->info().referenceNumber, throttle->info().referenceNumber);
  EXPECT_EQ(brake->info().kinds[0].signature, Code("absw"));
  EXPECT_EQ(throttle->info().kinds[0].signature, Code("atrv"));
  EXPECT_EQ(brake->info().infoName, "Sample Auto-brake Gauge DLL");
  EXPECT_EQ(brake->info().infoVersion, 100);
  EXPECT_EQ(throttle->info().infoName, "AutoThrottle DLL");

  /* HostCreateObject received each caller's own number: no mismatch anywhere. */
  EXPECT_EQ(CountReports(host, ReportCode::kReferenceMismatch), 0u);
  /* The registration handle came back unchanged through HostRegisterGauge. */
  auto registrations = host.trace().ServiceCalls("HostRegisterGauge");
  ASSERT_EQ(registrations.size(), 2u);
  // The trace writes the handle as text, so the number is brought into the same form, eight hex
  // digits, before comparing.
  EXPECT_EQ(registrations[0].Arg("handle"), Hex(brake->info().registrationHandle, 8));
}

// The host fills both tables with a known pattern before the plug-in sees them. Whatever still
// shows the pattern afterwards was not written by the plug-in.
TEST(Load, HostWordsOfTheTablesKeepTheirFill) {
  gauge_host::HostOptions options = Options();
  options.callbackTableFill = HostWord(0xA5A5A5A5u);
  options.infoBlockFill = 0x77;
  Host host(options);
  std::string error;
  gauge_host::Plugin* brake = host.LoadPlugin(SamplePath("autobrake"), &error);
  ASSERT_NE(brake, nullptr) << error;
  // Copying the table into plain words allows access by index, including the places that hold no
  // callback. The copy takes exactly twelve words.
  HostWord words[12];
  std::memcpy(words, &brake->info().callbacks, sizeof words);
  // Exactly the words not listed as callbacks in the test above; a plug-in that cleared the whole
  // table would fail here.
  for (int word : {0, 1, 3, 5, 6, 10}) EXPECT_EQ(words[word], HostWord(0xA5A5A5A5u)) << "word " << word;
  const DllInfo& block = brake->info().infoBlock;
  // The name ends at this index with a terminator, and the next byte must still be 0x77. The
  // plug-in therefore writes just the string and does not clear the rest of the field.
  size_t length = std::strlen("Sample Auto-brake Gauge DLL");
  EXPECT_EQ(block.name[length], '\0');
  EXPECT_EQ(uint8_t(block.name[length + 1]), 0x77) << "bytes behind the terminator are the host's";
}

TEST(Load, PlugInCallingWithAnotherReferenceIsReported) {
  Host host(Options());
  std::string error;
  gauge_host::Plugin* probe = host.LoadPlugin(TestPluginPath("host_probe"), &error);
  ASSERT_NE(probe, nullptr) << error;
  gauge_host::GaugeSpec spec;
  spec.signature = Code("prob");
  spec.width = 8, spec.height = 8;
  ASSERT_NE(host.AddGauge(probe, spec, &error), nullptr) << error;
  // Loading and placing the probe give no mismatch, so the one counted below comes from the draw.
  EXPECT_EQ(CountReports(host, ReportCode::kReferenceMismatch), 0u);
  // The value stored under "act " selects what the probe does when it draws; 14 makes it call the
  // host with 0x00001234 instead of its own number. It must be set before DrawFrame.
  host.data().SetInt(Code("act "), 14);
  host.DrawFrame();
  auto reports = host.trace().ReportsWith(ReportCode::kReferenceMismatch);
  ASSERT_EQ(reports.size(), 1u);
  // The report has to name both numbers, the one used and the one expected.
  EXPECT_NE(reports[0].text.find("0x00001234"), std::string::npos) << reports[0].text;
  EXPECT_NE(reports[0].text.find(Hex(probe->info().referenceNumber, 8)), std::string::npos);
}

// The order matters because a gauge's destroy code lives in its plug-in and so must run before
// DLLKill. Leaks come last, since memory still held before DLLKill could yet be freed there.
TEST(Shutdown, DestroysEveryGaugeThenKillsEveryPluginThenReportsLeaks) {
  Host host(Options());
  std::string error;
  gauge_host::Plugin* probe = host.LoadPlugin(TestPluginPath("host_probe"), &error);
  gauge_host::Plugin* brake = host.LoadPlugin(SamplePath("autobrake"), &error);
  ASSERT_TRUE(probe && brake) << error;
  gauge_host::GaugeSpec probeSpec;
  probeSpec.signature = Code("prob");
  probeSpec.width = 10, probeSpec.height = 10;
  gauge_host::GaugeSpec brakeSpec;
  brakeSpec.signature = Code("absw");
  brakeSpec.width = 100, brakeSpec.height = 40;
  ASSERT_NE(host.AddGauge(probe, probeSpec, &error), nullptr) << error;
  ASSERT_NE(host.AddGauge(brake, brakeSpec, &error), nullptr) << error;
  host.data().SetInt(Code("act "), 3); /* the probe leaks 24 bytes */
  host.DrawFrame();
  // Loading and drawing have already recorded calls. Remembering the count here lets the loop
  // below look only at what Shutdown adds.
  size_t before = host.trace().events().size();
  host.Shutdown();
  // If the second call did anything, its extra calls or reports would appear in the list compared
  // below.
  host.Shutdown(); /* a second time does nothing */

  std::vector<std::string> order;
  for (size_t i = before; i < host.trace().events().size(); ++i) {
    const TraceEvent& e = host.trace().events()[i];
    if (e.kind == TraceEvent::Kind::kCall) order.push_back(e.name + ":" + e.pluginName);
    if (e.kind == TraceEvent::Kind::kReport && e.code == ReportCode::kLeak) order.push_back("leak:" + e.pluginName);
  }
  // Gauges and plug-ins both go in the order in which they were added, the probe before autobrake,
  // and not in reverse.
  EXPECT_EQ(order, (std::vector<std::string>{"DestroyGauge:host_probe", "DestroyGauge:autobrake", "DLLKill:host_probe",
                                             "DLLKill:autobrake", "leak:host_probe"}));
  auto leaks = host.trace().ReportsWith(ReportCode::kLeak);
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].text.find("24 bytes"), std::string::npos) << leaks[0].text;
  // The probe never freed its 24 bytes, yet nothing is left: the host reports a leak and then
  // releases the memory itself.
  EXPECT_EQ(host.LiveAllocations(), 0u);
  EXPECT_EQ(host.LiveObjects(), 0u);
  // Shutdown is final. A host that has gone through it refuses to load even a good plug-in.
  EXPECT_EQ(host.LoadPlugin(SamplePath("autothrottle"), &error), nullptr);
}

}  // namespace
