/* flaps.c - a flap-position gauge written in C99, to show that a C plug-in
 * builds and runs against the SDK's headers like a C++ one.
 *
 * Shows the host's "flps" (a whole number of notches) as a row of bars and
 * the flap angle "flpA" (a real, in degrees) as a number; a click on the
 * upper half adds a notch, on the lower half takes one away, within
 * "maxF"/"minF" from the panel definition (defaults 4 and 0), sets the angle
 * to 7.5 degrees a notch, with the switch sounds. Keywords: "maxF", "minF",
 * "step", "mesg".
 */
#include <string.h>

#include "gauge/helpers.h"

#define FLAPS_SIGNATURE GAUGE_FOURCC('f', 'l', 'p', 's')
#define TAG_FLAPS GAUGE_FOURCC('f', 'l', 'p', 's')
#define TAG_ANGLE GAUGE_FOURCC('f', 'l', 'p', 'A')
#define KEYWORD_MAX GAUGE_FOURCC('m', 'a', 'x', 'F')
#define KEYWORD_MIN GAUGE_FOURCC('m', 'i', 'n', 'F')

/* One per gauge, from the host's allocator; the message first. */
typedef struct FlapsInstance {
  HostMessage message;
  int32_t maxValue;
  int32_t minValue;
  int32_t stepValue;
} FlapsInstance;

static FontRecord font;

static FlapsInstance* InstanceOfObject(ObjectRecord* object) { return (FlapsInstance*)GaugeInstanceOf(object); }

static void GAUGE_CALL InstantiateGauge(FourCC type, FourCC signature, ObjectRecord** object) {
  ObjectRecord* record;
  void* block;
  if (type != kGaugeTypeCode || signature != FLAPS_SIGNATURE) return;
  record = HostCreateObject();
  *object = record;
  if (record == NULL) return;
  block = HostAllocate(sizeof(FlapsInstance));
  if (block != NULL) memset(block, 0, sizeof(FlapsInstance));
  record->instance = block;
}

static void GAUGE_CALL InitGaugeDefaults(ObjectRecord* object) {
  FlapsInstance* gauge = InstanceOfObject(object);
  if (gauge == NULL) return;
  gauge->minValue = 0;
  gauge->maxValue = 4;
  gauge->stepValue = 1;
}

static int32_t GAUGE_CALL ReadGaugeTag(ObjectRecord* object, HostWord stream, FourCC keyword) {
  FlapsInstance* gauge = InstanceOfObject(object);
  if (gauge == NULL) return 0;
  if (ReadIntLimitKeyword(keyword, stream, KEYWORD_MAX, KEYWORD_MIN, &gauge->maxValue, &gauge->minValue,
                          &gauge->stepValue))
    return 1;
  return ReadMessageKeyword(keyword, stream, &gauge->message);
}

static void GAUGE_CALL DrawGauge(ObjectRecord* object, Surface* surface) {
  FlapsInstance* gauge = InstanceOfObject(object);
  char text[16];
  int32_t notches, i;
  float angle;
  if (gauge == NULL) return;
  notches = SendGetInt(&gauge->message, TAG_FLAPS);
  angle = SendGetReal(&gauge->message, TAG_ANGLE);
  FillSurface(surface, MakeRGB(20, 24, 28));
  for (i = 0; i < gauge->maxValue && i < 8; ++i) {
    const int32_t x = 40 + i * 7;
    FillRect(surface, x, 6, x + 5, 26, i < notches ? MakeRGB(240, 200, 40) : MakeRGB(60, 60, 60));
  }
  FormatInt(text, sizeof text, notches);
  HostDrawFontText(surface, &font, 6, 2, MakeRGB(255, 255, 255), text);
  FormatFixed1(text, sizeof text, (double)angle);
  HostDrawFontText(surface, &font, 6, 16, MakeRGB(120, 200, 255), text);
  HostBlitSurface(surface);
}

static int32_t GAUGE_CALL GaugeMouseClick(ObjectRecord* object, Surface* surface, int32_t x, int32_t y) {
  FlapsInstance* gauge = InstanceOfObject(object);
  int32_t notches;
  int upper;
  if (gauge == NULL) return 1;
  notches = SendGetInt(&gauge->message, TAG_FLAPS);
  upper = ClickQuadrant(surface, x, y) >= kQuadrantUpperRight;
  notches += upper ? gauge->stepValue : -gauge->stepValue;
  if (notches > gauge->maxValue) notches = gauge->maxValue;
  if (notches < gauge->minValue) notches = gauge->minValue;
  HostPlaySound(upper ? "switchup.wav" : "switchdn.wav");
  SendSetInt(&gauge->message, TAG_FLAPS, notches);
  SendSetReal(&gauge->message, TAG_ANGLE, (float)notches * 7.5f);
  return 1;
}

static void GAUGE_CALL DestroyGauge(ObjectRecord* object) {
  FlapsInstance* gauge = InstanceOfObject(object);
  if (gauge != NULL) HostFree(gauge);
}

GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registrationHandle) {
  strcpy(info->name, "Flaps (C)");
  strcpy(info->company, "Gauge SDK Tests");
  strcpy(info->author, "Gauge SDK Team");
  strcpy(info->versionText, "1.0");
  strcpy(info->email, "tests@gauge-sdk.example.org");
  info->version = 1;
  callbacks->instantiateGauge = InstantiateGauge;
  callbacks->initGaugeDefaults = InitGaugeDefaults;
  callbacks->readGaugeTag = ReadGaugeTag;
  callbacks->drawGauge = DrawGauge;
  callbacks->gaugeMouseClick = GaugeMouseClick;
  callbacks->destroyGauge = DestroyGauge;
  strcpy(font.fileName, "FTASCI10.RAW");
  HostLoadFont(&font);
  HostRegisterGauge(registrationHandle, kGaugeTypeCode, FLAPS_SIGNATURE);
  return 1;
}

GAUGE_EXPORT void GAUGE_CALL DLLKill(void) {}
