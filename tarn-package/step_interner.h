// Internal to the profile report reader: steps decoded field by field and
// interned by value.
//
// A step the reader does not recognise by its bytes is looked at as it
// stands in the message (StepView: numbers and views of its texts) and
// interned (StepInterner): converted, with its texts checked as UTF-8 and
// its enums checked, into a new ProfileStep only when no equal step was
// met before. Equal steps therefore share one object.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "profile.capnp.h"
#include "profile_report.h"
#include "step_cache.h"

namespace tarn_package::detail {

// A step as it stands in the message: numbers and views of its texts. Each
// pointer of the step is followed exactly once (for the traversal limit).
struct StepView {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string_view operation;
  std::uint16_t kind = 0;
  std::string_view kernel;
  std::vector<std::pair<std::string_view, std::string_view>> metadata;
  struct Activity {
    std::uint16_t kind;
    std::uint32_t start_cycle;
    std::uint32_t end_cycle;
  };
  std::vector<Activity> activities;
  std::uint32_t exchange_event_cycles = 0;

  void load(profile_schema::ProfileStep::Reader reader);
  std::uint64_t hash() const;
  bool equals(const ProfileStep& step) const;
  // Checks texts and enums in field order; throws ConversionFailure.
  ProfileStep convert() const;
};

// Distinct steps, found by content hash.
class StepInterner {
 public:
  // The shared step equal to `view`, made (and checked) when it is new.
  const std::shared_ptr<const ProfileStep>& intern(const StepView& view);

 private:
  StepCache index_;
  std::vector<std::shared_ptr<const ProfileStep>> steps_;  // per index entry
  // Every step of the report lives here, and each sample's pointer shares
  // this one owner: copying a sample's step pointer then touches one hot
  // counter instead of a counter per step spread over the heap.
  std::shared_ptr<std::deque<ProfileStep>> store_ = std::make_shared<std::deque<ProfileStep>>();
};

}  // namespace tarn_package::detail
