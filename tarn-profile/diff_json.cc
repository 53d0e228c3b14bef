// The JSON form of a profile comparison. Keys in this order (docs/commands.md
// lists them): the two reports' totals, how they were compared, the span's
// change, the threshold, the names of the slower groups, then the groups,
// each with its change and both sides' summaries in the query's form.
#include "diff.h"

namespace tarn_profile {
namespace {

using tarn_support::JsonWriter;

void write_side(JsonWriter& json, const DiffTotals& totals) {
  json.begin_object();
  write_totals(json, totals);
  json.end_object();
}

void write_side(JsonWriter& json, const std::optional<GroupSummary>& group) {
  if (group)
    write_group(json, *group);
  else
    json.null();
}

void write_comparison(JsonWriter& json, const GroupComparison& group) {
  json.begin_object();
  json.field("name", group.name);
  json.field("status", status_name(group.status));
  json.field("changeCycles", group.change_cycles);
  json.field("changeMs", group.change_ms);
  json.field("changePercent", group.change_percent);
  json.field("baseInvocations", group.base_invocations);
  json.field("newInvocations", group.new_invocations);
  json.field("baseCyclesPerInvocation", group.base_cycles_per_invocation);
  json.field("newCyclesPerInvocation", group.new_cycles_per_invocation);
  json.field("perInvocationChangePercent", group.per_invocation_change_percent);
  json.key("base");
  write_side(json, group.base);
  json.key("new");
  write_side(json, group.current);
  json.end_object();
}

}  // namespace

std::string pretty_json(const ProfileDiff& diff) {
  std::string out;
  JsonWriter json(out, {.layout = tarn_support::JsonLayout::Pretty});
  json.begin_object();
  json.key("base");
  write_side(json, diff.base);
  json.key("new");
  write_side(json, diff.current);
  json.field("comparedIn", measure_name(diff.compared_in));
  json.field("spanChangeCycles", diff.span_change_cycles);
  json.field("spanChangeMs", diff.span_change_ms);
  json.field("spanChangePercent", diff.span_change_percent);
  json.field("thresholdPercent", diff.threshold_percent);
  json.key("slowerGroups");
  json.array_of(diff.slower_groups);
  json.key("groups");
  json.array_of(diff.groups, write_comparison);
  json.end_object();
  return out;
}

}  // namespace tarn_profile
