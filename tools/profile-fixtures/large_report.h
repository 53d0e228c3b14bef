// A large profile report shaped like a real run, for timing the profile
// commands and the viewer on reports of up to tens of millions of samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarn_package.h"

namespace tarn_profile_fixtures {

// A report of `samples` samples spread evenly over `tiles` tiles (the first
// `samples % tiles` tiles take one more). `tiles` must not be 0. With
// `slower_percent`, the samples of the kernel "MatMulPartialsF16_4x64" last
// that many per cent longer, everything else being the same.
tarn_package::ProfileReport large_report(std::size_t samples, std::size_t tiles, std::uint32_t slower_percent = 0);

// A report of the same size in the simplest shape: every tile repeats one
// plan of 48 steps (compute kernels, exchanges with activities,
// synchronisations), so the whole report has 48 distinct steps and the
// viewer's cost is that of its samples alone.
tarn_package::ProfileReport simple_report(std::size_t samples, std::size_t tiles);

}  // namespace tarn_profile_fixtures
