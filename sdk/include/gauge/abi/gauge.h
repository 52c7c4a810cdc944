/* gauge/abi/gauge.h - the gauge callbacks and the info block.
 *
 * The host passes DLLInit a GaugeCallbackTable and a DllInfo it owns. The
 * plug-in fills the info block's texts and version and writes its six
 * callbacks into the table's words 2, 4, 7, 8, 9 and 11, leaving the others
 * as the host set them. The host then calls those callbacks, one call at a
 * time, with the ObjectRecord that InstantiateGauge obtained.
 */
#ifndef GAUGE_ABI_GAUGE_H
#define GAUGE_ABI_GAUGE_H

#include "records.h"
#include "surface.h"

/* Gauge type code every sample registers. */
GAUGE_CONSTANT(FourCC, kGaugeTypeCode, GAUGE_FOURCC('g', 'a', 'g', 'e'))

typedef struct GaugeCallbackTable GaugeCallbackTable;
typedef struct DllInfo DllInfo;

GAUGE_BEGIN_DECLS
/* Creates the gauge when type and signature are the plug-in's: stores the
 * ObjectRecord from HostCreateObject through object and its GaugeInstance in
 * the record's instance word. Otherwise writes nothing. */
typedef void(GAUGE_CALL* InstantiateGaugeFn)(FourCC typeCode, FourCC signatureCode, ObjectRecord** object);
/* Writes the gauge's default limits and step. Called after InstantiateGauge. */
typedef void(GAUGE_CALL* InitGaugeDefaultsFn)(ObjectRecord* object);
/* Reads one panel-definition keyword's value from stream; 1 when the keyword
 * is the gauge's, 0 (and nothing read) otherwise. */
typedef int32_t(GAUGE_CALL* ReadGaugeTagFn)(ObjectRecord* object, HostWord stream, FourCC keyword);
/* Draws one frame into surface and hands it to HostBlitSurface. */
typedef void(GAUGE_CALL* DrawGaugeFn)(ObjectRecord* object, Surface* surface);
/* Handles a click at (x, y) in surface coordinates; always 1. */
typedef int32_t(GAUGE_CALL* GaugeMouseClickFn)(ObjectRecord* object, Surface* surface, int32_t x, int32_t y);
/* Gives the instance back with HostFree; no callback follows for object. */
typedef void(GAUGE_CALL* DestroyGaugeFn)(ObjectRecord* object);
GAUGE_END_DECLS

/* One callback address per word; the words not named are the host's. */
struct GaugeCallbackTable {
  HostWord hostWord0;
  HostWord hostWord1;
  DestroyGaugeFn destroyGauge;           /* word 2 */
  HostWord hostWord3;
  InstantiateGaugeFn instantiateGauge;   /* word 4 */
  HostWord hostWord5;
  HostWord hostWord6;
  DrawGaugeFn drawGauge;                 /* word 7 */
  ReadGaugeTagFn readGaugeTag;           /* word 8 */
  InitGaugeDefaultsFn initGaugeDefaults; /* word 9 */
  HostWord hostWord10;
  GaugeMouseClickFn gaugeMouseClick;     /* word 11 */
};

#define GAUGE_CALLBACK_WORD(field) (offsetof(GaugeCallbackTable, field) / sizeof(HostWord))
GAUGE_STATIC_ASSERT(GAUGE_CALLBACK_WORD(destroyGauge) == 2 && GAUGE_CALLBACK_WORD(instantiateGauge) == 4 &&
                  GAUGE_CALLBACK_WORD(drawGauge) == 7 && GAUGE_CALLBACK_WORD(readGaugeTag) == 8 &&
                  GAUGE_CALLBACK_WORD(initGaugeDefaults) == 9 && GAUGE_CALLBACK_WORD(gaugeMouseClick) == 11,
              "callback words 2, 4, 7, 8, 9, 11");
GAUGE_STATIC_ASSERT(sizeof(GaugeCallbackTable) == 12 * sizeof(HostWord), "twelve words");
#if GAUGE_ABI_IS_32BIT
GAUGE_STATIC_ASSERT(offsetof(GaugeCallbackTable, destroyGauge) == 8 && offsetof(GaugeCallbackTable, instantiateGauge) == 16 &&
                  offsetof(GaugeCallbackTable, drawGauge) == 28 && offsetof(GaugeCallbackTable, readGaugeTag) == 32 &&
                  offsetof(GaugeCallbackTable, initGaugeDefaults) == 36 &&
                  offsetof(GaugeCallbackTable, gaugeMouseClick) == 44,
              "32-bit callback byte offsets");
#endif

#define GAUGE_INFO_TEXT_CAPACITY 128

/* Filled by DLLInit: five zero-terminated texts (bytes behind the zero keep
 * what the host put there) and a version number. */
struct DllInfo {
  char name[GAUGE_INFO_TEXT_CAPACITY];
  char company[GAUGE_INFO_TEXT_CAPACITY];
  char author[GAUGE_INFO_TEXT_CAPACITY];
  char versionText[GAUGE_INFO_TEXT_CAPACITY];
  char email[GAUGE_INFO_TEXT_CAPACITY];
  int32_t version;
};
GAUGE_STATIC_ASSERT(offsetof(DllInfo, company) == 128 && offsetof(DllInfo, author) == 256 &&
                  offsetof(DllInfo, versionText) == 384 && offsetof(DllInfo, email) == 512 &&
                  offsetof(DllInfo, version) == 640 && sizeof(DllInfo) == 644,
              "DllInfo layout");

#endif
