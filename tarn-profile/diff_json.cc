// The JSON form of a profile comparison. Keys in this order (the README
// lists them): the two reports' totals, how they were compared, the span's
// change, the threshold, the names of the slower groups, then the groups,
// each with its change and both sides' summaries in the query's form.
#include "diff.h"

namespace tarn_profile {
namespace {

template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson to_json(const DiffTotals& totals) {
  OrderedJson json = OrderedJson::object();
  json["clockHz"] = totals.clock_hz;
  json["tileCount"] = static_cast<std::uint64_t>(totals.tile_count);
  json["sampleCount"] = static_cast<std::uint64_t>(totals.sample_count);
  json["matchedSampleCount"] = static_cast<std::uint64_t>(totals.matched_sample_count);
  json["profileSpanCycles"] = totals.span_cycles;
  json["profileSpanMs"] = totals.span_ms;
  return json;
}

OrderedJson to_json(const GroupComparison& group) {
  OrderedJson json = OrderedJson::object();
  json["name"] = group.name;
  json["status"] = status_name(group.status);
  json["changeCycles"] = optional_json(group.change_cycles);
  json["changeMs"] = group.change_ms;
  json["changePercent"] = optional_json(group.change_percent);
  json["baseInvocations"] = optional_json(group.base_invocations);
  json["newInvocations"] = optional_json(group.new_invocations);
  json["baseCyclesPerInvocation"] = optional_json(group.base_cycles_per_invocation);
  json["newCyclesPerInvocation"] = optional_json(group.new_cycles_per_invocation);
  json["perInvocationChangePercent"] = optional_json(group.per_invocation_change_percent);
  json["base"] = group.base ? tarn_profile::to_json(*group.base) : OrderedJson(nullptr);
  json["new"] = group.current ? tarn_profile::to_json(*group.current) : OrderedJson(nullptr);
  return json;
}

}  // namespace

OrderedJson to_json(const ProfileDiff& diff) {
  OrderedJson json = OrderedJson::object();
  json["base"] = to_json(diff.base);
  json["new"] = to_json(diff.current);
  json["comparedIn"] = measure_name(diff.compared_in);
  json["spanChangeCycles"] = optional_json(diff.span_change_cycles);
  json["spanChangeMs"] = diff.span_change_ms;
  json["spanChangePercent"] = optional_json(diff.span_change_percent);
  json["thresholdPercent"] = diff.threshold_percent;
  json["slowerGroups"] = diff.slower_groups;
  OrderedJson groups = OrderedJson::array();
  for (const GroupComparison& group : diff.groups) groups.push_back(to_json(group));
  json["groups"] = std::move(groups);
  return json;
}

}  // namespace tarn_profile
