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
 *
 * The gets, sets, keyword readers and the quadrant come from gauge/helpers.h.
 *
 * Header-only: each plug-in compiles its own copy, so nothing is shared
 * between plug-in libraries at run time.
 */
#ifndef GAUGE_SAMPLES_GAUGE_SKELETON_H
#define GAUGE_SAMPLES_GAUGE_SKELETON_H

#include <string.h>

#include "gauge/helpers.h"

namespace sample {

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

/* 1 for the gauge's four keywords (value read into the instance), 0 for any other. */
template <typename Instance, FourCC MaxKeyword, FourCC MinKeyword>
int32_t GAUGE_CALL ReadGaugeTag(ObjectRecord* object, HostWord stream, FourCC keyword) {
  Instance* gauge = InstanceOf<Instance>(object);
  if (gauge == nullptr) return 0;
  if (ReadLimitKeyword(keyword, stream, MaxKeyword, MinKeyword, &gauge->maxValue, &gauge->minValue, &gauge->stepValue))
    return 1;
  return ReadMessageKeyword(keyword, stream, &gauge->message);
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

}  // namespace sample

#endif
