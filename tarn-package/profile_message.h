// Internal: building the profile report message, shared by
// ProfileReport::write and the package builder under tools/.
#pragma once

#include <cstdint>

#include "profile.capnp.h"
#include "profile_report.h"

namespace tarn_package::detail {

// Fills `root` with `report` in the fixed allocation order that makes the
// same report give the same bytes. May throw the Cap'n Proto library's
// exceptions (or std::bad_alloc).
void fill_profile(profile_schema::Profile::Builder root, const ProfileReport& report, std::uint32_t schema_version);

}  // namespace tarn_package::detail
