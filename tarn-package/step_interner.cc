// StepView and StepInterner (see step_interner.h).
#include "step_interner.h"

#include <functional>
#include <string>

#include "conversion.h"

namespace tarn_package::detail {
namespace {

// Turns an encoded step into one shared ProfileStep per distinct value. A StepView is loaded from
// the message, hashed, and compared with steps of the same hash; only a miss is converted, which
// is where text and enums are checked. hash and equals must cover the same fields, or equal steps
// could be stored twice.
std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
  hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
  return hash * 0xff51afd7ed558ccdull;
}

}  // namespace

// Clearing both lists first lets one view be loaded again and again without keeping entries of the
// previous step. The kind stays a raw number, so an unknown one causes no failure until convert.
void StepView::load(profile_schema::ProfileStep::Reader reader) {
  local_index = reader.getLocalIndex();
  phase = reader.getPhase();
  epoch = reader.getEpoch();
  operation = text_view(reader.getOperation());
  kind = static_cast<std::uint16_t>(reader.getKind());
  kernel = text_view(reader.getKernel());
  metadata.clear();
  for (auto entry : reader.getMetadata()) metadata.emplace_back(text_view(entry.getName()), text_view(entry.getValue()));
  activities.clear();
  for (auto activity : reader.getExchangeActivities())
    activities.push_back(
        Activity{static_cast<std::uint16_t>(activity.getKind()), activity.getStartCycle(), activity.getEndCycle()});
  exchange_event_cycles = reader.getExchangeEventCycles();
}

std::uint64_t StepView::hash() const {
  std::hash<std::string_view> text_hash;
  std::uint64_t h = mix(0, local_index);
  // Two 32-bit values share one word without overlap: phase 2 and epoch 3 give 0x200000003.
  h = mix(h, static_cast<std::uint64_t>(phase) << 32 | epoch);
  h = mix(h, static_cast<std::uint64_t>(kind) << 32 | exchange_event_cycles);
  h = mix(h, text_hash(operation));
  h = mix(h, text_hash(kernel));
  // Mixing in the count marks where the metadata ends and the activities begin.
  h = mix(h, metadata.size());
  for (const auto& [name, value] : metadata) h = mix(mix(h, text_hash(name)), text_hash(value));
  h = mix(h, activities.size());
  for (const auto& activity : activities)
    h = mix(mix(h, activity.kind), static_cast<std::uint64_t>(activity.start_cycle) << 32 | activity.end_cycle);
  // Spread every input bit over the low bits, which pick the table slot.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

bool StepView::equals(const ProfileStep& step) const {
  // The list sizes are compared here because the loops below index both sides by the view's sizes.
  // Kinds are compared as numbers, so the enums of ProfileStep must keep the schema's numbering.
  if (local_index != step.local_index || phase != step.phase || epoch != step.epoch ||
      kind != static_cast<std::uint16_t>(step.kind) || exchange_event_cycles != step.exchange_event_cycles ||
      operation != step.operation || kernel != step.kernel || metadata.size() != step.metadata.size() ||
      activities.size() != step.exchange_activities.size())
    return false;
  for (std::size_t i = 0; i < metadata.size(); ++i)
    if (metadata[i].first != step.metadata[i].name || metadata[i].second != step.metadata[i].value) return false;
  for (std::size_t i = 0; i < activities.size(); ++i) {
    const auto& activity = step.exchange_activities[i];
    if (activities[i].kind != static_cast<std::uint16_t>(activity.kind) ||
        activities[i].start_cycle != activity.start_cycle || activities[i].end_cycle != activity.end_cycle)
      return false;
  }
  return true;
}

// Throws ConversionFailure on text that is not valid UTF-8.
ProfileStep StepView::convert() const {
  auto checked = [](std::string_view text) {
    if (auto fault = utf8_error(text)) throw ConversionFailure{PackageError::utf8(std::move(*fault))};
    return std::string(text);
  };
  ProfileStep step;
  step.local_index = local_index;
  step.phase = phase;
  step.epoch = epoch;
  step.operation = checked(operation);
  step.kind = to_step_kind(kind);
  step.kernel = checked(kernel);
  step.metadata.reserve(metadata.size());
  for (const auto& [name, value] : metadata) step.metadata.push_back(ProfileMetadata{checked(name), checked(value)});
  step.exchange_activities.reserve(activities.size());
  for (const auto& activity : activities)
    step.exchange_activities.push_back(
        ProfileExchangeActivity{to_activity_kind(activity.kind), activity.start_cycle, activity.end_cycle});
  step.exchange_event_cycles = exchange_event_cycles;
  return step;
}

const std::shared_ptr<const ProfileStep>& StepInterner::intern(const StepView& view) {
  const std::uint64_t hash = view.hash();
  std::uint32_t entry = index_.find(hash, [&](std::uint32_t candidate) { return view.equals(*steps_[candidate]); });
  if (entry == StepCache::none) {
    // If convert throws, neither the index nor steps_ has changed. Growing the store must not move
    // earlier steps, since steps_ points at them.
    const ProfileStep& step = store_->emplace_back(view.convert());
    entry = index_.add(hash);
    // This pointer shares ownership of the whole store while pointing at one step, so a single
    // held step keeps all of them alive. The push must pair with the add above, because the entry
    // number is the position in steps_.
    steps_.push_back(std::shared_ptr<const ProfileStep>(store_, &step));
  }
  return steps_[entry];
}

}  // namespace tarn_package::detail
