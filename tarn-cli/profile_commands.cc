// The profile commands: profile-extract turns a run's raw output into a
// profile report file; profile-inspect, profile-query and profile-calibrate
// read report files and print or write what the profile analysis computes.
//
// Each handler opens its files itself so that a failure to open, read or
// write stays the bare operating-system error, and passes the readers'
// PackageError up unchanged (profile-calibrate names the failing report).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "handlers.h"
#include "release.h"
#include "tarn_package.h"
#include "tarn_profile.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

// A path as typed, with byte sequences that are not UTF-8 shown as U+FFFD
// (one replacement per maximal invalid subpart).
std::string display_path(const Path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t valid = 1;  // bytes of the sequence that are well-formed so far
    for (; valid < length && i + valid < bytes.size(); ++valid) {
      unsigned char c = byte(i + valid);
      unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
    }
    if (valid == length) out.append(bytes, i, length);
    else out += "\xEF\xBF\xBD";
    i += valid;
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> read_whole_file(const Path& path) {
  auto bytes = tarn_support::read_file_bytes(path);
  if (!bytes) return std::unexpected(tarn_support::os_error(bytes.error()));
  return std::move(*bytes);
}

std::expected<void, Error> write_whole_file(const Path& path, std::string_view bytes) {
  auto file = tarn_package::OwnedFile::create(path);
  if (!file) return std::unexpected(file.error());
  while (!bytes.empty()) {
    ssize_t put = ::write(file->fd(), bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(tarn_support::os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (int errnum = file->close(); errnum != 0) return std::unexpected(tarn_support::os_error(errnum));
  return {};
}

// Opens and reads one report; an open failure is the bare OS error, a
// reader failure the reader's PackageError.
std::expected<tarn_package::ProfileReport, Error> read_report(const Path& path) {
  auto file = tarn_package::OwnedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto report = tarn_package::ProfileReport::read(std::move(*file));
  if (!report) return std::unexpected(tarn_support::as_error(report.error()));
  return std::move(*report);
}

std::size_t sample_count(const tarn_package::ProfileReport& report) {
  std::size_t count = 0;
  for (const auto& tile : report.tiles) count += tile.samples.size();
  return count;
}

tarn_profile::GroupBy group_by(ProfileGroup group) {
  switch (group) {
    case ProfileGroup::Kind: return tarn_profile::GroupBy::Kind;
    case ProfileGroup::Kernel: return tarn_profile::GroupBy::Kernel;
    case ProfileGroup::Operation: return tarn_profile::GroupBy::Operation;
    case ProfileGroup::Phase: return tarn_profile::GroupBy::Phase;
    case ProfileGroup::Tile: return tarn_profile::GroupBy::Tile;
  }
  return tarn_profile::GroupBy::Kernel;
}

tarn_profile::SortBy sort_by(ProfileSort sort) {
  switch (sort) {
    case ProfileSort::PhaseCycles: return tarn_profile::SortBy::PhaseCycles;
    case ProfileSort::WorkCycles: return tarn_profile::SortBy::WorkCycles;
    case ProfileSort::MaximumCycles: return tarn_profile::SortBy::MaximumCycles;
    case ProfileSort::Samples: return tarn_profile::SortBy::Samples;
    case ProfileSort::Name: return tarn_profile::SortBy::Name;
  }
  return tarn_profile::SortBy::PhaseCycles;
}

tarn_profile::StepKind step_kind(ProfileKind kind) {
  switch (kind) {
    case ProfileKind::Compute: return tarn_profile::StepKind::Compute;
    case ProfileKind::Exchange: return tarn_profile::StepKind::Exchange;
    case ProfileKind::Synchronization: return tarn_profile::StepKind::Synchronization;
    case ProfileKind::Idle: return tarn_profile::StepKind::Idle;
  }
  return tarn_profile::StepKind::Compute;
}

}  // namespace

HandlerResult run_profile_inspect(ProfileInspect command) {
  auto report = read_report(command.profile);
  if (!report) return std::unexpected(report.error());
  const tarn_profile::ExchangeActivitySummary summary = tarn_profile::exchange_activity_summary(*report);
  print_line(fmt::format(
      "clockHz={} tiles={} samples={} exchangeSamples={} describedExchangeSamples={} sendIntervals={} "
      "receiveIntervals={} estimatedSendWorkCycles={} estimatedReceiveWorkCycles={} "
      "estimatedExchangeIdleWorkCycles={} measuredExchangePhaseCycles={} scheduledExchangeEventCycles={} "
      "exchangeArrivalWaitCycles={} exchangePhaseBoundaryCycles={}",
      report->clock_hz, report->tiles.size(), sample_count(*report), summary.exchange_samples,
      summary.described_samples, summary.send_intervals, summary.receive_intervals,
      summary.estimated_send_work_cycles, summary.estimated_receive_work_cycles, summary.estimated_idle_work_cycles,
      summary.measured_phase_cycles, summary.scheduled_event_cycles, summary.arrival_wait_cycles,
      summary.phase_boundary_cycles));
  tarn_support::release_at_exit(std::move(*report));
  return {};
}

HandlerResult run_profile_extract(ProfileExtract command) {
  auto package_file = tarn_package::OwnedFile::open(command.package);
  if (!package_file) return std::unexpected(package_file.error());
  auto application = tarn_package::Application::read(std::move(*package_file));
  if (!application) return std::unexpected(tarn_support::as_error(application.error()));

  auto device_output = read_whole_file(command.device_output);
  if (!device_output) return std::unexpected(device_output.error());

  auto report = application->profile_report(*device_output, command.clock_hz);
  if (!report) return std::unexpected(tarn_support::as_error(report.error()));

  auto output = tarn_package::OwnedFile::create(command.output);
  if (!output) return std::unexpected(output.error());
  if (auto written = report->write(std::move(*output)); !written)
    return std::unexpected(tarn_support::as_error(written.error()));

  print_line(fmt::format("package={} deviceOutputBytes={} tiles={} profile={}", display_path(command.package),
                         device_output->size(), report->tiles.size(), display_path(command.output)));
  return {};
}

HandlerResult run_profile_calibrate(ProfileCalibrate command) {
  std::vector<tarn_package::ProfileReport> reports;
  reports.reserve(command.profiles.size());
  for (const Path& path : command.profiles) {
    auto file = tarn_package::OwnedFile::open(path);
    if (!file) return std::unexpected(file.error());
    auto report = tarn_package::ProfileReport::read(std::move(*file));
    if (!report)
      return std::unexpected(
          tarn_support::with_context("reading " + display_path(path), tarn_support::as_error(report.error())));
    reports.push_back(std::move(*report));
  }

  auto database = tarn_profile::calibrate_profiles(reports, std::move(command.target), std::move(command.build_id));
  if (!database) return std::unexpected(Error(database.error()));
  tarn_support::release_at_exit(std::move(reports));  // the database owns copies of everything it needs

  auto text = tarn_profile::pretty(tarn_profile::to_json(*database));
  if (!text) return std::unexpected(Error(text.error()));
  if (auto written = write_whole_file(command.output, *text); !written) return std::unexpected(written.error());

  print_line(fmt::format("profiles={} measurements={} output={}", command.profiles.size(),
                         database->measurements.size(), display_path(command.output)));
  return {};
}

HandlerResult run_profile_query(ProfileQuery command) {
  auto report = read_report(command.profile);
  if (!report) return std::unexpected(report.error());

  tarn_profile::Query query;
  query.group_by = group_by(command.group_by);
  query.sort_by = sort_by(command.sort_by);
  if (command.kind) query.kind = step_kind(*command.kind);
  query.kernel = std::move(command.kernel);
  query.operation_contains = std::move(command.operation_contains);
  query.tiles.insert(command.tile.begin(), command.tile.end());
  query.phases.insert(command.phase.begin(), command.phase.end());
  query.at_offset = command.at_offset;
  if (command.limit != 0) query.limit = command.limit;
  query.sample_limit = command.samples;

  const tarn_profile::QueryReport result = tarn_profile::query(*report, query);
  tarn_support::release_at_exit(std::move(*report));  // the result owns copies of everything it shows

  if (command.json) {
    auto text = tarn_profile::pretty(tarn_profile::to_json(result));
    if (!text) return std::unexpected(Error(text.error()));
    print_line(*text);
    return {};
  }

  std::string out = fmt::format("tiles={} matched={}/{} spanCycles={} spanMs={:.6f}\n", result.tile_count,
                                result.matched_sample_count, result.sample_count, result.profile_span_cycles,
                                result.profile_span_ms);
  for (const auto& group : result.groups)
    fmt::format_to(std::back_inserter(out),
                   "name={} phases={} tiles={} samples={} timelineCycles={} workCycles={} range={}..{} p95={} max={}\n",
                   tarn_support::quoted(group.name), group.phase_count, group.tile_count, group.sample_count,
                   group.phase_cycles, group.work_cycles, group.first_offset, group.last_offset, group.p95_cycles,
                   group.maximum_cycles);
  for (const auto& sample : result.samples)
    fmt::format_to(std::back_inserter(out), "sample tile={} range={}..{} cycles={} phase={}/{} operation={} kernel={}\n",
                   sample.physical_tile, sample.offset, sample.offset + sample.duration, sample.duration, sample.phase,
                   sample.epoch, tarn_support::quoted(sample.operation), tarn_support::quoted(sample.kernel));
  out.pop_back();  // print_line adds the final newline
  print_line(out);
  return {};
}

}  // namespace tarn_stack
