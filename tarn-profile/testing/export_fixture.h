// A small report for the export tests, with the awkward parts every export
// must handle: a counter that wrapped between tiles, a step shared by
// several samples and an equal step held separately, texts with quotes,
// backslashes, control characters, ';' and bytes that are not UTF-8, a
// sample without kernel or operation, metadata and exchange activities.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "report_fixture.h"
#include "tarn_profile.h"

namespace tarn_profile_testing {

// Origin 0xFFFFFF00 (tile 7's first sample; tile 2's counter wrapped).
//   tile 7: matmul "layer0/mm" [0,100) phase 1; exchange [100,400) phase 2;
//           matmul again (separate, equal step) [400,450)
//   tile 2: matmul (shared step) [0x200,0x280); hostile kernel [0x280,0x290)
//           phase 3; idle without kernel or operation [0x290,0x2a0)
inline const std::string hostile_kernel = "k\"q\\b\n;x\x01\xff";
inline const std::string hostile_operation = "op;with space";

inline tarn_package::ProfileReport export_report(std::uint64_t clock_hz = 1'500'000'000) {
  using tarn_package::ProfileExchangeActivityKind;
  const StepSpec matmul{.operation = "layer0/mm", .kernel = "matmul", .phase = 1, .metadata = {{"shape", "64x64"}}};
  const auto shared = step(matmul);
  const StepSpec exchange{.kind = ProfileStepKind::Exchange,
                          .operation = "layer0/exchange",
                          .kernel = "",
                          .phase = 2,
                          .exchange_event_cycles = 250,
                          .activities = {{ProfileExchangeActivityKind::Send, 0, 60},
                                         {ProfileExchangeActivityKind::Receive, 80, 150}}};
  const StepSpec hostile{.operation = hostile_operation, .kernel = hostile_kernel, .phase = 3,
                         .metadata = {{"note", "tab\there"}, {"note", "\xc3"}}};
  const StepSpec idle{.kind = ProfileStepKind::Idle, .operation = "", .kernel = "", .phase = 4};
  const std::uint32_t o = 0xFFFFFF00u;
  return report({tile(7, {sample(shared, o, o + 100), sample(exchange, o + 100, o + 400),
                          sample(matmul, o + 400, o + 450)}),
                 tile(2, {sample(shared, 0x100, 0x180), sample(hostile, 0x180, 0x190), sample(idle, 0x190, 0x1a0)})},
                clock_hz);
}

// A sink that keeps everything in a string.
struct StringSink {
  std::string text;
  tarn_profile::ExportSink sink() {
    return [this](std::string_view piece) -> std::expected<void, int> {
      text.append(piece);
      return {};
    };
  }
};

}  // namespace tarn_profile_testing
