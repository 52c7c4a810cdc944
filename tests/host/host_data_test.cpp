/* host_data_test.cpp - the data store's answers, byte for byte, and the
 * messages of a real gauge as the trace records them. */
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "host_test_support.h"

using gauge_host::DataStore;
using gauge_host::DataValue;
using gauge_host::Host;
using gauge_host::ReportCode;
using namespace host_test;

namespace {

/* A record whose every byte is distinct, so any stray write shows. */
HostMessage Patterned(FourCC id, FourCC type, FourCC tag) {
  // The pattern starts at 0x80, so a field the store must leave alone never looks like a plausible
  // answer: the result field does not start out as 0 or 1, and the value field is not zero. The
  // three codes go in last because the fill covers the whole record, their places included.
  HostMessage m;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&m);
  for (size_t i = 0; i < sizeof m; ++i) bytes[i] = uint8_t(0x80 + i);
  m.id = id;
  m.dataType = type;
  m.dataTag = tag;
  return m;
}

// One row of the table: what the store holds, how it is told to behave, what is sent, and what
// must come back. An empty `stored` means the tag is never set. The three optionals at the end
// describe the changes to the record; where all are empty, it must come back exactly as it was
// sent.
struct AnswerCase {
  const char* label;
  std::optional<DataValue> stored;
  DataStore::Override how;
  // primedType is the type already in the record when it is sent. Where it differs from the
  // expected type, the test also shows that the answer's type comes from the store and not from
  // the request.
  FourCC id, primedType;
  DataStore::Outcome outcome;
  /* The expected record is the sent one with these fields changed (when answered). */
  std::optional<FourCC> type;
  std::optional<int32_t> intData;
  // Given as bits so that the comparison is exact and independent of how a decimal literal is
  // rounded.
  std::optional<uint64_t> realBits;
};

class Answer : public ::testing::TestWithParam<AnswerCase> {};

// Builds the expected record from a copy of the sent one and compares all bytes, so a write to a
// host-defined field, the id or the tag fails as surely as a wrong value does.
TEST_P(Answer, WritesOnlyTypeResultAndValue) {
  const AnswerCase& c = GetParam();
  DataStore store;
  const FourCC tag = Code("AB_C");
  if (c.stored) store.Set(tag, *c.stored);
  store.SetOverride(tag, c.how);
  HostMessage sent = Patterned(c.id, c.primedType, tag);
  HostMessage m = sent;
  EXPECT_EQ(store.Answer(&m), c.outcome);
  HostMessage expected = sent;
  // A type is present just in the answered cases, so it also stands for the result word becoming
  // 1. For stored, unanswered and unknown requests the result must keep its pattern bytes.
  if (c.type) {
    expected.dataType = *c.type;
    expected.result = 1;
  }
  if (c.intData) expected.intData = *c.intData; /* bytes 28-31 stay as sent */
  if (c.realBits) expected.realData = std::bit_cast<double>(*c.realBits);
  EXPECT_EQ(std::memcmp(&m, &expected, sizeof m), 0);
}

// MakeFourCC gets all four characters here, so the short code "int " carries its trailing space.
const FourCC kGet = MakeFourCC("getd"), kSet = MakeFourCC("setd"), kInt = MakeFourCC("int "),
             kReal = MakeFourCC("real");

// The conversions are picked where a near miss would show. -2.9 becomes -2, so the fraction is cut
// off and not rounded down to -3. 16777217 is 2^24 + 1, which a float cannot hold, so the bits
// 0x4170000010000000 prove that the int goes straight to a double. A NaN has no integer value and
// gives 0. In "otherRequest" the tag is in the store, so the outcome can only come from the
// unknown id. The labels become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Answer,
    ::testing::Values(
        AnswerCase{"intAsStored", DataValue::Int(7), DataStore::Override::kNone, kGet, kReal,
                   DataStore::Outcome::kAnswered, kInt, 7, std::nullopt},
        AnswerCase{"realAsStored", DataValue::Real(-0.3), DataStore::Override::kNone, kGet, kInt,
                   DataStore::Outcome::kAnswered, kReal, std::nullopt, 0xBFD3333333333333ull},
        AnswerCase{"realAsInt", DataValue::Real(-2.9), DataStore::Override::kOtherType, kGet, kReal,
                   DataStore::Outcome::kAnswered, kInt, -2, std::nullopt},
        AnswerCase{"intAsReal", DataValue::Int(16777217), DataStore::Override::kOtherType, kGet, kInt,
                   DataStore::Outcome::kAnswered, kReal, std::nullopt, 0x4170000010000000ull},
        AnswerCase{"nanAsInt", DataValue::Real(std::numeric_limits<double>::quiet_NaN()),
                   DataStore::Override::kOtherType, kGet, kInt, DataStore::Outcome::kAnswered, kInt, 0, std::nullopt},
        AnswerCase{"leftUnanswered", DataValue::Int(1), DataStore::Override::kUnanswered, kGet, kInt,
                   DataStore::Outcome::kUnanswered, std::nullopt, std::nullopt, std::nullopt},
        AnswerCase{"unknownTag", std::nullopt, DataStore::Override::kNone, kGet, kInt, DataStore::Outcome::kUnanswered,
                   std::nullopt, std::nullopt, std::nullopt},
        AnswerCase{"setLeavesRecord", DataValue::Int(1), DataStore::Override::kNone, kSet, kInt,
                   DataStore::Outcome::kStored, std::nullopt, std::nullopt, std::nullopt},
        AnswerCase{"otherRequest", DataValue::Int(1), DataStore::Override::kNone, MakeFourCC("xxxx"), kInt,
                   DataStore::Outcome::kUnknownRequest, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// A set request creates its tag with the type named in the message; nothing has to be stored
// beforehand. Each message starts from a fresh pattern, so no field is carried over from the one
// before.
TEST(DataStoreSet, StoresInTheTypeSentAndRefusesOtherTypes) {
  DataStore store;
  HostMessage m = Patterned(kSet, kReal, Code("TASC"));
  m.realData = 72.5;
  EXPECT_EQ(store.Answer(&m), DataStore::Outcome::kStored);
  m = Patterned(kSet, kInt, Code("__AT"));
  m.intData = -4;
  EXPECT_EQ(store.Answer(&m), DataStore::Outcome::kStored);
  // This message has a valid id and tag and fails on its type alone. The last check of the test
  // then makes sure that the refusal left no entry under "apOn".
  m = Patterned(kSet, Code("bool"), Code("apOn"));
  EXPECT_EQ(store.Answer(&m), DataStore::Outcome::kUnknownDataType);
  // Get returns something that may be empty, so this stops the test before the lines below look
  // inside it.
  ASSERT_TRUE(store.Get(Code("TASC")));
  EXPECT_EQ(store.Get(Code("TASC"))->type, DataValue::Type::kReal);
  EXPECT_EQ(store.Get(Code("TASC"))->realValue, 72.5);
  EXPECT_EQ(store.Get(Code("__AT"))->type, DataValue::Type::kInt);
  EXPECT_EQ(store.Get(Code("__AT"))->intValue, -4);
  EXPECT_FALSE(store.Get(Code("apOn")));
}

// The first character is the highest byte: "getd" is 0x67 0x65 0x74 0x64. A shorter code is filled
// up with spaces, so "int" ends in 0x20, but an empty one is refused. "0x1G" has four characters
// and still fails, because the 0x prefix makes it a hex number and G is no digit. Printing goes
// back to hex when the bytes are not readable text, as with 0x00000001.
TEST(Codes, ParseAndPrint) {
  EXPECT_EQ(gauge_host::ParseFourCC("getd"), 0x67657464u);
  EXPECT_EQ(gauge_host::ParseFourCC("int"), 0x696E7420u);
  EXPECT_EQ(gauge_host::ParseFourCC("0x41425F43"), 0x41425F43u);
  EXPECT_FALSE(gauge_host::ParseFourCC("toolong"));
  EXPECT_FALSE(gauge_host::ParseFourCC(""));
  EXPECT_FALSE(gauge_host::ParseFourCC("0x1G"));
  EXPECT_EQ(gauge_host::FourCCText(0x5f5f4154u), "__AT");
  EXPECT_EQ(gauge_host::FourCCText(0x00000001u), "0x00000001");
}

/* Both front-ends judge values with SameValue: `run` its expectations, the
 * view the values it marks as changed. */
TEST(DataValues, AreTheSameByTypeAndBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows where == on doubles would give another answer matter most. 0.0 == -0.0 holds, yet the
  // two count as different because their sign bits differ; a NaN is unequal even to itself, yet
  // two NaNs count as the same whatever their sign. nextafter gives the neighbouring double, so no
  // tolerance is allowed either.
  const struct {
    const char* what;
    DataValue a, b;
    bool same;
  } cases[] = {
      {"equal reals", DataValue::Real(0.3), DataValue::Real(0.3), true},
      {"zeros of either sign", DataValue::Real(0.0), DataValue::Real(-0.0), false},
      {"a NaN and another NaN", DataValue::Real(nan), DataValue::Real(-nan), true},
      {"a NaN and a number", DataValue::Real(nan), DataValue::Real(0.0), false},
      {"the nearest other real", DataValue::Real(0.3), DataValue::Real(std::nextafter(0.3, 1.0)), false},
      {"equal ints", DataValue::Int(-4), DataValue::Int(-4), true},
      {"other ints", DataValue::Int(-4), DataValue::Int(4), false},
      {"an int and the same real", DataValue::Int(0), DataValue::Real(0.0), false},
      /* An int's unused real is no part of its value. */
      {"ints with other real words", DataValue{DataValue::Type::kInt, 7, 1.0}, DataValue{DataValue::Type::kInt, 7, 2.0}, true},
  };
  // Each pair is compared in both directions, since a check that looked at the type or the NaN of
  // one side only could pass in a single order.
  for (const auto& c : cases) {
    EXPECT_EQ(gauge_host::SameValue(c.a, c.b), c.same) << c.what;
    EXPECT_EQ(gauge_host::SameValue(c.b, c.a), c.same) << c.what << ", the other way round";
  }
}

// Each test gets a fixture of its own and with it a new host, so the first DrawFrame of a test is
// frame 1 and the trace holds nothing from another test.
class SampleMessages : public ::testing::Test {
 protected:
  std::unique_ptr<Host> host = HostWithPanel(
      "panel 100 40\ngauge autobrake signature absw at 0 0 size 100 40\n"
      "  mesg getd real AB_C host 0xA1A2A3A4\nend\n");
};

TEST_F(SampleMessages, TraceHoldsEachMessageAsSentAndAsAnswered) {
  // The store and the vehicle query must be filled before DrawFrame, because the gauge sends its
  // messages and gets its answers while it draws.
  host->data().SetReal(Code("AB_C"), -0.3);
  host->SetVehicleQuery(45.0f, std::nullopt);
  host->DrawFrame();
  auto messages = host->MessagesOfFrame(1);
  ASSERT_EQ(messages.size(), 2u) << "AB_C and swAB; no release at 45";
  const auto& first = messages[0];
  EXPECT_EQ(first.sent.dataTag, Code("AB_C"));
  // The trace keeps two separate copies of the record. The sent one still shows 0.0 although the
  // answer put -0.3 in the value field, so it was taken before the store wrote to it.
  EXPECT_EQ(first.sent.realData, 0.0);
  EXPECT_TRUE(first.wasAnswered);
  EXPECT_EQ(std::bit_cast<uint64_t>(first.answered.realData), 0xBFD3333333333333ull);
  EXPECT_EQ(first.answered.result, 1u);
  EXPECT_EQ(first.answered.hostDefined0[0], 0xA1) << "host-defined bytes travel unchanged";
  EXPECT_EQ(first.during, "DrawGauge");
  const auto& second = messages[1];
  EXPECT_EQ(second.sent.dataTag, Code("swAB"));
  EXPECT_FALSE(second.wasAnswered) << "swAB is not in the store";
  // With no answer the second copy must equal the first in every byte, including the result and
  // the value.
  EXPECT_EQ(std::memcmp(&second.sent, &second.answered, sizeof(HostMessage)), 0);
}

TEST_F(SampleMessages, JsonLinesCarryEveryEventWithFullPrecision) {
  host->data().SetReal(Code("AB_C"), -0.3);
  host->DrawFrame();
  TempDir dir;
  std::string error;
  std::string path = dir.File("trace.jsonl");
  ASSERT_TRUE(host->WriteTraceJsonLines(path, &error)) << error;
  std::ifstream in(path);
  std::string line;
  size_t lines = 0;
  // Without this flag the test would pass even if no line matched the condition in the loop and
  // none of its checks ran.
  bool sawAnswer = false;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line);
    // The sequence numbers start at 0 and go up by one per line, so a skipped or reordered event
    // shows here.
    EXPECT_EQ(j["seq"].get<uint64_t>(), lines);
    // The kind is tested first, so lines of other kinds are not asked for a message.
    if (j["kind"] == "message-answered" && j["message"]["tag"] == "AB_C") {
      sawAnswer = true;
      // 17 significant digits are enough to get any double back exactly, which is why -0.3 appears
      // as -0.29999999999999999. Both the digits and the bits are JSON strings, so no reader
      // rounds them.
      EXPECT_EQ(j["message"]["real"], "-0.29999999999999999");
      EXPECT_EQ(j["message"]["realBits"], "0xBFD3333333333333");
      // Eight hex digits are the first four host bytes, the ones written after `host` in the panel
      // text.
      EXPECT_EQ(j["message"]["hostBytes"].get<std::string>().substr(0, 8), "A1A2A3A4");
      EXPECT_EQ(j["plugin"], "autobrake");
    }
    ++lines;
  }
  EXPECT_EQ(lines, host->trace().events().size());
  EXPECT_TRUE(sawAnswer);

  // A path in a directory that does not exist must give false and an error text, and must not
  // create the file on the way.
  std::string missingDir = dir.File("no/such/dir/trace.jsonl");
  EXPECT_FALSE(host->WriteTraceJsonLines(missingDir, &error));
  EXPECT_FALSE(std::filesystem::exists(missingDir));
  EXPECT_FALSE(error.empty());
}

}  // namespace
