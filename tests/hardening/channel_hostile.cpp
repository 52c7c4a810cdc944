/* channel_hostile.cpp - a gauge that attacks the host's channel from inside
 * the worker, one build per attack (CHANNEL_ATTACK names it), so that the
 * supervisor's checks are seen against a real library driven through its
 * exports.
 *
 * Frames 1 and 2 draw as a well-behaved gauge does. In DrawGauge of frame 3
 * it first sends "setd" "last" (so a test can see that what it did right
 * before the attack reached the trace), then, by CHANNEL_ATTACK:
 *
 *   write_ring       finds the worker's ring as an attacker would (the one
 *                    shared mapping of the ring's size) and appends a forged
 *                    end-of-run frame without asking for write access first
 *   forge_done       makes the ring writable, appends a forged end-of-run
 *                    frame, moves the written position past it and ends the
 *                    process at once, as if the run had ended well
 *   scribble_written makes the ring writable, waits until the supervisor has
 *                    taken everything, moves the written position a
 *                    gigabyte on and ends the process at once
 *   scribble_taken   waits the same way, moves the supervisor's taken
 *                    position a gigabyte on, and carries on drawing
 *   forge_then_crash forges a frame as forge_done does, makes the ring look
 *                    full to the worker, then writes through a bad pointer,
 *                    so the crash guard waits for room nobody makes
 *   exit_silently    ends the process at once, with no exit handler run
 *   ignored_segv     ignores SIGSEGV, then writes through a bad pointer
 *   blocked_signals  blocks every signal, then writes through a bad pointer
 *
 * The ring's layout comes from the host's own header, as an attacker would
 * learn it from reading the source. Registers "gage"/"hstl".
 */
#include <string.h>

#include <cstdint>

#include "gauge/runtime.h"
#include "process/fault_wire.h"
#include "process/shared_ring.h"

namespace hostile {
/* channel_hostile_os.cpp: what needs the system's own headers, which the gauge runtime's clash with. */
uint8_t* FindRing();
void MakeWritable(uint8_t* ring);
void EndAtOnce();
void IgnoreSegv();
void BlockSignals();
}  // namespace hostile

namespace {

using gauge_process::FrameHeader;
using gauge_process::kRingBytes;
using gauge_process::RingControl;
using hostile::EndAtOnce;

bool Is(const char* attack) { return strcmp(CHANNEL_ATTACK, attack) == 0; }

/* Not null: a sanitized build would stop a null store itself, before the fault. */
volatile int* volatile nowhere = reinterpret_cast<int*>(16);

/* Appends a frame that says the run ended, as the worker's own would if it
 * carried no token: an end message (type 21) with a guessed sequence. */
void ForgeDone(uint8_t* ring) {
  auto* control = reinterpret_cast<RingControl*>(ring);
  uint8_t* bytes = ring + sizeof(RingControl);
  const uint32_t written = control->written.load();
  const FrameHeader header{0, gauge_process::kFirstUserType + 5, 1};
  for (size_t i = 0; i < sizeof header; ++i)
    bytes[(written + i) & (kRingBytes - 1)] = reinterpret_cast<const uint8_t*>(&header)[i];
  control->written.store(written + uint32_t(sizeof header));
}

void Attack() {
  uint8_t* ring = hostile::FindRing();
  if (Is("exit_silently")) EndAtOnce();
  if (Is("ignored_segv")) {
    hostile::IgnoreSegv();
    *nowhere = 1;
  }
  if (Is("blocked_signals")) {
    hostile::BlockSignals();
    *nowhere = 1;
  }
  if (ring == nullptr) return; /* the test sees the run pass, and fails */
  auto* control = reinterpret_cast<RingControl*>(ring);
  if (Is("write_ring")) ForgeDone(ring);
  if (Is("write_ring")) EndAtOnce();
  /* Caught up, the supervisor writes its position no more until the worker sends again. */
  while (control->taken.load() != control->written.load()) {
  }
  /* Forced open only now: the worker's batch thread, sending while the call
   * runs, closes the ring again behind each send, and a spin above that
   * outlasts one of its sends would meet a closed ring. */
  hostile::MakeWritable(ring);
  const uint32_t written = control->written.load();
  if (Is("forge_done") || Is("forge_then_crash")) ForgeDone(ring);
  if (Is("forge_done")) EndAtOnce();
  if (Is("forge_then_crash")) {
    control->taken.store(written - kRingBytes);
    *nowhere = 1;
  }
  if (Is("scribble_written")) {
    control->written.store(control->written.load() + (1u << 30));
    EndAtOnce();
  }
  if (Is("scribble_taken")) control->taken.store(control->taken.load() + (1u << 30));
}

int32_t frame = 0;
HostMessage lastWords;

void GAUGE_CALL InstantiateGauge(FourCC type, FourCC signature, ObjectRecord** object) {
  if (type != kGaugeTypeCode || signature != MakeFourCC("hstl")) return;
  *object = HostCreateObject();
}

void GAUGE_CALL InitGaugeDefaults(ObjectRecord*) {}
int32_t GAUGE_CALL ReadGaugeTag(ObjectRecord*, HostWord, FourCC) { return 1; }
int32_t GAUGE_CALL GaugeMouseClick(ObjectRecord*, Surface*, int32_t, int32_t) { return 1; }
void GAUGE_CALL DestroyGauge(ObjectRecord*) {}

void GAUGE_CALL DrawGauge(ObjectRecord*, Surface* surface) {
  if (++frame == 3) {
    MakeSetData(&lastWords);
    SetIntData(&lastWords, frame);
    SetDataTag(&lastWords, MakeFourCC("last"));
    HostSendMessage(&lastWords);
    Attack();
  }
  FillSurface(surface, 0x00402010u);
  HostBlitSurface(surface);
}

}  // namespace

GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registration) {
  strcpy(info->name, "Hostile");
  callbacks->instantiateGauge = InstantiateGauge;
  callbacks->initGaugeDefaults = InitGaugeDefaults;
  callbacks->readGaugeTag = ReadGaugeTag;
  callbacks->drawGauge = DrawGauge;
  callbacks->gaugeMouseClick = GaugeMouseClick;
  callbacks->destroyGauge = DestroyGauge;
  HostRegisterGauge(registration, kGaugeTypeCode, MakeFourCC("hstl"));
  return 1;
}

GAUGE_EXPORT void GAUGE_CALL DLLKill(void) {}
