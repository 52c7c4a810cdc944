/* data_store.cpp - the data behind "getd" and "setd" (see data_store.h). */
#include <cmath>
#include <cstring>

#include "core/data_store.h"

namespace gauge_host {

bool SameReal(double a, double b) {
  // Any two NaNs count as the same, whatever their bits; comparing bytes alone could call them
  // different.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0; /* so that 0.0 and -0.0 are told apart */
}

bool SameValue(const DataValue& a, const DataValue& b) {
  // The type is part of the value: int 1 and real 1.0 are not the same.
  if (a.type != b.type) return false;
  return a.type == DataValue::Type::kInt ? a.intValue == b.intValue : SameReal(a.realValue, b.realValue);
}

double DataValue::AsReal() const { return type == Type::kReal ? realValue : double(intValue); }

int32_t DataValue::AsInt() const {
  if (type == Type::kInt) return intValue;
  // Written as a negated comparison so that NaN, which fails every comparison, also gives 0.
  // Casting NaN or a value too large for int32_t would be undefined.
  if (!(std::fabs(realValue) < 2147483648.0)) return 0;
  return int32_t(realValue); /* toward zero */
}

void DataStore::SetInt(FourCC tag, int32_t value) { values_[tag] = DataValue::Int(value); }
void DataStore::SetReal(FourCC tag, double value) { values_[tag] = DataValue::Real(value); }
void DataStore::Set(FourCC tag, DataValue value) { values_[tag] = value; }
// Removes the value only; an override set for the tag stays and applies again once a value is
// stored.
void DataStore::Erase(FourCC tag) { values_.erase(tag); }

std::optional<DataValue> DataStore::Get(FourCC tag) const {
  auto it = values_.find(tag);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// kNone is represented by absence, so the map holds only overrides in force.
void DataStore::SetOverride(FourCC tag, Override how) {
  if (how == Override::kNone) overrides_.erase(tag);
  else overrides_[tag] = how;
}

DataStore::Override DataStore::OverrideOf(FourCC tag) const {
  auto it = overrides_.find(tag);
  return it == overrides_.end() ? Override::kNone : it->second;
}

// Storing ignores overrides and leaves result alone; overrides shape only the answers to
// kMessageGetData. The message is changed only when the outcome is kAnswered.
DataStore::Outcome DataStore::Answer(HostMessage* message) {
  if (message->id == kMessageSetData) {
    if (message->dataType == kDataTypeInt) SetInt(message->dataTag, message->intData);
    else if (message->dataType == kDataTypeReal) SetReal(message->dataTag, message->realData);
    else return Outcome::kUnknownDataType;
    return Outcome::kStored;
  }
  if (message->id != kMessageGetData) return Outcome::kUnknownRequest;
  auto value = Get(message->dataTag);
  Override how = OverrideOf(message->dataTag);
  // A tag without a value and one overridden as unanswered look the same to the asker.
  if (!value || how == Override::kUnanswered) return Outcome::kUnanswered;
  // The != acts as exclusive or: kOtherType flips the stored type. A stored real 2.7 is then
  // answered as int 2, and an int 5 as real 5.0.
  bool asReal = (value->type == DataValue::Type::kReal) != (how == Override::kOtherType);
  /* Only dataType, result and the value's own bytes: an int answer leaves 28-31 alone. */
  if (asReal) {
    message->dataType = kDataTypeReal;
    message->realData = value->AsReal();
  } else {
    message->dataType = kDataTypeInt;
    message->intData = value->AsInt();
  }
  message->result = 1;
  return Outcome::kAnswered;
}

}  // namespace gauge_host
