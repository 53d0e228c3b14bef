// Host-exchange sessions: arena layout, startup handshake, staged calls.
#include "host_session.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>

#include "host_layout.h"
#include "tarn_support.h"

namespace tarn_driver {

namespace {

// Runs calls on a device through pages of host memory that both sides can reach. `create` turns
// the protocol into one arena and a map from page index to arena range, and `start` attaches the
// pages, which a call needs unless the attach order is empty. `invoke` then either stages the
// whole call (`prepare`, then `drive`) or takes the streaming route, and both end in `collect`.
// The free functions at the end move bytes between file offsets in the caller's buffers and page
// offsets in the arena, and each of them finds its arena bytes through `slice_bytes`.
constexpr std::string_view log_target = "tarn_driver";
// Output slices are filled with this before a staged call, so bytes the device did not write come
// back as 0xA5 and not as leftovers of an earlier call.
constexpr std::uint8_t poison_byte = 0xA5;

// The length is the furthest slice end, not the sum of the sizes: slices of 4 bytes at file
// offsets 0 and 8 give 12, with the gap counted.
std::uint64_t slices_length(const std::vector<tarn_package::HostSlice>& slices) {
  std::uint64_t length = 0;
  for (const auto& slice : slices) {
    std::uint64_t end = slice.file_offset + slice.size;
    // Unsigned addition wraps: offset 2^64-1 plus size 1 gives 0, which is below the offset.
    // Pinning the end to the largest value keeps such a slice from making the call look shorter.
    if (end < slice.file_offset) end = std::numeric_limits<std::uint64_t>::max();
    length = std::max(length, end);
  }
  return length;
}

// The arena bytes of `slice`, or nothing when its page is missing. Package
// validation keeps slices inside their pages; a protocol that bypassed it
// must still not reach outside the arena.
Result<std::span<std::uint8_t>> slice_bytes(std::span<std::uint8_t> storage, const HostPageMap& pages,
                                            const tarn_package::HostSlice& slice, const char* missing) {
  auto page = pages.find(slice.page);
  if (page == pages.end()) return std::unexpected(DriverError::invalid(missing));
  const HostPageRange& range = page->second;
  // Comparing against the room left avoids a sum that could wrap, and the first test keeps the
  // subtraction from going below zero. In a 16-byte page, offset 8 with size 8 passes and size 9
  // fails; offset 16 passes only with size 0.
  if (slice.page_offset > range.size || slice.size > range.size - slice.page_offset)
    return std::unexpected(DriverError::invalid("host slice outside its page"));
  // `subspan` does no bounds check of its own, so `pages` must be the map that was laid out for
  // this very storage.
  return storage.subspan(range.offset + slice.page_offset, slice.size);
}

}  // namespace

std::uint64_t host_call_input_length(const tarn_package::HostCall& call) { return slices_length(call.inputs); }
std::uint64_t host_call_output_length(const tarn_package::HostCall& call) { return slices_length(call.outputs); }

Result<HostSession> HostSession::create(const Device& device, tarn_package::HostExchange protocol,
                                        DeviceLimits limits) {
  auto page_size = host_page_size();
  if (!page_size) return std::unexpected(std::move(page_size.error()));
  auto layout = host_page_layout(protocol, *page_size);
  if (!layout) return std::unexpected(std::move(layout.error()));
  // A protocol without pages has an arena size of 0; asking for at least one byte gives the
  // session a real buffer even then.
  auto storage = HostBuffer::create(std::max<std::size_t>(layout->arena_size, 1));
  if (!storage) return std::unexpected(std::move(storage.error()));
  return HostSession(device, std::move(protocol), std::move(*storage), std::move(layout->pages), limits);
}

// Nulling the source's device makes its destructor return early; otherwise it would detach pages
// that now belong to the new session.
HostSession::HostSession(HostSession&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      limits_(other.limits_),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      arena_held_by_device_(std::exchange(other.arena_held_by_device_, false)),
      streamed_output_(std::exchange(other.streamed_output_, std::nullopt)) {}

HostSession::~HostSession() {
  if (!device_) return;
  // This has to run before the members are destroyed, while the arena is still mapped, and it
  // settles the flag tested next.
  detach_pages();
  // The device may still reach pages whose detach failed: the arena stays
  // mapped until the device is closed.
  if (arena_held_by_device_) storage_.keep_mapped_until_closed(*device_);
}

void HostSession::detach_pages() {
  // A page listed twice in the attach order is attached twice under one
  // buffer number, and its first detach (the later entry) releases it. Its
  // second detach still goes to the device, which refuses a number it no
  // longer knows: that refusal is no fault to warn about, and the device
  // cannot reach the page any more. A page whose earlier detach failed is
  // still attached, so a failure of its next detach counts.
  std::unordered_set<std::uint32_t> released;
  // With attach order 2, 1, 2 the last 2 is detached and recorded, then 1, and the first 2 takes
  // the `contains` branch, where the result is ignored.
  for (auto it = attached_pages_.rbegin(); it != attached_pages_.rend(); ++it) {
    if (released.contains(*it)) {
      (void)device_->try_detach_buffer(*it);
    } else if (device_->detach_buffer(*it)) {
      released.insert(*it);
    } else {
      // A later successful detach does not clear this, since one page still attached is enough to
      // need the whole arena.
      arena_held_by_device_ = true;
    }
  }
  // Emptied even after failures, so a second run, such as the destructor's after a failed
  // `attach`, finds nothing left to detach.
  attached_pages_.clear();
}

// The first failing step ends the handshake. If that happens after `attach` has succeeded, the
// pages stay attached until the destructor detaches them.
Result<> HostSession::start() {
  tarn_log::emit(tarn_log::Level::Info, log_target, "starting host exchange session",
                 {tarn_log::display("startup_mark", protocol_.startup_mark)});
  if (auto ok = device_->write_config(HOST_BUFFER_SETUP, host_buffer_setup_for_attach); !ok) return ok;
  if (auto ok = device_->set_mark(1); !ok) return ok;
  if (auto ok = device_->wait_mark(HSP_ACK, 0, limits_.mark_wait); !ok) return ok;
  if (auto ok = attach(); !ok) return ok;
  if (auto ok = acknowledge_device(); !ok) return ok;
  if (auto ok = device_->wait_mark(HSP_ACK, 0, limits_.mark_wait); !ok) return ok;
  tarn_log::emit(tarn_log::Level::Info, log_target, "host exchange session started");
  return {};
}

Result<> HostSession::attach() {
  tarn_log::emit(tarn_log::Level::Info, log_target, "attaching host exchange pages",
                 {tarn_log::display("pages", protocol_.attach_order.size())});
  // Drops whatever buffers the device still holds, so that the numbers attached below start from
  // an empty set.
  if (auto ok = device_->detach_all_buffers(); !ok) return ok;
  for (std::uint32_t index : protocol_.attach_order) {
    auto page = pages_.find(index);
    // A missing page, a failed setup write and a failed attach all end up in this one result, so
    // they share the cleanup below.
    Result<> attached;
    if (page == pages_.end()) {
      attached = std::unexpected(DriverError::invalid("missing host page " + std::to_string(index)));
    } else {
      // The setup register is written again before each attach, not once for the whole loop.
      attached = device_->write_config(HOST_BUFFER_SETUP, host_buffer_setup_for_attach);
      if (attached) attached = device_->attach_buffer(index, storage_.data() + page->second.offset, page->second.size);
    }
    if (!attached) {
      // Only pages that attached are in the list, so this undoes exactly those: if order 2, 1, 3
      // fails at 3, then 1 and 2 are detached.
      detach_pages();
      return attached;
    }
    attached_pages_.push_back(index);
  }
  return {};
}

Result<> HostSession::acknowledge_device() const { return device_->write_sync_mark(HSP_ACK, 1); }

// The first call wins when a name is repeated. The pointer leads into `protocol_`, so it must not
// outlive the session.
const tarn_package::HostCall* HostSession::find_call(std::string_view name) const {
  for (const auto& call : protocol_.calls)
    if (call.name == name) return &call;
  return nullptr;
}

Result<std::vector<std::uint8_t>> HostSession::invoke(std::string_view name, std::span<const std::uint8_t> input) {
  // Only the counts are compared. An empty attach order therefore passes without `start`, as 0
  // equals 0.
  if (attached_pages_.size() != protocol_.attach_order.size())
    return std::unexpected(DriverError::invalid("host session not attached"));
  // An unknown name gives a null `call` and falls through to `prepare`, which reports it.
  if (const auto* call = find_call(name); call && host_call_reuses_storage(*call)) {
    auto streamed = invoke_streaming_deferred(name, input);
    if (!streamed) return std::unexpected(std::move(streamed.error()));
    return collect(*streamed);
  }
  auto call = prepare(name, input);
  if (!call) return std::unexpected(std::move(call.error()));
  return drive(*call);
}

// Poisoning after the input is copied cannot damage the input, because `invoke` sends calls whose
// slices share bytes down the other route. The command word goes in last, once the data it refers
// to is in place.
Result<tarn_package::HostCall> HostSession::prepare(std::string_view name, std::span<const std::uint8_t> input) {
  const auto* found = find_call(name);
  if (!found) return std::unexpected(DriverError::invalid("unknown host call " + std::string(name)));
  tarn_package::HostCall call = *found;
  if (auto ok = copy_input(storage_.bytes_mut(), pages_, call, input); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = poison_output(storage_.bytes_mut(), pages_, call); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = write_command(call); !ok) return std::unexpected(std::move(ok.error()));
  return call;
}

Result<> HostSession::write_command(const tarn_package::HostCall& call) {
  auto page = pages_.find(protocol_.command_page);
  if (page == pages_.end()) return std::unexpected(DriverError::invalid("missing command page"));
  // The word needs four bytes inside the page: in a page of 100 bytes, offset 96 passes and 97
  // fails.
  if (protocol_.command_offset > page->second.size || page->second.size - protocol_.command_offset < 4)
    return std::unexpected(DriverError::invalid("command word outside its page"));
  std::uint8_t* at = storage_.data() + page->second.offset + protocol_.command_offset;
  // Stored lowest byte first whatever the host's own byte order: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(call.command >> (8 * i));
  // Keeps the page writes above ahead of the acknowledgement that `drive_handshake` sends next.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

Result<std::vector<std::uint8_t>> HostSession::drive(const tarn_package::HostCall& call) {
  if (auto ok = drive_handshake(call); !ok) return std::unexpected(std::move(ok.error()));
  auto output = collect(call);
  if (!output) return output;
  tarn_log::emit(tarn_log::Level::Info, log_target, "host exchange call completed",
                 {tarn_log::display("call", call.name), tarn_log::display("output_bytes", output->size())});
  return output;
}

Result<> HostSession::drive_handshake(const tarn_package::HostCall& call) const {
  tarn_log::emit(tarn_log::Level::Info, log_target, "invoking host exchange call",
                 {tarn_log::display("call", call.name), tarn_log::display("command", call.command),
                  tarn_log::display("phases", call.phases)});
  // A call with 0 phases succeeds here without touching the device.
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto ok = device_->wait_mark(HSP_ACK, 0, limits_.mark_wait); !ok) return ok;
    if (auto ok = acknowledge_device(); !ok) return ok;
    // Any failure of this wait is reported as a timeout naming the call and phase. Phases count
    // from 0, so "phase 2/5" is the third of five.
    if (auto ok = device_->wait_mark(HSP_ACK, 0, limits_.mark_wait); !ok)
      return std::unexpected(DriverError::timeout("host call " + call.name + " phase " + std::to_string(phase) + "/" +
                                                  std::to_string(call.phases) + ": " + ok.error().display()));
  }
  return {};
}

Result<std::vector<std::uint8_t>> HostSession::collect(const tarn_package::HostCall& call) {
  if (!streamed_output_) return copy_output(storage_.bytes(), pages_, call);
  // Taken out of the session before the remaining slices are copied, so a failure below leaves no
  // half-filled output for the next call to pick up.
  StreamedOutput pending = std::move(*streamed_output_);
  streamed_output_.reset();
  // `captured` doubles as the index of the next slice, which holds only if slices are captured in
  // list order. With 3 slices and 1 captured, slices 1 and 2 are copied here.
  for (std::size_t i = pending.captured; i < call.outputs.size(); ++i)
    if (auto ok = capture_output_slice(storage_.bytes(), pages_, call.outputs[i], pending); !ok)
      return std::unexpected(std::move(ok.error()));
  return std::move(pending.bytes);
}

Result<> check_host_call_input(const tarn_package::HostCall& call, std::uint64_t input_size) {
  std::uint64_t expected = host_call_input_length(call);
  // The match is exact, and bytes in gaps between slices must be supplied although they are copied
  // nowhere.
  if (input_size != expected)
    return std::unexpected(DriverError::invalid(call.name + " expects " + std::to_string(expected) + " bytes"));
  return {};
}

Result<> copy_input(std::span<std::uint8_t> storage, const HostPageMap& pages, const tarn_package::HostCall& call,
                    std::span<const std::uint8_t> input) {
  // Checked before the first copy, so input of the wrong length leaves the arena untouched.
  if (auto ok = check_host_call_input(call, input.size()); !ok) return ok;
  for (const auto& slice : call.inputs)
    if (auto ok = copy_input_slice(storage, pages, slice, input); !ok) return ok;
  return {};
}

Result<> poison_output(std::span<std::uint8_t> storage, const HostPageMap& pages, const tarn_package::HostCall& call) {
  for (const auto& slice : call.outputs) {
    auto bytes = slice_bytes(storage, pages, slice, "missing output page");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::memset(bytes->data(), poison_byte, bytes->size());
  }
  return {};
}

Result<std::vector<std::uint8_t>> copy_output(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                                              const tarn_package::HostCall& call) {
  // Sized up front and zeroed, so file bytes that no slice covers read as 0: slices at 0..2 and
  // 6..8 leave bytes 2..6 zero.
  StreamedOutput output{std::vector<std::uint8_t>(host_call_output_length(call), 0), 0};
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const auto& slice : call.outputs)
    if (auto ok = capture_output_slice(storage, pages, slice, output); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(output.bytes);
}

Result<> copy_input_slice(std::span<std::uint8_t> storage, const HostPageMap& pages,
                          const tarn_package::HostSlice& slice, std::span<const std::uint8_t> input) {
  auto bytes = slice_bytes(storage, pages, slice, "missing input page");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // `slice_bytes` bounds only the arena side; this bounds the caller's side, again without a sum
  // that could wrap.
  if (slice.file_offset > input.size() || slice.size > input.size() - slice.file_offset)
    return std::unexpected(DriverError::invalid("host slice outside the input"));
  std::memcpy(bytes->data(), input.data() + slice.file_offset, slice.size);
  return {};
}

Result<> capture_output_slice(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                              const tarn_package::HostSlice& slice, StreamedOutput& output) {
  // `slice_bytes` takes a mutable span, hence the cast; the arena is only read through it here.
  std::span<std::uint8_t> writable(const_cast<std::uint8_t*>(storage.data()), storage.size());
  auto bytes = slice_bytes(writable, pages, slice, "missing output page");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The output is not grown here, so `output.bytes` must already have the call's full output
  // length.
  if (slice.file_offset > output.bytes.size() || slice.size > output.bytes.size() - slice.file_offset)
    return std::unexpected(DriverError::invalid("host slice outside the output"));
  std::memcpy(output.bytes.data() + slice.file_offset, bytes->data(), slice.size);
  // Counted only after a successful copy, because `collect` resumes from this number.
  ++output.captured;
  return {};
}

}  // namespace tarn_driver
