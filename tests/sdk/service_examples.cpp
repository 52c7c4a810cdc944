/* service_examples.cpp - the authoring guide's example of each host service,
 * taken from the sample gauges and compiled by every build against the
 * runtime's headers, so that a forwarder renamed or retyped breaks this file
 * as it would break a gauge.
 *
 * gauge-reference copies the text between a line
 *   // [example GROUP: Service1 Service2 ...]
 * and the next line "// [example end]" into docs/gauge-authoring.md, under
 * the heading GROUP beside the contracts of the services named, in the order
 * the examples stand here. Every named service of the slot table is named by
 * exactly one example, and each example calls every service it names. What
 * lies outside the markers (the namespaces, the using lines) is scaffolding
 * the guide leaves out.
 */
#include <string.h>

#include "gauge/helpers.h"

namespace examples {

/* The instance the samples keep per gauge: the message first. */
struct GaugeInstance {
  HostMessage message;
  float maxValue;
  float minValue;
  float stepValue;
};

namespace vehicle {
// [example Vehicle values: HostGetUserVehicle HostVehicleQueryA HostVehicleQueryB]
VehicleRecord vehicle; /* one static for every instance: its contents are the host's */

/* The auto-brake stays on while query A reads at least 30; NaN releases it too. */
bool AutobrakeMayStayOn() {
  float value = 0.0f; /* primed: a host without the value writes nothing */
  HostGetUserVehicle(&vehicle); /* afresh every frame, before the queries */
  HostVehicleQueryA(&vehicle, &value);
  return value >= 30.0f;
}

/* The autothrottle disengages while query B reads above zero. */
bool AutothrottleMustDisengage() {
  int32_t value = 0;
  HostGetUserVehicle(&vehicle);
  HostVehicleQueryB(&vehicle, &value);
  return value > 0;
}
// [example end]
}  // namespace vehicle

namespace bitmaps {
// [example Bitmaps: HostLoadBitmap HostDrawBitmap HostFreeBitmap]
BitmapRecord panelBitmap; /* a static: the host keeps its handle in the record */

void LoadPanelBitmap() { /* in DLLInit */
  strcpy(panelBitmap.fileName, "ab_panel_l.pbg"); /* a file name; the host looks in its assets */
  HostLoadBitmap(&panelBitmap); /* 0: not loaded, and every draw with it draws nothing */
}

/* In DrawGauge: frame 0 of the two-frame face while the switch is on, frame 1 while off. */
void DrawFace(Surface* surface, int32_t switchState) {
  EraseSurface(surface);
  HostDrawBitmap(surface, &panelBitmap, 0, 0, switchState > 0 ? 0 : 1);
}

void ReleasePanelBitmap() { HostFreeBitmap(&panelBitmap); } /* in DLLKill */
// [example end]
}  // namespace bitmaps

namespace fonts {
// [example Fonts: HostLoadFont HostDrawFontText]
FontRecord font; /* a static, handed as it is to every draw; never released */

void LoadFont() { /* in DLLInit */
  strcpy(font.fileName, "FTASCI10.RAW"); /* the SDK's standard font */
  HostLoadFont(&font);
}

/* In DrawGauge: the setting with one decimal, red, its top left at (23, 8). */
void DrawSetting(Surface* surface, float setting) {
  char text[64]; /* needs to live through the call only */
  FormatFixed1(text, sizeof text, double(setting));
  HostDrawFontText(surface, &font, 23, 8, MakeRGB(255, 0, 0), text);
}
// [example end]
}  // namespace fonts

namespace sounds {
// [example Sounds: HostPlaySound]
/* In GaugeMouseClick: the upper quadrants switch up, the lower ones down. */
void PlaySwitchSound(const Surface* surface, int32_t x, int32_t y) {
  const bool up = ClickQuadrant(surface, x, y) >= kQuadrantUpperRight;
  HostPlaySound(up ? "switchup.wav" : "switchdn.wav"); /* once; a file name, no path */
}
// [example end]
}  // namespace sounds

namespace messages {
// [example Messages: HostSendMessage]
constexpr FourCC kTagSwitch = MakeFourCC("swAB");

/* A get on the instance's message, which ReadGaugeTag filled from the panel's
 * "mesg" line: prime the value in the type wanted (an unknown tag leaves it as
 * sent), name the tag, make it a get, send, read the answer. */
int32_t GetSwitch(HostMessage* message) {
  SetIntData(message, 0);
  SetDataTag(message, kTagSwitch);
  MakeGetData(message);
  HostSendMessage(message);
  return GetIntData(message); /* an answer of type "real" comes truncated toward zero */
}

/* A set: the value, the tag, make it a set, send. The record stays the gauge's. */
void SwitchOff(HostMessage* message) {
  MakeSetData(message);
  SetIntData(message, 0);
  SetDataTag(message, kTagSwitch);
  HostSendMessage(message);
}
// [example end]
}  // namespace messages

namespace keywords {
// [example Keywords: HostReadInt HostReadFloat HostReadMessage]
struct SpeedLimits { /* the autothrottle's limits are whole numbers */
  int32_t maxValue;
};

/* ReadGaugeTag is called once per keyword line of the gauge in the panel
 * definition; it reads the value through the stream and returns 1 for a
 * keyword it knows. A read that fails leaves the field at its default. */
int32_t ReadKeyword(FourCC keyword, HostWord stream, GaugeInstance* gauge, SpeedLimits* speed) {
  if (keyword == MakeFourCC("maxS")) {
    HostReadInt(&speed->maxValue, stream);
    return 1;
  }
  if (keyword == MakeFourCC("maxG")) {
    HostReadFloat(&gauge->maxValue, stream);
    return 1;
  }
  if (keyword == kKeywordMessage) {
    HostReadMessage(&gauge->message, stream); /* all 72 bytes, kept as they are for every send */
    MakeGetData(&gauge->message);
    return 1;
  }
  return 0;
}
// [example end]
}  // namespace keywords

namespace objects {
// [example Objects and blocks: HostCreateObject HostAllocate HostFree]
/* The host's record for the gauge, and the gauge's block in it; the block is
 * cleared, so a panel without "mesg" sends no leftovers to the host. */
void GAUGE_CALL InstantiateGauge(FourCC typeCode, FourCC signatureCode, ObjectRecord** object) {
  if (typeCode != kGaugeTypeCode || signatureCode != MakeFourCC("absw")) return;
  ObjectRecord* record = HostCreateObject(); /* the host's until DestroyGauge returns */
  *object = record;
  if (record == nullptr) return;
  void* block = HostAllocate(sizeof(GaugeInstance)); /* not zeroed; null is survivable */
  if (block != nullptr) memset(block, 0, sizeof(GaugeInstance));
  record->instance = block;
}

void GAUGE_CALL DestroyGauge(ObjectRecord* object) {
  GaugeInstance* gauge = InstanceOf<GaugeInstance>(object);
  if (gauge != nullptr) HostFree(gauge); /* the record itself stays the host's */
}
// [example end]
}  // namespace objects

namespace surface {
using bitmaps::DrawFace;
using fonts::DrawSetting;
using messages::GetSwitch;
// [example Handing the picture back: HostBlitSurface]
void GAUGE_CALL DrawGauge(ObjectRecord* object, Surface* surface) {
  GaugeInstance* gauge = InstanceOf<GaugeInstance>(object);
  if (gauge == nullptr) return; /* nothing handed back: the panel keeps what it showed */
  DrawFace(surface, GetSwitch(&gauge->message));
  DrawSetting(surface, -SendGetReal(&gauge->message, MakeFourCC("AB_C"))); /* the host keeps it negated */
  HostBlitSurface(surface); /* once, when the picture is complete */
}
// [example end]
}  // namespace surface

}  // namespace examples

using examples::bitmaps::LoadPanelBitmap;
using examples::bitmaps::ReleasePanelBitmap;
using examples::fonts::LoadFont;
using examples::objects::DestroyGauge;
using examples::objects::InstantiateGauge;
using examples::surface::DrawGauge;
// [example Registration: HostRegisterGauge]
GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registrationHandle) {
  strcpy(info->name, "Sample Auto-brake Gauge DLL");
  callbacks->instantiateGauge = InstantiateGauge;
  callbacks->drawGauge = DrawGauge;
  callbacks->destroyGauge = DestroyGauge;
  LoadFont();
  /* The kind is known from here on: the host instantiates it for every panel line naming it. */
  HostRegisterGauge(registrationHandle, kGaugeTypeCode, MakeFourCC("absw"));
  LoadPanelBitmap();
  return 1;
}

GAUGE_EXPORT void GAUGE_CALL DLLKill(void) { ReleasePanelBitmap(); }
// [example end]
