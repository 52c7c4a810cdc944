/* gauge/abi/message.h - the message record that carries every value between
 * a gauge and the host.
 *
 * A gauge owns its HostMessage (inside its GaugeInstance) and hands it to the
 * host by address: HostReadMessage fills it from the panel definition's
 * message definition, HostSendMessage answers a "getd" in place and takes a
 * "setd" (service_contracts.def). What a send may change of the record is
 * GAUGE_MESSAGE_SEND_RULE below, which HostSendMessage's contract quotes.
 */
#ifndef GAUGE_ABI_MESSAGE_H
#define GAUGE_ABI_MESSAGE_H

#include "types.h"

/* Request codes (field id). */
GAUGE_CONSTANT(FourCC, kMessageGetData, GAUGE_FOURCC('g', 'e', 't', 'd'))
GAUGE_CONSTANT(FourCC, kMessageSetData, GAUGE_FOURCC('s', 'e', 't', 'd'))
/* Data-type codes (field dataType). */
GAUGE_CONSTANT(FourCC, kDataTypeInt, GAUGE_FOURCC('i', 'n', 't', ' '))
GAUGE_CONSTANT(FourCC, kDataTypeReal, GAUGE_FOURCC('r', 'e', 'a', 'l'))

/* What a send may change of the record: a text, so that HostSendMessage's
 * contract and the service reference state this rule in these words only. */
#define GAUGE_MESSAGE_SEND_RULE                                                                          \
  "During a send the host writes only dataType, result and the value, and only within the record's 72 " \
  "bytes; id, dataTag and the host-defined bytes come back as they were sent."

typedef struct GAUGE_ALIGNED8 HostMessage {
  FourCC id;                  /* 0: "getd" or "setd" */
  uint8_t hostDefined0[4];    /* 4: message definition; plug-ins never touch */
  FourCC dataType;            /* 8: "int " or "real" */
  uint8_t hostDefined1[8];    /* 12 */
  uint32_t result;            /* 20: nonzero when the host answered */
  GAUGE_ANONYMOUS_UNION {     /* 24: the value, by dataType */
    int32_t intData;
    double realData;
  };
  uint8_t hostDefined2[24];   /* 32 */
  FourCC dataTag;             /* 56: names the quantity */
  uint8_t hostDefined3[12];   /* 60 */
} HostMessage;

GAUGE_STATIC_ASSERT(sizeof(HostMessage) == 72, "HostMessage is 72 bytes");
#ifdef __cplusplus
static_assert(alignof(HostMessage) == 8, "HostMessage is aligned for its double");
#endif
GAUGE_STATIC_ASSERT(offsetof(HostMessage, id) == 0, "id at 0");
GAUGE_STATIC_ASSERT(offsetof(HostMessage, hostDefined0) == 4, "host bytes at 4");
GAUGE_STATIC_ASSERT(offsetof(HostMessage, dataType) == 8, "dataType at 8");
GAUGE_STATIC_ASSERT(offsetof(HostMessage, hostDefined1) == 12, "host bytes at 12");
GAUGE_STATIC_ASSERT(offsetof(HostMessage, result) == 20, "result at 20");
GAUGE_STATIC_ASSERT(offsetof(HostMessage, intData) == 24, "intData at 24");
GAUGE_STATIC_ASSERT(offsetof(HostMessage, realData) == 24, "realData at 24");
GAUGE_STATIC_ASSERT(offsetof(HostMessage, hostDefined2) == 32, "host bytes at 32");
GAUGE_STATIC_ASSERT(offsetof(HostMessage, dataTag) == 56, "dataTag at 56");
GAUGE_STATIC_ASSERT(offsetof(HostMessage, hostDefined3) == 60, "host bytes at 60");

#endif
