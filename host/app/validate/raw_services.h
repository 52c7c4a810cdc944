/* raw_services.h - service tables that only note which table and slot a
 * plug-in reached, for the checks that bind a plug-in themselves (the copy of
 * the table, side-by-side loads, services reached while loading).
 *
 * Each family is a full 537-entry table whose entries have exactly their
 * slot's type. HostCreateObject and HostAllocate hand out real, writable
 * memory from a static arena so a gauge can be instantiated on them; every
 * other service returns zero. One thread, like the host's calls.
 */
#ifndef GAUGE_VALIDATE_RAW_SERVICES_H
#define GAUGE_VALIDATE_RAW_SERVICES_H

#include <cstdint>
#include <vector>

#include "gauge/abi/services.h"

namespace gauge_validate {

struct RawCall {
  int family = -1;
  int slot = -1;
};

constexpr int kRawFamilies = 3;
/* The log every recorder appends to; the checks clear it between steps. */
std::vector<RawCall>& RawCalls();
/* Family k's table (static; copy it to overwrite it). */
const HostServiceFn* RawTable(int family);

}  // namespace gauge_validate

#endif
