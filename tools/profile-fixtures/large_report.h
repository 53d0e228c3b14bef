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

// A report of `samples` samples over `tiles` tiles of the simplest shape:
// every tile repeats the same four steps (a compute kernel, an exchange
// with a send and a receive, a synchronisation, a second kernel) in one
// phase each, so the whole report has four distinct steps. `tiles` must not
// be 0.
tarn_package::ProfileReport simple_report(std::size_t samples, std::size_t tiles);

}  // namespace tarn_profile_fixtures
