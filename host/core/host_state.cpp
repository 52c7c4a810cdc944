/* host_state.cpp - the stand-in host's frame of reference: stamping and
 * committing trace events, symbolic handles for pointers, reports, each
 * surface's guard pages and canaries, leftovers at shutdown, the Host's
 * settings and what it shows, and reading panel files.
 *
 * The call context is in call_context.cpp, loading plug-ins in plugins.cpp,
 * gauges and frames in gauges.cpp, the services in services_*.cpp.
 */
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "formats/formats_io.h"
#include "core/host_state.h"
#include "loader/search_paths.h"
#include "core/panel.h"
#include "process/worker_process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace gauge_host {

/* ---- surfaces: guard pages and canaries -------------------------------------- */

namespace {

size_t PageSize() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return size_t(sysconf(_SC_PAGESIZE));
#endif
}

/* bytes of accessible memory between two inaccessible pages; the mapping is
 * given back when the last owner lets go. Null when the system refuses. */
std::shared_ptr<void> MapBetweenGuards(size_t bytes, uint8_t** first) {
  const size_t page = PageSize();
  // Rounds up to whole pages, since protection works by the page. With 4096-byte pages, 5000 bytes
  // give an inner part of 8192 and a total of 16384.
  const size_t inner = (bytes + page - 1) / page * page;
  const size_t total = inner + 2 * page;
#if defined(_WIN32)
  // The whole range starts out inaccessible and only the middle is opened below, so the first and
  // last page need no protecting of their own.
  uint8_t* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
  if (base == nullptr) return nullptr;
  DWORD old = 0;
  if (!VirtualProtect(base + page, inner, PAGE_READWRITE, &old)) {
    VirtualFree(base, 0, MEM_RELEASE);
    return nullptr;
  }
  // The owner holds base, not *first: the release call takes the address the reservation began at,
  // and a size of 0 with MEM_RELEASE.
  std::shared_ptr<void> mapping(base, [](void* p) { VirtualFree(p, 0, MEM_RELEASE); });
#else
  void* raw = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uint8_t* base = static_cast<uint8_t*>(raw);
  if (mprotect(base + page, inner, PROT_READ | PROT_WRITE) != 0) {
    munmap(base, total);
    return nullptr;
  }
  // munmap needs the full length, guard pages included, so the deleter carries total with it.
  std::shared_ptr<void> mapping(base, [total](void* p) { munmap(p, total); });
#endif
  *first = base + page;
  return mapping;
}

}  // namespace

// Places one allocation against a guard page. It returns null, leaving *mapping alone, when the
// host uses canary words, the block is over 1 MiB, 512 guarded blocks are already live, or no
// pages can be had. The limit on the count is on live blocks, since the deleter below counts down
// again.
void* HostState::GuardedBlock(size_t bytes, std::shared_ptr<void>* mapping) {
  /* Two pages and a mapping each: cheap for the blocks a gauge keeps, too
   * dear for a plug-in that allocates thousands. */
  constexpr size_t kMostGuardedBlocks = 512;
  constexpr size_t kLargestGuardedBlock = 1u << 20;
  if (options().surfaceGuard == HostOptions::SurfaceGuard::kCanaryWords || bytes > kLargestGuardedBlock ||
      guardedBlockCount >= kMostGuardedBlocks)
    return nullptr;
  /* The end moves off the page's end by the alignment malloc would give. */
  const size_t rounded = (std::max<size_t>(bytes, 1) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                         alignof(std::max_align_t);
  uint8_t* first = nullptr;
  std::shared_ptr<void> pages = MapBetweenGuards(rounded, &first);
  if (!pages) return nullptr;
  const size_t page = PageSize();
  const size_t inner = (rounded + page - 1) / page * page;
  // The block is pushed to the end of the inner pages, whichever page guard is set. With 16-byte
  // alignment and 4096-byte pages, 20 bytes round to 32 and the block starts at offset 4064; the
  // 12 bytes after its end are still accessible, and the guard page begins right behind them.
  uint8_t* block = first + (inner - rounded);
  // The third argument is the distance from the block back to the start of the mapping: the front
  // guard page plus the unused bytes before the block, 4096 + 4064 = 8160 for a 20-byte block. The
  // size passed is the one asked for, not the rounded one.
  const int slot = gauge_process::RegisterGuardedBlock(
      block, bytes, page + (inner - rounded), (std::to_string(bytes) + "-byte block from HostAllocate").c_str());
  ++guardedBlockCount;
  *mapping = std::shared_ptr<void>(block, [this, pages, slot](void*) {
    // The deleter holds pages, so the block is unregistered first and unmapped only when the
    // deleter itself is destroyed. It also writes to this HostState, which must therefore outlive
    // the handle.
    gauge_process::UnregisterGuardedBlock(slot);
    --guardedBlockCount;
  });
  return block;
}

/* ---- the Surface records ------------------------------------------------------ */

Surface* SurfaceRecords::Take(Gauge* owner) {
  Surface* record = nullptr;
  // Released records are used again before new ones. A further Block is made only when the last is
  // full, and each Block is its own allocation, so growing the list never moves a record a plug-in
  // may be holding.
  if (!free_.empty()) {
    record = free_.back();
    free_.pop_back();
  } else {
    if (blocks_.empty() || blocks_.back()->used == kPerBlock) blocks_.push_back(std::make_unique<Block>());
    Block& block = *blocks_.back();
    record = &block.records[block.used++];
  }
  // The slot must already be counted in used here, because PlaceOf answers nothing for slots at or
  // beyond it.
  const std::optional<Place> place = PlaceOf(record);
  place->block->owners[place->slot] = owner;
  Set(record, Surface{});
  return record;
}

// Gives a record back for reuse; a pointer that is no record of these blocks is ignored. The
// canary entries go first because they are found by the owner, which the next line clears.
void SurfaceRecords::Release(Surface* record) {
  const std::optional<Place> place = PlaceOf(record);
  if (!place) return;
  Gauge*& owner = place->block->owners[place->slot];
  Unguard(owner);
  owner = nullptr;
  // Emptied through Set so that record and copy stay equal; otherwise the next Unchanged() would
  // take this for a plug-in's write.
  Set(record, Surface{});
  free_.push_back(record);
}

// Drops the gauge's entries from the list CheckSurfaces walks. They point into the gauge's own
// storage, so they must not remain once that storage is freed or laid out anew.
void SurfaceRecords::Unguard(const Gauge* gauge) {
  canaried.erase(std::remove_if(canaried.begin(), canaried.end(), [gauge](const Canaried& c) { return c.gauge == gauge; }),
                 canaried.end());
}

std::optional<SurfaceRecords::Place> SurfaceRecords::PlaceOf(const void* pointer) const {
  /* By address, not by comparing pointers into different arrays: any pointer
   * a plug-in passes must be answerable. */
  const uintptr_t at = uintptr_t(pointer);
  for (const auto& block : blocks_) {
    const uintptr_t first = uintptr_t(block->records);
    // The remainder test turns away pointers into the middle of a record. If a Surface took 24
    // bytes, offset 48 would be slot 2 and offset 50 no record at all.
    if (at < first || at - first >= sizeof block->records || (at - first) % sizeof(Surface) != 0) continue;
    const size_t slot = (at - first) / sizeof(Surface);
    // Inside the block but never handed out: no other block can hold this address, so the search
    // ends.
    if (slot >= block->used) return std::nullopt;
    return Place{block.get(), slot};
  }
  return std::nullopt;
}

// Null both for a pointer that is no record and for a record that has been released, whose owner
// was cleared.
Gauge* SurfaceRecords::OwnerOf(const void* pointer) const {
  const std::optional<Place> place = PlaceOf(pointer);
  return place ? place->block->owners[place->slot] : nullptr;
}

// Writes a record on the host's behalf, together with the copy it is later compared with. The
// record must lie in one of the blocks. Host code that wrote a record directly would have the
// change taken for the plug-in's.
void SurfaceRecords::Set(Surface* record, const Surface& value) {
  const std::optional<Place> place = PlaceOf(record);
  /* Bytes, padding and all, so that the record and its copy compare equal as memory. */
  std::memcpy(record, &value, sizeof(Surface));
  std::memcpy(&place->block->copies[place->slot], record, sizeof(Surface));
}

// Compares every slot handed out so far, released ones included, with one memcmp per block.
bool SurfaceRecords::Unchanged() const {
  for (const auto& block : blocks_)
    if (std::memcmp(block->records, block->copies, block->used * sizeof(Surface)) != 0) return false;
  return true;
}

// Makes the records' present bytes the new baseline, so that a difference already dealt with is
// not found again after the next call.
void SurfaceRecords::Settle() {
  for (const auto& block : blocks_) std::memcpy(block->copies, block->records, block->used * sizeof(Surface));
}

// Any record held before goes back first. The slot then shares ownership of the record store,
// which keeps the store alive until the destructor has returned the record.
void SurfaceSlot::Take(std::shared_ptr<SurfaceRecords> records, Gauge* owner) {
  if (records_) records_->Release(record_);
  records_ = std::move(records);
  record_ = records_->Take(owner);
}

SurfaceSlot::~SurfaceSlot() {
  if (records_) records_->Release(record_);
}

Gauge* HostState::GaugeOfSurface(const Surface* surface) const {
  if (surface == nullptr) return nullptr;
  /* A gauge still being placed has a record but is no gauge of the panel yet. */
  Gauge* gauge = surfaceRecords->OwnerOf(surface);
  if (gauge == nullptr) return nullptr;
  const GaugeInternals& g = gauge->internals();
  return !g.destroyed && g.index >= 0 ? gauge : nullptr;
}

// Gives a gauge its Surface record and zeroed pixel memory, guarded as the options ask. On the
// guard page path storage stays empty, and that is how CheckSurfaces knows there are no canary
// words to look at.
void HostState::ArmSurface(Gauge* gauge) {
  GaugeInternals& g = gauge->internals();
  std::vector<uint32_t>& storage = g.storage;
  const GaugeSpec& spec = g.spec;
  // Widened before multiplying, so a large pitch times height does not wrap at 32 bits.
  size_t words = size_t(spec.pitch) * spec.height;
  // Must come before the storage is touched: when a gauge is armed again, releasing the old record
  // also drops the canary entries pointing into the old storage.
  g.surface.Take(surfaceRecords, gauge);
  const HostOptions::SurfaceGuard guard = options().surfaceGuard;
  if (guard != HostOptions::SurfaceGuard::kCanaryWords) {
    storage.clear();
    uint8_t* first = nullptr;
    std::shared_ptr<void> mapping = MapBetweenGuards(words * 4, &first);
    if (mapping) {
      const size_t page = PageSize();
      // The bytes the rounding to pages adds. A pitch of 100 and a height of 100 make 40000 bytes
      // in ten 4096-byte pages, so slack is 960: kPagesAfter starts the pixels 960 bytes in, while
      // kPagesBefore leaves those bytes behind the last row.
      const size_t slack = (words * 4 + page - 1) / page * page - words * 4;
      g.pixels = reinterpret_cast<uint32_t*>(guard == HostOptions::SurfaceGuard::kPagesAfter ? first + slack : first);
      /* So that a fault in a guard page names the surface it missed; the
       * slack on the unguarded end counts as outside too. */
      const int slot = gauge_process::RegisterGuardedBlock(g.pixels, words * 4, page + slack,
                                                           ("surface of gauge '" + g.name + "'").c_str());
      // g.pixels is valid only as long as this handle is held. The deleter keeps mapping, so the
      // surface is unregistered before its pages are given back.
      g.guardedPages = std::shared_ptr<void>(mapping.get(), [mapping, slot](void*) {
        gauge_process::UnregisterGuardedBlock(slot);
      });
      std::memset(g.pixels, 0, words * 4);
      g.surface.Set(Surface{g.pixels, spec.width, spec.height, spec.pitch});
      return;
    }
    /* No pages to be had: canaries still catch the write, only later. */
  }
  uint32_t canaries = options().canaryWords;
  // Canaries, pixels and canaries in one vector. A pitch of 128 and a height of 64 with 16 canary
  // words take 8192 + 32 = 8224 words: pixels from index 16, the second guard from index 8208.
  storage.assign(words + 2 * size_t(canaries), 0);
  std::fill(storage.begin(), storage.begin() + canaries, options().canaryValue);
  std::fill(storage.end() - canaries, storage.end(), options().canaryValue);
  // Points into the vector, as does the entry added below, so storage must not be resized while
  // the surface is in use.
  g.pixels = storage.data() + canaries;
  g.surface.Set(Surface{g.pixels, spec.width, spec.height, spec.pitch});
  if (canaries != 0)
    surfaceRecords->canaried.push_back({gauge, storage.data(), storage.data() + storage.size() - canaries});
}

namespace {

/* Read-only: after nearly every call every word is intact, and a loop that
 * only compares runs as wide as the machine allows. */
bool CanariesDamaged(const uint32_t* head, const uint32_t* tail, uint32_t canaries, uint32_t value) {
  // XOR leaves a set bit wherever a word differs from value, and OR collects them, so the result
  // is zero only if every word on both sides is intact.
  uint32_t damage = 0;
  for (uint32_t i = 0; i < canaries; ++i) damage |= (head[i] ^ value) | (tail[i] ^ value);
  return damage != 0;
}

}  // namespace

// Runs after plug-in code to find stray writes, blame them on the call just made, and restore what
// was hit so that the same damage is not reported again. calledGauge may be null; the report then
// names the callback alone.
void HostState::CheckSurfaces(const Plugin*, const Gauge* calledGauge, const char* name) {
  const uint32_t canaries = options().canaryWords;
  const uint32_t value = options().canaryValue;
  /* Whether anything was written at all, from the records' one compare and
   * the guard words of the canaried gauges only; what and whose is worked out
   * below, in panel order, only then. */
  SurfaceRecords& records = *surfaceRecords;
  // Covers every record at once. The canaries are read only while nothing has been found, since
  // one finding is enough to start the full pass.
  bool written = !records.Unchanged();
  for (size_t i = 0; !written && i < records.canaried.size(); ++i)
    written = CanariesDamaged(records.canaried[i].head, records.canaried[i].tail, canaries, value);
  if (!written) return;
  for (const auto& owned : gauges()) {
    Gauge* gauge = owned.get();
    GaugeInternals& g = gauge->internals();
    if (g.destroyed) continue;
    std::vector<uint32_t>& storage = g.storage;
    size_t before = 0, after = 0;
    // Skipped for surfaces between guard pages, whose storage is empty. The tail guard begins
    // canaries words before the end of the vector.
    if (!storage.empty() && CanariesDamaged(storage.data(), storage.data() + storage.size() - canaries, canaries, value))
      for (uint32_t i = 0; i < canaries; ++i) {
        // Counts and repairs in one step. The tail is walked backwards from the last word, so one
        // index serves both guards.
        if (storage[i] != value) ++before, storage[i] = value;
        uint32_t& last = storage[storage.size() - 1 - i];
        if (last != value) ++after, last = value;
      }
    if (before + after != 0) {
      Report(g.plugin, gauge, Severity::kError, ReportCode::kCanaryDamaged,
             "surface of gauge '" + g.name + "' written outside its pixel memory: " + std::to_string(before) +
                 " guard word(s) before it and " + std::to_string(after) +
                 " after it overwritten by plug-in code, found after " + std::string(name) +
                 (calledGauge != nullptr ? " of gauge '" + calledGauge->name() + "'" : std::string()) +
                 " (restored)");
    }
    const GaugeSpec& spec = g.spec;
    // Built from the host's own fields, not from the saved copy, and compared field by field
    // below, so a change in mere padding bytes is not reported.
    const Surface expected{g.pixels, spec.width, spec.height, spec.pitch};
    const Surface& actual = *g.surface.get();
    if (actual.pixels != expected.pixels || actual.width != expected.width || actual.height != expected.height ||
        actual.pitch != expected.pitch) {
      Report(g.plugin, gauge, Severity::kError, ReportCode::kSurfaceRecordChanged,
             "the Surface record of gauge '" + g.name + "' was written by the plug-in (restored)");
      g.surface.Set(expected);
    }
  }
  /* What is left differing is no listed gauge's business (padding, a gauge
   * destroyed or still being placed): taken as it is, as before. */
  records.Settle();
}


namespace {
// Shared by every Host in the process and atomic, so two Hosts made at the same time on different
// threads still get different serials.
std::atomic<uint32_t> nextHostSerial{1};
}  // namespace

/* ---- host state ------------------------------------------------------------ */

HostState::HostState(Host* owner) : host(owner), serial(nextHostSerial++) {}

namespace {

/* A name of an event reused from an earlier one is most often what it was:
 * then nothing is copied. */
inline void SetName(std::string* name, std::string_view text) {
  if (!SameText(*name, text)) name->assign(text.data(), text.size());
}

}  // namespace

void HostState::StampInto(TraceEvent* event, TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge,
                          std::string_view name) const {
  StampInto(event, kind, plugin, gauge, CurrentContext(), name);
}

// Fills in who and when. The plug-in and gauge indices are written only when one is given, but all
// four names are set each time, to empty where there is none, so a reused event keeps no old name.
void HostState::StampInto(TraceEvent* event, TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge,
                          const CallContext* context, std::string_view name) const {
  event->kind = kind;
  event->frame = frame();
  std::string_view pluginName, gaugeName, during;
  if (plugin != nullptr) {
    const PluginInternals& p = plugin->internals();
    event->plugin = p.index;
    pluginName = p.info.name;
  }
  if (gauge != nullptr) {
    const GaugeInternals& g = gauge->internals();
    event->gauge = g.index;
    gaugeName = g.name;
  }
  // A context that belongs to another Host says nothing about this one's calls, so it is left out.
  if (context != nullptr && context->host == this) during = std::string_view(context->during, context->duringSize);
  SetName(&event->pluginName, pluginName);
  SetName(&event->gaugeName, gaugeName);
  SetName(&event->during, during);
  SetName(&event->name, name);
}

// Takes plug-in and gauge from the call in progress. Outside any call of this Host the event names
// neither.
void HostState::StampInto(TraceEvent* event, TraceEvent::Kind kind, std::string_view name) const {
  const CallContext* context = CurrentContext();
  if (context == nullptr || context->host != this) return StampInto(event, kind, nullptr, nullptr, context, name);
  StampInto(event, kind, context->plugin, context->gauge, context, name);
}

TraceEvent HostState::Stamp(TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge) const {
  TraceEvent event;
  event.kind = kind;
  if (!trace.enabled()) return event; /* goes nowhere: no names to copy */
  StampInto(&event, kind, plugin, gauge);
  return event;
}

TraceEvent HostState::Stamp(TraceEvent::Kind kind) const {
  TraceEvent event;
  event.kind = kind;
  if (!trace.enabled()) return event;
  StampInto(&event, kind);
  return event;
}

// The event is filled in place inside the trace, so whoever calls this must finish with Close()
// before another event is begun.
TraceEvent* HostState::Open(TraceEvent::Kind kind, std::string_view name) {
  TraceEvent& event = trace.Open();
  StampInto(&event, kind, name);
  return &event;
}

EventRef HostState::Close(const TraceEvent* event) {
  const uint64_t sequence = event->sequence;
  trace.Close();
  return EventRef(&trace, sequence);
}

// Stands in for an event while tracing is off, so callers get a reference to hand on either way.
// The skip must come before size() is read.
EventRef HostState::Nowhere() {
  trace.Skip();
  return EventRef(&trace, trace.size() - 1, false);
}

EventRef HostState::Emit(TraceEvent event) {
  if (!trace.enabled()) return Nowhere();
  const uint64_t sequence = trace.Append(std::move(event)).sequence;
  return EventRef(&trace, sequence);
}

EventRef HostState::Event(TraceEvent::Kind kind, Plugin* plugin, Gauge* gauge) {
  if (!tracing()) return Nowhere();
  TraceEvent& event = trace.Open();
  StampInto(&event, kind, plugin, gauge);
  return Close(&event);
}

EventRef HostState::Event(TraceEvent::Kind kind) {
  if (!tracing()) return Nowhere();
  return Close(Open(kind));
}

// Names the event after the service in serving, which must therefore be set before this is called.
EventRef HostState::ServiceEvent() {
  if (!tracing()) return Nowhere();
  TraceEvent* event = Open(TraceEvent::Kind::kService, SlotName(serving));
  event->slot = serving;
  return Close(event);
}

// Blames the plug-in and gauge of the current call. The overload below is for findings about a
// particular gauge, which need not be the one being called, as in CheckSurfaces.
void HostState::Report(Severity severity, ReportCode code, const std::string& text) {
  TraceEvent event = Stamp(TraceEvent::Kind::kReport);
  event.severity = severity;
  event.code = code;
  event.text = text;
  Emit(std::move(event));
}

void HostState::Report(Plugin* plugin, Gauge* gauge, Severity severity, ReportCode code, const std::string& text) {
  TraceEvent event = Stamp(TraceEvent::Kind::kReport, plugin, gauge);
  event.severity = severity;
  event.code = code;
  event.text = text;
  Emit(std::move(event));
}

void HostState::Threw(Plugin* plugin, Gauge* gauge, const char* name, const std::string& what) {
  CallObserver* observer = options().observer;
  if (observer != nullptr) observer->Threw(plugin, gauge, name, what);
  Report(plugin, gauge, Severity::kError, ReportCode::kException,
         std::string(name) + " of plug-in '" + (plugin ? plugin->internals().info.name : std::string()) + "' threw: " + what);
}

// Turns a pointer into a symbolic handle by trying, in order, surfaces, remembered answers,
// objects, live blocks, freed blocks and the plug-ins' host-owned tables. What matches none
// becomes a plain address. The pointer is only compared, not read through, so any value may be
// passed.
TraceValue HostState::PointerValue(const void* pointer) const {
  const uint64_t address = uint64_t(uintptr_t(pointer));
  if (pointer == nullptr) return TraceValue::Handle(HandleKind::kNull, 0, 0);
  /* Surfaces first: most pointers a frame names are surfaces, found in the
   * host's own few blocks of records without a search of the plug-ins' many
   * objects and blocks (whose memory a record never shares). */
  if (const Gauge* gauge = surfaceRecords->OwnerOf(pointer); gauge != nullptr && gauge->internals().index >= 0) {
    const GaugeInternals& g = gauge->internals();
    return TraceValue::Handle(HandleKind::kSurface, g.index, address, 0, g.name);
  }
  // Drops the three low bits, which alignment mostly leaves zero, multiplies to spread the rest
  // and keeps the top ten bits, 0 to 1023, before reducing to the table's size. Two pointers
  // sharing an entry merely overwrite each other.
  PointerMemo& memo = pointerMemos[size_t((address >> 3) * 0x9E3779B97F4A7C15ull >> 54) % kPointerMemos];
  // An entry holds only in the epoch it was stored in, because the same address may name something
  // else once a block or object has come or gone.
  if (memo.pointer == pointer && memo.epoch == pointerEpoch)
    return TraceValue::Handle(memo.kind, memo.number, address, memo.offset);
  const auto remember = [&](HandleKind kind, int number, int64_t offset = 0) {
    memo = PointerMemo{pointer, pointerEpoch, kind, number, offset};
    return TraceValue::Handle(kind, number, address, offset);
  };
  if (auto it = objects.find(static_cast<ObjectRecord*>(const_cast<void*>(pointer))); it != objects.end())
    return remember(HandleKind::kObject, it->second->number);
  // upper_bound finds the first block starting after the pointer, so the one before it is the only
  // candidate. For a 64-byte block at 0x1000, 0x1010 gives offset 16, 0x1040 still gives offset
  // 64, and 0x1041 is not in it. A block starting exactly at the pointer wins over its neighbour's
  // end.
  if (auto it = blocks.upper_bound(pointer); it != blocks.begin()) {
    --it;
    const auto* start = static_cast<const uint8_t*>(it->first);
    const auto* at = static_cast<const uint8_t*>(pointer);
    /* One past the end still names the block: a plug-in's end pointer. */
    if (std::less_equal<const uint8_t*>()(at, start + it->second.size))
      return remember(HandleKind::kBlock, it->second.number, at - start);
  }
  /* A freed block keeps its name, so a second free says which it was. */
  if (auto it = freedBlocks.find(uintptr_t(pointer)); it != freedBlocks.end())
    return remember(HandleKind::kBlock, it->second);
  for (const auto& plugin : plugins()) {
    const PluginInternals& p = plugin->internals();
    // Handles count from 1, indices from 0: the plug-in with index 0 has table#1-style numbers.
    const int number = p.index + 1;
    if (pointer == &p.callbacks) return remember(HandleKind::kTable, number);
    if (pointer == &p.dllInfo) return remember(HandleKind::kInfo, number);
    if (pointer == p.table.data()) return remember(HandleKind::kServices, number);
  }
  return remember(HandleKind::kAddress, 0);
}

std::string HostState::PointerName(const void* pointer) const {
  return PointerValue(pointer).ToText(options().rawAddresses);
}

// The key is remembered for as long as this state lives, so a repeat returns false and adds
// nothing to the trace.
bool HostState::ReportOnce(const std::string& key, Severity severity, ReportCode code, const std::string& text) {
  if (!reportedOnce.insert(key).second) return false;
  Report(severity, code, text);
  return true;
}

// Both multipliers are odd, so for one kind and one Host different handles always give different
// values. The serial sets the values of different Hosts apart.
uint32_t HostState::RecordCheck(uint32_t kind, uint32_t handle) const {
  return kind ^ (serial * 0x9E3779B1u) ^ (handle * 0x85EBCA6Bu);
}

// Frees what a plug-in left behind; a negative plugin means everyone's. Its callers run it after
// DLLKill, the plug-in's last chance to free things itself, and before the library is unloaded.
void HostState::ReleaseLeftovers(int plugin, bool report) {
  /* What is left belongs to a plug-in that may be gone already, so the report
   * names it from what was noted at allocation, not from the current context. */
  const auto reportLeak = [this](int owner, const std::string& ownerName, int gauge, Severity severity,
                                 std::string text) {
    TraceEvent e;
    e.kind = TraceEvent::Kind::kReport;
    e.frame = frame();
    e.plugin = owner;
    e.pluginName = ownerName;
    e.gauge = gauge;
    e.severity = severity;
    e.code = ReportCode::kLeak;
    e.text = std::move(text);
    trace.Append(std::move(e));
  };
  for (auto it = blocks.begin(); it != blocks.end();) {
    if (plugin >= 0 && it->second.plugin != plugin) {
      ++it;
      continue;
    }
    // Reported before the entry is erased, since PointerName finds the block's number through that
    // same map.
    if (report)
      reportLeak(it->second.plugin, it->second.pluginName, it->second.gauge, Severity::kError,
                 std::to_string(it->second.size) + " bytes at " + PointerName(it->first) +
                     " allocated by plug-in '" + it->second.pluginName + "' in frame " +
                     std::to_string(it->second.frame) + " were never freed");
    // A guarded block did not come from malloc: its pages go back when the last handle on them is
    // dropped.
    if (!it->second.guarded) std::free(const_cast<void*>(it->first));
    liveBlockBytes -= it->second.size;
    it = blocks.erase(it);
    // Remembered names may refer to the block just erased.
    PointersChanged();
  }
  for (auto it = objects.begin(); it != objects.end();) {
    if (plugin >= 0 && it->second->plugin != plugin) {
      ++it;
      continue;
    }
    if (report)
      reportLeak(it->second->plugin, it->second->pluginName, -1, Severity::kWarning,
                 "object record " + PointerName(it->first) + " created by plug-in '" + it->second->pluginName +
                     "' in frame " + std::to_string(it->second->frame) + " belongs to no gauge the host placed");
    it = objects.erase(it);
    PointersChanged();
  }
}

/* ---- Host ---------------------------------------------------------------------- */

Host::Host(HostOptions options) : options_(std::move(options)), state_(std::make_unique<HostState>(this)) {
  // Empty directory lists are filled in here, once, so options() shows the directories really
  // searched.
  gauge_loader::SearchPaths paths = gauge_loader::WithDefaults({options_.pluginDirs, options_.assetDirs});
  options_.pluginDirs = std::move(paths.plugins);
  options_.assetDirs = std::move(paths.assets);
}

// The shutdown has to happen in the destructor's body, while the members that plug-in callbacks
// and reports rely on still exist.
Host::~Host() { Shutdown(); }

void Host::AddReport(Severity severity, ReportCode code, const std::string& text) {
  state_->Report(severity, code, text);
}

void Host::SetVehicleQuery(std::optional<float> queryA, std::optional<int32_t> queryB) {
  state_->queryA = queryA;
  state_->queryB = queryB;
}

void Host::SetVehicleRecord(std::optional<VehicleRecord> record) {
  // Clearing the flag is what tells "write nothing" apart from the default record, since both
  // leave vehicleRecord empty.
  state_->vehicleDefault = false;
  state_->vehicleRecord = record;
}

void Host::ResetVehicleRecord() {
  state_->vehicleDefault = true;
  state_->vehicleRecord.reset();
}

const Picture& Host::panel() const { return state_->panel; }
const Trace& Host::trace() const { return state_->trace; }
void Host::SetTraceSink(TraceSink* sink, bool retain) { state_->trace.SetSink(sink, retain); }
std::vector<MessageExchange> Host::MessagesOfFrame(int frame) const { return state_->trace.MessagesOfFrame(frame); }

size_t Host::LiveAllocations() const { return state_->blocks.size(); }
size_t Host::LiveObjects() const { return state_->objects.size(); }

bool Host::WriteTraceJsonLines(const std::string& path, std::string* error) const {
  std::string text = state_->trace.ToJsonLines();
  return gauge_formats::WriteFileAtomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                        error);
}

// Undoes a failed panel load back to the counts noted before it, newest first. Gauges go before
// plug-ins because destroying one calls into its plug-in.
void Host::RollBack(size_t gaugeCount, size_t pluginCount) {
  while (gauges_.size() > gaugeCount) {
    if (!gauges_.back()->internals().destroyed) DestroyGaugeNow(gauges_.back().get());
    gauges_.pop_back();
  }
  while (plugins_.size() > pluginCount) {
    Plugin* plugin = plugins_.back().get();
    RetirePlugin(plugin);
    // Leaks are reported while the plug-in is still listed, after DLLKill and before its library
    // goes.
    state_->ReleaseLeftovers(plugin->internals().index, true);
    Unload(plugin);
    plugins_.pop_back();
    // The host-owned tables went with the Plugin, and their addresses may come up again for
    // something else.
    state_->PointersChanged();
  }
}

// Each step finishes for all plug-ins before the next begins, so no library is unloaded while
// another plug-in still has its DLLKill to run. Unlike RollBack it leaves both lists filled, so
// pointers handed out earlier remain valid.
void Host::Shutdown() {
  if (shutDown_) return;
  for (auto& gauge : gauges_)
    if (!gauge->internals().destroyed) DestroyGaugeNow(gauge.get());
  for (auto& plugin : plugins_) RetirePlugin(plugin.get());
  state_->ReleaseLeftovers(-1, true);
  for (auto& plugin : plugins_) Unload(plugin.get());
  shutDown_ = true;
}

/* ---- panel files ----------------------------------------------------------------- */

bool Host::LoadPanel(const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  std::vector<uint8_t> bytes;
  // A file that cannot be read fails here with *error set but without a report in the trace.
  if (!gauge_formats::ReadWholeFile(path, kMaxPanelFileBytes, &bytes, error)) return false;
  return LoadPanelText(std::string(bytes.begin(), bytes.end()), path, DirectoryOf(path), error);
}

bool Host::LoadPanelText(const std::string& text, const std::string& name, const std::string& baseDir,
                         std::string* error, const std::vector<std::string>* plugins) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (shutDown_) {
    *error = name + ": the host has shut down";
    return false;
  }
  PanelDefinition panel;
  if (!ParsePanel(text, name, &panel, error)) {
    state_->Report(Severity::kError, ReportCode::kLoadFailed, *error);
    return false;
  }
  if (plugins != nullptr && plugins->size() != panel.gauges.size()) {
    *error = name + ": " + std::to_string(panel.gauges.size()) + " gauges but " + std::to_string(plugins->size()) +
             " plug-ins to load";
    state_->Report(Severity::kError, ReportCode::kLoadFailed, *error);
    return false;
  }
  // A plug-in loaded earlier is returned again without adding to the list, so it lies below this
  // mark and survives a rollback.
  size_t gaugeCount = gauges_.size(), pluginCount = plugins_.size();
  std::vector<Plugin*> pluginOf;
  for (const PanelGauge& g : panel.gauges) {
    // One entry is pushed per gauge line, so the size of pluginOf is the index of the current
    // line.
    std::string target = plugins != nullptr ? (*plugins)[pluginOf.size()] : g.plugin;
    // With baseDir "panels", "lib/a.so" becomes "panels/lib/a.so", while a bare "a" goes to the
    // search directories. Names from plugins are used as given.
    if (plugins == nullptr && HasSeparator(target) && !IsAbsolute(target)) target = baseDir + "/" + target;
    std::string why;
    Plugin* plugin = LoadPlugin(target, &why);
    if (plugin == nullptr) {
      *error = name + ":" + std::to_string(g.line) + ": " + why;
      RollBack(gaugeCount, pluginCount);
      return false;
    }
    pluginOf.push_back(plugin);
  }
  // Placing starts only when every plug-in has loaded, so a missing library is found before any
  // gauge is instantiated.
  for (size_t i = 0; i < panel.gauges.size(); ++i) {
    std::string why;
    bool noObject = false;
    // A null result with noObject set is tolerated: that gauge is left out and the loop goes on.
    if (PlaceGauge(pluginOf[i], panel.gauges[i].spec, &why, &noObject) == nullptr && !noObject) {
      /* A gauge the host cannot place at all is a fault of the definition. */
      *error = name + ":" + std::to_string(panel.gauges[i].line) + ": " + why;
      state_->Report(Severity::kError, ReportCode::kLoadFailed, *error);
      RollBack(gaugeCount, pluginCount);
      return false;
    }
  }
  // Comes last so that a panel that fails to load leaves the earlier picture as it was.
  SetPanel(panel.width, panel.height, panel.background);
  return true;
}

}  // namespace gauge_host
