// The application loader's device side: installing the secondary
// bootloader, and the load itself as one descent: transport, attachment and
// exchange-buffer guard, then per batch the transport filled
// (tile_framing.cc) and handed over with a mark, then the execute sentinel
// and the final mark. The bootloader image is read by bootloader_image.cc.
#include "loader.h"

#include <atomic>
#include <cstring>
#include <string>

#include "bootloader_image.h"
#include "buffers.h"
#include "tarn_support.h"

namespace tarn_driver {

using namespace loader_constants;

namespace {

// Runs on the host and drives the device through register writes, one shared transport buffer and
// the HSP_MARK handshake. Both load overloads meet in load_valid, which installs the bootloader,
// then reuses the same transport for each batch and finally for the sentinel. That reuse depends
// on waiting for the mark to clear before the buffer is written again. The first failing step ends
// the load, and its error goes back to the caller while local owners undo the attachment.
constexpr std::string_view log_target = "tarn_driver";

// Puts the step's name before a failed wait's text. The new error has kind Timeout and embeds the
// old display text, so the kind prefix shows twice: "device timeout: bootloader batch 3: device
// timeout: HSP register ...".
Result<> wrap_wait(Result<> waited, const std::string& prefix) {
  if (waited) return waited;
  return std::unexpected(DriverError::timeout(prefix + waited.error().display()));
}

}  // namespace

// The Loader keeps a pointer to `device`, so the device must outlive it and stay at the same
// address.
Result<Loader> Loader::create(const Device& device, std::span<const std::uint8_t> bootloader_elf,
                              DeviceLimits limits) {
  auto image = read_bootloader_image(bootloader_elf);
  if (!image) return std::unexpected(std::move(image.error()));
  return Loader(device, std::move(*image), limits);
}

Result<> Loader::install_bootloader(std::size_t tile_count) const {
  const Device& device = *device_;
  std::size_t n = bootloader_.size();
  auto kib = static_cast<std::uint32_t>(n / 1024);
  // Index of the last word within its block of 64. A 1024-byte image has 256 words, and 255 % 64 =
  // 63; whole-KiB images always give 63.
  auto last = static_cast<std::uint32_t>((n / 4 - 1) % 64);
  tarn_log::emit(tarn_log::Level::Debug, log_target, "installing secondary bootloader",
                 {tarn_log::display("tile_count", tile_count), tarn_log::display("bootloader_bytes", n)});
  if (auto ok = device.write_config(AUTOLOADER_CONTROL, 0); !ok) return ok;
  for (std::size_t k = 0; k < n / 4; ++k) {
    // Assembles the word little-endian whatever the host's byte order: bytes 01 02 03 04 become
    // 0x04030201.
    std::uint32_t word = static_cast<std::uint32_t>(bootloader_[4 * k]) |
                         static_cast<std::uint32_t>(bootloader_[4 * k + 1]) << 8 |
                         static_cast<std::uint32_t>(bootloader_[4 * k + 2]) << 16 |
                         static_cast<std::uint32_t>(bootloader_[4 * k + 3]) << 24;
    if (auto ok = device.write_config(AUTOLOADER_DATA, word); !ok) return ok;
    // Reading a register back pushes the preceding writes out to the device, here after every 32
    // words, so 8 times for a 1 KiB image.
    if (k % 32 == 31) {
      if (auto read = device.read_config(AUTOLOADER_CONTROL); !read) return std::unexpected(std::move(read.error()));
    }
  }
  // The first transfer carries the size in KiB from bit 10 up: 1 KiB gives 0x2000400. The second
  // zone value below holds it in the low bits instead, giving 0x209C001.
  if (auto ok = device.write_config(AUTOLOADER_ZONE, 0x2000000 | kib << 10); !ok) return ok;
  if (auto ok = device.write_config(AUTOLOADER_CONTROL, 0x100100 | last); !ok) return ok;
  // The first transfer must finish before the zone and control registers are set up for the
  // second.
  if (auto ok = device.wait_autoloader(limits_.autoloader_wait); !ok) return ok;
  if (auto ok = device.write_config(AUTOLOADER_ZONE, 0x209C000 | kib); !ok) return ok;
  // The count is encoded minus one, so `tile_count` must be at least 1. For 64 tiles and a 1 KiB
  // image the control word is 63 << 9 | 0x100 | 63 = 0x7F3F.
  auto tiles = static_cast<std::uint32_t>(tile_count - 1);
  if (auto ok = device.write_config(AUTOLOADER_CONTROL, tiles << 9 | 0x100 | last); !ok) return ok;
  return device.wait_autoloader(limits_.autoloader_wait);
}

Result<> Loader::load(const tarn_package::Application& app, std::uint32_t final_mark) const {
  // Validation comes before any register access, so an invalid package leaves the device
  // untouched.
  if (auto valid = app.validate(); !valid)
    return std::unexpected(DriverError::package(tarn_support::as_error(valid.error())));
  return load_valid(app, final_mark);
}

Result<> Loader::load(const tarn_package::ValidatedApplication& app, std::uint32_t final_mark) const {
  return load_valid(*app, final_mark);
}

Result<> Loader::load_valid(const tarn_package::Application& app, std::uint32_t final_mark) const {
  const Device& device = *device_;
  std::size_t tile_count = app.tiles.size();
  tarn_log::emit(tarn_log::Level::Info, log_target, "loading application",
                 {tarn_log::display("tile_count", tile_count), tarn_log::display("final_mark", final_mark)});
  // Accepts 64, 128 and so on up to 2048. The batch loop relies on this, as each subspan takes a
  // full 64 tiles.
  if (tile_count == 0 || tile_count % tiles_per_batch != 0 || tile_count > max_tiles)
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  if (auto ok = install_bootloader(tile_count); !ok) return ok;
  if (auto ok = device.write_config(HOST_BUFFER_SETUP, host_buffer_setup_for_attach); !ok) return ok;

  // Declared in order of acquisition, so they are released in reverse on
  // every path: guard (restores the exchange buffers), attachment (detaches
  // buffer 0), transport (unmapped, or kept mapped until the device is
  // closed when the detach failed).
  auto transport = HostBuffer::create(transport_size);
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto attachment = BufferAttachment::create(device, transport_buffer_index, *transport);
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  auto guard = ExchangeBufferGuard::create(device);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto ok = guard->restore_primary(); !ok) return ok;

  std::span<const tarn_package::TileImage> tiles = app.tiles;
  for (std::size_t batch = 0, first = 0; first < tile_count; ++batch, first += tiles_per_batch) {
    auto transport_bytes = fill_transport_batch(transport->bytes_mut(), tiles.subspan(first, tiles_per_batch));
    if (!transport_bytes) return std::unexpected(std::move(transport_bytes.error()));
    // Orders the transport writes before the mark that tells the device to read them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (auto ok = hand_over_batch(batch, first, *transport_bytes); !ok) return ok;
  }
  if (auto ok = execute(transport->bytes_mut(), tile_count, final_mark); !ok) return ok;
  // Called explicitly so that a failed restore is returned to the caller.
  if (auto ok = guard->restore_all(); !ok) return ok;
  tarn_log::emit(tarn_log::Level::Info, log_target, "application loaded and initial synchronization completed",
                 {tarn_log::display("tile_count", tile_count)});
  return {};
}

Result<> Loader::hand_over_batch(std::size_t batch, std::size_t first_tile, std::size_t transport_bytes) const {
  tarn_log::emit(tarn_log::Level::Debug, log_target, "submitting application tile batch",
                 {tarn_log::display("batch", batch), tarn_log::display("first_tile", first_tile),
                  tarn_log::display("transport_bytes", transport_bytes)});
  if (auto ok = device_->set_mark(1); !ok) return ok;
  // The limit applies to each batch separately, not to the whole load. Returning only once the
  // mark is 0 is what lets the caller refill the transport.
  return wrap_wait(device_->wait_mark(HSP_MARK, 0, limits_.mark_wait), "bootloader batch " + std::to_string(batch) + ": ");
}

Result<> Loader::execute(std::span<std::uint8_t> transport, std::size_t tile_count, std::uint32_t final_mark) const {
  const Device& device = *device_;
  // The last batch has already been taken, so its descriptors and frames can be overwritten.
  std::memset(transport.data(), 0xFF, transport.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto ok = wrap_wait(device.wait_mark(HSP_MARK, 0, limits_.mark_wait), "before execute sentinel: "); !ok) return ok;
  if (auto ok = device.set_mark(1); !ok) return ok;
  if (auto ok = wrap_wait(device.wait_mark(HSP_MARK, 0, limits_.mark_wait), "execute sentinel: "); !ok) return ok;
  // With `final_mark` 0, 128 tiles give mark 2. A mark above 0xFFFF is rejected by set_mark only
  // at this point, after the sentinel has been taken.
  auto mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tile_count / tiles_per_batch);
  if (auto ok = device.set_mark(mark); !ok) return ok;
  return wrap_wait(device.wait_mark(HSP_MARK, 0, limits_.mark_wait), "application initial sync: ");
}

}  // namespace tarn_driver
