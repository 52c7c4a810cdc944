/* fault.cpp - a test gauge that fails in the way, in the callback and in the
 * frame the environment asks for, so the engine's verdicts can be seen
 * against a real library driven through its exports.
 *
 * GAUGE_TEST_FAULT = "KIND:CALLBACK[:FRAME]", KIND one of crash (a write
 * to address 16), abort, throw (a C++ exception), exit (exit(0)),
 * hang (an endless loop), slow (returns after 90 ms of work: a fault only
 * under a shorter time budget), leak (a block never freed: an error report,
 * no fault), past (a write to the row just below the gauge's surface; in
 * DrawGauge and GaugeMouseClick), block (a write just past the end of a
 * 24-byte HostAllocate block), divide (an integer division by zero) or
 * overflow (endless recursion); CALLBACK one of DLLInit, InstantiateGauge,
 * InitGaugeDefaults, ReadGaugeTag, DrawGauge, GaugeMouseClick,
 * DestroyGauge, DLLKill; FRAME (DrawGauge, GaugeMouseClick) the frame it
 * fails in, default 1. Unset: a well-behaved gauge.
 *
 * A build made with FAULT_BUILD="KIND:CALLBACK[:FRAME]" fails that way when
 * the environment names no fault, so a test can put a failing build and a
 * good one over each other under a host that stays up.
 *
 * Just before failing it sends "setd" "last" with the frame, so a test can
 * see that what the plug-in did right before the fault reached the trace.
 * Registers "gage"/"falt".
 */
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <stdexcept>

#include "gauge/runtime.h"

namespace {

struct GaugeInstance {
  HostMessage message;
  int32_t frame;
};

char kind[16];
char callback[32];
int32_t faultFrame = 1;
HostMessage lastWords;

void ReadFault() {
  const char* text = getenv("GAUGE_TEST_FAULT");
#ifdef FAULT_BUILD
  if (text == nullptr) text = FAULT_BUILD;
#endif
  if (text == nullptr) return;
  const char* colon = strchr(text, ':');
  if (colon == nullptr || size_t(colon - text) >= sizeof kind) return;
  memcpy(kind, text, size_t(colon - text));
  const char* name = colon + 1;
  const char* second = strchr(name, ':');
  const size_t length = second != nullptr ? size_t(second - name) : strlen(name);
  if (length >= sizeof callback) return;
  memcpy(callback, name, length);
  if (second != nullptr) faultFrame = atoi(second + 1);
}

/* Not null: a sanitized build would stop a null store itself, before the fault. */
volatile int* volatile nowhere = reinterpret_cast<int*>(16);
volatile int spin = 1;
volatile int zero = 0;
Surface* drawing = nullptr; /* the surface of the callback under way, for "past" */

/* Each fault is a line of its own, so a verdict's line tells which one ran,
 * and the faults of their own functions stay functions of their own on both
 * targets (the Windows reader of debug information names no inlined calls). */
#define FAULT_FUNCTION __attribute__((noinline))
FAULT_FUNCTION int Recurse(int depth) {
  volatile char room[256];
  room[0] = char(depth);
  return depth == -1 ? room[0] : Recurse(depth + 1) + room[0];
}

FAULT_FUNCTION void WritePastSurface(Surface* surface) {
  surface->pixels[size_t(surface->height) * size_t(surface->pitch) + 3] = 0x00FF0000u;
}

FAULT_FUNCTION void WritePastBlock() {
  auto* block = static_cast<volatile uint8_t*>(HostAllocate(24));
  if (block != nullptr) block[32] = 1;
}

void Fail() {
  if (strcmp(kind, "crash") == 0) *nowhere = 1;
  if (strcmp(kind, "past") == 0 && drawing != nullptr) WritePastSurface(drawing);
  if (strcmp(kind, "block") == 0) WritePastBlock();
  if (strcmp(kind, "divide") == 0) spin = 100 / zero;
  if (strcmp(kind, "overflow") == 0) spin = Recurse(0);
  if (strcmp(kind, "abort") == 0) abort();
  if (strcmp(kind, "throw") == 0) throw std::runtime_error("the fault gauge threw");
  if (strcmp(kind, "exit") == 0) exit(0);
  if (strcmp(kind, "leak") == 0) HostAllocate(8);
  if (strcmp(kind, "hang") == 0)
    while (spin != 0) {
    }
  if (strcmp(kind, "slow") == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(90);
    while (std::chrono::steady_clock::now() < until && spin != 0) {
    }
  }
}

/* Fails when this is the callback (and, for per-frame callbacks, the frame) asked for. */
void MaybeFail(const char* here, int32_t frame = 1) {
  if (strcmp(callback, here) != 0 || frame != faultFrame) return;
  MakeSetData(&lastWords);
  SetIntData(&lastWords, frame);
  SetDataTag(&lastWords, MakeFourCC("last"));
  HostSendMessage(&lastWords);
  Fail();
}

GaugeInstance* InstanceOf(ObjectRecord* object) { return static_cast<GaugeInstance*>(object->instance); }

void GAUGE_CALL InstantiateGauge(FourCC type, FourCC signature, ObjectRecord** object) {
  if (type != kGaugeTypeCode || signature != MakeFourCC("falt")) return;
  MaybeFail("InstantiateGauge");
  ObjectRecord* record = HostCreateObject();
  *object = record;
  if (record != nullptr) record->instance = HostAllocate(sizeof(GaugeInstance));
}

void GAUGE_CALL InitGaugeDefaults(ObjectRecord* object) {
  MaybeFail("InitGaugeDefaults");
  if (GaugeInstance* gauge = InstanceOf(object)) memset(gauge, 0, sizeof *gauge);
}

int32_t GAUGE_CALL ReadGaugeTag(ObjectRecord*, HostWord, FourCC) {
  MaybeFail("ReadGaugeTag");
  return 1;
}

void GAUGE_CALL DrawGauge(ObjectRecord* object, Surface* surface) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr) return;
  ++gauge->frame;
  drawing = surface;
  MaybeFail("DrawGauge", gauge->frame);
  FillSurface(surface, 0x00204060u);
  HostBlitSurface(surface);
}

int32_t GAUGE_CALL GaugeMouseClick(ObjectRecord* object, Surface* surface, int32_t, int32_t) {
  GaugeInstance* gauge = InstanceOf(object);
  drawing = surface;
  if (gauge != nullptr) MaybeFail("GaugeMouseClick", gauge->frame);
  return 1;
}

void GAUGE_CALL DestroyGauge(ObjectRecord* object) {
  MaybeFail("DestroyGauge");
  if (object->instance != nullptr) HostFree(object->instance);
}

}  // namespace

GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registration) {
  ReadFault();
  strcpy(info->name, "Fault");
  callbacks->instantiateGauge = InstantiateGauge;
  callbacks->initGaugeDefaults = InitGaugeDefaults;
  callbacks->readGaugeTag = ReadGaugeTag;
  callbacks->drawGauge = DrawGauge;
  callbacks->gaugeMouseClick = GaugeMouseClick;
  callbacks->destroyGauge = DestroyGauge;
  HostRegisterGauge(registration, kGaugeTypeCode, MakeFourCC("falt"));
  MaybeFail("DLLInit");
  return 1;
}

GAUGE_EXPORT void GAUGE_CALL DLLKill(void) { MaybeFail("DLLKill"); }
