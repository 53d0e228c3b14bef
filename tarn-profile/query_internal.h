// Internal: the pieces of a query that the public helpers (query_helpers.cc)
// and the walk over the samples (query_walk.cc) share.
#pragma once

#include <cstdint>
#include <string>

#include "query.h"

namespace tarn_profile::detail {

StepKind to_step_kind(tarn_package::ProfileStepKind kind);

// Writes the group name of a selected sample into `buffer`.
void write_group_name(const Query& query, std::uint32_t physical_tile, const CycleSample& sample,
                      std::string& buffer);

// ⌊percentage × (count − 1) / 100⌋; `count` must not be 0.
std::uint64_t percentile_index(std::size_t count, std::uint32_t percentage);

}  // namespace tarn_profile::detail
