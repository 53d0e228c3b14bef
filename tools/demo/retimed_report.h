// A second run for the demo's comparison: the demo's profile report with
// changed timing, as if a new build of the kernels had been measured.
#pragma once

#include <cstdint>

#include "tarn_package.h"

namespace tarn_demo {

// The tile that straggles in the second run, and the phase it straggles in.
inline constexpr std::uint32_t straggler_tile = 5;
inline constexpr std::uint32_t straggler_phase = 3;

// `report` with, on every tile, "matmul_f32" 10 % slower, "softmax_f32"
// 25 % faster, and "relu_f32" called twice as often (its "invocations"
// doubled) for twice the cycles, which is the same per invocation; and one
// straggler: on tile `straggler_tile` the compute of phase
// `straggler_phase` (softmax) takes twice as long as on the other tiles.
// Every other step keeps its length; the gaps between samples stay as they
// were.
tarn_package::ProfileReport retimed_report(const tarn_package::ProfileReport& report);

}  // namespace tarn_demo
