/* gauge_skeleton.h - the gauge life cycle both sample plug-ins share.
 *
 * A sample defines its GaugeInstance (a HostMessage first, then maxValue,
 * minValue and stepValue, all floats or all int32_t), its signature code and
 * its draw and click callbacks, and takes the rest from here:
 *
 *   callbacks->instantiateGauge = sample::InstantiateGauge<GaugeInstance, kSignature>;
 *   callbacks->readGaugeTag = sample::ReadGaugeTag<GaugeInstance, kKeywordMax, kKeywordMin>;
 *   callbacks->destroyGauge = sample::DestroyGauge<GaugeInstance>;
 *   sample::LoadGaugeFiles(&font, &panelBitmap, "my_panel.pbg", registrationHandle, kSignature);
 *   sample::SendGet(&gauge->message, MakeFourCC("TAG "), sample::Primed::kReal);
 *
 * Header-only: each plug-in compiles its own copy, so nothing is shared
 * between plug-in libraries at run time.
 */
#ifndef GAUGE_SAMPLES_GAUGE_SKELETON_H
#define GAUGE_SAMPLES_GAUGE_SKELETON_H

#include <string.h>

#include "gauge/runtime.h"

namespace sample {

constexpr FourCC kKeywordStep = MakeFourCC("step");
constexpr FourCC kKeywordMessage = MakeFourCC("mesg");

/* The gauge's block, or null for an object the host could not give one. */
template <typename Instance>
Instance* InstanceOf(ObjectRecord* object) {
  return object != nullptr ? static_cast<Instance*>(object->instance) : nullptr;
}

/* Creates the gauge only for its own type and signature. The host's null
 * object or null block is passed on, never written through; the block is
 * cleared so that a panel without "mesg" never sends the allocator's
 * leftovers to the host. */
template <typename Instance, FourCC Signature>
void GAUGE_CALL InstantiateGauge(FourCC typeCode, FourCC signatureCode, ObjectRecord** object) {
  if (typeCode != kGaugeTypeCode || signatureCode != Signature) return;
  ObjectRecord* record = HostCreateObject();
  *object = record;
  if (record == nullptr) return;
  void* block = HostAllocate(sizeof(Instance));
  if (block != nullptr) memset(block, 0, sizeof(Instance));
  record->instance = block;
}

inline void ReadNumber(float* destination, HostWord stream) { HostReadFloat(destination, stream); }
inline void ReadNumber(int32_t* destination, HostWord stream) { HostReadInt(destination, stream); }

/* 1 for the gauge's four keywords (value read into the instance), 0 for any other. */
template <typename Instance, FourCC MaxKeyword, FourCC MinKeyword>
int32_t GAUGE_CALL ReadGaugeTag(ObjectRecord* object, HostWord stream, FourCC keyword) {
  Instance* gauge = InstanceOf<Instance>(object);
  if (gauge == nullptr) return 0;
  int32_t known = 1;
  switch (keyword) {
    case MaxKeyword: ReadNumber(&gauge->maxValue, stream); break;
    case MinKeyword: ReadNumber(&gauge->minValue, stream); break;
    case kKeywordStep: ReadNumber(&gauge->stepValue, stream); break;
    case kKeywordMessage:
      HostReadMessage(&gauge->message, stream);
      gauge->message.id = kMessageGetData; /* whatever request the definition named */
      break;
    default: known = 0; break;
  }
  return known;
}

/* Gives the block back; the object record stays the host's. */
template <typename Instance>
void GAUGE_CALL DestroyGauge(ObjectRecord* object) {
  Instance* gauge = InstanceOf<Instance>(object);
  if (gauge != nullptr) HostFree(gauge);
}

/* The tail of DLLInit: the font, the registration, then the panel bitmap. */
inline void LoadGaugeFiles(FontRecord* font, BitmapRecord* panelBitmap, const char* bitmapName,
                           HostWord registrationHandle, FourCC signature) {
  strcpy(font->fileName, "FTASCI10.RAW");
  HostLoadFont(font);
  HostRegisterGauge(registrationHandle, kGaugeTypeCode, signature);
  strcpy(panelBitmap->fileName, bitmapName);
  HostLoadBitmap(panelBitmap);
}

/* A get: primes the value with zero of the wanted type (what an unanswered
 * get reads back), sets the tag and the id, and sends; the caller reads the
 * answer with GetRealData or GetIntData. */
enum class Primed { kReal, kInt };
inline void SendGet(HostMessage* message, FourCC tag, Primed primed) {
  if (primed == Primed::kReal) {
    SetRealData(message, 0.0f);
  } else {
    SetIntData(message, 0);
  }
  SetDataTag(message, tag);
  MakeGetData(message);
  HostSendMessage(message);
}

/* A set of an integer. */
inline void SendSetInt(HostMessage* message, FourCC tag, int32_t value) {
  MakeSetData(message);
  SetIntData(message, value);
  SetDataTag(message, tag);
  HostSendMessage(message);
}

/* Which quadrant a click falls in: +1 left of the half width, +2 above the
 * half height (a click on a half line counts to the larger half). */
inline int ClickQuadrant(const Surface* surface, int32_t x, int32_t y) {
  const int32_t halfWidth = int32_t(surface->width >> 1);
  const int32_t halfHeight = int32_t(surface->height >> 1);
  return (x < halfWidth ? 1 : 0) + (y < halfHeight ? 2 : 0);
}

}  // namespace sample

#endif
