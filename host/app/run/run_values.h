/* run_values.h - the values of a run's data tags and vehicle queries as
 * they change, read off the events of the run as they stream by.
 *
 * A value changes when the scenario sets it (its initial state with the
 * first event, a timeline entry's change with the kFrame event of its frame,
 * before anything is drawn), when a "getd" is answered (the value the
 * plug-in was given) and when a "setd" is stored. The Chrome trace turns the
 * changes into counters and the report's timeline into charts; both see the
 * same changes in the same order.
 *
 *   gauge_app::RunValues values(scenario);
 *   std::vector<gauge_app::ValueChange> changes;
 *   for (each event, in order) { values.Add(event, &changes); for (auto& c : changes) ...; }
 *
 * Keeps nothing but the scenario's address: the caller owns the scenario,
 * which must outlive it. Used on one thread.
 */
#ifndef GAUGE_HOST_APP_RUN_VALUES_H
#define GAUGE_HOST_APP_RUN_VALUES_H

#include <optional>
#include <string>
#include <vector>

#include "app/run/scenario.h"
#include "core/trace.h"

namespace gauge_app {

struct ValueChange {
  bool vehicle = false; /* a vehicle query ("queryA", "queryB"), else a data tag */
  std::string name;     /* the tag's four characters, or the query's name */
  bool integer = false; /* an int tag or queryB */
  /* nullopt: no value from now on (a tag erased, a query unset). A value
   * may be NaN (a query set to "nan"). */
  std::optional<double> value;
  int frame = 0;
};

class RunValues {
 public:
  explicit RunValues(const Scenario& scenario) : scenario_(scenario) {}
  /* Replaces *changes with the changes event shows (often none). */
  void Add(const gauge_host::TraceEvent& event, std::vector<ValueChange>* changes);

 private:
  void AddState(const StateChange& change, int frame, std::vector<ValueChange>* changes) const;
  const Scenario& scenario_;
  bool started_ = false;
};

}  // namespace gauge_app

#endif
