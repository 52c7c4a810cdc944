/* autobrake.cpp - sample auto-brake gauge.
 *
 * Shows the host's auto-brake setting with one decimal over a two-frame panel
 * bitmap (frame 0 while the auto-brake switch is on). Clicking the gauge's
 * quadrants steps the setting down (lower right) or up (upper right) and
 * switches the auto-brake off (lower left) or on (upper left), with a switch
 * sound. Every frame it releases the switch unless the vehicle query value
 * reported by the host is at least 30.
 *
 * The host keeps the setting negated: "AB_C" holds -0.3 for a shown 0.3. The
 * gauge negates every value it reads and writes; all its arithmetic is in
 * single precision. Panel-definition keywords: "maxG", "minG", "step" (floats)
 * and "mesg" (the message definition that addresses the host's data).
 */
#include <bit>
#include <string.h>

#include "../common/gauge_skeleton.h"

namespace {

constexpr FourCC kSignature = MakeFourCC("absw");
constexpr FourCC kTagSetting = MakeFourCC("AB_C");
constexpr FourCC kTagSwitch = MakeFourCC("swAB");
constexpr FourCC kKeywordMax = MakeFourCC("maxG");
constexpr FourCC kKeywordMin = MakeFourCC("minG");

constexpr float kReleaseThreshold = 30.0f;
constexpr int32_t kTextX = 23;
constexpr int32_t kTextY = 8;
constexpr const char* kSoundUp = "switchup.wav";
constexpr const char* kSoundDown = "switchdn.wav";

/* One per gauge on the panel, in memory from HostAllocate. The message comes
 * first, so the instance's address is the message's too. */
struct GaugeInstance {
  HostMessage message;
  float maxValue;
  float minValue;
  float stepValue;
};
static_assert(offsetof(GaugeInstance, message) == 0 && offsetof(GaugeInstance, maxValue) == sizeof(HostMessage),
              "the gauge's numbers follow the 72-byte message");

/* Shared by every instance of the gauge; the host keeps what it needs in them. */
FontRecord font;
BitmapRecord panelBitmap;
VehicleRecord vehicle;
float queryValue;

GaugeInstance* InstanceOf(ObjectRecord* object) { return ::InstanceOf<GaugeInstance>(object); }

void FillDllInfo(DllInfo* info, const char* name) {
  strcpy(info->name, name);
  strcpy(info->company, "Gauge SDK Samples");
  strcpy(info->author, "Gauge SDK Team");
  strcpy(info->versionText, "1.00, 04/26/00 2343Z");
  strcpy(info->email, "samples@gauge-sdk.example.org");
  info->version = 100;
}

void QueryUserVehicle() {
  HostGetUserVehicle(&vehicle);
  HostVehicleQueryA(&vehicle, &queryValue);
}

void GAUGE_CALL InitGaugeDefaults(ObjectRecord* object) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr) return;
  gauge->minValue = std::bit_cast<float>(0x3DCCCCCDu); /* 0.1f */
  gauge->maxValue = std::bit_cast<float>(0x3F800000u); /* 1.0f */
  gauge->stepValue = std::bit_cast<float>(0x3DCCCCCDu);
}

/* The setting as shown: the host's "AB_C" negated, in single precision. */
float GetShownSetting(HostMessage* message) {
  SendGet(message, kTagSetting, kPrimedReal);
  return -GetRealData(message);
}

void GAUGE_CALL DrawGauge(ObjectRecord* object, Surface* surface) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr) return;
  HostMessage* message = &gauge->message;

  const float setting = GetShownSetting(message);
  SetIntData(message, 0); /* still "getd" from the setting */
  SetDataTag(message, kTagSwitch);
  HostSendMessage(message);
  const int32_t switchState = GetIntData(message);

  EraseSurface(surface);
  char text[64];
  FormatFixed1(text, sizeof text, double(setting));
  HostDrawBitmap(surface, &panelBitmap, 0, 0, switchState > 0 ? 0 : 1);

  /* Released unless the value is at least the threshold; NaN releases too.
   * The picture of this frame already shows the state it began with. */
  QueryUserVehicle();
  if (!(queryValue >= kReleaseThreshold)) {
    SendSetInt(message, kTagSwitch, 0);
  }

  HostDrawFontText(surface, &font, kTextX, kTextY, MakeRGB(255, 0, 0), text);
  HostBlitSurface(surface);
}

int32_t GAUGE_CALL GaugeMouseClick(ObjectRecord* object, Surface* surface, int32_t x, int32_t y) {
  GaugeInstance* gauge = InstanceOf(object);
  if (gauge == nullptr) return 1;
  HostMessage* message = &gauge->message;

  const float current = GetShownSetting(message);
  const int quadrant = ClickQuadrant(surface, x, y);
  const float step = gauge->stepValue;
  const float maximum = gauge->maxValue;
  const float minimum = gauge->minValue;

  MakeSetData(message); /* the tag is still "AB_C" from the get */
  switch (quadrant) {
    case 0: { /* lower right: step down, clamped at the minimum only */
      float value = current - step;
      if (value < minimum || value != value) value = minimum;
      SetRealData(message, -value);
      HostPlaySound(kSoundDown);
      break;
    }
    case 1: /* lower left: switch off */
      SetIntData(message, 0);
      SetDataTag(message, kTagSwitch);
      HostPlaySound(kSoundDown);
      break;
    case 2: { /* upper right: step up, clamped at the maximum only */
      float value = current + step;
      if (value > maximum) value = maximum;
      SetRealData(message, -value);
      HostPlaySound(kSoundUp);
      break;
    }
    default: /* upper left: switch on */
      SetIntData(message, 1);
      SetDataTag(message, kTagSwitch);
      HostPlaySound(kSoundUp);
      break;
  }
  HostSendMessage(message);
  return 1;
}

}  // namespace

GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registrationHandle) {
  FillDllInfo(info, "Sample Auto-brake Gauge DLL");

  callbacks->instantiateGauge = sample::InstantiateGauge<GaugeInstance, kSignature>;
  callbacks->drawGauge = DrawGauge;
  callbacks->readGaugeTag = sample::ReadGaugeTag<GaugeInstance, kKeywordMax, kKeywordMin>;
  callbacks->destroyGauge = sample::DestroyGauge<GaugeInstance>;
  callbacks->gaugeMouseClick = GaugeMouseClick;
  callbacks->initGaugeDefaults = InitGaugeDefaults;

  sample::LoadGaugeFiles(&font, &panelBitmap, "ab_panel_l.pbg", registrationHandle, kSignature);
  return 1;
}

GAUGE_EXPORT void GAUGE_CALL DLLKill(void) { HostFreeBitmap(&panelBitmap); }
