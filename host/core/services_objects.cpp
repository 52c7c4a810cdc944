/* services_objects.cpp - the object and memory services: HostCreateObject, HostRegisterGauge,
 * HostAllocate, HostFree, and the reference-number cross-check. */
#include <cstdlib>
#include <cstring>

#include "core/host_state.h"

namespace gauge_host {

using V = TraceValue;

/* ---- objects and registration ------------------------------------------ */

ObjectRecord* HostState::DoCreateObject(uint32_t reference) {
  // A mismatch is only reported; the object is still created.
  CheckReference(serving, kHostSlots[serving].name, reference);
  CallContext* context = CurrentContext();
  EventRef e = ServiceEvent();
  if (e) e->Add("reference", V::HexValue(reference));
  // Returns before nextObject is taken, so an injected failure uses up no object number.
  if (faults().nullObject) {
    if (e) e->Add("result", V::Handle(HandleKind::kNull, 0, 0));
    if (e) e->Add("fault", V::Text("injected"));
    return nullptr;
  }
  auto object = std::make_unique<HostObject>();
  object->plugin = context && context->plugin ? context->plugin->index() : -1;
  object->pluginName = context && context->plugin ? context->plugin->info().name : "";
  object->frame = frame();
  // The address is taken before the move below. Moving the unique_ptr hands over ownership without
  // moving the HostObject, so the pointer stays good as the map key and as the plug-in's result.
  ObjectRecord* record = &object->record;
  object->number = nextObject++;
  objects[record] = std::move(object);
  PointersChanged();
  if (e) e->Add("result", PointerValue(record));
  return record;
}

HostWord HostState::DoRegisterGauge(HostWord handle, uint32_t type, uint32_t signature) {
  CallContext* context = CurrentContext();
  EventRef e = ServiceEvent();
  if (e) e->args = {{"handle", V::HexValue(handle)}, {"type", V::Code(type)}, {"signature", V::Code(signature)}};
  Plugin* plugin = context ? context->plugin : nullptr;
  // Outside a plug-in call there is nothing to register with: the event stays, the result is 0 and
  // no report is made.
  if (plugin == nullptr) return 0;
  // A wrong handle is reported but does not stop the registration, which still returns 1.
  if (handle != plugin->info().registrationHandle) {
    Report(Severity::kError, ReportCode::kReferenceMismatch,
           "HostRegisterGauge with handle " + Hex(handle, 8) + ", but plug-in '" + plugin->info().name +
               "' was given " + Hex(plugin->info().registrationHandle, 8));
  }
  plugin->internals().info.kinds.push_back({type, signature});
  return 1;
}

void HostState::CheckReference(int slot, const char* name, uint32_t reference) {
  CallContext* context = CurrentContext();
  // Without a plug-in being called there is no expected number, so the check passes silently.
  if (context == nullptr || context->plugin == nullptr) return;
  uint32_t expected = context->plugin->info().referenceNumber;
  if (reference != expected) {
    Report(Severity::kError, ReportCode::kReferenceMismatch,
           std::string(name) + " (slot " + Int(slot) + ") received reference number " + Hex(reference, 8) +
               ", but the host is calling plug-in '" + context->plugin->info().name + "' (reference " +
               Hex(expected, 8) + ")");
  }
}

/* ---- memory -------------------------------------------------------------- */

void* HostState::DoAllocate(uint32_t byteCount) {
  CallContext* context = CurrentContext();
  EventRef e = ServiceEvent();
  if (e) e->Add("bytes", V::Int(byteCount));
  std::string refusal;
  // A non-empty refusal is both the flag that stops the allocation and the end of the report's
  // text. The single-block limit comes first, so the sum with the live bytes adds at most
  // kMaxAllocationBytes, and an injected fault is named only when neither limit applies.
  if (byteCount > kMaxAllocationBytes)
    refusal = " (a block may have at most " + Int(kMaxAllocationBytes) + " bytes)";
  else if (liveBlockBytes + byteCount > kMaxLiveAllocationBytes)
    refusal = " (" + Int(int64_t(liveBlockBytes)) + " bytes are live already, of at most " +
              Int(int64_t(kMaxLiveAllocationBytes)) + ")";
  else if (faults().nullAllocation)
    refusal = " (fault injected)";
  std::shared_ptr<void> guarded;
  void* block = refusal.empty() ? GuardedBlock(byteCount, &guarded) : nullptr;
  // Taken when GuardedBlock gives no block. Zero bytes become one, since malloc(0) may return
  // null, which would be reported as a failed allocation.
  if (refusal.empty() && block == nullptr) block = std::malloc(byteCount == 0 ? 1 : byteCount);
  // If refusal is empty here, malloc itself failed and the report ends without a reason.
  if (block == nullptr) {
    if (e) e->Add("result", V::Handle(HandleKind::kNull, 0, 0));
    Report(Severity::kError, ReportCode::kAllocationFailed, "HostAllocate(" + Int(byteCount) + ") returned null" + refusal);
    return nullptr;
  }
  liveBlockBytes += byteCount;
  std::memset(block, options().allocationFill, byteCount == 0 ? 1 : byteCount);
  Block info;
  // The size as requested, 0 for an empty block, so that DoFree subtracts just what was added to
  // liveBlockBytes.
  info.size = byteCount;
  info.plugin = context && context->plugin ? context->plugin->index() : -1;
  info.pluginName = context && context->plugin ? context->plugin->info().name : "";
  info.gauge = context && context->gauge ? context->gauge->index() : -1;
  info.frame = frame();
  info.number = nextBlock++;
  // Null for a block from malloc; DoFree relies on this to choose how the memory is released.
  info.guarded = std::move(guarded);
  blocks[block] = info;
  freedBlocks.erase(uintptr_t(block)); /* the address is live again */
  PointersChanged();
  if (e) e->Add("result", PointerValue(block));
  return block;
}

HostWord HostState::DoFree(void* block) {
  EventRef e = ServiceEvent();
  // The pointer is described while the block is still in blocks, before the erase below.
  if (e) e->Add("block", PointerValue(block));
  // Null is never a key in blocks or freedBlocks, so HostFree(null) is reported as an unknown free
  // and returns 0.
  auto it = blocks.find(block);
  if (it == blocks.end()) {
    /* Never handed to free(): a double or stray free must not take the host down. */
    if (freedBlocks.count(uintptr_t(block)) != 0)
      Report(Severity::kError, ReportCode::kDoubleFree, "HostFree of " + PointerName(block) + ", already freed");
    else
      Report(Severity::kError, ReportCode::kUnknownFree,
             "HostFree of " + PointerName(block) + ", which HostAllocate never returned");
    return 0;
  }
  if (e) e->Add("bytes", V::Int(int64_t(it->second.size)));
  freedBlocks[uintptr_t(block)] = it->second.number;
  liveBlockBytes -= it->second.size;
  // Read before the erase, which invalidates the iterator and drops the entry's share of the
  // guarded memory. Only memory from malloc may go to std::free afterwards.
  const bool guarded = it->second.guarded != nullptr;
  blocks.erase(it);
  PointersChanged();
  if (!guarded) std::free(block);
  return 1;
}

}  // namespace gauge_host
