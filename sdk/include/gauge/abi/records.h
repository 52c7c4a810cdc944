/* gauge/abi/records.h - host-defined records that plug-ins keep or receive.
 *
 * FontRecord, BitmapRecord and VehicleRecord live in the plug-in's static
 * storage, zero at load. The plug-in writes only the NUL-terminated file name
 * at the start of the first two, before the load call; every other byte is
 * the host's, and the plug-in hands the same record to every service that
 * takes it, so what the host keeps there lasts from load to free.
 * ObjectRecord is the host's per-gauge record; the plug-in owns its first
 * word only. HostRecord12/16/24 travel by value through the record slots.
 */
#ifndef GAUGE_ABI_RECORDS_H
#define GAUGE_ABI_RECORDS_H

#include "types.h"

/* Room for a file name, terminator included, in FontRecord and BitmapRecord. */
#define GAUGE_FILE_NAME_CAPACITY 64

/* Filled by HostLoadFont from fileName; used by HostDrawFontText; never freed. */
typedef struct FontRecord {
  char fileName[GAUGE_FILE_NAME_CAPACITY];
  uint32_t hostHandle; /* the host's: which loaded font this is */
  uint32_t hostCheck;  /* the host's: tells a loaded record from a stray one */
} FontRecord;

/* Filled by HostLoadBitmap; drawn by HostDrawBitmap; released by HostFreeBitmap. */
typedef struct BitmapRecord {
  char fileName[GAUGE_FILE_NAME_CAPACITY];
  uint32_t hostHandle;
  uint32_t hostCheck;
} BitmapRecord;

/* Filled by HostGetUserVehicle and read by the vehicle queries; its meaning is the host's. */
typedef struct VehicleRecord {
  uint32_t vehicleId;
  uint32_t frame;
  uint32_t hostCheck;
} VehicleRecord;

/* The host's record for one gauge, made by HostCreateObject. The host may keep
 * more behind it; the plug-in reads and writes instance only. */
typedef struct ObjectRecord {
  void* instance; /* the plug-in's GaugeInstance */
} ObjectRecord;

/* What the null-default slots (33, 34) pass in place of a null record:
 * 0, the reference number, 0, 0, 0. */
typedef struct HostDefaultRecord {
  uint32_t word[5];
} HostDefaultRecord;

/* Records moved by value through the record slots; their contents are the host's. */
typedef struct HostRecord12 {
  uint32_t word[3];
} HostRecord12;
typedef struct HostRecord16 {
  uint32_t word[4];
} HostRecord16;
typedef struct HostRecord24 {
  uint32_t word[6];
} HostRecord24;

GAUGE_STATIC_ASSERT(sizeof(FontRecord) == 72 && sizeof(BitmapRecord) == 72, "font and bitmap records reserve 72 bytes");
GAUGE_STATIC_ASSERT(sizeof(VehicleRecord) == 12, "vehicle record is 12 bytes");
GAUGE_STATIC_ASSERT(sizeof(HostDefaultRecord) == 20, "default record is five words");
GAUGE_STATIC_ASSERT(sizeof(HostRecord12) == 12 && sizeof(HostRecord16) == 16 && sizeof(HostRecord24) == 24,
              "record slots move 12, 16 and 24 bytes");
GAUGE_STATIC_ASSERT(offsetof(ObjectRecord, instance) == 0, "instance is the first word");
GAUGE_STATIC_ASSERT(sizeof(ObjectRecord) == sizeof(void*), "instance is pointer-sized");

#endif
