// A second run for the demo's comparison: the demo's profile report with
// changed timing, as if a new build of the kernels had been measured.
#pragma once

#include "tarn_package.h"

namespace tarn_demo {

// `report` with, on every tile, "matmul_f32" 10 % slower, "softmax_f32"
// 25 % faster, and "relu_f32" called twice as often (its "invocations"
// doubled) for twice the cycles, which is the same per invocation. Every
// other step keeps its length; the gaps between samples stay as they were.
tarn_package::ProfileReport retimed_report(const tarn_package::ProfileReport& report);

}  // namespace tarn_demo
