/* @NAME@.cpp - a switch lamp: "ON" on green while the host's "SWCH" reads 1,
 * "OFF" on grey otherwise; a click on the upper half switches it on, on the
 * lower half off, with the switch sounds.
 *
 * Start here: the host calls DLLInit once, then InstantiateGauge for each
 * gauge line of the panel definition with this signature, ReadGaugeTag for
 * its keywords, DrawGauge every frame and GaugeMouseClick for every click.
 * The value shown belongs to the host and travels in the instance's message.
 */
#include <string.h>

#include "gauge/helpers.h"

namespace {

constexpr FourCC kSignature = MakeFourCC("@SIGNATURE@");
constexpr FourCC kTagSwitch = MakeFourCC("SWCH");

/* One per gauge on the panel, from the host's allocator; the message first. */
struct GaugeInstance {
  HostMessage message;
};

FontRecord font; /* shared by every instance; loaded once in DLLInit */

void GAUGE_CALL InstantiateGauge(FourCC type, FourCC signature, ObjectRecord** object) {
  if (type != kGaugeTypeCode || signature != kSignature) return;
  ObjectRecord* record = HostCreateObject();
  *object = record;
  if (record == nullptr) return;
  void* block = HostAllocate(sizeof(GaugeInstance));
  if (block != nullptr) memset(block, 0, sizeof(GaugeInstance));
  record->instance = block;
}

void GAUGE_CALL InitGaugeDefaults(ObjectRecord*) {}

int32_t GAUGE_CALL ReadGaugeTag(ObjectRecord* object, HostWord stream, FourCC keyword) {
  GaugeInstance* gauge = InstanceOf<GaugeInstance>(object);
  if (gauge == nullptr) return 0;
  return ReadMessageKeyword(keyword, stream, &gauge->message);
}

void GAUGE_CALL DrawGauge(ObjectRecord* object, Surface* surface) {
  GaugeInstance* gauge = InstanceOf<GaugeInstance>(object);
  if (gauge == nullptr) return;
  const bool on = SendGetInt(&gauge->message, kTagSwitch) == 1;
  FillSurface(surface, MakeRGB(24, 24, 24));
  FillRect(surface, 3, 3, int32_t(surface->width) - 3, int32_t(surface->height) - 3,
           on ? MakeRGB(30, 150, 60) : MakeRGB(70, 70, 70));
  HostDrawFontText(surface, &font, 10, 6, MakeRGB(255, 255, 255), on ? "ON" : "OFF");
  HostBlitSurface(surface);
}

int32_t GAUGE_CALL GaugeMouseClick(ObjectRecord* object, Surface* surface, int32_t x, int32_t y) {
  GaugeInstance* gauge = InstanceOf<GaugeInstance>(object);
  if (gauge == nullptr) return 1;
  const bool up = ClickQuadrant(surface, x, y) >= kQuadrantUpperRight;
  HostPlaySound(up ? "switchup.wav" : "switchdn.wav");
  SendSetInt(&gauge->message, kTagSwitch, up ? 1 : 0);
  return 1;
}

void GAUGE_CALL DestroyGauge(ObjectRecord* object) {
  GaugeInstance* gauge = InstanceOf<GaugeInstance>(object);
  if (gauge != nullptr) HostFree(gauge);
}

}  // namespace

GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registrationHandle) {
  strcpy(info->name, "@NAME@");
  strcpy(info->company, "");
  strcpy(info->author, "");
  strcpy(info->versionText, "0.1");
  strcpy(info->email, "");
  info->version = 1;
  callbacks->instantiateGauge = InstantiateGauge;
  callbacks->initGaugeDefaults = InitGaugeDefaults;
  callbacks->readGaugeTag = ReadGaugeTag;
  callbacks->drawGauge = DrawGauge;
  callbacks->gaugeMouseClick = GaugeMouseClick;
  callbacks->destroyGauge = DestroyGauge;
  strcpy(font.fileName, "FTASCI10.RAW");
  HostLoadFont(&font);
  HostRegisterGauge(registrationHandle, kGaugeTypeCode, kSignature);
  return 1;
}

GAUGE_EXPORT void GAUGE_CALL DLLKill(void) {}
