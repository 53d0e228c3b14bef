// Internal: building the profile report message, shared by
// ProfileReport::write and the package builder under tools/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "profile.capnp.h"
#include "profile_report.h"

namespace tarn_package::detail {

// Fills `root` with `report` in the fixed allocation order that makes the
// same report give the same bytes. May throw the Cap'n Proto library's
// exceptions (or std::bad_alloc).
void fill_profile(profile_schema::Profile::Builder root, const ProfileReport& report, std::uint32_t schema_version);

// ProfileReport::read_bytes with the threshold for reading on two threads
// given, so tests can take that path with small reports.
PackageResult<ProfileReport> read_profile_bytes(std::span<const std::uint8_t> bytes, std::size_t samples_per_thread);

}  // namespace tarn_package::detail
