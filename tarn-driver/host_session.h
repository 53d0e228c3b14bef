// HostSession: the host side of an application's host-exchange protocol.
//
// The package's pages are laid out in one pinned arena, each page starting
// on a host page boundary, and attached to the device in the package's
// attach order during the startup handshake. A call then runs as: copy the
// caller's input into the pages, write the call's command word, pass each
// phase with the HSP_ACK handshake (wait for 0, write 1, wait for 0), and
// gather the output from the pages.
//
// Calls whose slices share page bytes cannot be staged in one go; `invoke`
// runs them as streaming calls instead (host_streaming.cc): input batches go
// in and output batches come out at fixed phases of the handshake.
//
// The session borrows the Device and must not outlive it. Dropping it
// detaches its pages, last attached first, then frees the arena (or, when a
// detach failed, leaves it to the Device to unmap once closed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "buffers.h"
#include "device.h"
#include "tarn_package.h"

namespace tarn_driver {

struct HostPageRange {
  std::size_t offset = 0;  // first byte of the page in the arena
  std::size_t size = 0;    // the page's size from the package
};

using HostPageMap = std::unordered_map<std::uint32_t, HostPageRange>;

// Output of a streaming call in progress, and how many of its output slices
// have been captured so far.
struct StreamedOutput {
  std::vector<std::uint8_t> bytes;
  std::size_t captured = 0;
};

class HostSession {
 public:
  // Lays out the arena and allocates it; sends nothing to the device. The
  // handshakes wait for the device with `limits`.
  static Result<HostSession> create(const Device& device, tarn_package::HostExchange protocol,
                                    DeviceLimits limits = {});

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // The startup handshake, attaching every page of the attach order.
  Result<> start();
  // Runs the call named `name` with `input`; returns its output.
  Result<std::vector<std::uint8_t>> invoke(std::string_view name, std::span<const std::uint8_t> input);

  // --- Steps of `start` and `invoke` ---------------------------------------
  Result<> attach();
  Result<> acknowledge_device() const;
  Result<tarn_package::HostCall> prepare(std::string_view name, std::span<const std::uint8_t> input);
  Result<> write_command(const tarn_package::HostCall& call);
  Result<std::vector<std::uint8_t>> drive(const tarn_package::HostCall& call);
  Result<> drive_handshake(const tarn_package::HostCall& call) const;
  Result<std::vector<std::uint8_t>> collect(const tarn_package::HostCall& call);

  // --- Streaming calls (host_streaming.cc) ----------------------------------
  Result<tarn_package::HostCall> invoke_streaming_deferred(std::string_view name, std::span<const std::uint8_t> input);
  Result<tarn_package::HostCall> invoke_streaming_deferred_with_poll(std::string_view name,
                                                                     std::span<const std::uint8_t> input,
                                                                     const MarkPoll& poll);

  const tarn_package::HostExchange& protocol() const { return protocol_; }
  const HostBuffer& storage() const { return storage_; }
  const HostPageMap& pages() const { return pages_; }
  const std::vector<std::uint32_t>& attached_pages() const { return attached_pages_; }
  const std::optional<StreamedOutput>& streamed_output() const { return streamed_output_; }
  const DeviceLimits& limits() const { return limits_; }

 private:
  HostSession(const Device& device, tarn_package::HostExchange protocol, HostBuffer storage, HostPageMap pages,
              DeviceLimits limits)
      : device_(&device),
        protocol_(std::move(protocol)),
        storage_(std::move(storage)),
        pages_(std::move(pages)),
        limits_(limits) {}
  const tarn_package::HostCall* find_call(std::string_view name) const;
  void detach_pages();

  const Device* device_;  // null once moved from
  tarn_package::HostExchange protocol_;
  HostBuffer storage_;
  HostPageMap pages_;
  DeviceLimits limits_;
  std::vector<std::uint32_t> attached_pages_;
  bool arena_held_by_device_ = false;  // a page's detach failed
  std::optional<StreamedOutput> streamed_output_;
};

// Expected input and output lengths of a call: the largest file_offset +
// size over its input (output) slices, 0 without any.
std::uint64_t host_call_input_length(const tarn_package::HostCall& call);
std::uint64_t host_call_output_length(const tarn_package::HostCall& call);
// `input_size` is the call's input length, or Invalid "{name} expects {n}
// bytes".
Result<> check_host_call_input(const tarn_package::HostCall& call, std::uint64_t input_size);

// Staged-call data movement over an arena and its page map.
Result<> copy_input(std::span<std::uint8_t> storage, const HostPageMap& pages, const tarn_package::HostCall& call,
                    std::span<const std::uint8_t> input);
Result<> poison_output(std::span<std::uint8_t> storage, const HostPageMap& pages, const tarn_package::HostCall& call);
Result<std::vector<std::uint8_t>> copy_output(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                                              const tarn_package::HostCall& call);

// --- Streaming helpers (host_streaming.cc) ------------------------------------

// True when two of the call's slices share bytes of a page.
bool host_call_reuses_storage(const tarn_package::HostCall& call);
// Half-open index ranges 0..e0, e0..e1, ... from a list of batch ends.
std::vector<std::pair<std::size_t, std::size_t>> host_batch_ranges(std::span<const std::uint32_t> ends);
Result<> copy_input_slice(std::span<std::uint8_t> storage, const HostPageMap& pages,
                          const tarn_package::HostSlice& slice, std::span<const std::uint8_t> input);
Result<> capture_output_slice(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                              const tarn_package::HostSlice& slice, StreamedOutput& output);

}  // namespace tarn_driver
