/* data_store.h - the host's data behind "getd" and "setd": values by tag,
 * and how the host is told to answer them.
 *
 * Owned by the Host (Host::data()); the front-ends set values and answer
 * overrides between frames, HostSendMessage answers from it during a call.
 */
#ifndef GAUGE_HOST_CORE_DATA_STORE_H
#define GAUGE_HOST_CORE_DATA_STORE_H

#include <cstdint>
#include <map>
#include <optional>

#include "gauge/abi/message.h"

namespace gauge_host {

/* A value of the host's data, by tag: the type it was stored in and the value. */
struct DataValue {
  enum class Type { kInt, kReal };
  Type type = Type::kInt;
  int32_t intValue = 0;
  double realValue = 0;
  static DataValue Int(int32_t value) { return {Type::kInt, value, 0}; }
  static DataValue Real(double value) { return {Type::kReal, 0, value}; }
  /* The value as a double / as an int32 (truncated toward zero; NaN and out-of-range give 0). */
  double AsReal() const;
  int32_t AsInt() const;
};

/* Whether two values are the same for the front-ends (`gauge-host run`
 * checking an expected value, the view marking a changed one): the same
 * type, and ints equal or reals of the same bits, so 0.0 and -0.0 differ
 * while a NaN is the same as any NaN. */
bool SameValue(const DataValue& a, const DataValue& b);
bool SameReal(double a, double b); /* the same for two reals */

/* The data store behind "getd" and "setd". A "getd" of a stored tag is answered
 * in its stored type with result 1; of an unknown tag it is left unanswered
 * (record untouched). A "setd" stores the value in the type sent and leaves
 * the record unchanged (an id other than the two is reported and ignored).
 * Which bytes of the record an answer may write: HostSendMessage's contract
 * in gauge/abi/service_contracts.def. */
class DataStore {
 public:
  enum class Override {
    kNone,        /* answer as stored */
    kUnanswered,  /* leave every "getd" of the tag unanswered */
    kOtherType,   /* answer an int as a real and a real as an int (truncated toward zero) */
  };
  void SetInt(FourCC tag, int32_t value);
  void SetReal(FourCC tag, double value);
  void Set(FourCC tag, DataValue value);
  void Erase(FourCC tag);
  std::optional<DataValue> Get(FourCC tag) const;
  const std::map<FourCC, DataValue>& values() const { return values_; }
  void SetOverride(FourCC tag, Override how); /* kNone removes it */
  Override OverrideOf(FourCC tag) const;

  enum class Outcome {
    kAnswered,        /* a "getd" answered: dataType, value and result (1) written */
    kUnanswered,      /* a "getd" of an unknown or kUnanswered tag: record untouched */
    kStored,          /* a "setd" stored; record untouched */
    kUnknownDataType, /* a "setd" whose dataType is neither "int " nor "real": nothing stored */
    kUnknownRequest,  /* an id that is neither "getd" nor "setd": record untouched */
  };
  /* Answers one message in place, as described above. Used by the host's
   * HostSendMessage; tests may call it. */
  Outcome Answer(HostMessage* message);

 private:
  std::map<FourCC, DataValue> values_;
  std::map<FourCC, Override> overrides_;
};

}  // namespace gauge_host

#endif
