/* channel_frames_test.cpp - what the supervisor's side of the channel makes
 * of bytes no worker of ours writes: a stream of frames out of sequence or
 * claiming more than a frame holds ends with its reason and delivers every
 * frame before it; payloads that claim more than they hold are refused
 * before room is made for what they claim; and only the worker's own end
 * message, counting what was sent both ways, says a run ended.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/wire.h"
#include "process/fault_wire.h"
#include "process/stream_channel.h"

namespace {

using gauge_process::Channel;
using gauge_process::FrameHeader;
using gauge_process::RawStream;
using gauge_process::StreamChannel;

/* Hands out the bytes it was given, then the end of the stream. */
class ScriptedStream : public RawStream {
 public:
  explicit ScriptedStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t Read(void* data, size_t size) override {
    const size_t count = std::min(size, bytes_.size() - at_);
    std::memcpy(data, bytes_.data() + at_, count);
    at_ += count;
    return count;
  }
  bool WriteAll(const void*, size_t) override { return true; }
  void Shut() override {}
  bool Wake() override { return true; }
  void WriteFromCrashHandler(const void*, size_t) override {}

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

struct Frame {
  uint32_t size, type, sequence;
  size_t bytes; /* of payload actually present */
};

std::vector<uint8_t> Bytes(const std::vector<Frame>& frames) {
  std::vector<uint8_t> bytes;
  for (const Frame& frame : frames) {
    const FrameHeader header{frame.size, frame.type, frame.sequence};
    const auto* raw = reinterpret_cast<const uint8_t*>(&header);
    bytes.insert(bytes.end(), raw, raw + sizeof header);
    bytes.insert(bytes.end(), frame.bytes, uint8_t(frame.type));
  }
  return bytes;
}

struct StreamCase {
  const char* label;
  std::vector<Frame> frames;
  size_t delivered;   /* frames Receive hands out before kClosed */
  std::string damage; /* Damage() afterwards, "" for a stream that simply ended */
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.label; }

class BrokenStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BrokenStream, DeliversWhatCameBeforeTheBreakAndSaysWhy) {
  const StreamCase& c = GetParam();
  StreamChannel channel(std::make_unique<ScriptedStream>(Bytes(c.frames)));
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  size_t delivered = 0;
  /* The scripted stream ends, so the channel closes: no wait without an end. */
  while (channel.Receive(&type, &payload, -1) == Channel::Status::kMessage) {
    EXPECT_EQ(type, c.frames[delivered].type);
    EXPECT_EQ(payload, std::vector<uint8_t>(c.frames[delivered].size, uint8_t(type)));
    ++delivered;
  }
  EXPECT_EQ(delivered, c.delivered);
  EXPECT_EQ(channel.Damage(), c.damage);
  EXPECT_EQ(channel.received(), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenStream,
    ::testing::Values(
        StreamCase{"InOrder", {{3, 20, 0, 3}, {0, 21, 1, 0}}, 2, ""},
        StreamCase{"CutInsideAPayload", {{3, 20, 0, 3}, {100, 18, 1, 7}}, 1, ""},
        StreamCase{"SkipsAFrame", {{3, 20, 0, 3}, {3, 21, 2, 3}}, 1, "frame 2 came where frame 1 was due"},
        StreamCase{"RepeatsAFrame", {{3, 20, 0, 3}, {3, 20, 0, 3}}, 1, "frame 0 came where frame 1 was due"},
        StreamCase{"ClaimsFourGigabytes", {{0xFFFFFFFFu, 18, 0, 5}}, 0,
                   "frame 0 claims 4294967295 bytes, more than any frame holds"},
        StreamCase{"ClaimsOneByteTooMany",
                   {{3, 20, 0, 3}, {uint32_t(gauge_process::kMaxPayload + 1), 18, 1, 0}}, 1,
                   "frame 1 claims 67108865 bytes, more than any frame holds"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.label); });

/* Payloads whose counts claim more than they carry. */
struct PayloadCase {
  const char* label;
  std::vector<uint8_t> payload;
};

void PrintTo(const PayloadCase& c, std::ostream* out) { *out << c.label; }

std::vector<uint8_t> Varints(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> bytes;
  gauge_engine::WireWriter out(&bytes);
  for (uint64_t value : values) out.Varint(value);
  return bytes;
}

class LyingPictures : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(LyingPictures, AreRefused) {
  gauge_engine::FramePictures pictures;
  EXPECT_FALSE(gauge_engine::DecodePictures(GetParam().payload, &pictures));
  /* Nothing was made for what the payload only claimed. */
  EXPECT_LE(pictures.panel.pixels.capacity(), GetParam().payload.size());
  EXPECT_LE(pictures.gauges.capacity(), GetParam().payload.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LyingPictures,
    ::testing::Values(PayloadCase{"PanelOf32768By16384In13Bytes", Varints({6, 32768, 16384, 0, 0, 0, 0, 0, 0, 0})},
                      PayloadCase{"PanelOf65536SquaredInOneRow", Varints({6, 65536, 65536, 1, 2, 3, 4})},
                      PayloadCase{"PixelsOneShort", [] {
                                    std::vector<uint8_t> bytes = Varints({6, 2, 2});
                                    bytes.resize(bytes.size() + 15);
                                    return bytes;
                                  }()},
                      PayloadCase{"SixtyThousandGaugesInThreeBytes", Varints({6, 0, 0, 60000, 1, 1})}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.label); });

TEST(LyingPictures, TheirTruthfulFormIsRead) {
  gauge_engine::FramePictures pictures;
  pictures.frame = 3;
  pictures.panel.width = 2;
  pictures.panel.height = 2;
  pictures.panel.pixels = {1, 2, 3, 4};
  pictures.gauges.resize(1);
  gauge_engine::FramePictures read;
  ASSERT_TRUE(gauge_engine::DecodePictures(gauge_engine::EncodePictures(pictures), &read));
  EXPECT_EQ(read.frame, 3);
  EXPECT_EQ(read.panel.pixels, pictures.panel.pixels);
  EXPECT_EQ(read.gauges.size(), 1u);
}

TEST(LyingPanel, ACountBeyondItsBytesIsRefused) {
  gauge_engine::LoadedPanel loaded;
  EXPECT_FALSE(gauge_engine::DecodeLoaded(Varints({100, 50, 65536, 1}), &loaded));
  EXPECT_LE(loaded.gauges.capacity(), 4u);
}

/* A channel whose counts the end message is checked against. */
class CountedChannel : public Channel {
 public:
  CountedChannel(uint64_t token, uint32_t sent, uint32_t received) : token_(token), sent_(sent), received_(received) {}
  bool Send(uint32_t, const void*, size_t) override { return true; }
  Status Receive(uint32_t*, std::vector<uint8_t>*, int) override { return Status::kClosed; }
  uint64_t token() const override { return token_; }
  uint32_t sent() const override { return sent_; }
  uint32_t received() const override { return received_; }

 private:
  uint64_t token_;
  uint32_t sent_, received_;
};

struct DoneCase {
  const char* label;
  std::vector<uint8_t> payload;
  gauge_engine::DoneCheck check;
  std::string lost = ""; /* what CheckDone says of a kLost */
};

void PrintTo(const DoneCase& c, std::ostream* out) { *out << c.label; }

constexpr uint64_t kToken = 0x5eed1e55f00dULL;
using Check = gauge_engine::DoneCheck;

class EndMessage : public ::testing::TestWithParam<DoneCase> {};

/* The supervisor sent 2 frames and has taken 40, the end message the 40th. */
TEST_P(EndMessage, StandsOnlyWhenItIsTheWorkersOwn) {
  const CountedChannel supervisor(kToken, 2, 40);
  std::string lost;
  EXPECT_EQ(gauge_engine::CheckDone(GetParam().payload, supervisor, &lost), GetParam().check);
  EXPECT_EQ(lost, GetParam().lost);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndMessage,
    ::testing::Values(DoneCase{"TheWorkersOwn", gauge_engine::EncodeDone(CountedChannel(kToken, 39, 2)), Check::kOwn},
                      DoneCase{"Empty", {}, Check::kForged},
                      DoneCase{"AnotherToken", gauge_engine::EncodeDone(CountedChannel(kToken + 1, 39, 2)), Check::kForged},
                      DoneCase{"BeforeTheLastCommand", gauge_engine::EncodeDone(CountedChannel(kToken, 39, 1)), Check::kLost,
                               "the worker took 1 of the 2 frames sent to it"},
                      DoneCase{"AFrameOfItsLost", gauge_engine::EncodeDone(CountedChannel(kToken, 40, 2)), Check::kLost,
                               "the worker sent 41 frames, 40 arrived"},
                      DoneCase{"WithMoreAfterIt", [] {
                                 std::vector<uint8_t> bytes = gauge_engine::EncodeDone(CountedChannel(kToken, 39, 2));
                                 bytes.push_back(0);
                                 return bytes;
                               }(),
                               Check::kForged}),
    [](const ::testing::TestParamInfo<DoneCase>& info) { return std::string(info.param.label); });

TEST(EndMessage, NoTokenNoEnd) {
  /* A channel never greeted holds token 0: not even a message carrying 0 ends its run. */
  const CountedChannel ungreeted(0, 2, 40);
  std::string lost;
  EXPECT_EQ(gauge_engine::CheckDone(gauge_engine::EncodeDone(CountedChannel(0, 39, 2)), ungreeted, &lost), Check::kForged);
}

}  // namespace
