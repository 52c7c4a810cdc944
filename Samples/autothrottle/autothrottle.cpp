/* autothrottle.cpp - sample autothrottle gauge.
 *
 * Shows the host's autothrottle setting times 1.02 as a whole number over a
 * two-frame panel bitmap (frame 0 while engaged). Clicking the quadrants steps
 * the setting down (lower right) or up (upper right) and disengages (lower
 * left) or engages (upper left) the autothrottle, with a switch sound. Every
 * frame, after the picture is handed over, it disengages when the vehicle
 * query is above zero, when "apOn" reads 0, or when "clmb" or "_IAS" reads 1.
 *
 * Limits and step are whole numbers: the click rounds the setting, steps and
 * clamps in integers and sends the result back as a real. Panel-definition
 * keywords: "maxS", "minS", "step" (integers) and "mesg".
 */
#include <string.h>

#include "../common/gauge_skeleton.h"

namespace {

constexpr FourCC kSignature = MakeFourCC("atrv");
constexpr FourCC kTagSetting = MakeFourCC("TASC");
constexpr FourCC kTagEngaged = MakeFourCC("__AT");
constexpr FourCC kTagAutopilot = MakeFourCC("apOn");
constexpr FourCC kTagClimb = MakeFourCC("clmb");
constexpr FourCC kTagSpeed = MakeFourCC("_IAS");
constexpr FourCC kTagThrustMode = MakeFourCC("tMod");
constexpr FourCC kKeywordMax = MakeFourCC("maxS");
constexpr FourCC kKeywordMin = MakeFourCC("minS");

constexpr double kDisplayFactor = 1.02;
constexpr double kRoundingAddend = 0.5;
constexpr float kStepUpFactor = 1.689f;
constexpr int32_t kTextX = 23;
constexpr int32_t kTextY = 8;
constexpr const char* kSoundUp = "switchup.wav";
constexpr const char* kSoundDown = "switchdn.wav";

/* One per gauge on the panel, in memory from HostAllocate; the message first. */
struct GaugeInstance {
  HostMessage message;
  int32_t maxValue;
  int32_t minValue;
  int32_t stepValue;
};
static_assert(offsetof(GaugeInstance, message) == 0 && offsetof(GaugeInstance, maxValue) == sizeof(HostMessage),
              "the gauge's numbers follow the 72-byte message");

FontRecord font;
BitmapRecord panelBitmap;
VehicleRecord vehicle;
int32_t queryValue;

GaugeInstance* InstanceOf(ObjectRecord* object) { return ::InstanceOf<GaugeInstance>(object); }

void QueryUserVehicle() {
  HostGetUserVehicle(&vehicle);
  HostVehicleQueryB(&vehicle, &queryValue);
}

void GAUGE_CALL InitGaugeDefaults(ObjectRecord* object) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr) return;
  gauge->minValue = 70;
  gauge->maxValue = 310;
  gauge->stepValue = 1;
}

void GAUGE_CALL DrawGauge(ObjectRecord* object, Surface* surface) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr) return;
  HostMessage* message = &gauge->message;

  SendGet(message, kTagSetting, kPrimedReal);
  const float setting = GetRealData(message);
  SetIntData(message, 0); /* still "getd" from the setting */
  SetDataTag(message, kTagEngaged);
  HostSendMessage(message);
  const int32_t engaged = GetIntData(message);

  EraseSurface(surface);
  char text[64];
  FormatInt(text, sizeof text, TruncateToInt32(double(setting) * kDisplayFactor));
  HostDrawBitmap(surface, &panelBitmap, 0, 0, engaged > 0 ? 0 : 1);
  HostDrawFontText(surface, &font, kTextX, kTextY, MakeRGB(255, 0, 0), text);
  HostBlitSurface(surface);

  /* The disengage checks act from the next frame on: this one is handed over. */
  QueryUserVehicle();
  if (queryValue > 0) {
    SendSetInt(message, kTagAutopilot, 0);
    SetDataTag(message, kTagEngaged);
    HostSendMessage(message);
  }
  SendGet(message, kTagAutopilot, kPrimedInt);
  if (GetIntData(message) == 0) SendSetInt(message, kTagEngaged, 0);
  SendGet(message, kTagClimb, kPrimedInt);
  if (GetIntData(message) == 1) SendSetInt(message, kTagEngaged, 0);
  SendGet(message, kTagSpeed, kPrimedInt);
  if (GetIntData(message) == 1) SendSetInt(message, kTagEngaged, 0);
}

/* The answer as GetRealData reads it, but kept in double precision. */
double GetSettingExactly(const HostMessage* message) {
  return message->dataType == kDataTypeInt ? double(message->intData) : message->realData;
}

/* Two's-complement wrap-around, as the 32-bit arithmetic of the host's platform. */
int32_t WrappingAdd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
int32_t WrappingSubtract(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

int32_t GAUGE_CALL GaugeMouseClick(ObjectRecord* object, Surface* surface, int32_t x, int32_t y) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr) return 1;
  HostMessage* message = &gauge->message;

  SendGet(message, kTagSetting, kPrimedReal);
  const int32_t current = TruncateToInt32(GetSettingExactly(message) + kRoundingAddend);
  const int quadrant = ClickQuadrant(surface, x, y);
  const int32_t step = gauge->stepValue;
  const int32_t maximum = gauge->maxValue;
  const int32_t minimum = gauge->minValue;

  MakeSetData(message); /* the tag is still "TASC" from the get */
  switch (quadrant) {
    case 0: { /* lower right: step down, clamped at the minimum only */
      int32_t value = WrappingSubtract(current, step);
      if (value < minimum) value = minimum;
      SetRealData(message, float(value));
      HostPlaySound(kSoundDown);
      HostSendMessage(message);
      break;
    }
    case 1: /* lower left: disengage, sent twice */
      SetIntData(message, 0);
      SetDataTag(message, kTagEngaged);
      HostSendMessage(message);
      HostPlaySound(kSoundDown);
      HostSendMessage(message);
      break;
    case 2: { /* upper right: step up; the adjustment after the clamps may pass the maximum by one */
      int32_t value = WrappingAdd(current, step);
      if (value > maximum) value = maximum;
      if (value < minimum) value = minimum;
      const float scaled = float(value) * kStepUpFactor;
      const int32_t whole = TruncateToInt32(double(scaled));
      if (double(scaled) > double(whole) + 0.5) value = WrappingAdd(value, 1);
      SetRealData(message, float(value));
      SetDataTag(message, kTagSetting);
      HostPlaySound(kSoundUp);
      HostSendMessage(message);
      break;
    }
    default: /* upper left: engage */
      SetIntData(message, 0);
      SetDataTag(message, kTagSpeed);
      HostSendMessage(message);
      SetDataTag(message, kTagClimb);
      HostSendMessage(message);
      SetIntData(message, 1);
      SetDataTag(message, kTagThrustMode);
      HostSendMessage(message);
      SetDataTag(message, kTagEngaged);
      HostPlaySound(kSoundUp);
      HostSendMessage(message);
      break;
  }
  return 1;
}

}  // namespace

GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registrationHandle) {
  strcpy(info->name, "AutoThrottle DLL");
  strcpy(info->company, "Gauge SDK Samples");
  strcpy(info->author, "Gauge SDK Team");
  strcpy(info->versionText, "28/10/2002");
  strcpy(info->email, "samples@gauge-sdk.example.org");
  info->version = 101;

  callbacks->instantiateGauge = sample::InstantiateGauge<GaugeInstance, kSignature>;
  callbacks->drawGauge = DrawGauge;
  callbacks->readGaugeTag = sample::ReadGaugeTag<GaugeInstance, kKeywordMax, kKeywordMin>;
  callbacks->destroyGauge = sample::DestroyGauge<GaugeInstance>;
  callbacks->gaugeMouseClick = GaugeMouseClick;
  callbacks->initGaugeDefaults = InitGaugeDefaults;

  sample::LoadGaugeFiles(&font, &panelBitmap, "at_panel_l.pbg", registrationHandle, kSignature);
  return 1;
}

GAUGE_EXPORT void GAUGE_CALL DLLKill(void) { HostFreeBitmap(&panelBitmap); }
