// Application::profile_report, the reader of a run's output file, on
// arbitrary layouts and bytes: the fuzzer's input first chooses the output
// bindings (slice offsets and sizes, including ones near 2^64) and the
// profiling plans (runtime_output_layout.h), and the rest is the runtime
// output. The reader must fail cleanly or return one sample per planned
// step. Seeds: runtime_output_seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime_output_layout.h"
#include "tarn_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  tarn_package::Application app = tarn_fuzz::layout(input);
  std::vector<std::uint8_t> output = input.ConsumeRemainingBytes<std::uint8_t>();
  auto report = app.profile_report(output, 1500000000);
  if (report) {
    if (report->tiles.size() != app.profile_tiles.size()) std::abort();
    for (std::size_t i = 0; i < report->tiles.size(); ++i)
      if (report->tiles[i].samples.size() != app.profile_tiles[i].steps.size()) std::abort();
  }
  return 0;
}
