/* probe.cpp - a test plug-in that misbehaves on request, so the host's
 * diagnostics can be seen against a real library driven through its exports.
 *
 * Built with add_gauge_plugin (the real runtime and forwarders). It registers
 * "gage"/"prob" and "gage"/"none"; InstantiateGauge creates a gauge only for
 * "prob" ("none" is registered but writes no object). Every DrawGauge first
 * asks the host for the integer tag "act " and performs that action (see
 * Action below), then fills the surface with kFill and blits it, except for
 * action kNoBlit. A click sends "setd" "clkx"/"clky" with the coordinates.
 * Keywords: "intv" (HostReadInt), "flov" (HostReadFloat), "mesg"
 * (HostReadMessage); every other keyword is refused.
 */
#include <string.h>

#include "gauge/abi/services.hpp"
#include "gauge/runtime.h"

namespace {

// Registers two gauge types and lets the host pick, by message, which deliberate wrong call a draw
// makes. DLLInit fills the callback table, loads the shared font and bitmap and registers both
// signatures; the host then works through the callbacks. InstantiateGauge hangs a GaugeInstance on
// the object record, and the later callbacks reach it through InstanceOf. DrawGauge asks for an
// action, hands the answer to Act, then normally fills and blits the surface. Requests and results
// share the instance's one message, so an answer must be read before the next Send.
constexpr uint32_t kFill = 0x00336699u;

enum Action : int32_t {
  kNone = 0,
  kDoubleFree = 1,
  kUnknownFree = 2,
  kLeak = 3,
  kUnprovided = 4,
  kRefusedNames = 5,
  kMissingBitmap = 6,
  kDrawAfterFree = 7,
  kOutsideSurface = 8,
  kSurfaceRecord = 9,
  kSounds = 10,
  kForeignSurface = 11,
  kAllocationFill = 12,
  kVehicle = 13,
  kWrongReference = 14,
  kNoBlit = 15,
  kOddRequest = 16,
  kHugeAllocations = 17,
  kOtherRecord = 18, /* writes the height of the Surface record last drawn before this one */
  kReallocate = 19,  /* allocates, frees, and does the same again: the allocator may give the address back */
};

struct GaugeInstance {
  HostMessage message;
  int32_t intValue;
  float floatValue;
};

FontRecord font;
BitmapRecord bitmap;
uint32_t strayWord;
Surface* lastDrawn; /* the record of the gauge drawn last, kept as a plug-in might */

// Serves gets as well as sets. For a get, value primes the data, so a message that comes back
// untouched still reads as that value.
void Send(HostMessage* m, FourCC id, FourCC tag, int32_t value) {
  m->id = id;
  SetIntData(m, value);
  SetDataTag(m, tag);
  HostSendMessage(m);
}

void SendReal(HostMessage* m, FourCC tag, double value) {
  MakeSetData(m);
  m->dataType = kDataTypeReal;
  m->realData = value;
  SetDataTag(m, tag);
  HostSendMessage(m);
}

GaugeInstance* InstanceOf(ObjectRecord* object) { return static_cast<GaugeInstance*>(object->instance); }

void GAUGE_CALL InstantiateGauge(FourCC type, FourCC signature, ObjectRecord** object) {
  if (type != kGaugeTypeCode || signature != MakeFourCC("prob")) return;
  ObjectRecord* record = HostCreateObject();
  *object = record;
  // If this allocation fails the object exists with a null instance, the state the null checks in
  // the other callbacks are there for.
  if (record != nullptr) record->instance = HostAllocate(sizeof(GaugeInstance));
}

void GAUGE_CALL InitGaugeDefaults(ObjectRecord* object) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr) return;
  // HostAllocate runs no constructor, so this gives the message and both values their first
  // defined contents. intValue then becomes -1, which tells an "intv" that was never read from one
  // read as 0.
  memset(gauge, 0, sizeof *gauge);
  gauge->intValue = -1;
}

int32_t GAUGE_CALL ReadGaugeTag(ObjectRecord* object, HostWord stream, FourCC keyword) {
  GaugeInstance* gauge = InstanceOf(object);
  if (keyword == MakeFourCC("intv")) HostReadInt(&gauge->intValue, stream);
  else if (keyword == MakeFourCC("flov")) HostReadFloat(&gauge->floatValue, stream);
  else if (keyword == MakeFourCC("mesg")) HostReadMessage(&gauge->message, stream);
  else return 0;
  return 1;
}

void Act(int32_t action, GaugeInstance* gauge, Surface* surface) {
  HostMessage* m = &gauge->message;
  switch (action) {
    case kDoubleFree: {
      void* block = HostAllocate(16);
      HostFree(block);
      HostFree(block);
      break;
    }
    case kUnknownFree: HostFree(&strayWord); break;
    case kReallocate:
      for (int i = 0; i < 3; ++i) HostFree(HostAllocate(16));
      break;
    case kLeak: HostAllocate(24); break;
    case kUnprovided: {
      HostService001(1, 2);
      HostService001(3, 4);
      HostService073(7, 8, 9);
      HostRecord24 r = HostService184(5);
      HostRecord12 argument = {{1, 2, 3}};
      HostService244(argument);
      HostService002(0x42);
      Send(m, kMessageSetData, MakeFourCC("r184"), int32_t(r.word[0] | r.word[5]));
      break;
    }
    case kRefusedNames: {
      static BitmapRecord bad[4];
      strcpy(bad[0].fileName, "../ab_panel_l.pbg");
      strcpy(bad[1].fileName, "sub/ab_panel_l.pbg");
      strcpy(bad[2].fileName, "sub\\ab_panel_l.pbg");
      memset(bad[3].fileName, 'a', sizeof bad[3].fileName); /* no terminator */
      for (BitmapRecord& record : bad) HostLoadBitmap(&record);
      HostPlaySound("../switchup.wav");
      break;
    }
    case kMissingBitmap: {
      static BitmapRecord missing;
      strcpy(missing.fileName, "nothere.pbg");
      HostLoadBitmap(&missing);
      HostDrawBitmap(surface, &missing, 0, 0, 0);
      HostDrawBitmap(surface, &missing, 0, 0, 0);
      break;
    }
    case kDrawAfterFree: {
      static BitmapRecord once;
      strcpy(once.fileName, "ab_panel_l.pbg");
      HostLoadBitmap(&once);
      HostFreeBitmap(&once);
      HostDrawBitmap(surface, &once, 0, 0, 0);
      HostFreeBitmap(&once);
      break;
    }
    case kOutsideSurface:
      surface->pixels[-1] = 0x11111111u;
      surface->pixels[surface->pitch * surface->height] = 0x22222222u;
      surface->pixels[surface->pitch * surface->height + 1] = 0x22222222u;
      break;
    case kSurfaceRecord: surface->width = 1; break;
    case kOtherRecord:
      if (lastDrawn != nullptr && lastDrawn != surface) lastDrawn->height = 1;
      break;
    case kSounds:
      HostPlaySound("switchup.wav");
      HostPlaySound("missing.wav");
      HostPlaySound("missing.wav");
      break;
    case kForeignSurface: {
      uint32_t pixels[4] = {};
      Surface foreign = {pixels, 2, 2, 2};
      HostBlitSurface(&foreign);
      HostDrawBitmap(&foreign, &bitmap, 0, 0, 0);
      break;
    }
    case kAllocationFill: {
      uint32_t* block = static_cast<uint32_t*>(HostAllocate(8));
      Send(m, kMessageSetData, MakeFourCC("fill"), int32_t(block[0]));
      HostFree(block);
      break;
    }
    case kVehicle: {
      static VehicleRecord vehicle = {0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu};
      float a = -1.5f;
      int32_t b = -7;
      HostGetUserVehicle(&vehicle);
      HostVehicleQueryA(&vehicle, &a);
      HostVehicleQueryB(&vehicle, &b);
      SendReal(m, MakeFourCC("vqa "), double(a));
      Send(m, kMessageSetData, MakeFourCC("vqb "), b);
      Send(m, kMessageSetData, MakeFourCC("vid "), int32_t(vehicle.vehicleId));
      Send(m, kMessageSetData, MakeFourCC("vfrm"), int32_t(vehicle.frame));
      break;
    }
    case kWrongReference:
      /* Straight through the table with a number that is not ours. */
      reinterpret_cast<HostSlot<0>::Service>(HostFunctionTable[0])(0x1234u);
      break;
    case kHugeAllocations: {
      /* 4 GiB in one block, then 32 MiB blocks until the host says no; how many it granted goes to "allc". */
      void* blocks[9] = {};
      int32_t granted = HostAllocate(0xFFFFFFFFu) == nullptr ? 0 : -1;
      while (granted >= 0 && granted < 9 && (blocks[granted] = HostAllocate(32u << 20)) != nullptr) ++granted;
      for (void* block : blocks)
        if (block != nullptr) HostFree(block);
      Send(&gauge->message, kMessageSetData, MakeFourCC("allc"), granted);
      break;
    }
    case kOddRequest:
      Send(m, MakeFourCC("xxxx"), MakeFourCC("odd1"), 5);
      Send(m, MakeFourCC("xxxx"), MakeFourCC("odd2"), 6);
      break;
    default: break;
  }
}

void GAUGE_CALL DrawGauge(ObjectRecord* object, Surface* surface) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr) return;
  HostMessage* m = &gauge->message;
  Send(m, kMessageGetData, MakeFourCC("act "), 0);
  int32_t action = GetIntData(m);
  Act(action, gauge, surface);
  lastDrawn = surface;
  if (action == kSurfaceRecord) return; /* the record is not ours to use any more */
  FillSurface(surface, action == kNoBlit ? 0x00FF00FFu : kFill);
  if (action != kNoBlit) HostBlitSurface(surface);
}

int32_t GAUGE_CALL GaugeMouseClick(ObjectRecord* object, Surface*, int32_t x, int32_t y) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr) return 1;
  Send(&gauge->message, kMessageSetData, MakeFourCC("clkx"), x);
  Send(&gauge->message, kMessageSetData, MakeFourCC("clky"), y);
  return 1;
}

void GAUGE_CALL DestroyGauge(ObjectRecord* object) {
  if (object->instance != nullptr) HostFree(object->instance);
}

}  // namespace

GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registration) {
  lastDrawn = nullptr; /* a library loaded again may keep its statics */
  strcpy(info->name, "Probe");
  info->version = 7;
  callbacks->instantiateGauge = InstantiateGauge;
  callbacks->initGaugeDefaults = InitGaugeDefaults;
  callbacks->readGaugeTag = ReadGaugeTag;
  callbacks->drawGauge = DrawGauge;
  callbacks->gaugeMouseClick = GaugeMouseClick;
  callbacks->destroyGauge = DestroyGauge;
  strcpy(font.fileName, "FTASCI10.RAW");
  HostLoadFont(&font);
  HostRegisterGauge(registration, kGaugeTypeCode, MakeFourCC("prob"));
  HostRegisterGauge(registration, kGaugeTypeCode, MakeFourCC("none"));
  strcpy(bitmap.fileName, "ab_panel_l.pbg");
  HostLoadBitmap(&bitmap);
  return 1;
}

GAUGE_EXPORT void GAUGE_CALL DLLKill(void) { HostFreeBitmap(&bitmap); }
