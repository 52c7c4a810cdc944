/* broken_gauge.cpp - a small gauge with one deliberate fault, chosen when it
 * is built, for the validator's tests. Each fault is one the validator has a
 * check for; with no fault defined it is a correct gauge.
 *   BROKEN_CRASH        DrawGauge writes to an address in the first page (not
 *                       null itself, which a sanitized build reports first)
 *   BROKEN_HANG         DrawGauge never returns
 *   BROKEN_LATE_HANG    DrawGauge never returns from its 20th call on (in a
 *                       later frame than the first)
 *   BROKEN_OUT_OF_BOUNDS DrawGauge writes the word just past the pixel memory
 *   BROKEN_ROW_PAST     DrawGauge writes a whole row just below the last one
 *   BROKEN_RESIDENT     the library keeps itself loaded once loaded (as a
 *                       library with unique symbols does), and its version
 *                       text counts the DLLInit calls of the process: "inits N"
 *                       (past the surface, and past a word of guard too)
 *   BROKEN_LEAK         DestroyGauge keeps the instance block
 *   BROKEN_DOUBLE_FREE  DestroyGauge frees the block twice
 *   BROKEN_UNINITIALISED the fill colour is never set, so it is whatever the
 *                       allocator left in the block
 *   BROKEN_NO_CLICK     DLLInit leaves the GaugeMouseClick word unwritten
 */
#include <stdio.h>
#include <string.h>
#if defined(BROKEN_RESIDENT) && defined(_WIN32)
/* Declared here, not from windows.h, whose FillRect is not the SDK's. */
extern "C" __declspec(dllimport) int __stdcall GetModuleHandleExA(unsigned long flags, const char* name, void** module);
#elif defined(BROKEN_RESIDENT)
#include <dlfcn.h>
#endif

#include "gauge/runtime.h"

namespace {

constexpr FourCC kSignature = MakeFourCC("brkn");
constexpr FourCC kTag = MakeFourCC("BRKN");

struct Instance {
  HostMessage message;
  uint32_t colour;
  int32_t clicks;
};

FontRecord font;

Instance* InstanceOf(ObjectRecord* object) { return object ? static_cast<Instance*>(object->instance) : nullptr; }

void GAUGE_CALL Instantiate(FourCC type, FourCC signature, ObjectRecord** object) {
  if (type != kGaugeTypeCode || signature != kSignature) return;
  ObjectRecord* record = HostCreateObject();
  *object = record;
  if (record == nullptr) return;
  void* block = HostAllocate(sizeof(Instance));
#if !defined(BROKEN_UNINITIALISED)
  if (block != nullptr) memset(block, 0, sizeof(Instance));
#endif
  record->instance = block;
}

void GAUGE_CALL Defaults(ObjectRecord* object) {
  Instance* gauge = InstanceOf(object);
  if (gauge == nullptr) return;
#if !defined(BROKEN_UNINITIALISED)
  gauge->colour = MakeRGB(0, 80, 160);
#endif
  gauge->clicks = 0;
}

int32_t GAUGE_CALL ReadTag(ObjectRecord* object, HostWord stream, FourCC keyword) {
  Instance* gauge = InstanceOf(object);
  if (gauge == nullptr || keyword != MakeFourCC("mesg")) return 0;
  HostReadMessage(&gauge->message, stream);
  gauge->message.id = kMessageGetData;
  return 1;
}

void GAUGE_CALL Draw(ObjectRecord* object, Surface* surface) {
  Instance* gauge = InstanceOf(object);
  if (gauge == nullptr) return;
#if defined(BROKEN_CRASH)
  volatile uintptr_t wild = 16; /* read at run time, so the compiler cannot see the fault coming */
  *reinterpret_cast<volatile uint32_t*>(uintptr_t(wild)) = gauge->colour;
#endif
#if defined(BROKEN_LATE_HANG)
  static unsigned draws = 0;
  if (++draws >= 20) {
    volatile unsigned spin = 0;
    for (;;) {
      spin = spin + 1u;
    }
  }
#endif
#if defined(BROKEN_HANG)
  /* Unsigned, so the count wraps instead of overflowing: a sanitized build
   * must see the same endless loop, not an undefined-behaviour report. */
  volatile unsigned spin = 0;
  for (;;) {
    spin = spin + 1u;
  }
#endif
  SetIntData(&gauge->message, 0);
  SetDataTag(&gauge->message, kTag);
  MakeGetData(&gauge->message);
  HostSendMessage(&gauge->message);
  FillSurface(surface, gauge->colour + uint32_t(GetIntData(&gauge->message)) + uint32_t(gauge->clicks));
#if defined(BROKEN_OUT_OF_BOUNDS)
  if (surface->pixels != nullptr) surface->pixels[size_t(surface->pitch) * surface->height] = 0x00FF00FFu;
#endif
#if defined(BROKEN_ROW_PAST)
  if (surface->pixels != nullptr)
    for (uint32_t x = 0; x < surface->width; ++x) surface->pixels[size_t(surface->pitch) * surface->height + x] = 0x00FF00FFu;
#endif
  HostDrawFontText(surface, &font, 1, 1, MakeRGB(255, 255, 255), "B");
  HostBlitSurface(surface);
}

[[maybe_unused]] int32_t GAUGE_CALL Click(ObjectRecord* object, Surface*, int32_t, int32_t) {
  Instance* gauge = InstanceOf(object);
  if (gauge != nullptr) ++gauge->clicks;
  return 1;
}

void GAUGE_CALL Destroy(ObjectRecord* object) {
  Instance* gauge = InstanceOf(object);
  if (gauge == nullptr) return;
#if !defined(BROKEN_LEAK)
  HostFree(gauge);
#endif
#if defined(BROKEN_DOUBLE_FREE)
  HostFree(gauge);
#endif
}

}  // namespace

int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registration) {
  strcpy(info->name, "Broken test gauge");
  strcpy(info->company, "Gauge SDK tests");
  strcpy(info->author, "Gauge SDK tests");
#if defined(BROKEN_RESIDENT)
  static int inits = 0;
  snprintf(info->versionText, sizeof info->versionText, "inits %d", ++inits);
#if defined(_WIN32)
  void* self = nullptr;
  const unsigned long pin = 0x1, fromAddress = 0x4; /* GET_MODULE_HANDLE_EX_FLAG_PIN, _FROM_ADDRESS */
  GetModuleHandleExA(pin | fromAddress, reinterpret_cast<const char*>(&DLLInit), &self);
#else
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&DLLInit), &self) != 0 && self.dli_fname != nullptr)
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
#else
  strcpy(info->versionText, "1");
#endif
  strcpy(info->email, "tests@gauge-sdk.example.org");
  info->version = 1;
  callbacks->instantiateGauge = Instantiate;
  callbacks->initGaugeDefaults = Defaults;
  callbacks->readGaugeTag = ReadTag;
  callbacks->drawGauge = Draw;
#if !defined(BROKEN_NO_CLICK)
  callbacks->gaugeMouseClick = Click;
#endif
  callbacks->destroyGauge = Destroy;
  strcpy(font.fileName, "FTASCI10.RAW");
  HostLoadFont(&font);
  HostRegisterGauge(registration, kGaugeTypeCode, kSignature);
  return 1;
}

void GAUGE_CALL DLLKill(void) {}
