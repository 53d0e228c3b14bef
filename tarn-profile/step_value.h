// Steps keyed by value, for passes whose result must not depend on which
// samples share a step object: a report read on two threads holds one
// object per distinct step and thread, chosen by how the threads happened
// to share the tiles. Passes find a step by its address first
// (tarn_package::StepFacts) and come here only for an object they have not
// met, so hashing the whole step costs little. The hash covers every field,
// texts included, so that crafted steps differing in one text only cannot
// pile up under one hash.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "tarn_package.h"

namespace tarn_profile {

struct StepValueHash {
  std::size_t operator()(const tarn_package::ProfileStep* step) const {
    std::size_t hash = std::hash<std::string_view>{}(step->operation);
    const auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    const auto text = [](std::string_view value) { return std::hash<std::string_view>{}(value); };
    mix(text(step->kernel));
    mix(step->local_index);
    mix((std::size_t{step->phase} << 32) | step->epoch);
    mix(static_cast<std::size_t>(step->kind));
    mix(step->exchange_event_cycles);
    mix(step->metadata.size());
    for (const auto& entry : step->metadata) {
      mix(text(entry.name));
      mix(text(entry.value));
    }
    mix(step->exchange_activities.size());
    for (const auto& activity : step->exchange_activities) {
      mix(static_cast<std::size_t>(activity.kind));
      mix((std::size_t{activity.start_cycle} << 32) | activity.end_cycle);
    }
    return hash;
  }
};

struct StepValueEqual {
  bool operator()(const tarn_package::ProfileStep* left, const tarn_package::ProfileStep* right) const {
    return *left == *right;
  }
};

}  // namespace tarn_profile
