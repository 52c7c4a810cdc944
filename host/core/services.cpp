/* services.cpp - the host's 537 service functions, one per slot, each with
 * exactly its slot's type (HostSlot<k>::Service).
 *
 * Eighteen are real: objects, registration, messages, drawing, files,
 * keyword reading, sounds, vehicle values, memory. Every other slot gets a
 * function generated from host_slots.def that answers 0 (or a zeroed record)
 * and reports "service N is not provided by this host" once per slot per
 * plug-in, so a gauge that calls one shows up in the trace instead of
 * crashing. Each function finds its Host through the call context the host
 * set before calling into the plug-in.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "host_internal.h"
#include "panel.h"
#include "sound_file.h"

namespace gauge_host {

namespace {

// The two kinds go into RecordCheck beside the handle. Fonts and bitmaps are numbered separately,
// so handle 1 exists in both lists, and the kind is what tells a font's check from a bitmap's.
constexpr uint32_t kFontKind = 0x464F4E54u;   /* "FONT" */
constexpr uint32_t kBitmapKind = 0x424D5020u; /* "BMP " */
// Combined by XOR with the host's serial to form the check word of the default vehicle record in
// DoGetUserVehicle.
constexpr uint32_t kVehicleCheck = 0x56454849u;
constexpr size_t kTextLimit = 4096;      /* longest text or sound name read from a plug-in */
// Also the capacity DoPlaySound gives ResolveAsset, which refuses a name with no terminator within
// it.
constexpr size_t kSoundNameLimit = 260;

/* The state of the Host the current call belongs to, or null outside any call. */
HostState* Current() {
  CallContext* context = CurrentContext();
  return context != nullptr ? HostState::Of(context->host) : nullptr;
}

std::string Int(int64_t value) { return std::to_string(value); }

/* The entry of the host's list a font or bitmap record's handle names, or null
 * when the record did not load here (its handle or check is not the host's). */
template <typename Entry, typename Record>
Entry* EntryOf(const HostState& s, std::vector<Entry>& entries, const Record* record, uint32_t kind) {
  // Handles count from 1, and 0 is what a failed load leaves behind: with three entries, handle 3
  // gives entries[2] and handle 4 gives null. The range is tested before the check word, so a
  // record full of garbage never indexes the list. The pointer returned goes into a vector that
  // the next load may move, so use it within the call and don't keep it.
  if (record->hostHandle == 0 || record->hostHandle > entries.size() ||
      record->hostCheck != s.RecordCheck(kind, record->hostHandle))
    return nullptr;
  return &entries[record->hostHandle - 1];
}

}  // namespace

/* ---- objects and registration ------------------------------------------ */

ObjectRecord* HostState::DoCreateObject(uint32_t reference) {
  // A wrong reference number is reported, but the object is still created, for the plug-in in the
  // call context rather than the one the number names.
  CheckReference(0, "HostCreateObject", reference);
  CallContext* context = CurrentContext();
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 0;
  e->name = "HostCreateObject";
  e->args = {{"reference", Hex(reference, 8)}};
  // Returns before anything is allocated, so an injected fault leaves no entry in objects.
  if (faults().nullObject) {
    e->args.push_back({"result", "null (fault injected)"});
    return nullptr;
  }
  auto object = std::make_unique<HostObject>();
  // With no plug-in in the context the object is kept under index -1 and an empty name.
  object->plugin = context && context->plugin ? context->plugin->index() : -1;
  object->pluginName = context && context->plugin ? context->plugin->info().name : "";
  object->frame = frame();
  // The record is a member of the heap object, so its address holds when ownership moves into the
  // map on the next line. That address is both the map key and what the plug-in receives.
  ObjectRecord* record = &object->record;
  objects[record] = std::move(object);
  e->args.push_back({"result", PointerText(record)});
  return record;
}

HostWord HostState::DoRegisterGauge(HostWord handle, uint32_t type, uint32_t signature) {
  CallContext* context = CurrentContext();
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 5;
  e->name = "HostRegisterGauge";
  e->args = {{"handle", Hex(handle, 8)}, {"type", FourCCText(type)}, {"signature", FourCCText(signature)}};
  Plugin* plugin = context ? context->plugin : nullptr;
  if (plugin == nullptr) return 0;
  // The handle is the one LoadPlugin made from the reference number and passed to DLLInit. A
  // different one is reported as an error, yet the kind is still recorded and the answer is still
  // 1.
  if (handle != plugin->info().registrationHandle) {
    Report(Severity::kError, ReportCode::kReferenceMismatch,
           "HostRegisterGauge with handle " + Hex(handle, 8) + ", but plug-in '" + plugin->info().name +
               "' was given " + Hex(plugin->info().registrationHandle, 8));
  }
  // Appended without looking for an equal entry, so registering the same type and signature twice
  // gives two entries.
  Info(plugin).kinds.push_back({type, signature});
  return 1;
}

// Compares the number a service received with that of the plug-in now being called. It only
// reports: the service carries on whatever the result. Without a plug-in in the context there is
// nothing to compare with, so it returns silently.
void HostState::CheckReference(int slot, const char* name, uint32_t reference) {
  CallContext* context = CurrentContext();
  if (context == nullptr || context->plugin == nullptr) return;
  uint32_t expected = context->plugin->info().referenceNumber;
  if (reference != expected) {
    Report(Severity::kError, ReportCode::kReferenceMismatch,
           std::string(name) + " (slot " + Int(slot) + ") received reference number " + Hex(reference, 8) +
               ", but the host is calling plug-in '" + context->plugin->info().name + "' (reference " +
               Hex(expected, 8) + ")");
  }
}

/* ---- messages ------------------------------------------------------------ */

HostWord HostState::DoSendMessage(HostMessage* message) {
  // Leaves up to three events in order: the service call, the message as sent and the message as
  // answered. A null message stops after the first.
  EventRef call = Event(TraceEvent::Kind::kService);
  call->slot = 6;
  call->name = "HostSendMessage";
  call->args = {{"message", PointerText(message)}};
  if (message == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostSendMessage with a null message");
    return 0;
  }
  // Copied before Answer gets the pointer, because Answer works on the plug-in's own record; the
  // trace would otherwise show the request already changed.
  Event(TraceEvent::Kind::kMessageSent)->message = *message;
  DataStore::Outcome outcome = data().Answer(message);
  // Indexed by int(outcome), so the names must stay in the order in which DataStore::Outcome
  // declares its values.
  static const char* const kOutcomeNames[] = {"answered", "unanswered", "stored", "unknown-data-type",
                                              "unknown-request"};
  /* The answer comes right after what was sent; a report about it follows. */
  EventRef answered = Event(TraceEvent::Kind::kMessageAnswered);
  answered->message = *message;
  answered->args = {{"outcome", kOutcomeNames[int(outcome)]}};
  CallContext* context = CurrentContext();
  std::string who = context && context->plugin ? context->plugin->info().name : "";
  // The key holds the plug-in and the data type but not the tag, so a second "setd" with the same
  // bad type for another tag shows up in the trace without a new report.
  if (outcome == DataStore::Outcome::kUnknownDataType)
    ReportOnce("data-type:" + who + ":" + FourCCText(message->dataType), Severity::kWarning, ReportCode::kUnknownRequest,
           "\"setd\" \"" + FourCCText(message->dataTag) + "\" with data type '" + FourCCText(message->dataType) +
               "' (neither \"int \" nor \"real\"): nothing stored");
  if (outcome == DataStore::Outcome::kUnknownRequest)
    ReportOnce("request:" + who + ":" + FourCCText(message->id), Severity::kWarning, ReportCode::kUnknownRequest,
           "message with request '" + FourCCText(message->id) + "' (neither \"getd\" nor \"setd\") for tag '" +
               FourCCText(message->dataTag) + "': left unanswered");
  // 1 for answered or stored, 0 for the rest. A plain unanswered message returns 0 with no report
  // at all; only its event tells.
  return outcome == DataStore::Outcome::kAnswered || outcome == DataStore::Outcome::kStored;
}

/* ---- surfaces and drawing ---------------------------------------------- */

HostWord HostState::DoBlitSurface(Surface* surface) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 9;
  e->name = "HostBlitSurface";
  e->args = {{"surface", SurfaceText(surface)}};
  // The surface pointer serves to find the gauge; a pointer that belongs to no gauge ends here
  // with 0.
  Gauge* gauge = GaugeOfSurface(surface);
  if (gauge == nullptr) {
    Report(Severity::kError, ReportCode::kUnknownSurface,
           "HostBlitSurface with " + SurfaceText(surface) + ", which is no gauge's surface: nothing composited");
    return 0;
  }
  /* Composite from what the host knows of the surface, not from the record the gauge holds. */
  const GaugeSpec& spec = gauge->spec();
  // Pixels come from the host's own buffer for the gauge, and size, place and pitch from its spec,
  // so a gauge that has overwritten fields of its surface record cannot send the copy out of
  // bounds.
  const uint32_t* pixels = PixelsOf(gauge);
  Picture& picture = panel();
  for (uint32_t row = 0; row < spec.height; ++row) {
    // Worked out in 64 bits, so place plus row cannot wrap before the test. A gauge 20 rows high
    // at y = 470 on a panel 480 high lands rows 0 to 9 on 470 to 479 and skips rows 10 to 19.
    int64_t py = int64_t(spec.y) + row;
    if (py < 0 || py >= int64_t(picture.height)) continue;
    for (uint32_t column = 0; column < spec.width; ++column) {
      int64_t px = int64_t(spec.x) + column;
      if (px < 0 || px >= int64_t(picture.width)) continue;
      // The pitch counts pixels, not bytes, since it indexes a uint32_t array. The mask clears the
      // top byte, so 0xFF102030 is stored as 0x00102030.
      picture.pixels[size_t(py) * picture.width + size_t(px)] = pixels[size_t(row) * spec.pitch + column] & 0x00FFFFFFu;
    }
  }
  return 1;
}

HostWord HostState::DoLoadFont(FontRecord* font) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 13;
  e->name = "HostLoadFont";
  if (font == nullptr) {
    e->args = {{"font", "null"}};
    Report(Severity::kError, ReportCode::kBadArgument, "HostLoadFont with a null font record");
    return 0;
  }
  std::string name;
  std::string path = ResolveAsset(font->fileName, sizeof font->fileName, "font", &name);
  e->args = {{"font", name}};
  // Cleared before the failure returns below, so a record that loaded once and now fails does not
  // go on naming its earlier font.
  font->hostHandle = 0;
  font->hostCheck = 0;
  if (path.empty()) return 0;
  gauge_formats::Font loaded;
  std::string error;
  if (!gauge_formats::ReadFontFile(path, &loaded, &error)) {
    Report(Severity::kError, ReportCode::kMalformedFile, "font '" + name + "': " + error);
    return 0;
  }
  // The entry goes in first, which makes the new size its 1-based handle: the first font gets 1.
  // Loading the same file again adds another entry. Records hold handles rather than pointers, so
  // they survive the vector moving its contents.
  fonts.push_back(std::move(loaded));
  font->hostHandle = uint32_t(fonts.size());
  font->hostCheck = RecordCheck(kFontKind, font->hostHandle);
  return 1;
}

HostWord HostState::DoDrawFontText(Surface* surface, FontRecord* font, int32_t x, int32_t y, uint32_t colour,
                                 const char* text) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 14;
  e->name = "HostDrawFontText";
  // Copied with a limit of kTextLimit, and this copy is what gets drawn, so the text in the trace
  // and the text on the surface are the same. Longer text is cut.
  std::string shown = text != nullptr ? BoundedString(text, kTextLimit, nullptr) : std::string();
  std::string fontName = font != nullptr ? BoundedString(font->fileName, sizeof font->fileName, nullptr) : "null";
  e->args = {{"surface", SurfaceText(surface)}, {"font", fontName},       {"x", Int(x)},
            {"y", Int(y)},                     {"colour", Hex(colour, 8)}, {"text", shown}};
  // Tested after the event is filled in, so a call with bad arguments still leaves its arguments
  // in the trace.
  if (text == nullptr || font == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostDrawFontText with a null font record or text");
    return 0;
  }
  Gauge* gauge = GaugeOfSurface(surface);
  if (gauge == nullptr) {
    Report(Severity::kError, ReportCode::kUnknownSurface,
           "HostDrawFontText with " + SurfaceText(surface) + ", which is no gauge's surface: nothing drawn");
    return 0;
  }
  const gauge_formats::Font* loaded = EntryOf(*this, fonts, font, kFontKind);
  if (loaded == nullptr) {
    // A gauge may draw with the same record in frame after frame, so this is reported once for
    // each pair of font name and record address.
    ReportOnce("unloaded-font:" + fontName + ":" + PointerText(font), Severity::kWarning, ReportCode::kUnloadedRecord,
               "HostDrawFontText with font record '" + fontName + "', which did not load: nothing drawn");
    return 0;
  }
  const GaugeSpec& spec = gauge->spec();
  // Draws into the gauge's own pixels. The panel picture changes when DoBlitSurface copies them
  // over.
  gauge_formats::DrawFontText(PixelsOf(gauge), spec.width, spec.height, spec.pitch,
                          *loaded, x, y, colour, shown);
  return 1;
}

HostWord HostState::DoLoadBitmap(BitmapRecord* bitmap) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 23;
  e->name = "HostLoadBitmap";
  if (bitmap == nullptr) {
    e->args = {{"bitmap", "null"}};
    Report(Severity::kError, ReportCode::kBadArgument, "HostLoadBitmap with a null bitmap record");
    return 0;
  }
  std::string name;
  std::string path = ResolveAsset(bitmap->fileName, sizeof bitmap->fileName, "bitmap", &name);
  e->args = {{"bitmap", name}};
  // As for fonts, an earlier handle must not outlive a failed reload.
  bitmap->hostHandle = 0;
  bitmap->hostCheck = 0;
  if (path.empty()) return 0;
  LoadedBitmap loaded;
  // Later messages use this name rather than the record's, which belongs to the plug-in and may
  // have been changed since.
  loaded.name = name;
  std::string error;
  if (!gauge_formats::ReadBitmapFile(path, &loaded.bitmap, &error)) {
    Report(Severity::kError, ReportCode::kMalformedFile, "bitmap '" + name + "': " + error);
    return 0;
  }
  bitmaps.push_back(std::move(loaded));
  // The size after the push is the 1-based handle that EntryOf turns back into an index.
  bitmap->hostHandle = uint32_t(bitmaps.size());
  bitmap->hostCheck = RecordCheck(kBitmapKind, bitmap->hostHandle);
  return 1;
}

HostWord HostState::DoDrawBitmap(Surface* surface, BitmapRecord* bitmap, int32_t x, int32_t y, int32_t frameIndex) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 24;
  e->name = "HostDrawBitmap";
  std::string bitmapName = bitmap != nullptr ? BoundedString(bitmap->fileName, sizeof bitmap->fileName, nullptr) : "null";
  e->args = {{"surface", SurfaceText(surface)}, {"bitmap", bitmapName}, {"x", Int(x)}, {"y", Int(y)},
            {"frame", Int(frameIndex)}};
  if (bitmap == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostDrawBitmap with a null bitmap record");
    return 0;
  }
  Gauge* gauge = GaugeOfSurface(surface);
  if (gauge == nullptr) {
    Report(Severity::kError, ReportCode::kUnknownSurface,
           "HostDrawBitmap with " + SurfaceText(surface) + ", which is no gauge's surface: nothing drawn");
    return 0;
  }
  // Also finds entries that were freed, since freeing only marks them; the test for freed below
  // relies on that to tell a late draw from a record that never loaded.
  LoadedBitmap* loaded = EntryOf(*this, bitmaps, bitmap, kBitmapKind);
  if (loaded == nullptr) {
    ReportOnce("unloaded-bitmap:" + bitmapName + ":" + PointerText(bitmap), Severity::kWarning,
               ReportCode::kUnloadedRecord,
               "HostDrawBitmap with bitmap record '" + bitmapName + "', which did not load: nothing drawn");
    return 0;
  }
  // Must come before the drawing call, because DoFreeBitmap has replaced the pixels with an empty
  // bitmap.
  if (loaded->freed) {
    Report(Severity::kError, ReportCode::kDrawAfterFree,
           "HostDrawBitmap with bitmap '" + loaded->name + "' after HostFreeBitmap: nothing drawn");
    return 0;
  }
  const GaugeSpec& spec = gauge->spec();
  std::string error;
  // A negative index is stopped before the cast, which would turn -1 into 4294967295. In that case
  // BlitBitmapFrame never runs and error stays empty, so the report below makes its own text from
  // the bitmap's name and the index.
  if (frameIndex < 0 ||
      !gauge_formats::BlitBitmapFrame(PixelsOf(gauge), spec.width, spec.height,
                                      spec.pitch, loaded->bitmap, x, y, uint32_t(frameIndex), &error)) {
    Report(Severity::kWarning, ReportCode::kBadArgument,
           "HostDrawBitmap: " + (error.empty() ? "bitmap '" + loaded->name + "' has no frame " + Int(frameIndex) : error));
    return 0;
  }
  return 1;
}

// Releases the pixels of a loaded bitmap once. It leaves the plug-in's record as it was, so the
// record's handle still leads to the entry, now marked as freed.
HostWord HostState::DoFreeBitmap(BitmapRecord* bitmap) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 28;
  e->name = "HostFreeBitmap";
  std::string bitmapName = bitmap != nullptr ? BoundedString(bitmap->fileName, sizeof bitmap->fileName, nullptr) : "null";
  e->args = {{"bitmap", bitmapName}};
  if (bitmap == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostFreeBitmap with a null bitmap record");
    return 0;
  }
  LoadedBitmap* loaded = EntryOf(*this, bitmaps, bitmap, kBitmapKind);
  if (loaded == nullptr) {
    /* Normal when the file was missing: the plug-in frees what it asked for. */
    Report(Severity::kInfo, ReportCode::kUnloadedRecord,
           "HostFreeBitmap with bitmap record '" + bitmapName + "', which did not load: nothing to release");
    return 0;
  }
  // Reported under the same code as drawing after the free; the text tells the two apart.
  if (loaded->freed) {
    Report(Severity::kError, ReportCode::kDrawAfterFree, "HostFreeBitmap of bitmap '" + loaded->name + "' a second time");
    return 0;
  }
  // The entry must not be erased: handles are positions, so removing the first of three would make
  // handle 2 name what used to be the third.
  loaded->freed = true;
  loaded->bitmap = {}; /* released; the entry stays so later use is recognised */
  return 1;
}

/* ---- panel-definition reading ------------------------------------------ */

std::string HostState::Where(const KeywordStream* stream) const {
  // Needs a stream with a keyword; the readers call it after StreamFor has returned one. They add
  // the column themselves.
  return KeywordPlace(*stream->keyword) + ": " + FourCCText(stream->keyword->code);
}

// Accepts just the handle of the keyword being read at this moment. A handle a plug-in kept from
// an earlier keyword is reported and gives null, and the reader then returns 0 without touching
// its destination.
KeywordStream* HostState::StreamFor(HostWord handle, const char* service) {
  if (stream == nullptr || stream->handle != handle) {
    Report(Severity::kError, ReportCode::kUnknownStream,
           std::string(service) + " with stream handle " + Hex(handle, 8) +
               (stream == nullptr ? ", but no keyword is being read: nothing read"
                                  : ", but the keyword being read has handle " + Hex(stream->handle, 8) +
                                        ": nothing read"));
    return nullptr;
  }
  return stream;
}

// Skips blanks, takes characters up to the next blank and moves the position past them. For the
// value "  12 0x1F" from position 0 it returns "12", sets the column to valueColumn + 2 and leaves
// the position at 4; the next call returns "0x1F". At the end of the value it returns an empty
// string, which the callers report as a missing value.
std::string HostState::NextToken(KeywordStream* s, size_t* column) {
  const std::string& value = s->keyword->value;
  size_t at = s->position;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  size_t end = at;
  while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
  s->position = end;
  *column = size_t(s->keyword->valueColumn) + at;
  return value.substr(at, end - at);
}

HostWord HostState::DoReadInt(int32_t* destination, HostWord handle) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 37;
  e->name = "HostReadInt";
  e->args = {{"destination", PointerText(destination)}, {"stream", Hex(handle, 8)}};
  KeywordStream* s = StreamFor(handle, "HostReadInt");
  if (s == nullptr) return 0;
  // Tested before NextToken, so a call with a null destination uses up no token. A token that
  // turns out not to be an integer is used up, and the next read starts after it.
  if (destination == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostReadInt with a null destination");
    return 0;
  }
  size_t column = 0;
  std::string token = NextToken(s, &column);
  // strtoll sets errno on overflow but never clears it, so a value left by earlier code would make
  // a good number look out of range.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "31" and "0x1F" both give 31, and a leading zero means octal,
  // so "010" gives 8.
  long long value = token.empty() ? 0 : std::strtoll(token.c_str(), &end, 0);
  // The empty test must stay first, since end is still null for an empty token. A nonzero *end
  // refuses trailing characters such as "12px". The range runs from INT32_MIN to UINT32_MAX:
  // 4294967295 is taken and stored as -1, 4294967296 is refused.
  if (token.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > int64_t(UINT32_MAX)) {
    Report(Severity::kError, ReportCode::kBadValue,
           Where(s) + ":" + Int(int64_t(column)) + ": " +
               (token.empty() ? std::string("no value to read as an integer") : "'" + token + "' is not a 32-bit integer") +
               "; destination left as it was");
    return 0;
  }
  *destination = int32_t(uint32_t(value)); /* hex up to 0xFFFFFFFF gives the bit pattern */
  e->args.push_back({"value", Int(*destination)});
  return 1;
}

// Reads one token from the current keyword, following the same order as DoReadInt: stream,
// destination, then token. A failure after that point has moved the position on.
HostWord HostState::DoReadFloat(float* destination, HostWord handle) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 39;
  e->name = "HostReadFloat";
  e->args = {{"destination", PointerText(destination)}, {"stream", Hex(handle, 8)}};
  KeywordStream* s = StreamFor(handle, "HostReadFloat");
  if (s == nullptr) return 0;
  if (destination == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostReadFloat with a null destination");
    return 0;
  }
  size_t column = 0;
  std::string token = NextToken(s, &column);
  char* end = nullptr;
  float value = token.empty() ? 0.0f : std::strtof(token.c_str(), &end);
  // As in DoReadInt, the empty test protects the read through end. "1.5x" stops at the x and is
  // refused whole rather than read as 1.5.
  if (token.empty() || *end != '\0') {
    Report(Severity::kError, ReportCode::kBadValue,
           Where(s) + ":" + Int(int64_t(column)) + ": " +
               (token.empty() ? std::string("no value to read as a number") : "'" + token + "' is not a number") +
               "; destination left as it was");
    return 0;
  }
  *destination = value;
  e->args.push_back({"value", RealText(value)});
  return 1;
}

// Unlike the number readers it takes everything left in the value, blanks included, as one message
// definition.
HostWord HostState::DoReadMessage(HostMessage* message, HostWord handle) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 46;
  e->name = "HostReadMessage";
  e->args = {{"message", PointerText(message)}, {"stream", Hex(handle, 8)}};
  KeywordStream* s = StreamFor(handle, "HostReadMessage");
  if (s == nullptr) return 0;
  if (message == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostReadMessage with a null message");
    return 0;
  }
  // Clamped because substr throws when its start lies past the end; at the end it gives an empty
  // string for the parser to judge.
  std::string rest = s->keyword->value.substr(std::min(s->position, s->keyword->value.size()));
  // Parsed into a local, so a definition that fails halfway changes nothing in the plug-in's
  // message.
  HostMessage parsed{};
  std::string error;
  if (!ParseMessageDefinition(rest, &parsed, &error)) {
    /* error is "column N: ..." within rest; make it a column of the file. */
    int column = 1;
    std::string text = error;
    if (error.rfind("column ", 0) == 0) {
      // Skips the 7 characters of "column " to reach the number; the text after ": " becomes the
      // message, so the column is not given twice.
      column = std::atoi(error.c_str() + 7);
      size_t colon = error.find(": ");
      text = colon == std::string::npos ? error : error.substr(colon + 2);
    }
    // Both columns count their first character, hence the - 1. With the value at column 10,
    // position 4 and an error at column 3 of the rest, the place is 10 + 4 + 3 - 1 = 16. The
    // position has not moved, so it still marks where rest began.
    Report(Severity::kError, ReportCode::kBadValue,
           Where(s) + ":" + Int(int64_t(s->keyword->valueColumn + s->position + column - 1)) + ": " + text +
               "; message left as it was");
    return 0;
  }
  // The whole value is used up on success, so another read from the same keyword finds nothing
  // left. After a failure the position stays, and the same text can be read again.
  s->position = s->keyword->value.size();
  std::memcpy(message, &parsed, sizeof parsed); /* exactly the 72 bytes */
  e->args.push_back({"id", FourCCText(parsed.id)});
  e->args.push_back({"dataType", FourCCText(parsed.dataType)});
  e->args.push_back({"tag", FourCCText(parsed.dataTag)});
  return 1;
}

/* ---- sounds ---------------------------------------------------------------- */

HostWord HostState::DoPlaySound(const char* fileName) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 57;
  e->name = "HostPlaySound";
  if (fileName == nullptr) {
    e->args = {{"name", "null"}};
    Report(Severity::kError, ReportCode::kBadArgument, "HostPlaySound with a null file name");
    return 0;
  }
  bool terminated = false;
  std::string name = BoundedString(fileName, kSoundNameLimit, &terminated);
  e->args = {{"name", name}};
  // Results are kept by name, failures too, so a gauge that plays a missing sound over and over
  // gets one report and the directories are searched once. It also means that a file added later
  // is not noticed under a name already checked.
  auto cached = soundChecks.find(name);
  if (cached == soundChecks.end()) {
    SoundCheck check;
    std::string shown;
    // Given the plug-in's pointer rather than the copy in name, because ResolveAsset has to look
    // for the terminator itself.
    std::string path = ResolveAsset(fileName, kSoundNameLimit, "sound", &shown);
    if (!path.empty()) {
      gauge_formats::Sound sound;
      std::string error;
      if (gauge_formats::ReadWavFile(path, &sound, &error)) {
        check.resolved = true;
        check.seconds = sound.DurationSeconds();
      } else {
        Report(Severity::kError, ReportCode::kMalformedFile, "sound '" + name + "': " + error);
      }
    }
    cached = soundChecks.emplace(name, check).first;
  }
  // Recorded for every call with a name, including those answered from soundChecks and those that
  // did not resolve.
  EventRef played = Event(TraceEvent::Kind::kSound);
  played->args = {{"name", name}, {"resolved", cached->second.resolved ? "true" : "false"}};
  if (cached->second.resolved) played->args.push_back({"seconds", RealText(cached->second.seconds)});
  return cached->second.resolved ? 1 : 0;
}

/* ---- vehicle --------------------------------------------------------------- */

HostWord HostState::DoGetUserVehicle(VehicleRecord* vehicle) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 115;
  e->name = "HostGetUserVehicle";
  e->args = {{"vehicle", PointerText(vehicle)}};
  if (vehicle == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostGetUserVehicle with a null vehicle record");
    return 0;
  }
  // Works on a copy, so the default made below does not replace the record the host holds.
  std::optional<VehicleRecord> record = host->vehicle_;
  // The default wins over a record that was set, and is built anew on each call so that it carries
  // the current frame.
  if (host->vehicleDefault_) record = VehicleRecord{1, uint32_t(frame()), kVehicleCheck ^ serial};
  // No vehicle is a valid state, not an error: nothing is written, the trace says so, and the
  // plug-in gets 0.
  if (!record) {
    e->args.push_back({"written", "no"});
    return 0;
  }
  *vehicle = *record;
  e->args.push_back({"written", Hex(record->vehicleId, 8) + " " + Hex(record->frame, 8) + " " + Hex(record->hostCheck, 8)});
  return 1;
}

// The vehicle pointer is traced but never read, so the answer does not depend on which vehicle was
// asked about, and a null one is accepted.
HostWord HostState::DoVehicleQueryA(VehicleRecord* vehicle, float* value) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 156;
  e->name = "HostVehicleQueryA";
  e->args = {{"vehicle", PointerText(vehicle)}, {"value", PointerText(value)}};
  if (value == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostVehicleQueryA with a null output");
    return 0;
  }
  // With no value set the output keeps what the plug-in had in it, and the 0 returned is the sign
  // not to use it.
  if (!host->queryA_) {
    e->args.push_back({"written", "no"});
    return 0;
  }
  *value = *host->queryA_;
  e->args.push_back({"written", RealText(*value)});
  return 1;
}

// The integer twin of DoVehicleQueryA, with the same rules: the vehicle is only traced, a null
// output is an error, and an unset value writes nothing and returns 0.
HostWord HostState::DoVehicleQueryB(VehicleRecord* vehicle, int32_t* value) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 169;
  e->name = "HostVehicleQueryB";
  e->args = {{"vehicle", PointerText(vehicle)}, {"value", PointerText(value)}};
  if (value == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostVehicleQueryB with a null output");
    return 0;
  }
  if (!host->queryB_) {
    e->args.push_back({"written", "no"});
    return 0;
  }
  *value = *host->queryB_;
  e->args.push_back({"written", Int(*value)});
  return 1;
}

/* ---- memory -------------------------------------------------------------- */

void* HostState::DoAllocate(uint32_t byteCount) {
  CallContext* context = CurrentContext();
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 249;
  e->name = "HostAllocate";
  e->args = {{"bytes", Int(byteCount)}};
  // malloc(0) may return null, which would look like a failure, so a request for 0 bytes takes 1
  // and gets an address of its own.
  void* block = faults().nullAllocation ? nullptr : std::malloc(byteCount == 0 ? 1 : byteCount);
  if (block == nullptr) {
    e->args.push_back({"result", "null"});
    Report(Severity::kError, ReportCode::kAllocationFailed,
           "HostAllocate(" + Int(byteCount) + ") returned null" + (faults().nullAllocation ? " (fault injected)" : ""));
    return nullptr;
  }
  // Gives new memory a chosen content, so that a plug-in reading a block before writing it sees
  // the same bytes in each run.
  std::memset(block, options().allocationFill, byteCount == 0 ? 1 : byteCount);
  Block info;
  // The size asked for, so a request for 0 bytes is recorded as 0 although 1 was taken.
  info.size = byteCount;
  info.plugin = context && context->plugin ? context->plugin->index() : -1;
  info.pluginName = context && context->plugin ? context->plugin->info().name : "";
  info.gauge = context && context->gauge ? context->gauge->index() : -1;
  info.frame = frame();
  // This entry is what lets DoFree accept the address later; a block without one is never passed
  // to free().
  blocks[block] = info;
  freedBlocks.erase(uintptr_t(block)); /* the address is live again */
  e->args.push_back({"result", PointerText(block)});
  return block;
}

HostWord HostState::DoFree(void* block) {
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = 250;
  e->name = "HostFree";
  e->args = {{"block", PointerText(block)}};
  // Looks the address up without reading through it, so a stray pointer does no harm here.
  // DoAllocate never records null, so HostFree(null) ends as a free of an unknown block.
  auto it = blocks.find(block);
  if (it == blocks.end()) {
    /* Never handed to free(): a double or stray free must not take the host down. */
    if (freedBlocks.count(uintptr_t(block)) != 0)
      Report(Severity::kError, ReportCode::kDoubleFree, "HostFree of block " + PointerText(block) + ", already freed");
    else
      Report(Severity::kError, ReportCode::kUnknownFree,
             "HostFree of " + PointerText(block) + ", which HostAllocate never returned");
    return 0;
  }
  // Must come before the erase, which makes the iterator invalid.
  e->args.push_back({"bytes", Int(int64_t(it->second.size))});
  blocks.erase(it);
  // Remembered so that a second free is told apart from a free of an address never handed out.
  // DoAllocate takes the address off again when malloc reuses it.
  freedBlocks.insert(uintptr_t(block));
  std::free(block);
  return 1;
}

/* ---- the uncatalogued slots ---------------------------------------------- */

void HostState::Unprovided(int slot, const char* name, std::vector<std::pair<std::string, std::string>> args) {
  CallContext* context = CurrentContext();
  EventRef e = Event(TraceEvent::Kind::kService);
  e->slot = slot;
  e->name = name;
  e->args = std::move(args);
  std::string who = context && context->plugin ? context->plugin->info().name : "";
  // Each call leaves an event, but the key lets the warning through once for a plug-in and slot.
  // Calls without a plug-in share the empty name.
  ReportOnce("unprovided:" + who + ":" + Int(slot), Severity::kWarning, ReportCode::kUnprovidedService,
             "service " + Int(slot) + " is not provided by this host");
}

namespace {

// Picks the form by type at compile time: pointers as pointer text, integers as hex, and whatever
// remains as a record passed by value, which must have an iterable member called word.
template <typename T>
std::string ArgText(const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    return PointerText(reinterpret_cast<const void*>(value));
  } else if constexpr (std::is_integral_v<T>) {
    // Two hex digits for each byte of the type, so a 32-bit argument is shown with 8.
    return Hex(uint64_t(value), int(2 * sizeof(T)));
  } else {
    std::string text;
    for (uint32_t word : value.word) text += (text.empty() ? "" : " ") + Hex(word, 8);
    return text;
  }
}

// Left undefined on purpose: a slot type that neither specialisation below matches stops the
// build.
template <int Slot, typename F>
struct Unprovided;

template <int Slot, typename R, typename... A>
struct Unprovided<Slot, R(GAUGE_CALL*)(A...)> {
  static R GAUGE_CALL Call(A... args) {
    if (HostState* s = Current()) {
      // if constexpr keeps the casts out of the slots of other shapes, whose arguments may be
      // records that cannot be cast. The comma fold assigns each argument in turn, so after three
      // arguments reference holds the third.
      if constexpr (HostSlot<Slot>::kShape == HostSlotShape::kReference) {
        /* The forwarder appended the reference number as the last argument. */
        uint32_t reference = 0;
        ((reference = uint32_t(uintptr_t(args))), ...);
        s->CheckReference(Slot, HostSlot<Slot>::kName, reference);
      }
      // The comma fold runs left to right, so three arguments come out as a0, a1 and a2 in the
      // order they were passed.
      std::vector<std::pair<std::string, std::string>> text;
      int n = 0;
      ((text.push_back({"a" + std::to_string(n++), ArgText(args)})), ...);
      s->Unprovided(Slot, HostSlot<Slot>::kName, std::move(text));
    }
    return R{}; /* 0, null, or a zeroed record */
  }
};

// For slots declared with a C ellipsis. Nothing tells how many arguments came or of what type, so
// the trace can only say that they vary.
template <int Slot, typename R>
struct Unprovided<Slot, R(GAUGE_CALL*)(...)> {
  static R GAUGE_CALL Call(...) {
    if (HostState* s = Current()) s->Unprovided(Slot, HostSlot<Slot>::kName, {{"arguments", "variable"}});
    return R{};
  }
};

/* A catalogued slot's function: finds the Host the call belongs to and hands
 * the call to its member; outside any call it answers 0 or null. The member
 * must take exactly the slot's arguments and return its type. */
template <int Slot, auto Member, typename F = typename HostSlot<Slot>::Service>
struct Served;

template <int Slot, auto Member, typename R, typename... A>
struct Served<Slot, Member, R(GAUGE_CALL*)(A...)> {
  // Without this an almost matching member would still compile, with the arguments converted
  // silently on the way, for example an int32_t taken as a uint32_t.
  static_assert(std::is_same_v<decltype(Member), R (HostState::*)(A...)>, "the member has the slot's type");
  static R GAUGE_CALL Call(A... args) {
    HostState* s = Current();
    return s ? (s->*Member)(args...) : R{};
  }
};

/* HostCreateObject may also be called outside any call: the reference number
 * still says whose it is. */
ObjectRecord* GAUGE_CALL ServiceCreateObject(uint32_t reference) {
  // Inside a call the context decides the owner, and DoCreateObject then reports a number that
  // does not match.
  if (HostState* s = Current()) return s->DoCreateObject(reference);
  Host* host = nullptr;
  Plugin* plugin = nullptr;
  if (LookupReference(reference, &host, &plugin)) {
    // DoCreateObject reads the plug-in from CurrentContext(), so the context has to stand while it
    // runs; without it the object would be filed under plug-in -1. Once Unload has unregistered
    // the number the lookup finds nothing, and the answer is null.
    ContextScope scope(host, plugin, nullptr, "(outside any call)");
    return HostState::Of(host)->DoCreateObject(reference);
  }
  return nullptr;
}

/* Slot k's function: the catalogued one where there is one, else Unprovided. */
template <int Slot>
struct ServiceFor {
  static constexpr typename HostSlot<Slot>::Service kFunction = &Unprovided<Slot, typename HostSlot<Slot>::Service>::Call;
};
// Slot 0 has its own function instead of Served, because Served answers null outside any call.
template <>
struct ServiceFor<0> {
  static_assert(std::is_same_v<decltype(&ServiceCreateObject), HostSlot<0>::Service>, "slot 0's type");
  static constexpr HostSlot<0>::Service kFunction = &ServiceCreateObject;
};
// Adding a service takes a member with the slot's exact type and one line here. The
// specialisations must stay above MakeTable, which instantiates ServiceFor for every slot.
#define GAUGE_SERVED(slot, member)                                                          \
  template <>                                                                               \
  struct ServiceFor<slot> {                                                                 \
    static constexpr HostSlot<slot>::Service kFunction = &Served<slot, &HostState::member>::Call; \
  };
// The number must agree with the e->slot its member writes: DoRegisterGauge records 5 by itself,
// and nothing compares the two.
GAUGE_SERVED(5, DoRegisterGauge)
GAUGE_SERVED(6, DoSendMessage)
GAUGE_SERVED(9, DoBlitSurface)
GAUGE_SERVED(13, DoLoadFont)
GAUGE_SERVED(14, DoDrawFontText)
GAUGE_SERVED(23, DoLoadBitmap)
GAUGE_SERVED(24, DoDrawBitmap)
GAUGE_SERVED(28, DoFreeBitmap)
GAUGE_SERVED(37, DoReadInt)
GAUGE_SERVED(39, DoReadFloat)
GAUGE_SERVED(46, DoReadMessage)
GAUGE_SERVED(57, DoPlaySound)
GAUGE_SERVED(115, DoGetUserVehicle)
GAUGE_SERVED(156, DoVehicleQueryA)
GAUGE_SERVED(169, DoVehicleQueryB)
GAUGE_SERVED(249, DoAllocate)
GAUGE_SERVED(250, DoFree)
#undef GAUGE_SERVED

template <int... Slots>
std::array<HostServiceFn, kHostSlotCount> MakeTable(std::integer_sequence<int, Slots...>) {
  // The pack expands in order, so entry k is slot k's function. The cast only gives them all one
  // element type; a caller must turn an entry back into its slot's own type before calling it.
  return {reinterpret_cast<HostServiceFn>(ServiceFor<Slots>::kFunction)...};
}

}  // namespace

const std::array<HostServiceFn, kHostSlotCount>& ServiceTable() {
  // Built on the first call and shared from then on. LoadPlugin copies it, so each plug-in is
  // handed an array of its own.
  static const std::array<HostServiceFn, kHostSlotCount> table = MakeTable(std::make_integer_sequence<int, kHostSlotCount>());
  return table;
}

/* ---- files ----------------------------------------------------------------- */

std::string HostState::ResolveAsset(const char* fileName, size_t capacity, const char* what, std::string* name) {
  // Turns a file name from a plug-in into a path, or reports why not and returns an empty string.
  // The name goes out through *name even when it is refused, so the callers can put it in the
  // trace.
  bool terminated = false;
  *name = BoundedString(fileName, capacity, &terminated);
  // An unterminated name has been cut at the capacity, and the cut name could match some other
  // file, so it is refused rather than looked up.
  if (!terminated) {
    Report(Severity::kError, ReportCode::kRefusedName,
           std::string(what) + " name '" + *name + "' has no terminator within " + Int(int64_t(capacity)) +
               " bytes: refused");
    return {};
  }
  // Keeps the lookup inside the asset directories. The ".." test looks anywhere in the name, so
  // "dial..bmp" is refused as well.
  if (name->empty() || name->find('/') != std::string::npos || name->find('\\') != std::string::npos ||
      name->find(':') != std::string::npos || name->find("..") != std::string::npos) {
    Report(Severity::kError, ReportCode::kRefusedName,
           std::string(what) + " name '" + *name +
               "' refused: files are named without a path (no '/', '\\', ':' or \"..\")");
    return {};
  }
  std::string searched;
  // The first directory that has the file wins, so the order of assetDirs decides between files of
  // the same name. An empty entry gives the bare name, which the system resolves against the
  // current directory.
  for (const std::string& dir : options().assetDirs) {
    std::string path = dir.empty() ? *name : dir + "/" + *name;
    if (FileExists(path)) return path;
    searched += (searched.empty() ? "" : ", ") + dir;
  }
  Report(Severity::kError, ReportCode::kMissingFile,
         std::string(what) + " '" + *name + "' not found in the asset directories (" + searched + ")");
  return {};
}

}  // namespace gauge_host
