// Splits the time of the profile commands into reading the report and the
// analysis itself: reads one report, then runs the exchange summary, the
// default query, a per-tile query listing 20 samples and the calibration on
// it, and frees it, printing the wall time of each step: where the
// commands that bench/profile_bench.sh times spend it.
//
//   profile_analysis_times REPORT
#include <chrono>
#include <cstdio>

#include "tarn_package.h"
#include "tarn_profile.h"

namespace {

template <class F>
double seconds(F&& step) {
  auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s REPORT\n", argv[0]);
    return 2;
  }
  tarn_package::ProfileReport report;
  bool ok = true;
  double read = seconds([&] {
    auto file = tarn_package::OwnedFile::open(argv[1]);
    if (!file) {
      ok = false;
      return;
    }
    auto result = tarn_package::ProfileReport::read(std::move(*file));
    if (!result) {
      ok = false;
      return;
    }
    report = std::move(*result);
  });
  if (!ok) {
    std::fprintf(stderr, "%s: cannot read the report\n", argv[1]);
    return 1;
  }
  std::size_t sink = 0;
  double summary = seconds([&] { sink += tarn_profile::exchange_activity_summary(report).exchange_samples; });
  double by_kernel = seconds([&] { sink += tarn_profile::query(report, {.limit = 20}).groups.size(); });
  double by_tile = seconds([&] {
    sink += tarn_profile::query(report, {.group_by = tarn_profile::GroupBy::Tile, .limit = 20, .sample_limit = 20})
                .samples.size();
  });
  std::vector<tarn_package::ProfileReport> reports;
  reports.push_back(std::move(report));
  double calibrate = seconds([&] {
    sink += tarn_profile::calibrate_profiles(reports, "tarn21", "bench")->measurements.size();
  });
  double release = seconds([&] { reports.clear(); });
  std::printf("ProfileReport::read %.3fs; exchange_activity_summary %.3fs; query (kernel) %.3fs; "
              "query (tile, 20 samples) %.3fs; calibrate_profiles %.3fs; releasing the report %.3fs [%zu]\n",
              read, summary, by_kernel, by_tile, calibrate, release, sink);
  return 0;
}
