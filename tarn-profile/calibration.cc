// Calibration: collating compute-kernel timings into an estimator database.
//
// Every compute sample with a kernel name gives one value, its duration per
// invocation (rounded up), filed under the kernel and the step's descriptive
// metadata. Building an owned key per sample would dominate the run time on
// large reports, so each sample's key is first written into a reused byte
// buffer (length-prefixed fields, so distinct keys never collide) and looked
// up in a hash map; the owned CalibrationKey is built once per distinct key.
// Samples share immutable steps, so even that is done once per distinct
// step: the step's slot and invocation count are remembered by address.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "accumulators.h"
#include "calibration.h"
#include "query.h"

namespace tarn_profile {
namespace {

bool excluded_dimension(std::string_view name) {
  return name == "reason" || name == "value" || name == "invocations";
}

void append_field(std::string& buffer, std::string_view text) {
  std::uint64_t length = text.size();
  char bytes[sizeof length];
  std::memcpy(bytes, &length, sizeof length);
  buffer.append(bytes, sizeof bytes);
  buffer.append(text);
}

using DimensionView = std::pair<std::string_view, std::string_view>;

// The step's dimensions in name order, a repeated name keeping its last value.
void collect_dimensions(const ProfileStep& step, std::vector<DimensionView>& out) {
  out.clear();
  for (const auto& entry : step.metadata)
    if (!excluded_dimension(entry.name)) out.emplace_back(entry.name, entry.value);
  std::stable_sort(out.begin(), out.end(), [](const DimensionView& a, const DimensionView& b) { return a.first < b.first; });
  // Among equal names keep the last one (the later metadata entry).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].first == out[i].first) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
}

}  // namespace

std::uint32_t invocations_of(const ProfileStep& step) {
  for (const auto& entry : step.metadata) {
    if (entry.name != "invocations") continue;
    std::string_view text = entry.value;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return 1;
    return value;
  }
  return 1;
}

std::expected<CalibrationDatabase, std::string> calibrate_profiles(std::span<const tarn_package::ProfileReport> reports,
                                                                   std::string target, std::string build_id) {
  if (reports.empty()) return std::unexpected(std::string("at least one profile is required"));
  const std::uint64_t clock_hz = reports.front().clock_hz;
  for (const auto& report : reports)
    if (report.clock_hz != clock_hz) return std::unexpected(std::string("profile clock frequencies differ"));

  std::unordered_map<std::string, std::size_t> index;
  std::vector<CalibrationKey> keys;
  std::vector<detail::ValueCounts> values;
  std::vector<DimensionView> dimensions;
  std::string buffer;

  struct StepSlot {
    std::size_t slot = 0;  // `unused` for samples that calibration ignores
    std::uint64_t invocations = 1;
  };
  constexpr std::size_t unused = static_cast<std::size_t>(-1);
  tarn_package::StepFacts<StepSlot> steps;

  auto slot_of = [&](const ProfileStep& step) -> StepSlot {
    if (step.kind != tarn_package::ProfileStepKind::Compute || step.kernel.empty()) return {unused, 1};
    collect_dimensions(step, dimensions);
    buffer.clear();
    append_field(buffer, step.kernel);
    for (const auto& [name, value] : dimensions) {
      append_field(buffer, name);
      append_field(buffer, value);
    }
    auto [it, created] = index.try_emplace(buffer, keys.size());
    if (created) {
      CalibrationKey& key = keys.emplace_back();
      key.kernel = step.kernel;
      for (const auto& [name, value] : dimensions) key.dimensions.insert_or_assign(std::string(name), std::string(value));
      values.emplace_back();
    }
    return {it->second, invocations_of(step)};
  };

  for (const auto& report : reports) {
    for (const auto& tile : report.tiles) {
      steps.restart();
      for (const auto& sample : tile.samples) {
        const ProfileStep& step = step_of(sample);
        const StepSlot last = steps.find_or_insert(&step, [&] { return slot_of(step); });
        if (last.slot == unused) continue;
        const std::uint64_t cycles = duration(sample);
        values[last.slot].add(static_cast<std::uint32_t>((cycles + last.invocations - 1) / last.invocations));
      }
    }
  }

  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  CalibrationDatabase database;
  database.target = std::move(target);
  database.build_id = std::move(build_id);
  database.clock_hz = clock_hz;
  database.measurements.reserve(order.size());
  for (std::size_t slot : order) {
    auto& list = values[slot];
    CalibrationMeasurement measurement;
    measurement.key = std::move(keys[slot]);
    measurement.samples = list.count();
    measurement.minimum_cycles = list.minimum();
    measurement.maximum_cycles = list.maximum();
    measurement.p95_cycles = list.at_rank(95 * (list.count() - 1) / 100);
    measurement.median_cycles = list.at_rank(50 * (list.count() - 1) / 100);
    database.measurements.push_back(std::move(measurement));
    list.clear();
  }
  return database;
}

}  // namespace tarn_profile
