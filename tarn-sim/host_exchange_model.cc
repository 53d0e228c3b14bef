// The host exchange of the simulated device, for the package named by
// TARN_SIM_PACKAGE.
//
// After the final mark, the host's startup mark in HSP_MARK opens the
// session; the first acknowledgement in HSP_ACK must find exactly the
// pages of the attach order attached under their page numbers with the
// package's sizes. Each later acknowledgement is one phase of a call: the
// first phase reads the command word from the command page to find the
// call, the others follow the call's phase count.
//
// Output rule, the same for every call: with input bytes in[0..n), output
// byte i is (in[i mod n] + 1) mod 256, or i mod 256 when the call has no
// input. When a call's output is the whole runtime output (its length is
// the sum of binding_size over the package's output bindings), the region
// of the "profile.cycles" binding holds cycle counters instead, from this
// timing model: tile t's counter starts at 1000 * (t + 1); step i of its
// plan lasts 64 + 16 * (i mod 8) cycles, 256 more for a Compute step; the
// counter after each step is the sum so far (modulo 2^32).
//
// A call whose input or output file would exceed 4 GiB (a package may
// claim any file offset) is refused instead of allocated.
//
// Staged calls (no slices sharing page bytes) take all their input at the
// last phase and write all their output in that same phase, before the
// acknowledgement is cleared. Streaming calls take input batch k at phase
// 2k, write output batch j at phase 2(I + j) + 1 (I input batches), just
// before the host captures it at the next phase, and write whatever output
// batch is left at the last phase.
//
// Tested from afar: the host-run tests (tarn-cli/runtime_commands_test.cc)
// compare each call's output file with the output rule, for staged and
// streaming calls and repeated pages, and the end-to-end road test checks
// the profile built from the counters.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "device_abi.h"
#include "device_model.h"

namespace tarn_sim {

namespace {

bool reuses_storage(const tarn_package::HostCall& call) {
  std::vector<const tarn_package::HostSlice*> slices;
  for (const auto& slice : call.inputs) slices.push_back(&slice);
  for (const auto& slice : call.outputs) slices.push_back(&slice);
  for (std::size_t a = 0; a < slices.size(); ++a)
    for (std::size_t b = 0; b < a; ++b) {
      const auto& x = *slices[a];
      const auto& y = *slices[b];
      std::uint64_t x_end = x.page_offset + x.size < x.page_offset ? UINT64_MAX : x.page_offset + x.size;
      std::uint64_t y_end = y.page_offset + y.size < y.page_offset ? UINT64_MAX : y.page_offset + y.size;
      if (x.page == y.page && x.page_offset < y_end && y.page_offset < x_end) return true;
    }
  return false;
}

// The furthest end of the slices in their file, saturating instead of
// wrapping: a package may claim any file offset.
std::uint64_t slices_length(const std::vector<tarn_package::HostSlice>& slices) {
  std::uint64_t length = 0;
  for (const auto& slice : slices) {
    std::uint64_t end = slice.file_offset > UINT64_MAX - slice.size ? UINT64_MAX : slice.file_offset + slice.size;
    length = std::max(length, end);
  }
  return length;
}

// The model holds a call's whole input and output; a call that claims more
// than this is refused (its first phase is never acknowledged) rather than
// allocated.
constexpr std::uint64_t largest_call_file = std::uint64_t{1} << 32;

std::pair<std::size_t, std::size_t> batch(const std::vector<std::uint32_t>& ends, std::size_t index, std::size_t count) {
  std::size_t start = index == 0 ? 0 : std::min<std::size_t>(ends[index - 1], count);
  std::size_t end = std::min<std::size_t>(ends[index], count);
  return {std::min(start, end), end};
}

void put_u32(std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint32_t value) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return;
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::string DeviceModel::check_attachments() {
  const auto& exchange = package_->host_exchange;
  // A page may be listed more than once; it is attached once.
  std::vector<std::uint32_t> distinct;
  for (std::uint32_t index : exchange.attach_order)
    if (std::find(distinct.begin(), distinct.end(), index) == distinct.end()) distinct.push_back(index);
  std::string list;
  for (std::uint32_t index : distinct) {
    auto page = std::find_if(exchange.pages.begin(), exchange.pages.end(),
                             [&](const tarn_package::HostPage& p) { return p.index == index; });
    auto attached = buffers_.find(index);
    if (attached == buffers_.end()) return "page " + std::to_string(index) + " not attached";
    if (page == exchange.pages.end() || attached->second.size != page->size)
      return "page " + std::to_string(index) + " attached with size " + std::to_string(attached->second.size);
    list += (list.empty() ? "" : ", ") + std::to_string(index);
  }
  if (buffers_.size() != distinct.size())
    return std::to_string(buffers_.size()) + " buffers attached, expected " + std::to_string(distinct.size());
  trace_.linef("host exchange pages attached: [%s]", list.c_str());
  return {};
}

bool DeviceModel::host_exchange_ack() {
  const auto& exchange = package_->host_exchange;
  if (session_ == Session::AwaitAttach) {
    if (std::string problem = check_attachments(); !problem.empty()) {
      trace_.linef("host exchange refused: %s", problem.c_str());
      return false;
    }
    session_ = Session::Ready;
    return true;
  }
  if (session_ == Session::Ready) {
    auto page = buffer_bytes(exchange.command_page);
    if (page.size() < 4 || exchange.command_offset > page.size() - 4) {
      trace_.line("host exchange refused: command page not attached");
      return false;
    }
    std::uint32_t command;
    std::memcpy(&command, page.data() + exchange.command_offset, 4);
    auto found = std::find_if(exchange.calls.begin(), exchange.calls.end(),
                              [&](const tarn_package::HostCall& c) { return c.command == command; });
    if (found == exchange.calls.end()) {
      trace_.linef("host exchange refused: unknown command 0x%" PRIx32, command);
      return false;
    }
    std::uint64_t input_length = slices_length(found->inputs), output_length = slices_length(found->outputs);
    if (input_length > largest_call_file || output_length > largest_call_file) {
      trace_.linef("host exchange refused: call %s needs files of %" PRIu64 " and %" PRIu64 " bytes",
                   found->name.c_str(), input_length, output_length);
      return false;
    }
    call_ = &*found;
    phase_ = 0;
    call_input_.assign(slices_length(call_->inputs), 0);
    call_output_.clear();
    output_computed_ = false;
    output_batches_written_ = 0;
    trace_.linef("call %s: command 0x%" PRIx32 ", %" PRIu32 " phases%s", call_->name.c_str(), command, call_->phases,
                 reuses_storage(*call_) ? ", streaming" : "");
    session_ = Session::InCall;
  }
  run_call_phase();
  return true;
}

void DeviceModel::run_call_phase() {
  const tarn_package::HostCall& call = *call_;
  auto gather = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const auto& slice = call.inputs[i];
      auto page = buffer_bytes(slice.page);
      if (slice.page_offset > page.size() || slice.size > page.size() - slice.page_offset) continue;
      if (slice.file_offset > call_input_.size() || slice.size > call_input_.size() - slice.file_offset) continue;
      std::memcpy(call_input_.data() + slice.file_offset, page.data() + slice.page_offset, slice.size);
    }
  };
  auto compute = [&] {
    if (output_computed_) return;
    output_computed_ = true;
    call_output_.assign(slices_length(call.outputs), 0);
    for (std::size_t i = 0; i < call_output_.size(); ++i)
      call_output_[i] = call_input_.empty() ? static_cast<std::uint8_t>(i)
                                            : static_cast<std::uint8_t>(call_input_[i % call_input_.size()] + 1);
    // The whole runtime output: the profile region holds cycle counters.
    std::uint64_t total = 0, base = 0;
    const tarn_package::Binding* profile = nullptr;
    for (const auto& binding : package_->outputs) {
      if (!profile && binding.name == "profile.cycles") {
        profile = &binding;
        base = total;
      }
      total += tarn_package::binding_size(binding);
    }
    if (!profile || total != call_output_.size()) return;
    for (const auto& slice : profile->slices) {
      auto plan = std::find_if(package_->profile_tiles.begin(), package_->profile_tiles.end(),
                               [&](const tarn_package::TileProfilePlan& p) { return p.physical_tile == slice.tile; });
      std::uint32_t counter = 1000u * (slice.tile + 1);
      std::uint64_t at = base + slice.file_offset;
      std::size_t values = slice.size / 4;
      for (std::size_t i = 0; i < values; ++i) {
        put_u32(call_output_, at + 4 * i, counter);
        if (plan == package_->profile_tiles.end() || i >= plan->steps.size()) continue;
        counter += 64 + 16 * (i % 8) + (plan->steps[i].kind == tarn_package::ProfileStepKind::Compute ? 256 : 0);
      }
    }
    trace_.linef("call %s: profile counters written", call.name.c_str());
  };
  auto scatter = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const auto& slice = call.outputs[i];
      auto page = buffer_bytes(slice.page);
      if (slice.page_offset > page.size() || slice.size > page.size() - slice.page_offset) continue;
      if (slice.file_offset > call_output_.size() || slice.size > call_output_.size() - slice.file_offset) continue;
      std::memcpy(page.data() + slice.page_offset, call_output_.data() + slice.file_offset, slice.size);
    }
  };

  bool last = phase_ + 1 >= call.phases;
  if (reuses_storage(call)) {
    std::size_t inputs = call.input_batch_ends.size(), outputs = call.output_batch_ends.size();
    if (phase_ % 2 == 0 && phase_ / 2 < inputs) {
      auto [first, end] = batch(call.input_batch_ends, phase_ / 2, call.inputs.size());
      gather(first, end);
    }
    if (phase_ % 2 == 1 && phase_ >= 2 * inputs + 1) {
      std::size_t j = (phase_ - 2 * inputs - 1) / 2;
      if (j < outputs && j == output_batches_written_) {
        compute();
        auto [first, end] = batch(call.output_batch_ends, j, call.outputs.size());
        scatter(first, end);
        ++output_batches_written_;
      }
    }
    if (last) {
      compute();
      for (; output_batches_written_ < outputs; ++output_batches_written_) {
        auto [first, end] = batch(call.output_batch_ends, output_batches_written_, call.outputs.size());
        scatter(first, end);
      }
    }
  } else if (last) {
    gather(0, call.inputs.size());
    compute();
    scatter(0, call.outputs.size());
  }
  trace_.linef("call %s phase %" PRIu32 "/%" PRIu32, call.name.c_str(), phase_, call.phases);
  if (++phase_ >= call.phases) session_ = Session::Ready;
}

}  // namespace tarn_sim
