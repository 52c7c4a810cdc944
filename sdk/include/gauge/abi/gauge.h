/* gauge/abi/gauge.h - the gauge callbacks and the info block.
 *
 * The host passes DLLInit a GaugeCallbackTable and a DllInfo it owns. The
 * plug-in fills the info block's texts and version and writes its six
 * callbacks into the table's words GAUGE_CALLBACK_LIST names (2, 4, 7, 8, 9
 * and 11), leaving the others as the host set them. The host then calls
 * those callbacks, one call at a time, with the ObjectRecord that
 * InstantiateGauge obtained.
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

/* The six callbacks in word order: the word, the name the host reports and
 * traces, and the field of GaugeCallbackTable. The word enum, the name table
 * and the layout check below are made from this list; nothing else states
 * which word is which. Use: define X(word, Name, field), expand
 * GAUGE_CALLBACK_LIST(X). */
#define GAUGE_CALLBACK_LIST(X)                        \
  X(2, DestroyGauge, destroyGauge)                    \
  X(4, InstantiateGauge, instantiateGauge)            \
  X(7, DrawGauge, drawGauge)                          \
  X(8, ReadGaugeTag, readGaugeTag)                    \
  X(9, InitGaugeDefaults, initGaugeDefaults)          \
  X(11, GaugeMouseClick, gaugeMouseClick)

/* A callback's word in the table: kCallbackWordDrawGauge is 7. */
#define GAUGE_CALLBACK_ENUMERATOR(word, name, field) kCallbackWord##name = word,
typedef enum GaugeCallbackWord { GAUGE_CALLBACK_LIST(GAUGE_CALLBACK_ENUMERATOR) } GaugeCallbackWord;
#undef GAUGE_CALLBACK_ENUMERATOR

#define GAUGE_CALLBACK_ONE(word, name, field) +1
GAUGE_CONSTANT(int, kGaugeCallbackCount, 0 GAUGE_CALLBACK_LIST(GAUGE_CALLBACK_ONE))
#undef GAUGE_CALLBACK_ONE
/* Words in the table, the host's included. */
GAUGE_CONSTANT(int, kGaugeCallbackTableWords, 12)

#define GAUGE_CALLBACK_AT_ITS_WORD(word, name, field) &&GAUGE_CALLBACK_WORD(field) == (word)
GAUGE_STATIC_ASSERT(1 GAUGE_CALLBACK_LIST(GAUGE_CALLBACK_AT_ITS_WORD), "each callback field at its listed word");
#undef GAUGE_CALLBACK_AT_ITS_WORD
GAUGE_STATIC_ASSERT(kGaugeCallbackCount == 6, "six callbacks");
GAUGE_STATIC_ASSERT(sizeof(GaugeCallbackTable) == kGaugeCallbackTableWords * sizeof(HostWord), "twelve words");
#if GAUGE_ABI_IS_32BIT
GAUGE_STATIC_ASSERT(offsetof(GaugeCallbackTable, destroyGauge) == 8 && offsetof(GaugeCallbackTable, instantiateGauge) == 16 &&
                  offsetof(GaugeCallbackTable, drawGauge) == 28 && offsetof(GaugeCallbackTable, readGaugeTag) == 32 &&
                  offsetof(GaugeCallbackTable, initGaugeDefaults) == 36 &&
                  offsetof(GaugeCallbackTable, gaugeMouseClick) == 44,
              "32-bit callback byte offsets");
#endif

#ifdef __cplusplus
/* The callbacks by word and name, for hosts: the list above as a table (C
 * code that wants the names expands GAUGE_CALLBACK_LIST itself). */
struct GaugeCallbackInfo {
  GaugeCallbackWord word;
  const char* name;
};
#define GAUGE_CALLBACK_INFO(word, name, field) {kCallbackWord##name, #name},
constexpr GaugeCallbackInfo kGaugeCallbacks[kGaugeCallbackCount] = {GAUGE_CALLBACK_LIST(GAUGE_CALLBACK_INFO)};
#undef GAUGE_CALLBACK_INFO
/* The name of the callback at word, or null for a word of the host's. */
constexpr const char* GaugeCallbackName(int word) {
  for (const GaugeCallbackInfo& callback : kGaugeCallbacks)
    if (callback.word == word) return callback.name;
  return nullptr;
}
static_assert(GaugeCallbackName(kCallbackWordGaugeMouseClick) != nullptr && GaugeCallbackName(0) == nullptr &&
                  GaugeCallbackName(kGaugeCallbackTableWords) == nullptr,
              "callback words have names, the host's words none");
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
