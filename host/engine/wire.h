/* wire.h - how the engine's worker and its supervisor talk: the message
 * types on the channel and the compact binary form of trace events,
 * pictures and data values.
 *
 * The worker appends encoded events to its batch as they are committed and
 * the supervisor decodes them; the text of the trace is made only on the
 * supervisor's side. Both ends are the same program, so the form needs no
 * versioning. A decoder never trusts its input: every read is bounded and a
 * short or malformed payload makes it return false.
 */
#ifndef GAUGE_HOST_ENGINE_WIRE_H
#define GAUGE_HOST_ENGINE_WIRE_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/host.h"
#include "process/worker_process.h"

namespace gauge_engine {

enum MessageType : uint32_t {
  kEventsMessage = gauge_process::kFirstUserType, /* trace events, encoded one after another */
  kLoadedMessage,    /* the panel loaded: its size, gauge names, plug-in files */
  kPicturesMessage,  /* a captured frame: the panel and every gauge's surface */
  kTagsMessage,      /* values of tags after a frame */
  kCannotRunMessage, /* the run could not be made: one line */
  kDoneMessage,      /* everything ran, shutdown included: EncodeDone's payload */
  kExceptionMessage, /* a C++ exception left plug-in code: its text */
  kCallRunningMessage, /* the call the last batch ended in has run (or ran) this long: microseconds, a varint */
  /* A check worker's (check_worker.h); kDoneMessage ends its run too. */
  kCheckJobMessage,       /* supervisor -> worker: the check to run, in the front-end's own form */
  kCheckProgressMessage,  /* what the check is doing now: a string */
  kGuardedSurfaceMessage, /* a surface under guard pages: first, end, page (varints) */
  kFuzzPanelMessage,      /* the fuzz's panel definition: a string */
  kFuzzFrameMessage,      /* one fuzz frame's scenario entry, before the frame runs: a string */
  kCheckResultMessage,    /* the check's result, in the front-end's own form */
  /* The leading bytes of a message too large for one frame (a large panel's
   * pictures); the frame that completes it has the message's own type. */
  kPartMessage,
};

/* A message larger than this goes in parts (EventBatch::Send); the
 * supervisor joins at most kMaxJoinedBytes of them. */
inline constexpr size_t kPartBytes = 16u << 20;
inline constexpr size_t kMaxJoinedBytes = size_t(640) << 20;

/* Bytes that grow without zeroing room before it is written: the worker's
 * batch, into which every event of a run is encoded. They may live in
 * memory the buffer does not own (the channel's scratch) until they outgrow
 * it, and then move to memory of their own. */
class WireBuffer {
 public:
  const uint8_t* data() const { return base_; }
  uint8_t* data() { return base_; }
  size_t size() const { return size_; }
  void Resize(size_t size); /* new bytes are zero */
  void Reserve(size_t capacity);
  /* From now on the bytes are kept in [bytes, bytes + capacity), emptied;
   * memory of its own is freed. */
  void UseStorage(uint8_t* bytes, size_t capacity);
  /* At least n bytes to write at the end; Used(end) keeps what was written up to end. */
  uint8_t* Room(size_t n) {
    if (capacity_ - size_ < n) Reserve(std::max(2 * capacity_, size_ + n));
    return base_ + size_;
  }
  void Used(const uint8_t* end) { size_ = size_t(end - base_); }

 private:
  std::unique_ptr<uint8_t[]> owned_;
  uint8_t* base_ = nullptr; /* owned_, or the storage given */
  size_t size_ = 0, capacity_ = 0;
};

/* A byte writer and a bounded reader. */
class WireWriter {
 public:
  explicit WireWriter(std::vector<uint8_t>* out) : out_(out) {}
  void U8(uint8_t value) { out_->push_back(value); }
  void Varint(uint64_t value);
  void Signed(int64_t value) { Varint((uint64_t(value) << 1) ^ uint64_t(value >> 63)); }
  void Bytes(const void* data, size_t size);
  void String(const std::string& text);
  void Real(double value);
  std::vector<uint8_t>* bytes() const { return out_; }

 private:
  std::vector<uint8_t>* out_;
};

class WireReader {
 public:
  WireReader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
  explicit WireReader(const std::vector<uint8_t>& bytes) : WireReader(bytes.data(), bytes.size()) {}
  bool U8(uint8_t* value) {
    if (at_ == end_) return false;
    *value = *at_++;
    return true;
  }
  /* Most numbers of an event fit one byte: that case is read here, in line. */
  bool Varint(uint64_t* value) {
    if (at_ != end_ && *at_ < 0x80) {
      *value = *at_++;
      return true;
    }
    return LongVarint(value);
  }
  bool Signed(int64_t* value) {
    uint64_t raw = 0;
    if (!Varint(&raw)) return false;
    *value = int64_t(raw >> 1) ^ -int64_t(raw & 1);
    return true;
  }
  bool Bytes(void* data, size_t size);
  /* The next size bytes, skipped; null when fewer are left. */
  const uint8_t* Take(size_t size) {
    if (size_t(end_ - at_) < size) return nullptr;
    const uint8_t* taken = at_;
    at_ += size;
    return taken;
  }
  bool String(std::string* text, size_t limit = 1u << 20);
  bool Real(double* value);
  bool done() const { return at_ == end_; }
  size_t left() const { return size_t(end_ - at_); }

 private:
  bool LongVarint(uint64_t* value);
  const uint8_t* at_;
  const uint8_t* end_;
};

/* A stream of events, each after the one before: a name the event before
 * had (plug-in, gauge, callback, service) is not sent again, a service's
 * name is its slot's, any other name goes as its text the first time and by
 * its number in the stream after that, argument keys go by index, and a
 * message record goes as the 8-byte words in which it differs from the
 * record before (most of a record stays as it was from send to answer and
 * from frame to frame). What
 * one EventEncoder writes must be read, in the same order, by one
 * EventDecoder. */
inline constexpr size_t kMaxStreamNames = 4096;    /* names a stream numbers; any further one always goes as text */
inline constexpr size_t kMaxStreamNameBytes = 256; /* a longer name always goes as text */
/* Whether a name sent as text is given the stream's next number, on both sides alike. */
inline bool NumberedName(size_t bytes, size_t numbered) {
  return bytes <= kMaxStreamNameBytes && numbered < kMaxStreamNames;
}

class EventEncoder {
 public:
  void Encode(const gauge_host::TraceEvent& event, WireBuffer* out);

 private:
  std::string plugin_, gauge_, during_, name_; /* as in the last event encoded */
  int nameSlot_ = -1; /* >= 0: the last name was this slot's (and name_ is stale) */
  uint32_t NumberOf(const std::string& name);
  std::unordered_map<std::string, uint32_t> numbers_; /* the names numbered so far, from 1 */
  /* Names looked up before, each in the slot its first and last 8 bytes
   * pick: one compare finds most names sooner than the map's hash of the
   * whole text. A panel's gauges are drawn in turn, so a cockpit's hundred
   * gauge names come round again only after all the others: a small set
   * that pushed out its oldest name missed every one of them. */
  struct Recent {
    std::string name;
    uint32_t number = 0; /* 0: none yet */
  };
  static constexpr size_t kRecentSlots = 256;
  static size_t RecentSlot(std::string_view name);
  std::array<Recent, kRecentSlots> recent_;
  HostMessage message_{}; /* the last message record encoded */
};

/* The events it decodes point into its name table (TraceEvent::nameTable),
 * so a reused event keeps the text of a name that stays as it is. */
class EventDecoder {
 public:
  EventDecoder();
  bool Decode(WireReader* in, gauge_host::TraceEvent* event);

 private:
  /* A name of the last event decoded: an entry of table_, or text of its own. */
  struct Name {
    int32_t index = -1;
    std::string text;
  };
  bool ReadName(WireReader* in, Name* name);
  void Give(const Name& name, std::string* text, int32_t* index, bool sameTable) const;
  std::shared_ptr<gauge_host::TraceNameTable> table_;
  std::vector<int32_t> numbered_;  /* the table's entry of each name the stream numbered (number - 1) */
  std::vector<int32_t> slotNames_; /* the table's entry of each slot's name, -1 until one is needed */
  Name plugin_, gauge_, during_, name_;
  HostMessage message_{}; /* the last message record decoded */
};

void EncodePicture(const gauge_host::Picture& picture, WireWriter* out);
bool DecodePicture(WireReader* in, gauge_host::Picture* picture);

/* The worker's end message: the token its supervisor greeted it with, how
 * many frames it took from the supervisor and how many it sent before this
 * one, so only this worker, having read every command sent and lost none
 * of what it sent, can end a run as done (CheckDone, supervisor side, right
 * after Receive handed the end message out). */
std::vector<uint8_t> EncodeDone(const gauge_process::Channel& channel);
enum class DoneCheck { kOwn, kForged, kLost };
/* kOwn; kForged for a malformed message or another token; kLost when it is
 * the worker's own but a frame went missing on the way, one way or the
 * other (*detail then says which). */
DoneCheck CheckDone(const std::vector<uint8_t>& payload, const gauge_process::Channel& channel, std::string* detail);

/* What the supervisor learns once the panel is loaded. */
struct LoadedPanel {
  uint32_t width = 0, height = 0;
  std::vector<std::string> gauges;      /* names by Gauge::index() */
  std::vector<std::string> pluginFiles; /* file names (no directory) by Plugin::index() */
};
std::vector<uint8_t> EncodeLoaded(const LoadedPanel& loaded);
bool DecodeLoaded(const std::vector<uint8_t>& payload, LoadedPanel* loaded);

/* A frame's captured pictures. */
struct FramePictures {
  int frame = 0;
  gauge_host::Picture panel;
  std::vector<gauge_host::Picture> gauges; /* by Gauge::index() */
};
std::vector<uint8_t> EncodePictures(const FramePictures& pictures);
bool DecodePictures(const std::vector<uint8_t>& payload, FramePictures* pictures);

/* The values of some tags after a frame (nullopt: the host holds none). */
struct FrameTags {
  int frame = 0;
  std::vector<std::pair<FourCC, std::optional<gauge_host::DataValue>>> values;
};
std::vector<uint8_t> EncodeTags(const FrameTags& tags);
bool DecodeTags(const std::vector<uint8_t>& payload, FrameTags* tags);

}  // namespace gauge_engine

#endif
