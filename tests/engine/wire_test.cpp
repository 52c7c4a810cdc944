/* wire_test.cpp - trace events across the worker's channel: what an
 * EventEncoder writes, one EventDecoder reads back as the same JSON line
 * (names repeated, changed or taken from the slot table, every kind of
 * value), one event alone round-trips too, a name goes by its number once
 * sent and as text past the stream's limits, and no cut, damaged or forged
 * stream is read as events. The JSON lines written on one thread stay each
 * event's own: two streams' tables at once, and message records that differ
 * in one byte only. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gauge/abi/services.h"
#include "core/trace.h"
#include "engine/wire.h"

using gauge_host::HandleKind;
using gauge_host::TraceEvent;
using gauge_host::TraceValue;

namespace {

TraceEvent Stamped(TraceEvent::Kind kind, const std::string& plugin, const std::string& gauge, const std::string& during) {
  static uint64_t sequence = 0;
  TraceEvent e;
  e.sequence = sequence++;
  e.kind = kind;
  e.frame = 3;
  e.plugin = plugin.empty() ? -1 : 0;
  e.gauge = gauge.empty() ? -1 : 1;
  e.pluginName = plugin;
  e.gaugeName = gauge;
  e.during = during;
  return e;
}

/* A run in small: names that repeat, change and go back, services named by
 * their slot, calls named as the callback they start, and every value type. */
std::vector<TraceEvent> Events() {
  std::vector<TraceEvent> events;
  events.push_back(Stamped(TraceEvent::Kind::kFrame, "", "", ""));
  TraceEvent call = Stamped(TraceEvent::Kind::kCall, "autobrake", "left", "DrawGauge");
  call.name = "DrawGauge";
  call.args = {{"object", TraceValue::Handle(HandleKind::kObject, 1, 0x1000)},
               {"surface", TraceValue::Handle(HandleKind::kSurface, 0, 0x2000, 0, "left \"gauge\"")}};
  events.push_back(call);
  TraceEvent send = Stamped(TraceEvent::Kind::kService, "autobrake", "left", "DrawGauge");
  send.slot = 6;
  send.name = kHostSlots[6].name;
  send.args = {{"message", TraceValue::Handle(HandleKind::kBlock, 2, 0x3000, -8)}};
  events.push_back(send);
  TraceEvent sent = Stamped(TraceEvent::Kind::kMessageSent, "autobrake", "left", "DrawGauge");
  sent.message.id = 0x67657464u;
  sent.message.realData = -0.30000001192092896;
  sent.message.hostDefined1[3] = 0xAB;
  events.push_back(sent);
  TraceEvent answered = sent;
  answered.kind = TraceEvent::Kind::kMessageAnswered;
  answered.message.result = 1;
  answered.message.realData = 45.0;
  events.push_back(answered);
  TraceEvent text = Stamped(TraceEvent::Kind::kService, "autobrake", "left", "DrawGauge");
  text.slot = 14;
  text.name = kHostSlots[14].name;
  text.args = {{"x", TraceValue::Int(-23)},           {"colour", TraceValue::HexValue(0xFF0000, 8)},
               {"text", TraceValue::Text("0.3\n\xFF")}, {"written", TraceValue::Real(45.5)},
               {"tag", TraceValue::Code(0x41425F43u)},  {"resolved", TraceValue::Bool(true)},
               {"value", TraceValue::Handle(HandleKind::kNull, 0, 0)}, {"fault", TraceValue{}},
               {"a15", TraceValue::Handle(HandleKind::kAddress, 0, 0xDEADBEEF)}};
  events.push_back(text);
  /* A service whose event carries another name than its slot's goes by its text. */
  TraceEvent odd = Stamped(TraceEvent::Kind::kService, "autothrottle", "right", "GaugeMouseClick");
  odd.slot = 9;
  odd.name = "not the slot's";
  events.push_back(odd);
  /* Names that need escaping, one with a byte that is not UTF-8; then the first names again, by number. */
  events.push_back(Stamped(TraceEvent::Kind::kService, "autothrottle", "right \"x\"\t\xC3", "GaugeMouseClick"));
  events.back().slot = 9;
  events.back().name = "not the slot's";
  events.push_back(Stamped(TraceEvent::Kind::kService, "autobrake", "left", "DrawGauge"));
  events.back().slot = 9;
  events.back().name = "not the slot's";
  TraceEvent report = Stamped(TraceEvent::Kind::kReport, "autothrottle", "", "GaugeMouseClick");
  report.severity = gauge_host::Severity::kWarning;
  report.code = gauge_host::ReportCode::kNoBlit;
  report.text = "a report's text";
  events.push_back(report);
  TraceEvent back = Stamped(TraceEvent::Kind::kReturn, "autobrake", "left", "DrawGauge");
  back.name = "DrawGauge";
  back.args = {{"result", TraceValue::Int(1)}};
  events.push_back(back);
  events.push_back(Stamped(TraceEvent::Kind::kFrame, "", "", ""));
  return events;
}

/* Encodes the events in turn with one encoder, as a worker sends them; the bytes each took. */
std::vector<size_t> EncodeEach(const std::vector<TraceEvent>& events, gauge_engine::WireBuffer* buffer) {
  gauge_engine::EventEncoder encoder;
  std::vector<size_t> sizes;
  for (const TraceEvent& e : events) {
    const size_t before = buffer->size();
    encoder.Encode(e, buffer);
    sizes.push_back(buffer->size() - before);
  }
  return sizes;
}

TEST(Wire, AStreamOfEventsIsReadBackAsTheSameLines) {
  const std::vector<TraceEvent> events = Events();
  gauge_engine::EventEncoder encoder;
  gauge_engine::WireBuffer buffer;
  for (const TraceEvent& e : events) encoder.Encode(e, &buffer);

  gauge_engine::EventDecoder decoder;
  gauge_engine::WireReader in(buffer.data(), buffer.size());
  TraceEvent decoded; /* reused, as the supervisor reuses it */
  for (const TraceEvent& e : events) {
    ASSERT_TRUE(decoder.Decode(&in, &decoded)) << e.sequence;
    EXPECT_EQ(gauge_host::TraceJsonLine(decoded), gauge_host::TraceJsonLine(e));
    EXPECT_EQ(gauge_host::TraceJsonLine(decoded, true), gauge_host::TraceJsonLine(e, true));
  }
  EXPECT_TRUE(in.done());

  /* Repeated names are not sent again: the stream is shorter than the events
   * one by one, each the first of a stream of its own. */
  size_t separately = 0;
  for (const TraceEvent& e : events) {
    gauge_engine::WireBuffer bytes;
    gauge_engine::EventEncoder().Encode(e, &bytes);
    separately += bytes.size();
    gauge_engine::WireReader one(bytes.data(), bytes.size());
    TraceEvent single;
    ASSERT_TRUE(gauge_engine::EventDecoder().Decode(&one, &single));
    EXPECT_EQ(gauge_host::TraceJsonLine(single), gauge_host::TraceJsonLine(e));
    EXPECT_TRUE(one.done());
  }
  EXPECT_LT(buffer.size(), separately);
}

TEST(Wire, ACutOrDamagedStreamIsNotReadAsEvents) {
  const std::vector<TraceEvent> events = Events();
  gauge_engine::WireBuffer bytes;
  gauge_engine::EventEncoder encoder;
  std::vector<size_t> ends;
  for (const TraceEvent& e : events) {
    encoder.Encode(e, &bytes);
    ends.push_back(bytes.size());
  }
  /* Cut between two events, the stream reads up to there; cut anywhere else,
   * the event cut short is refused. */
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    gauge_engine::EventDecoder decoder;
    gauge_engine::WireReader in(bytes.data(), cut);
    TraceEvent e;
    size_t read = 0;
    bool refused = false;
    while (!in.done() && !refused) {
      refused = !decoder.Decode(&in, &e);
      read += refused ? 0 : 1;
    }
    const auto boundary = std::find(ends.begin(), ends.end(), cut);
    if (cut == 0 || boundary != ends.end()) {
      EXPECT_FALSE(refused) << "cut at " << cut;
      EXPECT_EQ(read, cut == 0 ? 0u : size_t(boundary - ends.begin()) + 1) << "cut at " << cut;
    } else {
      EXPECT_TRUE(refused) << "cut at " << cut;
    }
  }
  /* Bytes that are no event: an unknown kind, impossible name flags, a key past the table. */
  const std::vector<std::vector<uint8_t>> damaged = {
      {0, 200, 0, 0, 0, 0, 0, 0},          /* kind 200 */
      {0, 1, 8 | 16, 0, 0, 0, 0, 0},       /* the same name and the slot's name at once */
      {0, 1, 64, 0, 0, 0, 0, 0},           /* a flag that means nothing */
      {0, 3, 0x17, 0, 1, 1, 0xB0, 0x09},   /* a service named after slot 600, which there is not */
      {0, 0, 0x0F, 0, 1, 1, 1, 1, 200, 0}, /* argument key 200 */
      {0, 0, 0x0E, 0, 1, 1, 1, 1, 0},      /* a plug-in named by number 1 before any name was numbered */
      {0, 4, 0x0F, 0, 1, 1, 1, 0, 0x80, 0x04}, /* a message record of ten words, not nine */
      {0, 0, 0x0E, 0, 1, 1, 1, 0, 1, 'a', 0, 1, 0, 0x0E, 0, 1, 1, 1, 2, 0}, /* number 2 when only 1 was given */
  };
  for (const std::vector<uint8_t>& bad : damaged) {
    gauge_engine::EventDecoder decoder;
    gauge_engine::WireReader in(bad);
    TraceEvent e;
    bool refused = false;
    while (!in.done() && !refused) refused = !decoder.Decode(&in, &e);
    EXPECT_TRUE(refused) << bad.size();
  }
}

/* A message record goes as the words it changed: each one read back whole,
 * a record sent again costs no word, one that changed a word costs one. */
TEST(Wire, AMessageRecordGoesAsTheWordsThatChanged) {
  TraceEvent sent = Stamped(TraceEvent::Kind::kMessageSent, "p", "g", "DrawGauge");
  sent.message.id = 0x67657464u;
  sent.message.dataTag = 0x41425F43u;
  sent.message.hostDefined3[11] = 0x5A;
  TraceEvent answered = sent;
  answered.kind = TraceEvent::Kind::kMessageAnswered;
  answered.message.result = 1;
  answered.message.realData = -0.25;
  TraceEvent again = answered;
  TraceEvent changed = answered;
  changed.message.hostDefined0[0] = 0x01;
  const std::vector<TraceEvent> events = {sent, answered, again, changed, sent};
  gauge_engine::WireBuffer buffer;
  const std::vector<size_t> sizes = EncodeEach(events, &buffer);
  gauge_engine::EventDecoder decoder;
  gauge_engine::WireReader in(buffer.data(), buffer.size());
  for (const TraceEvent& e : events) {
    TraceEvent decoded;
    ASSERT_TRUE(decoder.Decode(&in, &decoded));
    EXPECT_EQ(std::memcmp(&decoded.message, &e.message, sizeof e.message), 0) << e.sequence;
    EXPECT_EQ(gauge_host::TraceJsonLine(decoded), gauge_host::TraceJsonLine(e));
  }
  EXPECT_TRUE(in.done());
  EXPECT_EQ(sizes[3], sizes[2] + 8);
  EXPECT_EQ(sizes[1], sizes[2] + 16); /* result and the value */
  EXPECT_LT(sizes[1], sizes[0]);
}

/* Past the numbers a stream gives (and for a name too long to keep) names
 * still go as text and read back; one already numbered costs its number. */
TEST(Wire, NamesGoByNumberOnceSentAndAsTextPastTheLimits) {
  std::vector<TraceEvent> events;
  const std::string longName(gauge_engine::kMaxStreamNameBytes + 1, 'g');
  const size_t gauges = gauge_engine::kMaxStreamNames + 8;
  for (size_t i = 0; i < gauges; ++i) events.push_back(Stamped(TraceEvent::Kind::kCall, "p", "gauge " + std::to_string(i), "DrawGauge"));
  for (size_t i : {size_t(1), gauges - 1, size_t(0), gauges - 2})
    events.push_back(Stamped(TraceEvent::Kind::kCall, "p", "gauge " + std::to_string(i), "DrawGauge"));
  events.push_back(Stamped(TraceEvent::Kind::kCall, "p", longName, "DrawGauge"));
  events.push_back(Stamped(TraceEvent::Kind::kCall, "p", "gauge 1", "DrawGauge"));
  events.push_back(Stamped(TraceEvent::Kind::kCall, "p", longName, "DrawGauge"));

  gauge_engine::WireBuffer buffer;
  const std::vector<size_t> sizes = EncodeEach(events, &buffer);
  gauge_engine::EventDecoder decoder;
  gauge_engine::WireReader in(buffer.data(), buffer.size());
  TraceEvent decoded;
  for (const TraceEvent& e : events) {
    ASSERT_TRUE(decoder.Decode(&in, &decoded)) << e.sequence;
    ASSERT_EQ(decoded.gaugeName, e.gaugeName);
    ASSERT_EQ(gauge_host::TraceJsonLine(decoded), gauge_host::TraceJsonLine(e));
  }
  EXPECT_TRUE(in.done());
  /* "gauge 1" again: by number, shorter than its first time; a name past the
   * numbered ones, and the long one, cost their text every time. */
  const size_t again = gauges;
  EXPECT_LT(sizes[again], sizes[1]);
  EXPECT_EQ(sizes[again + 1], sizes[gauges - 1]);
  EXPECT_EQ(sizes[again + 6], sizes[again + 4]);
  EXPECT_GT(sizes[again + 6], longName.size());
}

/* Two workers' streams written on one thread, one line of each in turn:
 * their tables number different names alike, and each line names its own. */
TEST(Wire, LinesOfTwoStreamsOnOneThreadNameTheirOwnNames) {
  const auto stream = [](const std::string& plugin, const std::string& gauge) {
    std::vector<TraceEvent> events;
    for (const char* during : {"DrawGauge", "GaugeMouseClick", "DrawGauge"}) {
      TraceEvent call = Stamped(TraceEvent::Kind::kCall, plugin, gauge, during);
      call.name = during;
      events.push_back(call);
      TraceEvent service = Stamped(TraceEvent::Kind::kService, plugin, gauge, during);
      service.slot = 9;
      service.name = kHostSlots[9].name;
      events.push_back(service);
    }
    return events;
  };
  const std::vector<TraceEvent> first = stream("autobrake", "left"), second = stream("autothrottle", "right");
  gauge_engine::WireBuffer firstBytes, secondBytes;
  EncodeEach(first, &firstBytes);
  EncodeEach(second, &secondBytes);
  /* Then again with new decoders (new tables) and the streams the other way round. */
  for (int round = 0; round < 2; ++round) {
    const std::vector<TraceEvent>& one = round == 0 ? first : second;
    const std::vector<TraceEvent>& other = round == 0 ? second : first;
    const gauge_engine::WireBuffer& oneBytes = round == 0 ? firstBytes : secondBytes;
    const gauge_engine::WireBuffer& otherBytes = round == 0 ? secondBytes : firstBytes;
    gauge_engine::EventDecoder oneDecoder, otherDecoder;
    gauge_engine::WireReader oneIn(oneBytes.data(), oneBytes.size()), otherIn(otherBytes.data(), otherBytes.size());
    for (size_t i = 0; i < one.size(); ++i) {
      TraceEvent a, b;
      ASSERT_TRUE(oneDecoder.Decode(&oneIn, &a));
      ASSERT_TRUE(otherDecoder.Decode(&otherIn, &b));
      /* The events as made have no table: their lines come from the names' text. */
      EXPECT_EQ(gauge_host::TraceJsonLine(a), gauge_host::TraceJsonLine(one[i])) << round << " " << i;
      EXPECT_EQ(gauge_host::TraceJsonLine(b), gauge_host::TraceJsonLine(other[i])) << round << " " << i;
    }
  }
}

/* A frame of a large cockpit, twice over in one stream: more names parts
 * and message records than one frame of the demo by far, and far more than
 * could ever be kept apart from each other; every line the second time is
 * as the first, whatever was kept and found again in between. */
TEST(Wire, ACockpitsFrameWrittenAgainGivesTheSameLines) {
  std::vector<TraceEvent> frame;
  for (int gauge = 0; gauge < 150; ++gauge) {
    const std::string plugin = "plugin " + std::to_string(gauge % 10), name = "gauge " + std::to_string(gauge);
    for (int slot = 0; slot < 20; ++slot) {
      TraceEvent service = Stamped(TraceEvent::Kind::kService, plugin, name, "DrawGauge");
      service.slot = slot;
      service.name = kHostSlots[slot].name;
      frame.push_back(service);
    }
    for (int record = 0; record < 8; ++record) {
      TraceEvent sent = Stamped(TraceEvent::Kind::kMessageSent, plugin, name, "DrawGauge");
      sent.message.id = 0x67657464u;
      sent.message.dataTag = uint32_t(gauge);
      sent.message.realData = record * 0.5;
      frame.push_back(sent);
    }
  }
  std::vector<TraceEvent> events = frame;
  events.insert(events.end(), frame.begin(), frame.end());
  gauge_engine::WireBuffer buffer;
  EncodeEach(events, &buffer);
  gauge_engine::EventDecoder decoder;
  gauge_engine::WireReader in(buffer.data(), buffer.size());
  TraceEvent decoded;
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_TRUE(decoder.Decode(&in, &decoded)) << i;
    ASSERT_EQ(gauge_host::TraceJsonLine(decoded), gauge_host::TraceJsonLine(events[i])) << "event " << i;
  }
  EXPECT_TRUE(in.done());
}

/* A record written again after others is written as it was, and one that
 * differs from it in any single byte is written as itself, not as the record
 * it resembles. */
TEST(Wire, AMessageRecordThatDiffersInOneByteIsWrittenAsItself) {
  TraceEvent base = Stamped(TraceEvent::Kind::kMessageSent, "p", "g", "DrawGauge");
  base.message.id = 0x67657464u;
  base.message.dataType = 0x7265616Cu;
  base.message.dataTag = 0x41425F43u;
  base.message.realData = 251;
  const std::string baseLine = gauge_host::TraceJsonLine(base);
  std::vector<std::string> lines;
  for (size_t at = 0; at < sizeof(HostMessage); ++at) {
    TraceEvent changed = base;
    reinterpret_cast<uint8_t*>(&changed.message)[at] ^= 0x10;
    lines.push_back(gauge_host::TraceJsonLine(changed));
    EXPECT_NE(lines.back(), baseLine) << "byte " << at;
    EXPECT_EQ(gauge_host::TraceJsonLine(base), baseLine) << "after byte " << at;
  }
  for (size_t at = 0; at < sizeof(HostMessage); ++at) {
    TraceEvent changed = base;
    reinterpret_cast<uint8_t*>(&changed.message)[at] ^= 0x10;
    EXPECT_EQ(gauge_host::TraceJsonLine(changed), lines[at]) << "byte " << at;
  }
}

}  // namespace
