/* life_cycle_test.cpp - what both sample plug-ins share, as the host meets it:
 * loading and DLLInit (info block, callback words, font, registration,
 * bitmap), instance creation and its refusals, defaults, keywords, two
 * gauges side by side, destruction and DLLKill, and the faults that the
 * samples must survive (no object, no memory, a panel without "mesg").
 *
 * Each case runs once per plug-in from the table of their differences. */
#include <algorithm>
#include <set>

#include "gauge_test_support.h"

using gauge_host::Gauge;
using gauge_host::Host;
using gauge_host::HostOptions;
using gauge_host::Plugin;
using gauge_host::ReportCode;
using gauge_host::TraceEvent;
using namespace gauge_test;

namespace {

/* A keyword with the value text it is given and the word it must leave in the block. */
struct NumberKeyword {
  // The keyword as four characters; Code() turns it into the FourCC that ReadGaugeTag is called
  // with.
  const char* code;
  // Byte offset of the field inside the instance block. The reading test patches its expected copy
  // at this offset, so a value that lands in a neighbouring field fails.
  size_t offset;
  const char* value;
  // The raw 32 bits of the field, so that one type serves both float and integer samples: "2.5"
  // read as a float leaves 0x40200000, and "-3" read as an integer leaves 0xFFFFFFFD.
  uint32_t word;
};

// One row for each plug-in. The rows are filled by position, so a new field must go to the same
// place in the struct and in both rows.
struct Sample {
  // Used to load the plug-in and also as the suffix of the test's name, so it must stay unique
  // among the rows and hold only characters that GoogleTest allows in a name.
  const char* plugin;
  const char* signature;
  // The signature of the other sample. It is well formed but foreign, which makes it the closest
  // miss for the refusal test.
  const char* otherSignature;
  const char* infoName;
  const char* versionText;
  int32_t version;
  const char* bitmap;
  const char* reader;        /* the service that reads its numbers */
  NumberKeyword numbers[3];  /* max, min, step */
  // Near misses as well as the other sample's keywords: wrong case, and "mes " with a blank for
  // the last letter. A comparison that ignored case or looked at three characters would accept one
  // of them.
  const char* refused[6];    /* keywords it must turn down */
  // Compared bit for bit, without a tolerance. For the float sample the words are 1.0, 0.1 and
  // 0.1; for the integer sample they are plain 310, 70 and 1.
  uint32_t defaults[3];      /* maxValue, minValue, stepValue as bit patterns */
  // The fault cases also set this variable to -0.3 before drawing, so that the draw has a negative
  // reading to work on.
  const char* settingTag;    /* the first tag every draw asks for */
  // GoogleTest finds this by argument-dependent lookup and prints the plug-in's name for a failed
  // case; without it the struct would be shown as raw bytes.
  friend void PrintTo(const Sample& c, std::ostream* out) { *out << c.plugin; }
};

// The two rows mirror each other: the signature of one is otherSignature in the other, and each
// one's "max" and "min" keywords stand in the other's refused list.
const Sample kSamples[] = {
    {"autobrake", "absw", "atrv", "Sample Auto-brake Gauge DLL", "1.00, 04/26/00 2343Z", 100, "ab_panel_l.pbg",
     "HostReadFloat",
     {{"maxG", kMaxValueOffset, "2.5", 0x40200000u},
      {"minG", kMinValueOffset, "0.3", 0x3E99999Au},
      {"step", kStepValueOffset, "0.05", 0x3D4CCCCDu}},
     {"maxS", "minS", "STEP", "MESG", "maxg", "mes "},
     {0x3F800000u, 0x3DCCCCCDu, 0x3DCCCCCDu},
     "AB_C"},
    {"autothrottle", "atrv", "absw", "AutoThrottle DLL", "28/10/2002", 101, "at_panel_l.pbg", "HostReadInt",
     {{"maxS", kMaxValueOffset, "500", 500u},
      {"minS", kMinValueOffset, "-3", 0xFFFFFFFDu},
      {"step", kStepValueOffset, "7", 7u}},
     {"maxG", "minG", "STEP", "MESG", "maxs", "mes "},
     {310u, 70u, 1u},
     "TASC"},
};

/* The trace names pointers by handles (block#1, object#1) that keep the
 * address they stand for. */
uint64_t AddressIn(const TraceEvent& event, const char* key) {
  // A missing key or a value that is no handle gives all ones instead of 0, so it cannot pass for
  // the address of a null pointer in a comparison.
  const gauge_host::TraceValue* value = event.Value(key);
  return value != nullptr && value->type == gauge_host::TraceValue::Type::kHandle ? value->address : ~uint64_t(0);
}
// Goes through uintptr_t and then widens, so that it compares equal to the trace's 64-bit address
// whatever the pointer size of the build.
uint64_t AddressOf(const void* pointer) { return uint64_t(reinterpret_cast<uintptr_t>(pointer)); }

// A marker that is compared and never dereferenced. Given as the pointer's value before
// InstantiateGauge, it tells "left alone" (still the marker) from "null was written" (nullptr).
ObjectRecord* const kSentinel = reinterpret_cast<ObjectRecord*>(uintptr_t(0x5EED0040u));

class LifeCycle : public ::testing::TestWithParam<Sample> {
 protected:
  // Shorthand for the row under test. GoogleTest keeps the parameter alive for the whole test, so
  // the reference stays valid.
  const Sample& s = GetParam();
  FourCC Signature() const { return Code(s.signature); }
  // Places the gauge at 100 by 60, the size that the click positions further down rely on: 1 and
  // 99, 1 and 59 lie just inside its four corners. It works with or without an earlier Load, as
  // the tests use it both ways.
  Gauge* Place(GaugeHost& h, std::vector<gauge_host::Keyword> keywords = {}) {
    return h.Place(s.plugin, Signature(), 100, 60, std::move(keywords));
  }
};

TEST_P(LifeCycle, LoadsBindsAndInitialisesInOrder) {
  GaugeHost h;
  Plugin* plugin = h.Load(s.plugin);
  ASSERT_NE(plugin, nullptr);
  const gauge_host::PluginInfo& info = plugin->info();
  EXPECT_EQ(info.sdkVersion, 200);
  // The host hands the plug-in a reference number, and both DLLInitPrivate and
  // DLLGetReferenceNumber must give the same number back.
  EXPECT_EQ(info.initPrivateResult, info.referenceNumber);
  EXPECT_EQ(info.reportedReference, info.referenceNumber);
  EXPECT_EQ(info.initResult, 1);

  // Keeps only the host's calls into the plug-in. Services that the plug-in calls back are events
  // of another kind and are checked separately below.
  Lines calls;
  for (const TraceEvent& e : h.host.trace().events())
    if (e.kind == TraceEvent::Kind::kCall) calls.push_back(e.name);
  EXPECT_EQ(calls, (Lines{"DLLGetSDKVersion", "DLLInitPrivate", "DLLGetReferenceNumber", "DLLInit"}));

  CallTrace init = LastCall(h.host, "DLLInit");
  // The order counts here as well: the list is compared as a sequence, so the font comes before
  // the registration and the bitmap after it.
  EXPECT_EQ(init.Services(), (Lines{"HostLoadFont", "HostRegisterGauge", "HostLoadBitmap"}));
  EXPECT_EQ(init.ServiceCalls("HostLoadFont").at(0).Arg("font"), "FTASCI10.RAW");
  const TraceEvent registration = init.ServiceCalls("HostRegisterGauge").at(0);
  EXPECT_EQ(registration.Arg("type"), "gage");
  EXPECT_EQ(registration.Arg("signature"), s.signature);
  EXPECT_EQ(init.ServiceCalls("HostLoadBitmap").at(0).Arg("bitmap"), s.bitmap);
  EXPECT_EQ(init.Result(), "1");

  // Must stop the test on failure, because the next lines index the first kind.
  ASSERT_EQ(info.kinds.size(), 1u);
  EXPECT_EQ(info.kinds[0].type, MakeFourCC("gage"));
  EXPECT_EQ(info.kinds[0].signature, Signature());
  /* The handle went back unchanged, the files loaded, nothing went wrong. */
  for (const gauge_host::Report& report : h.host.trace().Reports())
    EXPECT_EQ(report.severity, gauge_host::Severity::kInfo) << report.text;
}

TEST_P(LifeCycle, FillsTheInfoBlockLeavingTheBytesBehindEachTextAlone) {
  HostOptions options = GaugeHost::Defaults();
  // A filler that is neither zero nor part of the texts. A plug-in that cleared the block, or
  // padded its texts with zeros as strncpy does, would overwrite it and fail below.
  options.infoBlockFill = 0x5A;
  GaugeHost h(options);
  Plugin* plugin = h.Load(s.plugin);
  ASSERT_NE(plugin, nullptr);
  const DllInfo& block = plugin->info().infoBlock;
  const char* fields[] = {block.name, block.company, block.author, block.versionText, block.email};
  for (const char* field : fields) {
    // Finds the terminator without running past the field. If there is none, length ends at the
    // capacity, and the assertion after the loop reports it.
    size_t length = 0;
    while (length < GAUGE_INFO_TEXT_CAPACITY && field[length] != '\0') ++length;
    ASSERT_LT(length, size_t(GAUGE_INFO_TEXT_CAPACITY)) << "text without terminator at offset " << field - block.name;
    EXPECT_GT(length, 0u) << "empty text at offset " << field - block.name;
    // Starts one past the terminator. For "28/10/2002" the length is 10, byte 10 is the NUL, and
    // bytes 11 up to the capacity must still be filler.
    for (size_t i = length + 1; i < GAUGE_INFO_TEXT_CAPACITY; ++i)
      ASSERT_EQ(uint8_t(field[i]), 0x5A) << "byte " << i << " behind the text at offset " << field - block.name;
  }
  EXPECT_STREQ(block.name, s.infoName);
  EXPECT_STREQ(block.versionText, s.versionText);
  EXPECT_EQ(block.version, s.version);
}

TEST_P(LifeCycle, WritesTheSixCallbackWordsAndNoOther) {
  HostOptions options = GaugeHost::Defaults();
  // Fills the table with a recognisable pattern before DLLInit, so a word that the plug-in wrote,
  // even with zero, differs from one it left alone.
  options.callbackTableFill = HostWord(0xA55AA55AA55AA55Aull);
  GaugeHost h(options);
  Plugin* plugin = h.Load(s.plugin);
  ASSERT_NE(plugin, nullptr);
  // The table is looked at as twelve plain words, because the test is about positions and not
  // member names. The static_assert stops the build if the table's size no longer matches.
  HostWord words[12];
  static_assert(sizeof words == sizeof(GaugeCallbackTable));
  std::memcpy(words, &plugin->info().callbacks, sizeof words);
  std::set<HostWord> callbacks;
  for (int word = 0; word < 12; ++word) {
    // The positions that hold callbacks. The other six must come back with the filler intact.
    bool isCallback = word == 2 || word == 4 || word == 7 || word == 8 || word == 9 || word == 11;
    if (isCallback) {
      EXPECT_NE(words[word], options.callbackTableFill) << "word " << word;
      EXPECT_NE(words[word], HostWord(0)) << "word " << word;
      EXPECT_TRUE(plugin->HasCallback(word)) << "word " << word;
      // A set drops duplicates, so a function stored in two places would leave five entries, and
      // the size check after the loop would fail.
      callbacks.insert(words[word]);
    } else {
      EXPECT_EQ(words[word], options.callbackTableFill) << "word " << word;
    }
  }
  EXPECT_EQ(callbacks.size(), 6u) << "two callback words hold the same function";
}

TEST_P(LifeCycle, ReturnsOneAndKeepsWorkingWhenItsFilesAreMissing) {
  HostOptions options = GaugeHost::Defaults();
  // Replaces the search path with a directory that does not exist, so that both the font and the
  // bitmap fail to load while the plug-in itself still loads.
  options.assetDirs = {AssetDir() + "/no-such-directory"};
  GaugeHost h(options);
  Plugin* plugin = h.Load(s.plugin);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->info().initResult, 1);
  EXPECT_EQ(plugin->info().kinds.size(), 1u);
  auto missing = h.host.trace().ReportsWith(ReportCode::kMissingFile);
  // Two reports, in the order in which DLLInit asks for the files: font first, then bitmap. The
  // size is asserted because both are indexed next.
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_NE(missing[0].text.find("FTASCI10.RAW"), std::string::npos) << missing[0].text;
  EXPECT_NE(missing[1].text.find(s.bitmap), std::string::npos) << missing[1].text;

  Gauge* gauge = Place(h);
  ASSERT_NE(gauge, nullptr);
  // Drawing must go on without font or bitmap: the gauge still asks for its setting first and
  // still blits its surface once.
  CallTrace frame = h.Draw();
  ASSERT_FALSE(frame.Sent().empty());
  EXPECT_EQ(Describe(frame.Sent()[0]), GetReal(s.settingTag));
  EXPECT_EQ(frame.ServiceCalls("HostBlitSurface").size(), 1u);
  h.host.Shutdown();
  // The bitmap is released although its file was never found, so the plug-in's cleanup does not
  // depend on the load having succeeded.
  EXPECT_EQ(LastCall(h.host, "DLLKill").Services(), Lines{"HostFreeBitmap"});
}

TEST_P(LifeCycle, DestroyFreesTheBlockAndKillFreesTheBitmapOnly) {
  GaugeHost h;
  Gauge* gauge = Place(h);
  ASSERT_NE(gauge, nullptr);
  // Place has already run InstantiateGauge, so its allocation is taken from the trace. In a fresh
  // host this is the first block, hence the name block#1.
  const TraceEvent allocate = LastCall(h.host, "InstantiateGauge").ServiceCalls("HostAllocate").at(0);
  const std::string block = allocate.Arg("result");
  EXPECT_EQ(block, "block#1");
  // Ties the handle in the trace to the pointer kept in the object; otherwise the check on
  // HostFree below would only compare names.
  EXPECT_EQ(AddressIn(allocate, "result"), AddressOf(gauge->object()->instance));
  h.Draw();
  h.host.Shutdown();

  CallTrace destroy = LastCall(h.host, "DestroyGauge");
  // Exactly one HostFree, of the block from InstantiateGauge. Destroying the gauge must not touch
  // the bitmap, which belongs to the plug-in and goes in DLLKill.
  ASSERT_EQ(destroy.Services(), Lines{"HostFree"});
  EXPECT_EQ(destroy.ServiceCalls("HostFree")[0].Arg("block"), block);
  CallTrace kill = LastCall(h.host, "DLLKill");
  ASSERT_EQ(kill.Services(), Lines{"HostFreeBitmap"});
  EXPECT_EQ(kill.ServiceCalls("HostFreeBitmap")[0].Arg("bitmap"), s.bitmap);
  // Read after Shutdown, when the destruction and DLLKill calls are behind us; before that, live
  // blocks would be normal.
  EXPECT_TRUE(h.host.trace().ReportsWith(ReportCode::kLeak).empty());
  EXPECT_TRUE(h.host.trace().ReportsWith(ReportCode::kDrawAfterFree).empty());
}

TEST_P(LifeCycle, RefusesAnyOtherKindWithoutCreatingOrWritingAnything) {
  struct Kind {
    const char* type;
    const char* signature;
  };
  // Each pair fails in one way: a foreign signature, the type in upper case, the type off by one
  // letter, both codes swapped, a blank signature, a blank type. The plug-in has to compare both
  // codes in full.
  const Kind kinds[] = {{"gage", s.otherSignature}, {"GAGE", s.signature}, {"gagf", s.signature},
                        {s.signature, "gage"},      {"gage", "    "},      {"    ", s.signature}};
  GaugeHost h;
  Plugin* plugin = h.Load(s.plugin);
  ASSERT_NE(plugin, nullptr);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(std::string(kind.type) + "/" + kind.signature);
    // The call returns what the host's pointer holds afterwards. Getting the marker back shows
    // that the plug-in did not write to it, not even null.
    EXPECT_EQ(h.host.CallInstantiateGauge(plugin, Code(kind.type), Code(kind.signature), kSentinel), kSentinel);
    EXPECT_EQ(LastCall(h.host, "InstantiateGauge").Services(), Lines{});
    EXPECT_EQ(h.host.LiveObjects(), 0u);
    EXPECT_EQ(h.host.LiveAllocations(), 0u);
  }
}

TEST_P(LifeCycle, CreatesOneObjectHoldingOneZeroedBlockOfTheInstanceSize) {
  HostOptions options = GaugeHost::Defaults();
  // Gives fresh blocks a non-zero content, so that zeros found later are the plug-in's own work
  // and not luck.
  options.allocationFill = 0xCD;
  GaugeHost h(options);
  Plugin* plugin = h.Load(s.plugin);
  ASSERT_NE(plugin, nullptr);
  // Calls InstantiateGauge directly. Place would go on to InitGaugeDefaults, and the block would
  // no longer be all zero when it is examined.
  ObjectRecord* object = h.host.CallInstantiateGauge(plugin, MakeFourCC("gage"), Signature(), kSentinel);
  ASSERT_NE(object, kSentinel);
  ASSERT_NE(object, nullptr);
  CallTrace instantiate = LastCall(h.host, "InstantiateGauge");
  ASSERT_EQ(instantiate.Services(), (Lines{"HostCreateObject", "HostAllocate"}));
  EXPECT_EQ(AddressIn(instantiate.ServiceCalls("HostCreateObject")[0], "result"), AddressOf(object));
  const TraceEvent allocate = instantiate.ServiceCalls("HostAllocate")[0];
  EXPECT_EQ(allocate.Arg("bytes"), std::to_string(kInstanceSize));
  EXPECT_EQ(AddressIn(allocate, "result"), AddressOf(object->instance));
  const uint8_t* block = static_cast<const uint8_t*>(object->instance);
  // Compares the whole block, so clearing only the message at its start, or only the numbers, is
  // not enough.
  EXPECT_EQ(std::vector<uint8_t>(block, block + kInstanceSize), std::vector<uint8_t>(kInstanceSize, 0));
  EXPECT_EQ(h.host.LiveObjects(), 1u);
  EXPECT_EQ(h.host.LiveAllocations(), 1u);
}

TEST_P(LifeCycle, DefaultsAreTheExactBitPatternsAndTouchNothingElse) {
  GaugeHost h;
  Gauge* gauge = Place(h);
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(LastCall(h.host, "InitGaugeDefaults").Services(), Lines{});
  EXPECT_EQ(InstanceWord(gauge, kMaxValueOffset), s.defaults[0]);
  EXPECT_EQ(InstanceWord(gauge, kMinValueOffset), s.defaults[1]);
  EXPECT_EQ(InstanceWord(gauge, kStepValueOffset), s.defaults[2]);
  // The message lies at the start of the block. It must still be zero here, which shows that the
  // defaults go only to the number fields behind it.
  std::vector<uint8_t> message = InstanceBytes(gauge, sizeof(HostMessage));
  EXPECT_EQ(message, std::vector<uint8_t>(sizeof(HostMessage), 0));
}

TEST_P(LifeCycle, ReadsItsThreeNumbersWithItsReaderIntoTheirOwnFields) {
  GaugeHost h;
  Gauge* gauge = Place(h);
  ASSERT_NE(gauge, nullptr);
  for (const NumberKeyword& k : s.numbers) {
    SCOPED_TRACE(k.code);
    // Taken anew for each keyword, so values read earlier stay part of the expectation. Only four
    // bytes are then patched: after "minS" with "-3", the word at kMinValueOffset is 0xFFFFFFFD
    // and the rest is unchanged.
    std::vector<uint8_t> expected = InstanceBytes(gauge, kInstanceSize);
    std::memcpy(expected.data() + k.offset, &k.word, sizeof k.word);
    EXPECT_EQ(h.host.CallReadGaugeTag(gauge, Code(k.code), k.value), 1);
    EXPECT_EQ(LastCall(h.host, "ReadGaugeTag").Services(), Lines{s.reader});
    EXPECT_EQ(InstanceBytes(gauge, kInstanceSize), expected);
  }
}

TEST_P(LifeCycle, RefusesOtherKeywordsWithoutReadingOrTouchingTheInstance) {
  GaugeHost h;
  // Gives the gauge a message first, so the block holds more than defaults and a refused keyword
  // that cleared the message would be noticed.
  Gauge* gauge = Place(h, Keywords({{"mesg", "getd real AB_C"}}));
  ASSERT_NE(gauge, nullptr);
  const std::vector<uint8_t> before = InstanceBytes(gauge, kInstanceSize);
  for (const char* keyword : s.refused) {
    SCOPED_TRACE(keyword);
    EXPECT_EQ(h.host.CallReadGaugeTag(gauge, Code(keyword), "2"), 0);
    EXPECT_EQ(LastCall(h.host, "ReadGaugeTag").Services(), Lines{});
    EXPECT_EQ(InstanceBytes(gauge, kInstanceSize), before);
  }
}

TEST_P(LifeCycle, AcceptsAKeywordWhateverItsReaderFound) {
  GaugeHost h;
  Gauge* gauge = Place(h);
  ASSERT_NE(gauge, nullptr);
  const std::vector<uint8_t> before = InstanceBytes(gauge, kInstanceSize);
  // The return value says that the keyword is known, not that its value was good. The bad text
  // leaves the old number in place.
  EXPECT_EQ(h.host.CallReadGaugeTag(gauge, Code(s.numbers[0].code), "not-a-number"), 1);
  EXPECT_EQ(InstanceBytes(gauge, kInstanceSize), before);
  /* A definition the host cannot read still leaves the id "getd". */
  EXPECT_EQ(h.host.CallReadGaugeTag(gauge, MakeFourCC("mesg"), "nonsense"), 1);
  std::vector<uint8_t> expected = before;
  // Only the first four bytes of the block, the message id, may change; data type, tag and the
  // remaining bytes stay as they were.
  const FourCC getd = kMessageGetData;
  std::memcpy(expected.data(), &getd, sizeof getd);
  EXPECT_EQ(InstanceBytes(gauge, kInstanceSize), expected);
  // One for each of the two bad values: it is the host that reports them, while the plug-in
  // answers 1 both times.
  EXPECT_EQ(h.host.trace().ReportsWith(ReportCode::kBadValue).size(), 2u);
}

TEST_P(LifeCycle, MesgStoresTheDefinitionWithTheIdGetd) {
  // Three different ids, one of them meaningless, with the same expected result: the id in the
  // text is ignored and "getd" is stored. All use fixed columns so that the parts can be cut out
  // by position.
  const char* definitions[] = {"setd real TASC host ", "getd int  swAB host ", "zzzz real AB_C host "};
  GaugeHost h;
  Gauge* gauge = Place(h);
  ASSERT_NE(gauge, nullptr);
  for (const char* definition : definitions) {
    SCOPED_TRACE(definition);
    const std::string text = definition + CountingHostHex();
    EXPECT_EQ(h.host.CallReadGaugeTag(gauge, MakeFourCC("mesg"), text), 1);
    EXPECT_EQ(LastCall(h.host, "ReadGaugeTag").Services(), Lines{"HostReadMessage"});
    HostMessage expected{};
    expected.id = kMessageGetData;
    // Type at column 5 and tag at column 10, four characters each. In "getd int  swAB host " this
    // gives "int " with its trailing blank, and "swAB".
    expected.dataType = Code(std::string(definition).substr(5, 4).c_str());
    expected.dataTag = Code(std::string(definition).substr(10, 4).c_str());
    const std::vector<uint8_t> host = CountingHostBytes();
    // The 48 host bytes are spread over four fields in order: 4 bytes from 0, 8 from 4, 24 from 12
    // and 12 from 36.
    std::memcpy(expected.hostDefined0, host.data(), 4);
    std::memcpy(expected.hostDefined1, host.data() + 4, 8);
    std::memcpy(expected.hostDefined2, host.data() + 12, 24);
    std::memcpy(expected.hostDefined3, host.data() + 36, 12);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&expected);
    EXPECT_EQ(InstanceBytes(gauge, sizeof(HostMessage)), std::vector<uint8_t>(raw, raw + sizeof expected));
    /* The numbers are not the message's. */
    EXPECT_EQ(InstanceWord(gauge, kMaxValueOffset), s.defaults[0]);
  }
}

TEST_P(LifeCycle, TwoGaugesKeepTheirOwnMessagesAndLimits) {
  GaugeHost h;
  // The first gauge gets its own limit and host bytes, the second neither. If the plug-in kept
  // these in a shared variable instead of the instance, one gauge would show the other's values.
  Gauge* first = Place(h, Keywords({{s.numbers[0].code, s.numbers[0].value}, {"mesg", ("getd real AB_C host " + CountingHostHex()).c_str()}}));
  Gauge* second = Place(h, Keywords({{"mesg", "getd real AB_C"}}));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->object()->instance, second->object()->instance);
  EXPECT_EQ(InstanceWord(first, kMaxValueOffset), s.numbers[0].word);
  EXPECT_EQ(InstanceWord(second, kMaxValueOffset), s.defaults[0]);

  h.host.DrawFrame();
  size_t drawn = 0;
  for (const gauge_host::MessageExchange& m : h.host.MessagesOfFrame(1)) {
    ASSERT_TRUE(m.gauge == first->index() || m.gauge == second->index());
    // Checks what was really sent: counting bytes from the first gauge, 48 zero bytes from the
    // second.
    EXPECT_EQ(HostDefinedBytes(m.sent), m.gauge == first->index() ? CountingHostBytes() : std::vector<uint8_t>(48, 0));
    ++drawn;
  }
  // Without this the loop above would pass on a frame that sent no message.
  EXPECT_GT(drawn, 0u);
  EXPECT_EQ(h.host.trace().ServiceCalls("HostDrawBitmap").size(), 2u);
  EXPECT_EQ(h.host.trace().ServiceCalls("HostDrawFontText").size(), 2u);
  EXPECT_TRUE(h.host.trace().ReportsWith(ReportCode::kUnloadedRecord).empty());
}

/* ---- faults the samples are mended against -------------------------------- */

TEST_P(LifeCycle, NoObjectFromTheHostMeansNothingIsWrittenThroughIt) {
  GaugeHost h;
  Plugin* plugin = h.Load(s.plugin);
  ASSERT_NE(plugin, nullptr);
  // Set after loading, so that it hits only the creation of the gauge.
  h.host.faults().nullObject = true;
  /* The host's pointer gets what HostCreateObject gave: null. */
  EXPECT_EQ(h.host.CallInstantiateGauge(plugin, MakeFourCC("gage"), Signature(), kSentinel), nullptr);
  // The plug-in stops after the failed HostCreateObject. A HostAllocate here would produce a block
  // that no object could hold.
  EXPECT_EQ(LastCall(h.host, "InstantiateGauge").Services(), Lines{"HostCreateObject"});
  EXPECT_EQ(h.host.LiveAllocations(), 0u);
  gauge_host::GaugeSpec spec;
  spec.signature = Signature();
  spec.width = 100;
  spec.height = 60;
  std::string error;
  // The same fault through the host's ordinary way of adding a gauge, which must also give null.
  // One report remains in total after both attempts.
  EXPECT_EQ(h.host.AddGauge(plugin, spec, &error), nullptr);
  EXPECT_EQ(h.host.trace().ReportsWith(ReportCode::kNoObject).size(), 1u);
}

TEST_P(LifeCycle, EveryCallbackIsHarmlessForAnObjectWithoutInstance) {
  GaugeHost h;
  h.host.data().SetReal(Code(s.settingTag), -0.3);
  h.host.SetVehicleQuery(0.0f, 1);
  ASSERT_NE(h.Load(s.plugin), nullptr);
  // The object is created but its block is not, so the object exists with a null instance. The
  // plug-in is loaded beforehand and DLLInit is not affected.
  h.host.faults().nullAllocation = true;
  Gauge* gauge = Place(h, Keywords({{s.numbers[0].code, s.numbers[0].value}, {"mesg", "getd real AB_C"}}));
  ASSERT_NE(gauge, nullptr);
  ASSERT_EQ(gauge->object()->instance, nullptr);
  // The keyword's reader must not be called: its destination would be an address computed from a
  // null block.
  EXPECT_EQ(LastCall(h.host, "ReadGaugeTag").Services(), Lines{});
  for (int frame = 0; frame < 2; ++frame) {
    CallTrace draw = h.Draw();
    EXPECT_TRUE(draw.ServiceCalls("HostSendMessage").empty());
  }
  const int32_t corners[4][2] = {{1, 1}, {99, 1}, {1, 59}, {99, 59}};
  for (const auto& corner : corners) {
    CallTrace click = h.Click(gauge, corner[0], corner[1]);
    // The click is still answered with 1, though nothing can be sent for it.
    EXPECT_EQ(click.Result(), "1");
    EXPECT_TRUE(click.ServiceCalls("HostSendMessage").empty());
  }
  h.host.Shutdown();
  // With no block there is nothing to give back, so HostFree must not be called with null.
  EXPECT_EQ(LastCall(h.host, "DestroyGauge").Services(), Lines{});
  for (ReportCode code : {ReportCode::kBadArgument, ReportCode::kUnknownFree, ReportCode::kCanaryDamaged,
                          ReportCode::kSurfaceRecordChanged, ReportCode::kUnknownStream})
    EXPECT_TRUE(h.host.trace().ReportsWith(code).empty()) << gauge_host::ReportCodeName(code);
}

TEST_P(LifeCycle, WithoutMesgNoAllocatorLeftoversReachTheHost) {
  HostOptions options = GaugeHost::Defaults();
  options.allocationFill = 0xCD;
  GaugeHost h(options);
  // Neither the float nor the double form of -0.3 contains the byte 0xCD (0xBE99999A and
  // 0xBFD3333333333333), so this value cannot be mistaken for filler in the count below.
  h.host.data().SetReal(Code(s.settingTag), -0.3);
  Gauge* gauge = Place(h);
  ASSERT_NE(gauge, nullptr);
  h.Draw();
  const int32_t clicks[4][2] = {{1, 1}, {99, 1}, {1, 59}, {99, 59}};
  for (const auto& click : clicks) h.Click(gauge, click[0], click[1]);
  h.Draw();

  const std::vector<gauge_host::MessageExchange> messages = h.host.trace().Messages();
  // Makes sure that the frames and clicks really produced messages before the loop judges them.
  ASSERT_GT(messages.size(), 10u);
  EXPECT_EQ(messages[0].sent.result, 0u) << "the first message carries a result it never got";
  for (const gauge_host::MessageExchange& m : messages) {
    SCOPED_TRACE(Describe(m.sent));
    EXPECT_EQ(HostDefinedBytes(m.sent), std::vector<uint8_t>(48, 0));
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&m.sent);
    // Looks at every byte of the message, so filler in a field that no other check names is found
    // too.
    EXPECT_EQ(std::count(raw, raw + sizeof m.sent, uint8_t(0xCD)), 0);
  }
}

/* Through a whole life, keywords, frames and clicks included, the sample calls
 * each service in the call context its contract gives (service_contracts.def),
 * and meets every context there is, so a wrong tag in the table shows here. */
TEST_P(LifeCycle, CallsEachServiceInTheContextItsContractGives) {
  GaugeHost h;
  Gauge* gauge = Place(h, Keywords({{s.numbers[0].code, s.numbers[0].value}, {"mesg", "getd real AB_C"}}));
  ASSERT_NE(gauge, nullptr);
  h.Draw();
  const int32_t clicks[4][2] = {{1, 1}, {99, 1}, {1, 59}, {99, 59}};
  for (const auto& click : clicks) h.Click(gauge, click[0], click[1]);
  h.Draw();
  // Needed before the trace is read: the services used in destruction and DLLKill have contexts of
  // their own, and without them the count at the end falls short.
  h.host.Shutdown();

  std::set<HostCallContext> met;
  for (const TraceEvent& e : h.host.trace().events()) {
    if (e.kind != TraceEvent::Kind::kService) continue;
    const HostServiceInfo* service = FindHostService(e.slot);
    ASSERT_NE(service, nullptr) << "slot " << e.slot << " has no contract, yet the sample calls it";
    met.insert(service->context);
    // This context stands for a group, not for one function, so it has no single name to compare.
    // The call must have happened during one of the functions listed in kGaugeCallbacks.
    if (service->context == HostCallContext::kAnyCallback) {
      const bool inACallback = std::any_of(std::begin(kGaugeCallbacks), std::end(kGaugeCallbacks),
                                           [&](const GaugeCallbackInfo& callback) { return e.during == callback.name; });
      EXPECT_TRUE(inACallback) << service->name << " called during " << e.during;
    } else {
      EXPECT_EQ(e.during, HostCallContextName(service->context)) << service->name;
    }
  }
  // Guards the check itself: a shorter life would pass the loop while leaving some contexts
  // untried.
  EXPECT_EQ(met.size(), 6u) << "the life above meets every call context";
}

// Runs every case above for each row and names it after the plug-in, such as
// Samples/LifeCycle.…/autobrake.
INSTANTIATE_TEST_SUITE_P(Samples, LifeCycle, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<Sample>& info) { return std::string(info.param.plugin); });

}  // namespace
