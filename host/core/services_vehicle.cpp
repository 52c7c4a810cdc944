/* services_vehicle.cpp - the vehicle services: the user vehicle record and the two vehicle
 * queries, answering what the front-end set (or writing nothing). */

#include "core/host_state.h"

namespace gauge_host {

using V = TraceValue;

/* ---- vehicle --------------------------------------------------------------- */

HostWord HostState::DoGetUserVehicle(VehicleRecord* vehicle) {
  EventRef e = ServiceEvent();
  if (e) e->Add("vehicle", PointerValue(vehicle));
  if (vehicle == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostGetUserVehicle with a null vehicle record");
    return 0;
  }
  std::optional<VehicleRecord> record = vehicleRecord;
  // The default takes precedence over a record that was set, and is built anew for each call so
  // that it carries the current frame.
  if (vehicleDefault) record = VehicleRecord{1, uint32_t(frame()), kVehicleCheck ^ serial};
  // The caller's record is left untouched and no report is made; only the result 0 tells the
  // plug-in.
  if (!record) {
    if (e) e->AddText("written", "no");
    return 0;
  }
  *vehicle = *record;
  if (e) {
    // Each number needs at most "0x", its digits and a space. No terminator is written, so the
    // length is passed on below. Vehicle 1 in frame 5 starts "0x00000001 0x00000005".
    char text[3 * (kHexDigitLimit + 3)];
    char* at = PutHex(text, record->vehicleId, 8);
    *at++ = ' ';
    at = PutHex(at, record->frame, 8);
    *at++ = ' ';
    at = PutHex(at, record->hostCheck, 8);
    e->AddText("written", std::string_view(text, size_t(at - text)));
  }
  return 1;
}

HostWord HostState::DoVehicleQueryA(VehicleRecord* vehicle, float* value) {
  EventRef e = ServiceEvent();
  if (e) {
    e->Add("vehicle", PointerValue(vehicle));
    e->Add("value", PointerValue(value));
  }
  // Only the output is required: vehicle is traced but never read, so a null one is accepted.
  if (value == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostVehicleQueryA with a null output");
    return 0;
  }
  if (!queryA) {
    if (e) e->AddText("written", "no");
    return 0;
  }
  *value = *queryA;
  // The float is widened to double, so 0.1f shows as 0.10000000149011612.
  if (e) e->Add("written", V::Real(*value));
  return 1;
}

HostWord HostState::DoVehicleQueryB(VehicleRecord* vehicle, int32_t* value) {
  EventRef e = ServiceEvent();
  if (e) {
    e->Add("vehicle", PointerValue(vehicle));
    e->Add("value", PointerValue(value));
  }
  if (value == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostVehicleQueryB with a null output");
    return 0;
  }
  // Tests whether an answer was set, not its value: a set 0 is still written and returns 1.
  if (!queryB) {
    if (e) e->AddText("written", "no");
    return 0;
  }
  *value = *queryB;
  if (e) e->Add("written", V::Int(*value));
  return 1;
}

}  // namespace gauge_host
