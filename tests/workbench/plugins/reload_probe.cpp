/* reload_probe.cpp - a gauge plug-in built twice, differing only in colour,
 * so the workbench tests can put one build over the other under a running
 * view and see which one draws.
 *
 * Registers "gage"/"rlpr". Every DrawGauge asks for the integer tag "cnt "
 * and stores it again plus one (so the data store's history shows in every
 * frame, across reloads), sends "setd" "tint" with the value of its "tint"
 * keyword, then fills its surface with PROBE_COLOUR and blits it. A click
 * sends "setd" "clkx" with the x coordinate. "tint" (HostReadInt) is the one
 * keyword it accepts.
 */
#include <string.h>

#include "gauge/runtime.h"

#ifndef PROBE_COLOUR
#error "build with PROBE_COLOUR=0x00RRGGBB"
#endif

namespace {

struct GaugeInstance {
  HostMessage message;
  int32_t tint;
};

void Send(HostMessage* m, FourCC id, FourCC tag, int32_t value) {
  memset(m, 0, sizeof *m);
  m->id = id;
  SetIntData(m, value);
  SetDataTag(m, tag);
  HostSendMessage(m);
}

GaugeInstance* InstanceOf(ObjectRecord* object) {
  return object != nullptr ? static_cast<GaugeInstance*>(object->instance) : nullptr;
}

void GAUGE_CALL InstantiateGauge(FourCC type, FourCC signature, ObjectRecord** object) {
  if (type != kGaugeTypeCode || signature != MakeFourCC("rlpr")) return;
  ObjectRecord* record = HostCreateObject();
  *object = record;
  if (record != nullptr) record->instance = HostAllocate(sizeof(GaugeInstance));
}

void GAUGE_CALL InitGaugeDefaults(ObjectRecord* object) {
  if (GaugeInstance* gauge = InstanceOf(object)) memset(gauge, 0, sizeof *gauge);
}

int32_t GAUGE_CALL ReadGaugeTag(ObjectRecord* object, HostWord stream, FourCC keyword) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr || keyword != MakeFourCC("tint")) return 0;
  HostReadInt(&gauge->tint, stream);
  return 1;
}

void GAUGE_CALL DrawGauge(ObjectRecord* object, Surface* surface) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr) return;
  HostMessage* m = &gauge->message;
  Send(m, kMessageGetData, MakeFourCC("cnt "), 0);
  Send(m, kMessageSetData, MakeFourCC("cnt "), GetIntData(m) + 1);
  Send(m, kMessageSetData, MakeFourCC("tint"), gauge->tint);
  FillSurface(surface, PROBE_COLOUR);
  HostBlitSurface(surface);
}

int32_t GAUGE_CALL GaugeMouseClick(ObjectRecord* object, Surface*, int32_t x, int32_t) {
  if (GaugeInstance* gauge = InstanceOf(object)) Send(&gauge->message, kMessageSetData, MakeFourCC("clkx"), x);
  return 1;
}

void GAUGE_CALL DestroyGauge(ObjectRecord* object) {
  if (object->instance != nullptr) HostFree(object->instance);
}

}  // namespace

GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registration) {
  strcpy(info->name, "Reload probe");
  callbacks->instantiateGauge = InstantiateGauge;
  callbacks->initGaugeDefaults = InitGaugeDefaults;
  callbacks->readGaugeTag = ReadGaugeTag;
  callbacks->drawGauge = DrawGauge;
  callbacks->gaugeMouseClick = GaugeMouseClick;
  callbacks->destroyGauge = DestroyGauge;
  HostRegisterGauge(registration, kGaugeTypeCode, MakeFourCC("rlpr"));
  return 1;
}

GAUGE_EXPORT void GAUGE_CALL DLLKill(void) {}
