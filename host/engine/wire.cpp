/* wire.cpp - the binary forms of wire.h. */
#include "engine/wire.h"

#include <bit>
#include <cstring>

#include "gauge/abi/services.h"

namespace gauge_engine {

using gauge_host::Picture;
using gauge_host::TraceEvent;
using gauge_host::TraceValue;

// Turns trace events, pictures, panel descriptions, tag values and the closing frame into bytes
// and back. Numbers travel mostly as varints, seven bits a byte with the lowest first. Events are
// coded against the ones before them: encoder and decoder each remember the last names, the
// numbered names and the last message record, so a stream must be decoded from its start, in
// order, with no event left out. The other forms stand alone. Decoders treat their input as
// possibly forged, and check enum values and counts before using them.
void WireWriter::Varint(uint64_t value) {
  // 300 goes out as 0xAC 0x02: the low seven bits with the top bit set for "more follows", then
  // the remaining 2.
  while (value >= 0x80) {
    out_->push_back(uint8_t(value | 0x80));
    value >>= 7;
  }
  out_->push_back(uint8_t(value));
}

void WireWriter::Bytes(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out_->insert(out_->end(), bytes, bytes + size);
}

void WireWriter::String(const std::string& text) {
  Varint(text.size());
  Bytes(text.data(), text.size());
}

// The bits go as a varint, so 0.0 takes one byte but 1.0 takes nine, its set bits being at the
// top.
void WireWriter::Real(double value) { Varint(std::bit_cast<uint64_t>(value)); }

// Ten rounds (shift 0 to 63) are enough for 64 bits. A tenth byte that still announces another
// ends the loop and is refused, so a run of 0x80 bytes cannot keep it reading.
bool WireReader::LongVarint(uint64_t* value) {
  uint64_t result = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at_ == end_) return false;
    const uint8_t byte = *at_++;
    result |= uint64_t(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

bool WireReader::Bytes(void* data, size_t size) {
  // Compares with the bytes left instead of computing at_ + size, which a forged size could push
  // past the buffer. A refused read leaves the position where it was.
  if (size_t(end_ - at_) < size) return false;
  // An empty destination may have a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size > 0) std::memcpy(data, at_, size);
  at_ += size;
  return true;
}

bool WireReader::String(std::string* text, size_t limit) {
  uint64_t size = 0;
  // The length is held against both the caller's limit and the bytes really there before the text
  // is assigned, so a forged length cannot cause a large allocation.
  if (!Varint(&size) || size > limit || size > size_t(end_ - at_)) return false;
  text->assign(reinterpret_cast<const char*>(at_), size_t(size));
  at_ += size;
  return true;
}

bool WireReader::Real(double* value) {
  uint64_t bits = 0;
  if (!Varint(&bits)) return false;
  *value = std::bit_cast<double>(bits);
  return true;
}

namespace {

/* Writes into room made beforehand (at most Bound(event) bytes), so no
 * write checks for it; the vector is cut to what was written at the end. */
class Put {
 public:
  explicit Put(uint8_t* at) : at_(at) {}
  uint8_t* at() const { return at_; }
  void U8(uint8_t value) { *at_++ = value; }
  void Varint(uint64_t value) {
    while (value >= 0x80) {
      *at_++ = uint8_t(value | 0x80);
      value >>= 7;
    }
    *at_++ = uint8_t(value);
  }
  // Zigzag: 0, -1, 1, -2 become 0, 1, 2, 3, so a small negative number such as -1 takes one byte
  // instead of ten. The shift by 63 gives all ones for a negative value and zero otherwise.
  void Signed(int64_t value) { Varint((uint64_t(value) << 1) ^ uint64_t(value >> 63)); }
  /* 8 bytes as they are: the bits of a real or an address, which as a varint would take 7 to 10. */
  void Fixed64(uint64_t value) {
    // Copied in the machine's own byte order, which both ends must therefore share.
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
  }
  void Bytes(const void* data, size_t size) {
    std::memcpy(at_, data, size);
    at_ += size;
  }
  void String(const std::string& text) {
    Varint(text.size());
    Bytes(text.data(), text.size());
  }

 private:
  uint8_t* at_;
};

// Nine bytes hold 63 bits, so a full 64-bit value needs a tenth.
constexpr size_t kVarintBound = 10;

// Must never be less than what Encode writes, since Put does not check. The largest argument is a
// handle: three single bytes, three varints and 8 fixed bytes, 41 at most before its text, within
// the 54 allowed. A field added to Encode or EncodeValue has to fit in here too.
size_t Bound(const TraceEvent& e) {
  size_t bound = 24 * kVarintBound + sizeof e.message + e.pluginName.size() + e.gaugeName.size() + e.during.size() +
                 e.name.size() + e.text.size();
  for (const gauge_host::TraceArg& arg : e.args) bound += 4 + 5 * kVarintBound + arg.value.text.size();
  return bound;
}

// After the type byte only the fields that type uses are sent; DecodeValue reads them in the same
// order, so the two switches change together.
void EncodeValue(const TraceValue& v, Put* out) {
  out->U8(uint8_t(v.type));
  switch (v.type) {
    case TraceValue::Type::kNone: break;
    case TraceValue::Type::kInt:
    case TraceValue::Type::kCode:
    case TraceValue::Type::kBool: out->Signed(v.number); break;
    case TraceValue::Type::kHex:
      out->U8(v.digits);
      // A hex value is a bit pattern, not a signed quantity, so it goes without zigzag.
      out->Varint(uint64_t(v.number));
      break;
    case TraceValue::Type::kReal: out->Fixed64(std::bit_cast<uint64_t>(v.real)); break;
    case TraceValue::Type::kText: out->String(v.text); break;
    case TraceValue::Type::kHandle:
      out->U8(uint8_t(v.handle));
      out->Signed(v.number);
      out->Signed(v.offset);
      out->Fixed64(v.address);
      out->String(v.text);
      break;
  }
}

bool Fixed64(WireReader* in, uint64_t* value) {
  const uint8_t* bytes = in->Take(sizeof *value);
  if (bytes == nullptr) return false;
  std::memcpy(value, bytes, sizeof *value);
  return true;
}

bool DecodeValue(WireReader* in, TraceValue* v) {
  uint8_t type = 0;
  // The byte is checked before it becomes an enum. A type added after kHandle would be refused
  // until this bound moves.
  if (!in->U8(&type) || type > uint8_t(TraceValue::Type::kHandle)) return false;
  v->type = TraceValue::Type(type);
  /* The value may be reused from an earlier event: nothing of that may stay. */
  v->number = v->offset = 0;
  v->address = 0;
  v->real = 0;
  v->text.clear();
  uint64_t raw = 0;
  switch (v->type) {
    case TraceValue::Type::kNone: return true;
    case TraceValue::Type::kInt:
    case TraceValue::Type::kCode:
    case TraceValue::Type::kBool: return in->Signed(&v->number);
    case TraceValue::Type::kHex:
      if (!in->U8(&v->digits) || !in->Varint(&raw)) return false;
      v->number = int64_t(raw);
      return true;
    case TraceValue::Type::kReal:
      if (!Fixed64(in, &raw)) return false;
      v->real = std::bit_cast<double>(raw);
      return true;
    case TraceValue::Type::kText: return in->String(&v->text);
    case TraceValue::Type::kHandle: {
      uint8_t kind = 0;
      if (!in->U8(&kind) || kind > uint8_t(gauge_host::HandleKind::kAddress)) return false;
      v->handle = gauge_host::HandleKind(kind);
      return in->Signed(&v->number) && in->Signed(&v->offset) && Fixed64(in, &v->address) && in->String(&v->text);
    }
  }
  return false;
}

// Encode and Decode both ask this, so they agree on whether a message record follows the
// arguments.
bool HasMessage(TraceEvent::Kind kind) {
  return kind == TraceEvent::Kind::kMessageSent || kind == TraceEvent::Kind::kMessageAnswered;
}

/* Which names an event repeats instead of sending. */
enum NameFlags : uint8_t {
  // Encode sets at most one of the last three, which all concern the event's name; the first three
  // combine freely with them. Flags of 7 mean that plug-in, gauge and callback are as before and
  // the name is sent.
  kSamePlugin = 1,
  kSameGauge = 2,
  kSameDuring = 4,
  kSameName = 8,
  kNameOfSlot = 16,   /* a service named as its slot is in the slot table */
  kNameIsDuring = 32, /* a call or return of the callback it is in */
};

using gauge_host::SameText;
using gauge_host::SlotName;

/* A message record as words, for sending only those that changed. */
constexpr int kMessageWords = int(sizeof(HostMessage) / sizeof(uint64_t));
// A size that is not a multiple of eight would leave a tail that is never compared or sent, and
// the mask of changed words is built in 32 bits.
static_assert(sizeof(HostMessage) % sizeof(uint64_t) == 0 && kMessageWords <= 16);

// Sends a mask of the words that differ from the last record, then those words. If only words 0
// and 3 changed, the mask is 9 and 16 bytes follow.
void EncodeMessage(const HostMessage& message, HostMessage* last, Put* out) {
  const auto* now = reinterpret_cast<const uint8_t*>(&message);
  const auto* before = reinterpret_cast<const uint8_t*>(last);
  uint64_t words[kMessageWords];
  uint32_t changed = 0;
  size_t count = 0;
  for (int i = 0; i < kMessageWords; ++i) {
    uint64_t word = 0, was = 0;
    std::memcpy(&word, now + 8 * i, 8);
    std::memcpy(&was, before + 8 * i, 8);
    // Each word is stored, but count moves on only past a changed one, so the next word overwrites
    // an unchanged one. This keeps the loop free of branches.
    words[count] = word;
    const bool differs = word != was;
    changed |= uint32_t(differs) << i;
    count += differs;
  }
  out->Varint(changed);
  out->Bytes(words, sizeof words[0] * count);
  *last = message;
}

bool DecodeMessage(WireReader* in, HostMessage* last) {
  uint64_t changed = 0;
  // A bit beyond the last word would make the copy below run out of the record. Mask and length
  // are both checked before the record is touched, so a refused message leaves it whole.
  if (!in->Varint(&changed) || changed >= (uint64_t(1) << kMessageWords)) return false;
  const uint8_t* words = in->Take(8 * size_t(std::popcount(changed)));
  if (words == nullptr) return false;
  auto* record = reinterpret_cast<uint8_t*>(last);
  // The words arrive lowest bit first, the order in which EncodeMessage gathered them.
  for (int i = 0; i < kMessageWords; ++i)
    if (changed & (uint64_t(1) << i)) {
      std::memcpy(record + 8 * i, words, 8);
      words += 8;
    }
  return true;
}

}  // namespace

/* The name's number in the stream, or 0 when it has none (yet). */
uint32_t EventEncoder::NumberOf(const std::string& name) {
  // Each slot remembers one name, to spare the map lookup. Two names in one slot only displace
  // each other: the text is compared before the number is used, and the map still decides.
  Recent& recent = recent_[RecentSlot(name)];
  if (recent.number != 0 && SameText(recent.name, name)) return recent.number;
  const auto found = numbers_.find(name);
  if (found == numbers_.end()) return 0;
  recent.name = name;
  recent.number = found->second;
  return found->second;
}

size_t EventEncoder::RecentSlot(std::string_view name) {
  const size_t n = name.size();
  uint64_t head = 0, tail = 0;
  // Only the first and last eight bytes count, overlapping in names shorter than 16. Names that
  // differ only in between share a slot, which costs a map lookup but never gives a wrong number.
  if (n >= 8) {
    std::memcpy(&head, name.data(), 8);
    std::memcpy(&tail, name.data() + n - 8, 8);
  } else {
    for (size_t i = 0; i < n; ++i) head |= uint64_t(uint8_t(name[i])) << (8 * i);
  }
  // Multiplying carries differences from the low bits upwards, so the slot is taken from the top
  // byte.
  const uint64_t mixed = (head * 0x9E3779B97F4A7C15u) ^ ((tail + n) * 0xC2B2AE3D27D4EB4Fu);
  static_assert(kRecentSlots <= 256, "the slot is the top byte");
  return size_t(mixed >> 56) % kRecentSlots;
}

void EventEncoder::Encode(const TraceEvent& e, WireBuffer* bytes) {
  // Room for the worst case is taken once, and Used at the end keeps only what was written.
  Put out(bytes->Room(Bound(e)));
  uint8_t flags = 0;
  if (SameText(e.pluginName, plugin_)) flags |= kSamePlugin;
  if (SameText(e.gaugeName, gauge_)) flags |= kSameGauge;
  if (SameText(e.during, during_)) flags |= kSameDuring;
  /* The last name, when it was its slot's, is not copied: the slot says it. */
  const std::string_view lastName = nameSlot_ >= 0 ? SlotName(nameSlot_) : std::string_view(name_);
  // Only a service event may be named by its slot; for other kinds the empty view keeps that flag
  // from being set.
  const std::string_view slotName = e.kind == TraceEvent::Kind::kService ? SlotName(e.slot) : std::string_view();
  // The order prefers the form that needs no lookup. An empty name never gets kNameOfSlot, because
  // Decode refuses a slot that has no name.
  if (SameText(e.name, lastName)) flags |= kSameName;
  else if (!e.name.empty() && SameText(e.name, slotName)) flags |= kNameOfSlot;
  else if (SameText(e.name, e.during)) flags |= kNameIsDuring;
  out.Varint(e.sequence);
  out.U8(uint8_t(e.kind));
  out.U8(flags);
  out.Signed(e.frame);
  out.Signed(e.plugin);
  out.Signed(e.gauge);
  out.Signed(e.slot);
  /* A name by its number, or 0 and its text (numbered from then on while there is room). */
  const auto name = [&](const std::string& text) {
    if (const uint32_t number = NumberOf(text)) {
      out.Varint(number);
      return;
    }
    // Numbers start at 1, which leaves 0 free to say that the text follows.
    out.U8(0);
    out.String(text);
    // The decoder makes the same decision from the same two sizes. Were a name numbered on one
    // side only, later numbers would point at the wrong names.
    if (NumberedName(text.size(), numbers_.size())) numbers_.emplace(text, uint32_t(numbers_.size() + 1));
  };
  // The remembered name is replaced as it is sent. New names take the next number in the order
  // plug-in, gauge, callback, name, so Decode must read them in that order.
  if (!(flags & kSamePlugin)) name(plugin_ = e.pluginName);
  if (!(flags & kSameGauge)) name(gauge_ = e.gaugeName);
  if (!(flags & kSameDuring)) name(during_ = e.during);
  if (!(flags & (kSameName | kNameOfSlot | kNameIsDuring))) name(e.name);
  // Remembers the name in one of two ways: by slot, or as text with nameSlot_ at -1. With
  // kSameName both stay as they are.
  if (flags & kNameOfSlot) {
    nameSlot_ = e.slot;
  } else if (!(flags & kSameName)) {
    nameSlot_ = -1;
    name_ = e.name;
  }
  out.Varint(e.args.size());
  for (const gauge_host::TraceArg& arg : e.args) {
    out.U8(uint8_t(arg.key.index()));
    EncodeValue(arg.value, &out);
  }
  // Only message events move the remembered record; the decoder's copy moves at the same events.
  if (HasMessage(e.kind)) EncodeMessage(e.message, &message_, &out);
  if (e.kind == TraceEvent::Kind::kReport) {
    out.U8(uint8_t(e.severity));
    out.U8(uint8_t(e.code));
    out.String(e.text);
  }
  bytes->Used(out.at());
}

void WireBuffer::Reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  // A plain new leaves the bytes unset, saving a fill that the copy and later writes would repeat.
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
  if (size_ > 0) std::memcpy(bigger.get(), base_, size_);
  // Comes after the copy, because base_ may point into the block this assignment frees. When it
  // points into storage given by UseStorage, that storage is left alone and the buffer goes on in
  // its own memory.
  owned_ = std::move(bigger);
  base_ = owned_.get();
  capacity_ = capacity;
}

// Drops what the buffer held and writes into the caller's bytes. They stay the caller's: nothing
// here frees them, so they must outlive their use.
void WireBuffer::UseStorage(uint8_t* bytes, size_t capacity) {
  owned_.reset();
  base_ = bytes;
  capacity_ = capacity;
  size_ = 0;
}

void WireBuffer::Resize(size_t size) {
  Reserve(size);
  // Reserve leaves new room unset, so the added part is zeroed here; shrinking only moves the end.
  if (size > size_) std::memset(base_ + size_, 0, size - size_);
  size_ = size;
}

// The table is shared with the decoded events, so their name indexes stay readable after the
// decoder is gone.
EventDecoder::EventDecoder() : table_(std::make_shared<gauge_host::TraceNameTable>()) {}

bool EventDecoder::ReadName(WireReader* in, Name* name) {
  uint64_t number = 0;
  if (!in->Varint(&number)) return false;
  if (number > 0) {
    /* Only a number the stream gave before names anything: any other is forged. */
    if (number > numbered_.size()) return false;
    // Stream numbers and table indexes differ, since the table also takes slot names, which get no
    // number in the stream. Hence the step through numbered_.
    name->index = numbered_[size_t(number - 1)];
    return true;
  }
  if (!in->String(&name->text)) return false;
  // An index of -1 marks a name known only by its text.
  name->index = -1;
  if (NumberedName(name->text.size(), numbered_.size())) {
    name->index = table_->Add(name->text);
    numbered_.push_back(name->index);
  }
  return true;
}

/* Copies a name's text only when the event does not hold it already. */
void EventDecoder::Give(const Name& name, std::string* text, int32_t* index, bool sameTable) const {
  // An equal index proves the event already holds the text only if it came from this same table; a
  // name without an index is copied each time.
  if (name.index < 0) *text = name.text;
  else if (!sameTable || *index != name.index) *text = table_->Name(name.index);
  *index = name.index;
}

// The event may be one decoded into earlier, whose strings and argument list are then reused.
// After false it is partly filled and the remembered names may have moved on, so the stream cannot
// be resumed from there.
bool EventDecoder::Decode(WireReader* in, TraceEvent* e) {
  uint8_t kind = 0, flags = 0;
  int64_t frame = 0, plugin = 0, gauge = 0, slot = 0;
  uint64_t args = 0;
  if (!in->Varint(&e->sequence) || !in->U8(&kind) || kind > uint8_t(TraceEvent::Kind::kReport) || !in->U8(&flags) ||
      flags >= 2 * kNameIsDuring || (flags & (kSameName | kNameOfSlot | kNameIsDuring)) > kNameIsDuring)
    return false;
  e->kind = TraceEvent::Kind(kind);
  if (!in->Signed(&frame) || !in->Signed(&plugin) || !in->Signed(&gauge) || !in->Signed(&slot)) return false;
  e->frame = int(frame);
  e->plugin = int(plugin);
  e->gauge = int(gauge);
  e->slot = int(slot);
  if (!(flags & kSamePlugin) && !ReadName(in, &plugin_)) return false;
  if (!(flags & kSameGauge) && !ReadName(in, &gauge_)) return false;
  if (!(flags & kSameDuring) && !ReadName(in, &during_)) return false;
  if (flags & kNameOfSlot) {
    const std::string_view name = e->kind == TraceEvent::Kind::kService ? SlotName(e->slot) : std::string_view();
    if (name.empty()) return false;
    /* SlotName named it, so the slot is one of the table's: bounded. */
    if (size_t(e->slot) >= slotNames_.size()) slotNames_.resize(size_t(e->slot) + 1, -1);
    // Slot names enter the table at first use, and -1 stands for not yet entered.
    int32_t& entry = slotNames_[size_t(e->slot)];
    if (entry < 0) entry = table_->Add(name);
    name_.index = entry;
  } else if (flags & kNameIsDuring) {
    // Give reads the text only when there is no index, so the text is copied only then.
    name_.index = during_.index;
    if (during_.index < 0) name_.text = during_.text;
  } else if (!(flags & kSameName) && !ReadName(in, &name_)) {
    return false;
  }
  // Taken before nameTable is replaced below: the event's old indexes mean something only in the
  // table they came from.
  const bool sameTable = e->nameTable == table_;
  Give(plugin_, &e->pluginName, &e->nameIndexes.plugin, sameTable);
  Give(gauge_, &e->gaugeName, &e->nameIndexes.gauge, sameTable);
  Give(during_, &e->during, &e->nameIndexes.during, sameTable);
  Give(name_, &e->name, &e->nameIndexes.name, sameTable);
  if (!sameTable) e->nameTable = table_;
  // An argument takes at least two bytes, its key and its type. With 10 bytes left, a count of 6
  // is refused before the list grows.
  if (!in->Varint(&args) || args > 4096 || args > in->left() / 2) return false;
  e->args.resize(size_t(args));
  for (gauge_host::TraceArg& arg : e->args) {
    uint8_t key = 0;
    if (!in->U8(&key) || key >= gauge_host::TraceKey::kCount) return false;
    arg.key = gauge_host::TraceKey::AtIndex(key);
    if (!DecodeValue(in, &arg.value)) return false;
  }
  if (HasMessage(e->kind)) {
    // The changes are laid over the remembered record, and the event gets the whole of it.
    if (!DecodeMessage(in, &message_)) return false;
    e->message = message_;
  }
  if (e->kind == TraceEvent::Kind::kReport) {
    uint8_t severity = 0, code = 0;
    if (!in->U8(&severity) || severity > uint8_t(gauge_host::Severity::kError) || !in->U8(&code) ||
        code >= gauge_host::kReportCodeCount || !in->String(&e->text))
      return false;
    e->severity = gauge_host::Severity(severity);
    e->code = gauge_host::ReportCode(code);
  } else {
    // A reused event may still hold the text of an earlier report.
    e->text.clear();
  }
  return true;
}

// No pixel count is sent: the reader works it out as width times height, so pixels must hold
// exactly that many or the rest of the payload is misread.
void EncodePicture(const Picture& picture, WireWriter* out) {
  out->Varint(picture.width);
  out->Varint(picture.height);
  out->Bytes(picture.pixels.data(), picture.pixels.size() * sizeof(uint32_t));
}

bool DecodePicture(WireReader* in, Picture* picture) {
  uint64_t width = 0, height = 0;
  // With both sides at most 65536 the product is at most 2^32, so the 64-bit multiplication below
  // cannot overflow.
  if (!in->Varint(&width) || !in->Varint(&height) || width > 65536 || height > 65536) return false;
  /* The pixels must be there before room is made for them. */
  if (width * height > in->left() / sizeof(uint32_t)) return false;
  picture->width = uint32_t(width);
  picture->height = uint32_t(height);
  picture->pixels.resize(size_t(width * height));
  return in->Bytes(picture->pixels.data(), picture->pixels.size() * sizeof(uint32_t));
}

std::vector<uint8_t> EncodeDone(const gauge_process::Channel& channel) {
  std::vector<uint8_t> bytes;
  WireWriter out(&bytes);
  out.Varint(channel.token());
  out.Varint(channel.received());
  // This count is read before the closing frame itself is sent, which is why CheckDone adds one.
  out.Varint(channel.sent());
  return bytes;
}

DoneCheck CheckDone(const std::vector<uint8_t>& payload, const gauge_process::Channel& channel, std::string* detail) {
  WireReader in(payload);
  uint64_t token = 0, received = 0, sent = 0;
  // The token is judged before the counts, so a frame that does not carry the channel's own token
  // is called forged and never lost. A channel whose token is 0 accepts none.
  if (!in.Varint(&token) || !in.Varint(&received) || !in.Varint(&sent) || !in.done() || channel.token() == 0 ||
      token != channel.token())
    return DoneCheck::kForged;
  if (received != channel.sent()) {
    *detail = "the worker took " + std::to_string(received) + " of the " + std::to_string(channel.sent()) +
              " frames sent to it";
    return DoneCheck::kLost;
  }
  // If the worker had sent 5 frames before this one, 6 must have arrived, this one included.
  if (sent + 1 != channel.received()) {
    *detail = "the worker sent " + std::to_string(sent + 1) + " frames, " + std::to_string(channel.received()) + " arrived";
    return DoneCheck::kLost;
  }
  return DoneCheck::kOwn;
}

std::vector<uint8_t> EncodeLoaded(const LoadedPanel& loaded) {
  std::vector<uint8_t> bytes;
  WireWriter out(&bytes);
  out.Varint(loaded.width);
  out.Varint(loaded.height);
  out.Varint(loaded.gauges.size());
  for (const std::string& name : loaded.gauges) out.String(name);
  out.Varint(loaded.pluginFiles.size());
  for (const std::string& name : loaded.pluginFiles) out.String(name);
  return bytes;
}

bool DecodeLoaded(const std::vector<uint8_t>& payload, LoadedPanel* loaded) {
  WireReader in(payload);
  uint64_t width = 0, height = 0, count = 0;
  /* Each name takes a byte at least: a count beyond the bytes left is a lie. */
  if (!in.Varint(&width) || !in.Varint(&height) || !in.Varint(&count) || count > 65536 || count > in.left()) return false;
  loaded->width = uint32_t(width);
  loaded->height = uint32_t(height);
  loaded->gauges.resize(size_t(count));
  for (std::string& name : loaded->gauges)
    if (!in.String(&name)) return false;
  // The same count variable now holds the length of the second list, checked against what the
  // first one left.
  if (!in.Varint(&count) || count > 65536 || count > in.left()) return false;
  loaded->pluginFiles.resize(size_t(count));
  for (std::string& name : loaded->pluginFiles)
    if (!in.String(&name)) return false;
  // Bytes left over mean the payload is not what the encoder writes, so it is refused as well.
  return in.done();
}

std::vector<uint8_t> EncodePictures(const FramePictures& pictures) {
  std::vector<uint8_t> bytes;
  WireWriter out(&bytes);
  out.Signed(pictures.frame);
  EncodePicture(pictures.panel, &out);
  out.Varint(pictures.gauges.size());
  for (const Picture& picture : pictures.gauges) EncodePicture(picture, &out);
  return bytes;
}

bool DecodePictures(const std::vector<uint8_t>& payload, FramePictures* pictures) {
  WireReader in(payload);
  int64_t frame = 0;
  uint64_t count = 0;
  // Even an empty picture takes two bytes, its width and height, so a count above half the bytes
  // left cannot be true.
  if (!in.Signed(&frame) || !DecodePicture(&in, &pictures->panel) || !in.Varint(&count) || count > 65536 ||
      count > in.left() / 2)
    return false;
  pictures->frame = int(frame);
  pictures->gauges.resize(size_t(count));
  for (Picture& picture : pictures->gauges)
    if (!DecodePicture(&in, &picture)) return false;
  return in.done();
}

std::vector<uint8_t> EncodeTags(const FrameTags& tags) {
  std::vector<uint8_t> bytes;
  WireWriter out(&bytes);
  out.Signed(tags.frame);
  out.Varint(tags.values.size());
  for (const auto& [tag, value] : tags.values) {
    out.Varint(tag);
    // 0 says the tag has no value and nothing more follows for it; 1 is an integer, 2 a real.
    out.U8(!value ? 0 : value->type == gauge_host::DataValue::Type::kInt ? 1 : 2);
    if (value) {
      // Both numbers go out whichever type it is, so the reader takes the same fields in either
      // case.
      out.Signed(value->intValue);
      out.Real(value->realValue);
    }
  }
  return bytes;
}

bool DecodeTags(const std::vector<uint8_t>& payload, FrameTags* tags) {
  WireReader in(payload);
  int64_t frame = 0;
  uint64_t count = 0;
  if (!in.Signed(&frame) || !in.Varint(&count) || count > 65536) return false;
  tags->frame = int(frame);
  // Values are appended below, so entries from an earlier use would otherwise stay in front. The
  // list grows only as entries are read, not by the announced count.
  tags->values.clear();
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t tag = 0;
    uint8_t type = 0;
    if (!in.Varint(&tag) || !in.U8(&type) || type > 2) return false;
    std::optional<gauge_host::DataValue> value;
    if (type != 0) {
      int64_t intValue = 0;
      double realValue = 0;
      if (!in.Signed(&intValue) || !in.Real(&realValue)) return false;
      // The value is rebuilt from the number its type names; the other was read only to reach the
      // next tag.
      value = type == 1 ? gauge_host::DataValue::Int(int32_t(intValue)) : gauge_host::DataValue::Real(realValue);
    }
    tags->values.push_back({FourCC(tag), value});
  }
  return in.done();
}

}  // namespace gauge_engine
