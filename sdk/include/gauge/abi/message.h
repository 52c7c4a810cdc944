/* gauge/abi/message.h - the message record that carries every value between
 * a gauge and the host.
 *
 * A gauge owns its HostMessage (inside its GaugeInstance) and hands it to the
 * host by address: HostReadMessage fills it from the panel definition's
 * message definition, HostSendMessage answers a "getd" in place and takes a
 * "setd". During a send the host writes only dataType, result and the value,
 * and only within these 72 bytes; id, dataTag and the host-defined bytes
 * come back as they were sent.
 */
#ifndef GAUGE_ABI_MESSAGE_H
#define GAUGE_ABI_MESSAGE_H

#include "types.h"

/* Request codes (field id). */
constexpr FourCC kMessageGetData = MakeFourCC("getd");
constexpr FourCC kMessageSetData = MakeFourCC("setd");
/* Data-type codes (field dataType). */
constexpr FourCC kDataTypeInt = MakeFourCC("int ");
constexpr FourCC kDataTypeReal = MakeFourCC("real");

struct alignas(8) HostMessage {
  FourCC id;                  /* 0: "getd" or "setd" */
  uint8_t hostDefined0[4];    /* 4: message definition; plug-ins never touch */
  FourCC dataType;            /* 8: "int " or "real" */
  uint8_t hostDefined1[8];    /* 12 */
  uint32_t result;            /* 20: nonzero when the host answered */
  union {                     /* 24: the value, by dataType */
    int32_t intData;
    double realData;
  };
  uint8_t hostDefined2[24];   /* 32 */
  FourCC dataTag;             /* 56: names the quantity */
  uint8_t hostDefined3[12];   /* 60 */
};

static_assert(sizeof(HostMessage) == 72, "HostMessage is 72 bytes");
static_assert(alignof(HostMessage) == 8, "HostMessage is aligned for its double");
static_assert(offsetof(HostMessage, id) == 0, "id at 0");
static_assert(offsetof(HostMessage, hostDefined0) == 4, "host bytes at 4");
static_assert(offsetof(HostMessage, dataType) == 8, "dataType at 8");
static_assert(offsetof(HostMessage, hostDefined1) == 12, "host bytes at 12");
static_assert(offsetof(HostMessage, result) == 20, "result at 20");
static_assert(offsetof(HostMessage, intData) == 24, "intData at 24");
static_assert(offsetof(HostMessage, realData) == 24, "realData at 24");
static_assert(offsetof(HostMessage, hostDefined2) == 32, "host bytes at 32");
static_assert(offsetof(HostMessage, dataTag) == 56, "dataTag at 56");
static_assert(offsetof(HostMessage, hostDefined3) == 60, "host bytes at 60");

#endif
