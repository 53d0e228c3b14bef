// Writes profile reports for the viewer page's browser tests and the render
// benchmark, with the package builder.
//
//   tarn_profile_fixtures DIR
//       writes the test set into DIR: basic, basic-baseline, hostile, empty, many-tiles,
//       invocations, invocations-baseline and bidi (".tprof" files, described below where
//       each is made).
//   tarn_profile_fixtures --bench FILE SAMPLES TILES [PERCENT]
//       writes one large report of SAMPLES samples spread over TILES tiles,
//       shaped like a real run (large_report.h): the report the profile and
//       render benchmarks time; with PERCENT, one kernel takes that many per
//       cent longer (a second run to compare with the first).
//   tarn_profile_fixtures --bench-simple FILE SAMPLES TILES
//       the same number of samples in the simplest shape: every tile repeats
//       one plan of 48 steps (simple_report in large_report.h).
//
// The browser tests know the layout of "basic" (offsets below are cycles
// after the earliest first sample, which starts at counter value 1000):
//   every tile:  [0, 4000)      compute "layer0/matmul", kernel "matmul",
//                               metadata shape=64x64, dtype=f16, phase 0
//                [4000, 6500+100*i) exchange "layer0/exchange", phase 1,
//                               event cycles 2000, send [0, 600) and
//                               receive [800, 1500) after the event start
//                [7000, 8000)   synchronization "barrier", phase 2
//                [8000, 9000)   compute "layer1/softmax" marked active=false
//                [9000, 10000)  compute "layer1/relu", kernel "relu"
// for tiles written in the order 3, 1, 2, 0 (i is that position).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "large_report.h"
#include "package_builder.h"

namespace {

using tarn_package::CycleSample;
using tarn_package::ProfileExchangeActivity;
using tarn_package::ProfileExchangeActivityKind;
using tarn_package::ProfileReport;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;
using tarn_package::TileProfile;
using tarn_package_builder::make_step;

constexpr std::uint32_t base_cycle = 1000;

ProfileStep step(std::uint32_t index, ProfileStepKind kind, std::string operation, std::string kernel,
                 std::uint32_t phase) {
  ProfileStep s = make_step(index, kind, std::move(operation), std::move(kernel));
  s.phase = phase;
  return s;
}

CycleSample sample(const ProfileStep& s, std::uint32_t start, std::uint32_t end) {
  return CycleSample{tarn_package::share_step(s), base_cycle + start, base_cycle + end};
}

// `matmul_end` and `relu_end` are where those samples end on every tile;
// "basic" has 4000 and 10000, "basic-baseline" (the run before it, to
// compare with) 3000 and 11000: from the baseline to basic, matmul takes a
// third longer and relu half as long.
ProfileReport basic_report(std::uint32_t matmul_end = 4000, std::uint32_t relu_end = 10000) {
  ProfileStep matmul = step(0, ProfileStepKind::Compute, "layer0/matmul", "matmul", 0);
  matmul.metadata = {{"shape", "64x64"}, {"dtype", "f16"}};
  ProfileStep exchange = step(1, ProfileStepKind::Exchange, "layer0/exchange", "", 1);
  exchange.exchange_event_cycles = 2000;
  exchange.exchange_activities = {{ProfileExchangeActivityKind::Send, 0, 600},
                                  {ProfileExchangeActivityKind::Receive, 800, 1500}};
  ProfileStep barrier = step(2, ProfileStepKind::Synchronization, "barrier", "", 2);
  ProfileStep softmax = step(3, ProfileStepKind::Compute, "layer1/softmax", "softmax", 3);
  softmax.metadata = {{"active", "false"}};
  ProfileStep relu = step(4, ProfileStepKind::Compute, "layer1/relu", "relu", 3);

  ProfileReport report;
  report.clock_hz = 1500000000;
  const std::uint32_t order[] = {3, 1, 2, 0};
  for (std::uint32_t i = 0; i < 4; ++i) {
    TileProfile tile;
    tile.physical_tile = order[i];
    tile.samples = {sample(matmul, 0, matmul_end), sample(exchange, 4000, 6500 + 100 * i), sample(barrier, 7000, 8000),
                    sample(softmax, 8000, 9000), sample(relu, 9000, relu_end)};
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

// One tile whose texts try to break out of the page: an operation that
// closes the script element, markup in kernel and metadata.
ProfileReport hostile_report() {
  ProfileStep evil = step(0, ProfileStepKind::Compute, "</script><img src=x onerror=alert(1)>",
                          "<b onmouseover=alert(2)>k</b>", 0);
  evil.metadata = {{"note", "\"quoted\" & 'single' <i>"}};
  ProfileStep quiet = step(1, ProfileStepKind::Idle, "rest", "", 0);
  ProfileReport report;
  report.clock_hz = 800000000;
  report.tiles.push_back(TileProfile{5, {sample(evil, 0, 6000), sample(quiet, 6000, 8000)}});
  return report;
}

// A second run against a first, as profile-diff compares them: on each of
// four tiles, after a barrier (no kernel), relu is called twice as often at
// the same cost per call (its "invocations" metadata), matmul takes half as
// long again, softmax and the barrier stay as they were. `second` is the
// later run. (The barrier comes first, so that a condensed baseline folds
// the others.)
ProfileReport invocations_report(bool second) {
  ProfileStep relu = step(0, ProfileStepKind::Compute, "layer0/relu", "relu_f32", 0);
  relu.metadata = {{"invocations", second ? "4" : "2"}};
  ProfileStep matmul = step(1, ProfileStepKind::Compute, "layer0/matmul", "matmul_f32", 0);
  ProfileStep softmax = step(2, ProfileStepKind::Compute, "layer1/softmax", "softmax_f32", 1);
  ProfileStep barrier = step(3, ProfileStepKind::Synchronization, "barrier", "", 2);
  const std::uint32_t relu_end = 100 + (second ? 800 : 400);
  const std::uint32_t matmul_end = relu_end + (second ? 1500 : 1000);
  ProfileReport report;
  report.clock_hz = 1000000000;
  for (std::uint32_t t = 0; t < 4; ++t) {
    report.tiles.push_back(TileProfile{t,
                                       {sample(barrier, 0, 100), sample(relu, 100, relu_end),
                                        sample(matmul, relu_end, matmul_end),
                                        sample(softmax, matmul_end, matmul_end + 600)}});
  }
  return report;
}

// One tile whose kernel and operation hold a right-to-left override and a
// C1 control, which the page must show rather than apply.
ProfileReport bidi_report() {
  ProfileStep evil = step(0, ProfileStepKind::Compute, "op\xc2\x9b/\xe2\x80\xae" "evil",
                           "\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xae" "evil", 0);
  ProfileReport report;
  report.clock_hz = 1000000000;
  report.tiles.push_back(TileProfile{0, {sample(evil, 0, 4000)}});
  return report;
}

// 2048 tiles: at 16 px a row the timeline is 32 768 px high, one more than
// a canvas can be. Tile t computes "k(t mod 8)" over [0, 1000 + t).
ProfileReport many_tiles_report() {
  ProfileReport report;
  report.clock_hz = 1000000000;
  ProfileStep kernels[8];
  for (std::uint32_t k = 0; k < 8; ++k) kernels[k] = step(0, ProfileStepKind::Compute, "op", "k" + std::to_string(k), 0);
  for (std::uint32_t t = 0; t < 2048; ++t) {
    report.tiles.push_back(TileProfile{t, {sample(kernels[t % 8], 0, 1000 + t)}});
  }
  return report;
}

std::uint64_t parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    std::fprintf(stderr, "not a number: %.*s\n", static_cast<int>(text.size()), text.data());
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const bool simple = argc == 5 && std::string_view(argv[1]) == "--bench-simple";
    if (simple || ((argc == 5 || argc == 6) && std::string_view(argv[1]) == "--bench")) {
      const std::uint64_t samples = parse_number(argv[3]);
      const std::uint64_t tiles = parse_number(argv[4]);
      const std::uint64_t slower_percent = argc == 6 ? parse_number(argv[5]) : 0;
      if (tiles == 0 || tiles > 1000000 || slower_percent > 1000) return 2;
      // Written straight from the message builder: a report of ten million
      // samples is a few GiB, too large to copy once more on the way out.
      auto file = tarn_package::OwnedFile::create(argv[2]);
      if (!file) {
        std::fprintf(stderr, "%s: %s\n", argv[2], file.error().text.c_str());
        return 1;
      }
      auto report = simple ? tarn_profile_fixtures::simple_report(samples, tiles)
                           : tarn_profile_fixtures::large_report(samples, tiles, static_cast<std::uint32_t>(slower_percent));
      auto written = report.write(std::move(*file));
      if (!written) {
        std::fprintf(stderr, "%s: %s\n", argv[2], written.error().display().c_str());
        return 1;
      }
      return 0;
    }
    if (argc != 2) {
      std::fprintf(stderr, "usage: tarn_profile_fixtures DIR | --bench FILE SAMPLES TILES [PERCENT] | --bench-simple FILE SAMPLES TILES\n");
      return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    tarn_package_builder::write_profile(dir / "basic.tprof", basic_report());
    tarn_package_builder::write_profile(dir / "basic-baseline.tprof", basic_report(3000, 11000));
    tarn_package_builder::write_profile(dir / "hostile.tprof", hostile_report());
    tarn_package_builder::write_profile(dir / "empty.tprof", ProfileReport{0, {}});
    tarn_package_builder::write_profile(dir / "many-tiles.tprof", many_tiles_report());
    tarn_package_builder::write_profile(dir / "invocations-baseline.tprof", invocations_report(false));
    tarn_package_builder::write_profile(dir / "invocations.tprof", invocations_report(true));
    tarn_package_builder::write_profile(dir / "bidi.tprof", bidi_report());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
