/* host_state.h - the host core's own state, shared by its sources: host_state.cpp
 * (stamping events, reports, surface guards, leftovers at shutdown), plugins.cpp (the plug-in
 * registry), gauges.cpp (gauges, frames, clicks), the services_*.cpp
 * files (the services, grouped by what they serve) and service_table.cpp.
 *
 * The Host owns one HostState (made with it, gone with it), and every Plugin
 * and Gauge it hands out owns its PluginInternals or GaugeInternals; the
 * public classes of host.h know these records only by name. The services reach a
 * HostState through the call context (call_context.h), and a HostState reads
 * the rest of its Host through the Host's public members.
 *
 * Not part of the public API: only the host core's own sources include it.
 */
#ifndef GAUGE_HOST_CORE_HOST_STATE_H
#define GAUGE_HOST_CORE_HOST_STATE_H

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "formats/bitmap_file.h"
#include "core/call_context.h"
#include "core/core_text.h"
#include "formats/font_file.h"
#include "gauge/abi/services.h"
#include "core/host.h"
#include "loader/plugin_library.h"

namespace gauge_host {

/* The host's service table: the same 537 addresses for every plug-in (each
 * plug-in gets its own copy of the array). */
const std::array<HostServiceFn, kHostSlotCount>& ServiceTable();

/* The host core's record of a loaded plug-in, behind Plugin::internals(). Made by
 * Host::LoadPlugin; the Plugin owns it, and the library with it. */
struct PluginInternals : GaugeEntryPoints {
  int index = 0;   /* Plugin::index(): in load order */
  PluginInfo info; /* Plugin::info(); HostRegisterGauge adds its kinds */
  std::unique_ptr<PluginLibrary> library;
  std::array<HostServiceFn, kHostSlotCount> table{};
  GaugeCallbackTable callbacks{}; /* host-owned; DLLInit writes it */
  DllInfo dllInfo{};              /* host-owned; DLLInit writes it */
  bool written[kGaugeCallbackTableWords] = {}; /* which callback words DLLInit wrote */
  bool killed = false;
};

/* Every gauge's Surface record, the one handed to plug-in code, side by side
 * in blocks that never move (a plug-in may keep the address from one call to
 * the next), each block beside a copy of itself as the host last left it.
 * After a call into plug-in code one compare per block of the records in use
 * tells whether any was written, so the check after a call does not grow with
 * a walk over the gauges; only when a record differs are the gauges walked.
 * Shared by the HostState and its gauges' slots, so that either may go first. */
class SurfaceRecords {
 public:
  /* A zeroed record for owner, its own until Release. */
  Surface* Take(Gauge* owner);
  void Release(Surface* record);
  /* The gauge whose record starts at pointer, or null. */
  Gauge* OwnerOf(const void* pointer) const;
  /* Writes a record and its copy alike. */
  void Set(Surface* record, const Surface& value);
  /* False when plug-in code wrote any record (or its padding) since the last Settle. */
  bool Unchanged() const;
  /* Takes every record as it is now for its copy. */
  void Settle();

  /* The live gauges whose surfaces are guarded by canary words, in the order
   * they were armed, with where their words lie: the only guard words a check
   * has to read, read without a walk through each gauge's records. */
  struct Canaried {
    Gauge* gauge;
    const uint32_t* head; /* the words before the pixels */
    const uint32_t* tail; /* the words after them */
  };
  std::vector<Canaried> canaried;
  /* The gauge's guard words are no longer read (it is destroyed or gone). */
  void Unguard(const Gauge* gauge);

 private:
  static constexpr size_t kPerBlock = 64;
  struct Block {
    Surface records[kPerBlock]{};
    Surface copies[kPerBlock]{};
    Gauge* owners[kPerBlock]{};
    size_t used = 0; /* slots handed out so far, from the front; the compare covers these */
  };
  struct Place {
    Block* block;
    size_t slot;
  };
  std::optional<Place> PlaceOf(const void* pointer) const;

  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<Surface*> free_;
};

/* A gauge's hold on its record in SurfaceRecords, given back with the gauge. */
class SurfaceSlot {
 public:
  SurfaceSlot() = default;
  ~SurfaceSlot();
  /* Takes a record of records for owner (giving back one held before). */
  void Take(std::shared_ptr<SurfaceRecords> records, Gauge* owner);
  SurfaceSlot(const SurfaceSlot&) = delete;
  SurfaceSlot& operator=(const SurfaceSlot&) = delete;

  Surface* get() const { return record_; }
  void Set(const Surface& value) const { records_->Set(record_, value); }

 private:
  std::shared_ptr<SurfaceRecords> records_;
  Surface* record_ = nullptr;
};

/* The host core's record of a gauge, behind Gauge::internals(). Made by
 * Host::PlaceGauge; the Gauge owns it, and the surface memory with it. */
struct GaugeInternals {
  int index = 0; /* panel order; -1 until InstantiateGauge wrote an object */
  std::string name;
  Plugin* plugin = nullptr;
  GaugeSpec spec;
  ObjectRecord* object = nullptr;
  SurfaceSlot surface; /* the record plug-in code is handed; ArmSurface takes it */
  std::vector<uint32_t> storage;      /* canaries, pitch x height words, canaries (kCanaryWords) */
  std::shared_ptr<void> guardedPages; /* the mapping, for the guard-page modes */
  uint32_t* pixels = nullptr;         /* where the host put the pixel memory, whatever the record says */
  bool destroyed = false;
  bool blitted = false; /* HostBlitSurface of this gauge during the DrawGauge under way */
};

/* A HostAllocate block. */
struct Block {
  int number = 0; /* block#N in the trace */
  size_t size = 0;
  int plugin = -1;
  int gauge = -1;
  int frame = 0;
  std::string pluginName;
  /* Set when the block lives between guard pages (GuardedBlock): freeing it
   * is letting go of this, not free(). */
  std::shared_ptr<void> guarded;
};

/* The record HostCreateObject hands out; the plug-in owns its first word. */
struct HostObject {
  int number = 0; /* object#N in the trace */
  ObjectRecord record{};
  int plugin = -1;
  std::string pluginName;
  int frame = 0;
};

struct LoadedBitmap {
  std::string name;
  gauge_formats::Bitmap bitmap;
  bool freed = false;
};
struct SoundCheck {
  bool resolved = false;
  double seconds = 0;
};

/* The keyword whose value the read services are reading now. */
struct KeywordStream {
  HostWord handle = 0;
  const Keyword* keyword = nullptr;
  size_t position = 0; /* in keyword->value */
};

/* An event of the trace by position: stays valid while more events are
 * appended (a plain reference would not, as the trace grows). */
class EventRef {
 public:
  EventRef(Trace* trace, uint64_t sequence, bool live = true) : trace_(trace), sequence_(sequence), live_(live) {}
  TraceEvent* operator->() const { return &trace_->At(sequence_); }
  /* False when the trace goes nowhere: then nothing of the event is worth
   * building (its arguments least of all), and the services skip it. */
  explicit operator bool() const { return live_; }

 private:
  Trace* trace_;
  uint64_t sequence_;
  bool live_;
};

/* One Host's state: the trace and panel picture it shows, the vehicle
 * answers it was given, and what the services keep (blocks, objects, fonts,
 * bitmaps, sounds, the keyword being read). Made by the Host's constructor;
 * the Host's members and the services use it, one call at a time. */
struct HostState {
  explicit HostState(Host* owner);

  Host* host = nullptr; /* the owner, read through its public members */
  uint32_t serial = 0;  /* process-unique, mixed into record checks */

  Trace trace;   /* Host::trace() */
  Picture panel; /* Host::panel(); HostBlitSurface composites onto it */

  /* What the vehicle services answer (Host::SetVehicleQuery, SetVehicleRecord). */
  std::optional<float> queryA;
  std::optional<int32_t> queryB;
  std::optional<VehicleRecord> vehicleRecord;
  bool vehicleDefault = true; /* answer {1, frame, check} rather than vehicleRecord */

  /* A HostAllocate block of bytes whose end touches a guard page, so a
   * write past it stops at the writing instruction; null when the host
   * guards with canaries only or has guarded enough blocks already (then
   * the block comes from malloc). *mapping owns it. */
  void* GuardedBlock(size_t bytes, std::shared_ptr<void>* mapping);
  size_t guardedBlockCount = 0;
  /* blocks, freedBlocks, objects and the Host's plug-ins are what PointerValue
   * searches: whoever changes one calls PointersChanged(). */
  std::map<const void*, Block> blocks; /* ordered, so a pointer into a block finds it */
  uint64_t liveBlockBytes = 0;         /* the sizes in blocks, summed, for kMaxLiveAllocationBytes */
  int nextBlock = 1, nextObject = 1;
  int serving = -1; /* the slot of the service running now */
  std::unordered_map<uintptr_t, int> freedBlocks; /* address -> block number; never dereferenced */
  std::map<ObjectRecord*, std::unique_ptr<HostObject>> objects;

  std::vector<gauge_formats::Font> fonts; /* handle = index + 1 */
  std::vector<LoadedBitmap> bitmaps;      /* handle = index + 1 */
  std::map<std::string, SoundCheck> soundChecks;

  KeywordStream* stream = nullptr;
  HostWord nextStream = 0x5354524Du; /* opaque handles, one per keyword */

  std::set<std::string> reportedOnce;

  /* What PointerValue found for the pointers it was asked about lately, each
   * good while pointerEpoch is what it was then: a frame names the same
   * objects and blocks again and again, and searching the maps of a panel's
   * many gauges for each costs a walk through memory the frame has evicted. */
  struct PointerMemo {
    const void* pointer = nullptr;
    uint64_t epoch = 0;
    HandleKind kind = HandleKind::kNull;
    int number = 0;
    int64_t offset = 0;
  };
  static constexpr size_t kPointerMemos = 1024;
  mutable std::vector<PointerMemo> pointerMemos = std::vector<PointerMemo>(kPointerMemos);
  uint64_t pointerEpoch = 1;

  /* Every gauge's Surface record (ArmSurface takes one for each). */
  std::shared_ptr<SurfaceRecords> surfaceRecords = std::make_shared<SurfaceRecords>();

  /* The rest of the Host, as its public members give it. */
  int frame() const { return host->frame(); }
  DataStore& data() { return host->data(); }
  const FaultInjection& faults() const { return host->faults(); }
  const HostOptions& options() const { return host->options(); }
  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return host->plugins(); }
  const std::vector<std::unique_ptr<Gauge>>& gauges() const { return host->gauges(); }

  /* Whether events go anywhere; when not, the helpers below build nothing
   * and only number the event. */
  bool tracing() const { return trace.enabled(); }
  /* Trace helpers: an event stamped with the current frame and call context;
   * Emit appends it (committed at once unless a service is running). */
  TraceEvent Stamp(TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge) const;
  TraceEvent Stamp(TraceEvent::Kind kind) const;
  /* Sets all four names of event (name: the event's own, "" for none). */
  void StampInto(TraceEvent* event, TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge,
                 std::string_view name = {}) const;
  void StampInto(TraceEvent* event, TraceEvent::Kind kind, std::string_view name = {}) const;
  /* The same with the current call context looked up already (null outside any call). */
  void StampInto(TraceEvent* event, TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge, const CallContext* context,
                 std::string_view name) const;
  /* The same built in place, for the events of every call: Open gives the
   * trace's next event stamped and named (only while tracing()), Close ends it. */
  TraceEvent* Open(TraceEvent::Kind kind, std::string_view name = {});
  EventRef Close(const TraceEvent* event);
  EventRef Emit(TraceEvent event);
  /* Numbers an event that is not built because it would go nowhere. */
  void Skip() { trace.Skip(); }
  EventRef Nowhere();
  EventRef Event(TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge);
  EventRef Event(TraceEvent::Kind kind);
  /* A kService event for the service running now, named from the slot table. */
  EventRef ServiceEvent();
  /* What a pointer denotes, for the trace (a handle) and for report texts. */
  TraceValue PointerValue(const void* pointer) const;
  void PointersChanged() { ++pointerEpoch; }
  std::string PointerName(const void* pointer) const;
  void Report(Severity severity, ReportCode code, const std::string& text);
  void Report(Plugin* plugin, Gauge* gauge, Severity severity, ReportCode code, const std::string& text);
  /* A C++ exception left plug-in code: the observer decides, else an error report. */
  void Threw(Plugin* plugin, Gauge* gauge, const char* name, const std::string& what);
  /* Reports once per key; true when it reported. */
  bool ReportOnce(const std::string& key, Severity severity, ReportCode code, const std::string& text);

  /* The live gauge whose surface this is, or null. */
  Gauge* GaugeOfSurface(const Surface* surface) const;
  /* What a surface argument denotes, for report texts: "surface:autobrake". */
  std::string SurfaceText(const Surface* surface) const { return PointerName(surface); }
  /* Checks every live gauge's canaries and surface record; reports and restores damage. */
  /* After each call into plug-in code (name, made to gauge of plugin; gauge
   * may be null): a surface whose guard words were written is reported as
   * the plug-in's doing, found after that call, and repaired. */
  void CheckSurfaces(const Plugin* plugin, const Gauge* gauge, const char* name);
  /* Resets one gauge's canaries and surface record (after allocation). */
  void ArmSurface(Gauge* gauge);

  uint32_t RecordCheck(uint32_t kind, uint32_t handle) const;
  /* Resolves a plug-in-supplied file name in the asset directories; returns
   * the path, or "" after reporting why not. *name gets the name as read. */
  std::string ResolveAsset(const char* fileName, size_t capacity, const char* what, std::string* name);

  /* Frees every tracked block and object of a plug-in (-1: all), reporting
   * each as a leak first when report is set. */
  void ReleaseLeftovers(int plugin, bool report);

  /* The services (services_*.cpp), bound to their slots in service_table.cpp. */
  ObjectRecord* DoCreateObject(uint32_t reference);
  HostWord DoRegisterGauge(HostWord handle, uint32_t type, uint32_t signature);
  HostWord DoSendMessage(HostMessage* message);
  HostWord DoBlitSurface(Surface* surface);
  HostWord DoLoadFont(FontRecord* font);
  HostWord DoDrawFontText(Surface* surface, FontRecord* font, int32_t x, int32_t y, uint32_t colour, const char* text);
  HostWord DoLoadBitmap(BitmapRecord* bitmap);
  HostWord DoDrawBitmap(Surface* surface, BitmapRecord* bitmap, int32_t x, int32_t y, int32_t frame);
  HostWord DoFreeBitmap(BitmapRecord* bitmap);
  HostWord DoReadInt(int32_t* destination, HostWord stream);
  HostWord DoReadFloat(float* destination, HostWord stream);
  HostWord DoReadMessage(HostMessage* message, HostWord stream);
  HostWord DoPlaySound(const char* fileName);
  HostWord DoGetUserVehicle(VehicleRecord* vehicle);
  HostWord DoVehicleQueryA(VehicleRecord* vehicle, float* value);
  HostWord DoVehicleQueryB(VehicleRecord* vehicle, int32_t* value);
  void* DoAllocate(uint32_t byteCount);
  HostWord DoFree(void* block);
  void Unprovided(int slot, std::vector<TraceArg> args);
  /* Cross-checks a reference number a forwarder appended against the calling plug-in. */
  void CheckReference(int slot, const char* name, uint32_t reference);

 private:
  /* The keyword stream a read service may use, or null after reporting. */
  KeywordStream* StreamFor(HostWord handle, const char* service);
  /* The next whitespace-separated token of the stream's value; "" at the end. */
  std::string NextToken(KeywordStream* stream, size_t* column);
  std::string Where(const KeywordStream* stream) const;
};

/* What the service sources share. */
inline constexpr uint32_t kFontKind = 0x464F4E54u;   /* "FONT" */
inline constexpr uint32_t kBitmapKind = 0x424D5020u; /* "BMP " */
inline constexpr uint32_t kVehicleCheck = 0x56454849u;
inline constexpr size_t kTextLimit = 4096; /* longest text or sound name read from a plug-in */
inline constexpr size_t kSoundNameLimit = 260;

/* The entry of the host's list a font or bitmap record's handle names, or null
 * when the record did not load here (its handle or check is not the host's). */
template <typename Entry, typename Record>
Entry* EntryOf(const HostState& s, std::vector<Entry>& entries, const Record* record, uint32_t kind) {
  if (record->hostHandle == 0 || record->hostHandle > entries.size() ||
      record->hostCheck != s.RecordCheck(kind, record->hostHandle))
    return nullptr;
  return &entries[record->hostHandle - 1];
}

/* What a call's result is, for the trace. */
template <typename R>
TraceValue ResultValue(HostState* s, R result) {
  if constexpr (std::is_pointer_v<R>) return s->PointerValue(result);
  else return TraceValue::Int(int64_t(result));
}

/* Calls plug-in code with the context set, tracing call and result. The call
 * event is committed, and the observer told, before plug-in code runs, so a
 * crash inside it loses nothing recorded before; every gauge surface is
 * checked for damage once the call returns. */
template <typename MakeArgs, typename Fn, typename... A>
  requires std::is_invocable_r_v<std::vector<TraceArg>, MakeArgs> || std::is_invocable_v<MakeArgs, TraceEvent*>
auto CallPlugin(HostState* s, Plugin* plugin, Gauge* gauge, const char* name, MakeArgs makeArgs, Fn fn,
                A... arguments) {
  ContextScope scope(s, plugin, gauge, name);
  const bool tracing = s->tracing();
  const std::string_view callName(name);
  if (tracing) {
    TraceEvent* call = s->Open(TraceEvent::Kind::kCall, callName);
    /* Added to the event's own arguments where they can be, which keep their memory. */
    if constexpr (std::is_invocable_v<MakeArgs, TraceEvent*>) makeArgs(call);
    else call->args = makeArgs();
    s->Close(call);
  } else {
    s->Skip();
  }
  CallObserver* observer = s->options().observer;
  if (observer != nullptr) observer->BeforeCall(plugin, gauge, name);
  using R = decltype(fn(arguments...));
  /* The call's context is still the scope's, so the return is stamped as the call was. */
  const auto returned = [&](auto&&... result) {
    if (!tracing) return s->Skip();
    TraceEvent* back = s->Open(TraceEvent::Kind::kReturn, callName);
    (back->Add("result", ResultValue(s, result)), ...);
    s->Close(back);
  };
  const auto guarded = [&](auto&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      s->Threw(plugin, gauge, name, e.what());
    } catch (...) {
      s->Threw(plugin, gauge, name, "an exception that is no std::exception");
    }
  };
  if constexpr (std::is_void_v<R>) {
    guarded([&] { fn(arguments...); });
    if (observer != nullptr) observer->AfterCall(plugin, gauge, name);
    returned();
    s->CheckSurfaces(plugin, gauge, name);
  } else {
    R result{};
    guarded([&] { result = fn(arguments...); });
    if (observer != nullptr) observer->AfterCall(plugin, gauge, name);
    returned(result);
    s->CheckSurfaces(plugin, gauge, name);
    return result;
  }
}

/* The same with the call's arguments made already (calls made once, at load). */
template <typename Fn, typename... A>
auto CallPlugin(HostState* s, Plugin* plugin, Gauge* gauge, const char* name, std::vector<TraceArg> args, Fn fn,
                A... arguments) {
  return CallPlugin(
      s, plugin, gauge, name, [&args] { return std::move(args); }, fn, arguments...);
}

}  // namespace gauge_host

#endif
