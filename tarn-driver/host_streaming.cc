// Streaming host calls: calls whose slices share page bytes.
//
// The same page bytes carry input in one phase and output in another, so
// input and output move in batches at fixed phases. With I input batches:
// even phase 2k (k < I) copies input batch k in; phase 2I moves nothing;
// even phase 2(I + 1 + j) captures output batch j; odd phases move nothing.
// Output not captured during the phases is collected afterwards. A call
// with more phases than its batches need captures nothing in the extra
// even phases.
#include <algorithm>
#include <atomic>
#include <limits>
#include <string>

#include "host_session.h"
#include "tarn_support.h"

namespace tarn_driver {

namespace {
constexpr std::string_view log_target = "tarn_driver";
}  // namespace

bool host_call_reuses_storage(const tarn_package::HostCall& call) {
  struct Range {
    std::uint32_t page;
    std::uint64_t start, end;
  };
  std::vector<Range> seen;
  auto overlaps = [&](const tarn_package::HostSlice& slice) {
    std::uint64_t start = slice.page_offset;
    std::uint64_t end = start + slice.size;
    if (end < start) end = std::numeric_limits<std::uint64_t>::max();
    bool found = std::any_of(seen.begin(), seen.end(), [&](const Range& earlier) {
      return earlier.page == slice.page && start < earlier.end && earlier.start < end;
    });
    seen.push_back({slice.page, start, end});
    return found;
  };
  for (const auto& slice : call.inputs)
    if (overlaps(slice)) return true;
  for (const auto& slice : call.outputs)
    if (overlaps(slice)) return true;
  return false;
}

std::vector<std::pair<std::size_t, std::size_t>> host_batch_ranges(std::span<const std::uint32_t> ends) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t start = 0;
  for (std::uint32_t end : ends) {
    ranges.emplace_back(start, end);
    start = end;
  }
  return ranges;
}

Result<tarn_package::HostCall> HostSession::invoke_streaming_deferred(std::string_view name,
                                                                      std::span<const std::uint8_t> input) {
  static const MarkPoll nothing = [](const Device&) -> Result<> { return {}; };
  return invoke_streaming_deferred_with_poll(name, input, nothing);
}

Result<tarn_package::HostCall> HostSession::invoke_streaming_deferred_with_poll(std::string_view name,
                                                                                std::span<const std::uint8_t> input,
                                                                                const MarkPoll& poll) {
  if (attached_pages_.size() != protocol_.attach_order.size())
    return std::unexpected(DriverError::invalid("host session not attached"));
  const auto* found = find_call(name);
  if (!found) return std::unexpected(DriverError::invalid("unknown host call " + std::string(name)));
  tarn_package::HostCall call = *found;
  if (auto ok = check_host_call_input(call, input.size()); !ok) return std::unexpected(std::move(ok.error()));

  streamed_output_ = StreamedOutput{std::vector<std::uint8_t>(host_call_output_length(call), 0), 0};
  if (auto ok = write_command(call); !ok) return std::unexpected(std::move(ok.error()));
  tarn_log::emit(tarn_log::Level::Info, log_target, "invoking streaming host exchange call",
                 {tarn_log::display("call", call.name), tarn_log::display("command", call.command),
                  tarn_log::display("phases", call.phases)});

  // Batch ends were validated against the slice lists; clamp anyway so a
  // protocol that bypassed validation cannot index past them.
  auto clamp = [](std::vector<std::pair<std::size_t, std::size_t>> ranges, std::size_t count) {
    for (auto& [start, end] : ranges) {
      end = std::min(end, count);
      start = std::min(start, end);
    }
    return ranges;
  };
  auto input_batches = clamp(host_batch_ranges(call.input_batch_ends), call.inputs.size());
  auto output_batches = clamp(host_batch_ranges(call.output_batch_ends), call.outputs.size());

  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto ok = device_->wait_mark_with(HSP_ACK, 0, limits_.mark_wait, poll); !ok) return std::unexpected(std::move(ok.error()));
    if (phase % 2 == 0) {
      std::size_t k = phase / 2;
      if (k < input_batches.size()) {
        for (std::size_t i = input_batches[k].first; i < input_batches[k].second; ++i)
          if (auto ok = copy_input_slice(storage_.bytes_mut(), pages_, call.inputs[i], input); !ok)
            return std::unexpected(std::move(ok.error()));
      } else {
        std::size_t j = k - input_batches.size();
        // Phase 2I moves nothing; past the last output batch nothing is left
        // to capture.
        if (j > 0 && j - 1 < output_batches.size()) {
          for (std::size_t i = output_batches[j - 1].first; i < output_batches[j - 1].second; ++i)
            if (auto ok = capture_output_slice(storage_.bytes(), pages_, call.outputs[i], *streamed_output_); !ok)
              return std::unexpected(std::move(ok.error()));
        }
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    if (auto ok = acknowledge_device(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = device_->wait_mark_with(HSP_ACK, 0, limits_.mark_wait, poll); !ok)
      return std::unexpected(DriverError::timeout("host call " + call.name + " phase " + std::to_string(phase) + "/" +
                                                  std::to_string(call.phases) + ": " + ok.error().display()));
  }
  return call;
}

}  // namespace tarn_driver
