/* checks_life.cpp - initialisation, the gauge life cycle and panel keywords,
 * each judged from what the Host saw and recorded. */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "app/validate/checks.h"
#include "app/validate/session.h"

namespace gauge_validate {

namespace {

CheckResult InitResult(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  // Load() has called DLLInit by now and kept what it returned. The test is for exactly 1; another
  // nonzero value fails as well.
  const int32_t result = s.plugin()->info().initResult;
  if (result != 1) return Fail("DLLInit returned " + std::to_string(result));
  return Pass("DLLInit returned 1");
}

// Looks at the callback table from both sides: the words the gauge must fill have to be written,
// and the host's words must still hold the fill value they were given before DLLInit. The missing
// words are gathered first, so one failure names them all.
CheckResult InitCallbacks(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  std::string missing;
  for (const auto& [word, name] : kGaugeCallbacks)
    if (!s.plugin()->HasCallback(word))
      missing += (missing.empty() ? "" : ", ") + std::string("word ") + std::to_string(word) + " (" + name + ")";
  if (!missing.empty()) return Fail("DLLInit left " + missing + " unwritten");
  HostWord words[kGaugeCallbackTableWords];
  // Copying the table into an array lets the loop below reach the words by number, including those
  // that have no callback name.
  std::memcpy(words, &s.plugin()->info().callbacks, sizeof words);
  // A word with a callback name belongs to the gauge and was dealt with above. For the rest,
  // anything other than callbackTableFill means DLLInit wrote there.
  for (int word = 0; word < kGaugeCallbackTableWords; ++word)
    if (GaugeCallbackName(word) == nullptr && words[word] != s.host().options().callbackTableFill)
      return Fail("DLLInit wrote word " + std::to_string(word) + " of the callback table, which is the host's");
  return Pass("all six callback words written, the host's six words untouched");
}

// A field may end in one of three ways: it holds a zero within its capacity and is quoted, it
// still holds the host's fill in full and is noted as left alone, or it was written without a
// terminator and fails the check.
CheckResult InitInfo(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  const DllInfo& info = s.plugin()->info().infoBlock;
  const uint8_t fill = s.host().options().infoBlockFill;
  const std::pair<const char*, const char*> fields[] = {{"name", info.name},
                                                        {"company", info.company},
                                                        {"author", info.author},
                                                        {"versionText", info.versionText},
                                                        {"email", info.email}};
  std::string texts;
  for (const auto& [name, field] : fields) {
    // The search stops at the field's capacity, and the field is used as a C string just after a
    // zero has been found. Printing it first would read on into the next field when the terminator
    // is missing.
    const void* end = std::memchr(field, 0, GAUGE_INFO_TEXT_CAPACITY);
    if (end != nullptr) {
      texts += std::string(texts.empty() ? "" : ", ") + name + " \"" + field + "\"";
      continue;
    }
    bool untouched = true;
    // All 128 bytes must equal the fill; one changed byte counts as written. The cast matters
    // where char is signed: a byte of 0xAA would otherwise compare as -86 against 170.
    for (int i = 0; i < GAUGE_INFO_TEXT_CAPACITY; ++i) untouched = untouched && uint8_t(field[i]) == fill;
    if (!untouched) return Fail(std::string("info field ") + name + " holds 128 bytes with no terminating zero");
    texts += std::string(texts.empty() ? "" : ", ") + name + " left as the host gave it";
  }
  return Pass(texts);
}

// One kind of type "gage" is enough, and kinds of other types may stand beside it. The full list
// goes into the pass text and into the failure for a missing "gage", so a mistyped code can be
// read there.
CheckResult InitKind(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  std::string kinds;
  bool gage = false;
  for (const gauge_host::RegisteredKind& kind : s.plugin()->info().kinds) {
    kinds += (kinds.empty() ? "" : ", ") + FourCCText(kind.type) + "/" + FourCCText(kind.signature);
    gage = gage || kind.type == kGaugeTypeCode;
  }
  if (kinds.empty()) return Fail("DLLInit registered no gauge kind");
  if (!gage) return Fail("no registered kind is of type \"gage\": " + kinds);
  return Pass("registered " + kinds);
}

// Nothing but loading has happened when the trace is read, so the calls and reports found belong
// to that stage. A file that is missing, malformed or refused by name gives a warning, since that
// may be down to the folder the validator runs in and not to the plug-in.
CheckResult InitFiles(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  std::vector<std::string> names;
  // Pairs each service with the trace argument that holds its file name. The names are collected
  // service by service, so fonts come before bitmaps in the text whatever order they were loaded
  // in.
  const std::pair<HostSlotId, const char*> loads[] = {{HostSlotId::HostLoadFont, "font"},
                                                       {HostSlotId::HostLoadBitmap, "bitmap"}};
  for (const auto& [slot, argument] : loads)
    for (const TraceEvent& e : s.host().trace().ServiceCalls(ServiceName(slot))) names.push_back(e.Arg(argument));
  for (const gauge_host::Report& r : s.host().trace().Reports())
    if (r.code == ReportCode::kMissingFile || r.code == ReportCode::kMalformedFile || r.code == ReportCode::kRefusedName)
      return Warn(ReportText(r));
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return Pass(names.empty() ? "DLLInit names no file" : "found " + text);
}

/* The object record pointer a plug-in must leave alone. */
ObjectRecord* Sentinel() { return reinterpret_cast<ObjectRecord*>(uintptr_t(0x5A5A5A50u)); }

// Calls InstantiateGauge directly, once for each registered kind, without placing a gauge. The
// pointer goes in as null, so a non-null result was written by the plug-in. Exactly one new object
// is required; the number of blocks is just reported.
CheckResult Instantiate(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  std::string made;
  for (const gauge_host::RegisteredKind& kind : s.plugin()->info().kinds) {
    // The counts are taken again for each kind because the objects made for earlier kinds are
    // still alive. With two alive already, the third call must leave three.
    const size_t objects = s.host().LiveObjects(), blocks = s.host().LiveAllocations();
    const std::string name = FourCCText(kind.type) + "/" + FourCCText(kind.signature);
    context.Progress("InstantiateGauge " + name);
    ObjectRecord* object = s.host().CallInstantiateGauge(s.plugin(), kind.type, kind.signature, nullptr);
    if (object == nullptr) return Fail("InstantiateGauge " + name + " wrote no object");
    if (s.host().LiveObjects() != objects + 1)
      return Fail("InstantiateGauge " + name + " made " + std::to_string(s.host().LiveObjects() - objects) + " objects");
    made += (made.empty() ? "" : ", ") + name + " made one object and " +
            std::to_string(s.host().LiveAllocations() - blocks) + " block(s)";
  }
  if (made.empty()) return Fail("the plug-in registered no kind to instantiate");
  return Pass(made);
}

// Tries kinds that should not match, made partly from fixed codes and partly from the registered
// ones, so a gauge that compares just the type or just the signature is caught. A refused call
// must leave three things as they were: the object pointer, the number of objects and the number
// of blocks.
CheckResult Unregistered(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  std::set<std::pair<FourCC, FourCC>> registered;
  std::vector<std::pair<FourCC, FourCC>> tries = {{kGaugeTypeCode, MakeFourCC("zzzz")}, {0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const gauge_host::RegisteredKind& kind : s.plugin()->info().kinds) {
    registered.insert({kind.type, kind.signature});
    tries.push_back({MakeFourCC("egag"), kind.signature});
    // In ASCII, upper and lower case differ in bit 0x20: 'A' is 0x41 and 'a' is 0x61. Flipping
    // that bit in all four bytes finds a comparison that ignores case. A digit turns into a
    // control character, which still makes a different signature.
    tries.push_back({kind.type, kind.signature ^ 0x20202020u}); /* the signature in the other case */
    tries.push_back({kind.signature, kind.type});
  }
  for (const auto& [type, signature] : tries) {
    // A plug-in may have registered one of these combinations itself, for example both cases of a
    // signature; that pair is then valid and is left out.
    if (registered.count({type, signature}) != 0) continue;
    const std::string name = FourCCText(type) + "/" + FourCCText(signature);
    const size_t objects = s.host().LiveObjects(), blocks = s.host().LiveAllocations();
    context.Progress("InstantiateGauge " + name + " (not registered)");
    // The pointer starts as the sentinel and not as null, so a plug-in that clears it is noticed
    // as well as one that stores an object.
    ObjectRecord* object = s.host().CallInstantiateGauge(s.plugin(), type, signature, Sentinel());
    if (object != Sentinel())
      return Fail("InstantiateGauge " + name + " (not registered) changed the object pointer to " +
                  AddressText(uint64_t(uintptr_t(object))));
    if (s.host().LiveObjects() != objects || s.host().LiveAllocations() != blocks)
      return Fail("InstantiateGauge " + name + " (not registered) created an object or allocated a block");
  }
  return Pass(std::to_string(tries.size() - registered.size()) + " unregistered kinds made nothing and left the pointer alone");
}

CheckResult NullObject(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  // Switched on after Load(), so DLLInit runs under normal conditions and the first call to meet
  // the null is InstantiateGauge.
  s.host().faults().nullObject = true;
  const std::string createObject = ServiceName(HostSlotId::HostCreateObject);
  for (const gauge_host::RegisteredKind& kind : s.plugin()->info().kinds) {
    context.Progress("InstantiateGauge " + FourCCText(kind.signature) + " while " + createObject + " returns null");
    ObjectRecord* object = s.host().CallInstantiateGauge(s.plugin(), kind.type, kind.signature, nullptr);
    // With no object to be had, null is the one acceptable result; anything else is a pointer the
    // host would go on to use. A block allocated for the lost object is a lesser matter and gives
    // a warning.
    if (object != nullptr)
      return Fail("with no object from " + createObject + " the plug-in stored " + AddressText(uintptr_t(object)));
    if (s.host().LiveAllocations() != 0)
      return Warn("the plug-in allocated a block for an object it did not get; it leaks");
  }
  return Pass("InstantiateGauge survived a null from " + createObject + " and stored null");
}

// Takes gauges without an instance block through their whole life: placing with defaults and
// keywords, three frames with clicks, then destroy and kill. Placing must still succeed, since a
// gauge is expected to exist without its block.
CheckResult NullAllocation(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  // Taken after Load() and before the fault is switched on, so reports from loading stay out of
  // the verdict and those that follow from the failed allocation are in it.
  const size_t from = s.host().trace().events().size();
  s.host().faults().nullAllocation = true;
  if (!s.PlaceAll()) return Fail(s.error());
  for (int f = 0; f < 3; ++f) {
    context.Progress("frame " + std::to_string(f + 1) + " with no instance block: DrawGauge, GaugeMouseClick");
    if (!s.Frame(nullptr, s.QuadrantClicks())) return Fail(s.error());
  }
  context.Progress("DestroyGauge and DLLKill with no instance block");
  // Must come before the verdict, so that reports made by DestroyGauge and DLLKill fall into the
  // range judged.
  s.host().Shutdown();
  // The three codes listed are what a refused allocation can bring about by itself: the failed
  // call, a keyword with nowhere to be stored, and a frame with nothing drawn.
  return JudgeReports(s.host(), from,
                      "defaults, keywords, 3 frames, clicks and destroy survived a null from " +
                          ServiceName(HostSlotId::HostAllocate),
                      {ReportCode::kAllocationFailed, ReportCode::kRefusedKeyword, ReportCode::kNoBlit});
}

/* Blocks HostAllocate handed out, and which of them DestroyGauge gave back. */
CheckResult DestroyFrees(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  // Two gauges of a kind show whether each keeps its own block. If the pointer sat in one shared
  // variable, the second gauge would overwrite the first one's and a block would be left over at
  // the end.
  if (!s.PlaceAll() || !s.PlaceAll()) return Fail(s.error()); /* two of each kind */
  if (!RunScript(s, 3, nullptr)) return Fail(s.error());
  context.Progress("DestroyGauge of every gauge, DLLKill");
  s.host().Shutdown();
  /* address -> (sequence, where it came from): the first one allocated is
   * named, whatever the heap's layout made of the addresses. */
  std::map<uint64_t, std::pair<uint64_t, std::string>> live;
  for (const TraceEvent& e : s.host().trace().events()) {
    // Reports are looked at before the filter below, which lets nothing but service calls through.
    // A double or unknown free ends the check at once, because the list of live blocks means
    // little after it.
    if (e.kind == TraceEvent::Kind::kReport &&
        (e.code == ReportCode::kDoubleFree || e.code == ReportCode::kUnknownFree))
      return Fail(e.during + ": " + e.text);
    if (e.kind != TraceEvent::Kind::kService) continue;
    if (IsCallOf(e, HostSlotId::HostAllocate) && AddressOf(e, "result") != 0)
      live[AddressOf(e, "result")] = {e.sequence, e.Arg("bytes") + " bytes at " + e.Arg("result") + " from " + e.during +
                                                      (e.gaugeName.empty() ? "" : " of gauge '" + e.gaugeName + "'")};
    // Just a free made during DestroyGauge clears the entry. A block given back in DLLKill or in
    // another callback stays listed and is named as not given back, even though the host no longer
    // counts it as live.
    if (IsCallOf(e, HostSlotId::HostFree) && e.during == "DestroyGauge") live.erase(AddressOf(e, "block"));
  }
  // The pairs compare by sequence first. With sequence 40 at address 0x1000 and sequence 12 at
  // 0x9000, the block of sequence 12 is named and the text adds "(and 1 more)", although the map
  // holds the other one first.
  if (!live.empty())
    return Fail("block of " +
                std::min_element(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
                    ->second.second +
                " not given back by DestroyGauge" +
                (live.size() > 1 ? " (and " + std::to_string(live.size() - 1) + " more)" : ""));
  return JudgeReports(s.host(), 0, "every block given back by DestroyGauge, no double or unknown free",
                      {ReportCode::kMissingFile});
}

// Pairs bitmap loads with the frees made in DLLKill, so the gauges are destroyed and the plug-in
// killed before the trace is read. Fonts are listed for information and do not affect the verdict.
CheckResult KillFrees(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  if (!s.PlaceAll()) return Fail(s.error());
  if (!RunScript(s, 2, nullptr)) return Fail(s.error());
  context.Progress("DestroyGauge, DLLKill");
  s.host().Shutdown();
  // Counted and not just noted, because the same name can be loaded more than once: two loads and
  // one free leave 1, which fails.
  std::map<std::string, int> bitmaps; /* name -> loads not yet freed */
  std::vector<std::string> fonts;
  for (const TraceEvent& e : s.host().trace().events()) {
    if (e.kind == TraceEvent::Kind::kReport && e.code == ReportCode::kDrawAfterFree) return Fail(e.during + ": " + e.text);
    if (IsCallOf(e, HostSlotId::HostLoadBitmap)) ++bitmaps[e.Arg("bitmap")];
    if (IsCallOf(e, HostSlotId::HostFreeBitmap) && e.during == "DLLKill") --bitmaps[e.Arg("bitmap")];
    if (IsCallOf(e, HostSlotId::HostLoadFont)) fonts.push_back(e.Arg("font"));
  }
  for (const auto& [name, count] : bitmaps)
    if (count > 0) return Fail("bitmap '" + name + "' loaded but not freed by DLLKill");
  // The host grades its leak reports, and those below an error do not fail the check.
  for (const gauge_host::Report& r : s.host().trace().ReportsWith(ReportCode::kLeak))
    if (r.severity == gauge_host::Severity::kError) return Fail(r.text);
  std::string text = bitmaps.empty() ? "no bitmap loaded" : std::to_string(bitmaps.size()) + " bitmap(s) freed by DLLKill";
  for (const std::string& font : fonts) text += "; info: font '" + font + "' kept (fonts are never released)";
  return Pass(text);
}

// Gives the plug-in two full lives in one process and compares the first frame of each. Anything
// left from the first life, such as a static that is not set again or a resource still held, can
// show as a difference in pixels or messages.
CheckResult Reload(const CheckContext& context) {
  Recording first, again;
  // An initializer list holds copies of its elements, so the loop goes over pointers; with values,
  // the runs would fill the copies and leave first and again empty.
  for (Recording* recording : {&first, &again}) {
    Session s(context);
    if (!s.Load() || !s.PlaceAll()) return Fail(s.error());
    if (!RunScript(s, 1, recording)) return Fail(s.error());
    context.Progress("DestroyGauge, DLLKill, unload");
    s.host().Shutdown();
  }
  std::string difference = CompareRecordings(first, again, "the first load", "the reload");
  if (!difference.empty()) return Fail(difference);
  return Pass("kill, unload, load and init gave the same first frame");
}

/* ReadGaugeTag's result for a keyword and whether a read service (one called
 * only from ReadGaugeTag) ran for it. */
int32_t ReadKeyword(Session& s, Gauge* gauge, FourCC code, const std::string& value, std::string* readWith) {
  // Marks the end of the trace before the call, so just the events of this one keyword are
  // searched afterwards.
  const size_t from = s.host().trace().events().size();
  int32_t result = s.host().CallReadGaugeTag(gauge, code, value);
  const auto& events = s.host().trace().events();
  for (size_t i = from; i < events.size(); ++i) {
    const HostServiceInfo* service =
        events[i].kind == TraceEvent::Kind::kService ? FindHostService(events[i].slot) : nullptr;
    // If several read services ran, the last one is named. When none ran, readWith is left as it
    // was, so the caller must pass an empty string to be able to tell.
    if (service != nullptr && service->context == HostCallContext::kReadGaugeTag) *readWith = service->name;
  }
  return result;
}

CheckResult UnknownKeyword(const CheckContext& context) {
  Session s(context);
  if (!s.Load() || !s.PlaceAll()) return Fail(s.error());
  // "MESG", "Step" and "mes " are near misses of the keywords \"mesg\" and \"step\", differing in
  // case or in the last character, so a loose comparison accepts them. 0 and 0xFFFFFFFF are the
  // two ends of the range.
  const FourCC codes[] = {MakeFourCC("zzzz"), MakeFourCC("MESG"), MakeFourCC("Step"), 0u, 0xFFFFFFFFu, MakeFourCC("mes ")};
  for (Gauge* gauge : s.gauges())
    for (FourCC code : codes) {
      context.Progress("ReadGaugeTag '" + FourCCText(code) + "' of gauge '" + gauge->name() + "'");
      std::string readWith;
      // The value begins with a number and goes on with words, so a number read and a text read
      // would both find something to take.
      int32_t result = ReadKeyword(s, gauge, code, "7 getd real zzzz", &readWith);
      if (result != 0) return Fail("unknown keyword '" + FourCCText(code) + "' returned " + std::to_string(result));
      if (!readWith.empty()) return Fail("unknown keyword '" + FourCCText(code) + "' read its value with " + readWith);
    }
  return Pass(std::to_string(std::size(codes)) + " unknown keywords returned 0 and read nothing");
}

// The keywords are read while PlaceAll() places the gauges; what follows looks through the reports
// and stops at the first refused keyword or bad value. That is a failure for keywords from the
// user's panel, but just a warning for the validator's own, which may not suit this gauge.
CheckResult PanelKeywords(const CheckContext& context) {
  Session s(context);
  if (!s.Load() || !s.PlaceAll()) return Fail(s.error());
  size_t count = 0;
  for (const GaugeSpec& spec : context.specs) count += spec.keywords.size();
  for (const gauge_host::Report& r : s.host().trace().Reports())
    if (r.code == ReportCode::kRefusedKeyword || r.code == ReportCode::kBadValue)
      return context.fromPanel ? Fail(r.text)
                               : Warn(r.text + " (give --panel with the gauge's own keywords)");
  return Pass(std::to_string(count) + (context.fromPanel ? " keyword(s) of the panel" : " keyword(s) of the validator's definition") +
              " accepted");
}

/* What keywords.hostile may hold, whatever the panel: at most this many
 * keywords tried, each gauge it places at most kHostileSide pixels a side
 * (its pitch its width) and carrying at most kHostileLines of the panel's
 * keyword lines. With 13 values a keyword that is at most 8 x 13 + 1 gauges
 * of 256 KiB of pixels each, about 27 MiB, however large the panel's gauges
 * are or however many keyword lines it has (docs/validator.md). */
constexpr size_t kHostileKeywords = 8;
constexpr uint32_t kHostileSide = 256;
constexpr size_t kHostileLines = 64;

// Works on its own copy, so the spec in the context stays whole. A 1024 x 300 gauge with 200
// keyword lines comes out as 256 x 256 with the first 64 lines. The pitch is reset because the old
// one belonged to the uncut width.
GaugeSpec Bounded(GaugeSpec spec) {
  spec.width = std::min(spec.width, kHostileSide);
  spec.height = std::min(spec.height, kHostileSide);
  spec.pitch = 0;
  if (spec.keywords.size() > kHostileLines) spec.keywords.resize(kHostileLines);
  return spec;
}

/* Keywords of the panel with a number for a value, else the samples' own; at most kHostileKeywords. */
std::vector<FourCC> NumericKeywords(Session& s, Gauge* scratch) {
  // A set drops keywords that several gauges share, so they do not use up the limit, and it
  // returns the codes in numeric order whatever their order in the panel.
  std::set<FourCC> codes;
  for (const GaugeSpec& spec : s.context().specs)
    for (const gauge_host::Keyword& k : spec.keywords)
      if (codes.size() < kHostileKeywords && !k.value.empty() &&
          (std::isdigit(static_cast<unsigned char>(k.value[0])) || k.value[0] == '-' || k.value[0] == '.'))
        codes.insert(k.code);
  for (const char* name : {"maxG", "minG", "maxS", "minS", "step"}) {
    const FourCC code = *gauge_host::ParseFourCC(name);
    std::string readWith;
    // The samples' names are tried by asking the gauge: one that returns 1 for the value "1" knows
    // the keyword. This changes the gauge, hence a scratch one that takes no part in the later
    // frames. The limit is tested first, so no more calls are made once the set is full.
    if (codes.size() < kHostileKeywords && codes.count(code) == 0 && ReadKeyword(s, scratch, code, "1", &readWith) == 1)
      codes.insert(code);
  }
  return {codes.begin(), codes.end()};
}

// Builds on the first spec alone, so the context must hold at least one. For each keyword and
// value it places a new gauge, then draws and clicks it, since a bad number is often accepted when
// read and does its harm when used. Two keywords make 2 x 13 = 26 gauges besides the scratch one.
CheckResult HostileKeywords(const CheckContext& context) {
  Session s(context);
  if (!s.Load()) return Fail(s.error());
  const GaugeSpec first = Bounded(context.specs.front());
  Gauge* scratch = s.Place(first);
  if (scratch == nullptr) return Fail(s.error());
  const std::vector<FourCC> codes = NumericKeywords(s, scratch);
  // Taken after NumericKeywords() has done its trying, so reports caused by keywords this gauge
  // does not know are left out of the verdict.
  const size_t from = s.host().trace().events().size();
  // 1e39 is too large for a float, whose limit is about 3.4e38, and 1e-45 lands on the smallest
  // subnormal. 2147483647 is the largest int32_t, and 99999999999 does not fit one. 0 and -1 are
  // there for code that divides by the value or takes it as a size.
  const char* const values[] = {"nan", "inf", "-inf", "1e39", "-1e39", "3.4e38", "-3.4e38", "2147483647",
                                "-2147483648", "99999999999", "-1", "0", "1e-45"};
  for (FourCC code : codes)
    for (const char* value : values) {
      GaugeSpec spec = first;
      // Added after the panel's own lines, so it is read last and can replace an ordinary value
      // given earlier for the same keyword. Starting from a new copy of first keeps it to one
      // hostile value a gauge.
      spec.keywords.push_back({code, value, "(validator)", 0, 1});
      Gauge* gauge = s.Place(spec);
      if (gauge == nullptr) return Fail(s.error());
      context.Progress("keyword '" + FourCCText(code) + " " + value + "': DrawGauge, GaugeMouseClick");
      // The second round draws with whatever the first round's clicks left behind.
      for (int f = 0; f < 2; ++f) {
        s.host().DrawGauge(gauge);
        ClickQuadrants(s.driver(), gauge);
      }
    }
  if (codes.empty()) return Warn("no numeric keyword known; give --panel with the gauge's keywords");
  std::string names;
  for (FourCC code : codes) names += (names.empty() ? "" : " ") + FourCCText(code);
  // Refusing a value or reporting it as bad is a fair answer to such input, so these two codes are
  // named as expected.
  return JudgeReports(s.host(), from,
                      std::to_string(std::size(values)) + " hostile values of " + names + " caused no fault in later frames",
                      {ReportCode::kBadValue, ReportCode::kRefusedKeyword});
}

}  // namespace

// The rows that mention a host service take its name from ServiceName(), as the results above do,
// so the description and the outcome of a check use the same word for it.
std::vector<CheckInfo> LifeChecks() {
  return {
      {"init.result", "Initialisation", "DLLInit returns 1.", InitResult},
      {"init.callbacks", "Initialisation", "DLLInit fills all six callback words and no word of the host's.",
       InitCallbacks},
      {"init.info", "Initialisation",
       "Every info field holds a terminated text, or is left as the host gave it.", InitInfo},
      {"init.gauge-kind", "Initialisation", "DLLInit registers at least one gauge kind of type \"gage\".", InitKind},
      {"init.files", "Initialisation", "Files the plug-in names are found (a warning otherwise).", InitFiles},
      {"life.instantiate", "Life cycle", "Instantiating each registered kind makes one object.", Instantiate},
      {"life.unregistered", "Life cycle",
       "An unregistered kind or signature makes no object and leaves the object pointer alone.", Unregistered},
      {"life.null-object", "Life cycle", "A null from " + ServiceName(HostSlotId::HostCreateObject) + " is survived.",
       NullObject},
      {"life.null-allocation", "Life cycle",
       "A null from " + ServiceName(HostSlotId::HostAllocate) + " is survived by every later callback.", NullAllocation},
      {"life.destroy-frees", "Life cycle",
       "Every block is given back by DestroyGauge, with no double or unknown free.", DestroyFrees},
      {"life.kill-frees", "Life cycle", "DLLKill frees what the plug-in loaded (the font is kept on purpose).",
       KillFrees},
      {"life.reload", "Life cycle", "A kill, unload, load and init gives the same first frame again.", Reload},
      {"keywords.unknown", "Keywords", "An unknown keyword returns 0 and reads nothing from the stream.",
       UnknownKeyword},
      {"keywords.panel", "Keywords", "Each keyword of the panel (--panel) is accepted.", PanelKeywords},
      {"keywords.hostile", "Keywords",
       "Hostile keyword values (NaN, infinities, huge and negative numbers) cause no fault in later frames.",
       HostileKeywords, 15},
  };
}

}  // namespace gauge_validate
