// The application loader: bootloader extraction and installation, tile
// framing, and the batched load through the host transport buffer.
//
// A load moves every byte of a package that may be gigabytes large, so it
// touches each byte once: a tile's image is never built on its own; its
// segment bytes are copied from the package (where the reader left them, in
// the file's mapping) straight into their frames in the transport, which is
// cleared before each batch so that gaps and padding are zero already. The
// package's pages are mapped one tile at a time and let go after it, so the
// load holds the transport and about one tile of the package in memory.
#include "loader.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "buffers.h"
#include "tarn_support.h"

namespace tarn_driver {

using namespace loader_constants;

namespace {

constexpr std::string_view kTarget = "tarn_driver";
constexpr auto kMarkTimeout = std::chrono::seconds(10);
constexpr auto kAutoloaderTimeout = std::chrono::seconds(2);

DriverError elf_failure(const char* what) {
  const char* description = elf_errmsg(-1);
  std::string text = description && *description ? std::string(description) : std::string(what);
  return DriverError::elf(tarn_support::Error(text));
}

DriverError package_failure(const tarn_package::PackageError& error) {
  return DriverError::package(tarn_support::as_error(error));
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::size_t frame_count(std::size_t image_size) { return (image_size + kFramePayload - 1) / kFramePayload; }

// Bytes of a tile image and where they go in it.
struct Piece {
  std::size_t offset;  // in the image; offset + bytes.size() <= the image size
  std::span<const std::uint8_t> bytes;
};

// Writes the frames of an image of `image_size` bytes into `out`, which
// holds exactly frame_count(image_size) frames and must be all zeros: the
// frame headers and tails, then each piece's bytes at its offset in the
// image, split across the frames' payloads. Image bytes no piece covers
// (gaps, the rest of a segment's memory size, padding) stay zero, and so do
// the headers' reserved words.
void frame_into(std::uint8_t* out, std::uint32_t physical_tile, std::size_t image_size, std::span<const Piece> pieces) {
  std::size_t frames = frame_count(image_size);
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* frame = out + f * kFrameSize;
    put_u32(frame, static_cast<std::uint32_t>(f));
    put_u32(frame + 4, physical_tile);
    put_u32(frame + 8, f + 1 == frames ? kLastFrameFlag : 0);
    std::memset(frame + 16 + kFramePayload, 0xFF, kFrameSize - 16 - kFramePayload);
  }
  for (const auto& piece : pieces) {
    const std::uint8_t* from = piece.bytes.data();
    std::size_t left = piece.bytes.size();
    std::size_t frame = piece.offset / kFramePayload, at = piece.offset % kFramePayload;
    while (left > 0) {
      std::size_t length = std::min(left, kFramePayload - at);
      std::memcpy(out + frame * kFrameSize + 16 + at, from, length);
      from += length;
      left -= length;
      ++frame;
      at = 0;
    }
  }
}

Result<> wrap_wait(Result<> waited, const std::string& prefix) {
  if (waited) return waited;
  return std::unexpected(DriverError::timeout(prefix + waited.error().display()));
}

}  // namespace

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> framed(frame_count(image.size()) * kFrameSize);
  const Piece whole{0, image};
  frame_into(framed.data(), physical_tile, image.size(), {&whole, 1});
  return framed;
}

Result<Loader> Loader::create(const Device& device, std::span<const std::uint8_t> bootloader_elf) {
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(elf_failure("ELF library unavailable"));
  // libelf may convert data in place and wants aligned headers: give it a
  // private copy.
  std::vector<std::uint64_t> storage((bootloader_elf.size() + 7) / 8);
  auto* bytes = reinterpret_cast<char*>(storage.data());
  if (!bootloader_elf.empty()) std::memcpy(bytes, bootloader_elf.data(), bootloader_elf.size());
  Elf* elf = elf_memory(bytes, bootloader_elf.size());
  if (!elf) return std::unexpected(elf_failure("cannot read ELF file"));
  struct Closer {
    Elf* elf;
    ~Closer() { elf_end(elf); }
  } closer{elf};
  if (elf_kind(elf) != ELF_K_ELF) return std::unexpected(DriverError::elf(tarn_support::Error("not an ELF file")));
  GElf_Ehdr header;
  if (!gelf_getehdr(elf, &header)) return std::unexpected(elf_failure("cannot read ELF header"));
  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) return std::unexpected(elf_failure("cannot read program headers"));

  std::optional<std::vector<std::uint8_t>> image;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (!gelf_getphdr(elf, static_cast<int>(i), &segment)) return std::unexpected(elf_failure("cannot read program header"));
    if (segment.p_type != PT_LOAD || segment.p_vaddr != kBootloaderAddress || segment.p_memsz == 0) continue;
    if (image) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    if (segment.p_offset > bootloader_elf.size() || segment.p_filesz > bootloader_elf.size() - segment.p_offset)
      return std::unexpected(DriverError::elf(tarn_support::Error("bootloader segment lies outside the file")));
    image.emplace(bootloader_elf.begin() + static_cast<std::ptrdiff_t>(segment.p_offset),
                  bootloader_elf.begin() + static_cast<std::ptrdiff_t>(segment.p_offset + segment.p_filesz));
  }
  if (!image) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  if (image->size() > kDescriptorArea) return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  // An empty image cannot be streamed (its last word index would be -1).
  if (image->empty()) return std::unexpected(DriverError::invalid("empty bootloader segment"));
  image->resize((image->size() + kBootloaderAlignment - 1) / kBootloaderAlignment * kBootloaderAlignment, 0);
  return Loader(device, std::move(*image));
}

Result<> Loader::install_bootloader(std::size_t tile_count) const {
  const Device& device = *device_;
  std::size_t n = bootloader_.size();
  auto kib = static_cast<std::uint32_t>(n / 1024);
  auto last = static_cast<std::uint32_t>((n / 4 - 1) % 64);
  tarn_log::emit(tarn_log::Level::Debug, kTarget, "installing secondary bootloader",
                 {tarn_log::display("tile_count", tile_count), tarn_log::display("bootloader_bytes", n)});
  if (auto ok = device.write_config(AUTOLOADER_CONTROL, 0); !ok) return ok;
  for (std::size_t k = 0; k < n / 4; ++k) {
    std::uint32_t word = static_cast<std::uint32_t>(bootloader_[4 * k]) |
                         static_cast<std::uint32_t>(bootloader_[4 * k + 1]) << 8 |
                         static_cast<std::uint32_t>(bootloader_[4 * k + 2]) << 16 |
                         static_cast<std::uint32_t>(bootloader_[4 * k + 3]) << 24;
    if (auto ok = device.write_config(AUTOLOADER_DATA, word); !ok) return ok;
    if (k % 32 == 31) {
      if (auto read = device.read_config(AUTOLOADER_CONTROL); !read) return std::unexpected(std::move(read.error()));
    }
  }
  if (auto ok = device.write_config(AUTOLOADER_ZONE, 0x2000000 | kib << 10); !ok) return ok;
  if (auto ok = device.write_config(AUTOLOADER_CONTROL, 0x100100 | last); !ok) return ok;
  if (auto ok = device.wait_autoloader(kAutoloaderTimeout); !ok) return ok;
  if (auto ok = device.write_config(AUTOLOADER_ZONE, 0x209C000 | kib); !ok) return ok;
  auto tiles = static_cast<std::uint32_t>(tile_count - 1);
  if (auto ok = device.write_config(AUTOLOADER_CONTROL, tiles << 9 | 0x100 | last); !ok) return ok;
  return device.wait_autoloader(kAutoloaderTimeout);
}

Result<> Loader::load(const tarn_package::Application& app, std::uint32_t final_mark) const {
  const Device& device = *device_;
  if (auto valid = app.validate(); !valid) return std::unexpected(package_failure(valid.error()));
  std::size_t tile_count = app.tiles.size();
  tarn_log::emit(tarn_log::Level::Info, kTarget, "loading application",
                 {tarn_log::display("tile_count", tile_count), tarn_log::display("final_mark", final_mark)});
  if (tile_count == 0 || tile_count % kTilesPerBatch != 0 || tile_count > kMaxTiles)
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  if (auto ok = install_bootloader(tile_count); !ok) return ok;
  if (auto ok = device.write_config(HOST_BUFFER_SETUP, 0x800); !ok) return ok;

  // Declared in order of acquisition, so they are released in reverse on
  // every path: guard (restores the exchange buffers), attachment (detaches
  // buffer 0), transport (unmapped).
  auto transport = HostBuffer::create(kTransportSize);
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto attachment = BufferAttachment::create(device, kTransportBuffer, transport->data(), transport->size());
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  auto guard = ExchangeBufferGuard::create(device);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto ok = guard->restore_primary(); !ok) return ok;

  std::uint8_t* buffer = transport->data();
  std::vector<Piece> pieces;
  for (std::size_t batch = 0, first = 0; first < tile_count; ++batch, first += kTilesPerBatch) {
    std::memset(buffer, 0, kTransportSize);
    std::size_t cursor = kDescriptorArea;
    for (std::size_t slot = 0; slot < kTilesPerBatch; ++slot) {
      const tarn_package::TileImage& tile = app.tiles[first + slot];
      std::optional<std::uint32_t> lowest;
      for (const auto& segment : tile.segments)
        if (!lowest || segment.address < *lowest) lowest = segment.address;
      if (lowest != kSecondaryLoaderAddress)
        return std::unexpected(DriverError::invalid(
            "tile " + std::to_string(tile.physical_tile) + " begins at " +
            (lowest ? "Some(" + std::to_string(*lowest) + ")" : std::string("None")) +
            ", not secondary-loader address 0x" + tarn_support::hex(kSecondaryLoaderAddress)));
      // The image is never built on its own: its segment bytes go from the
      // package straight into their frames in the transport, which has
      // just been cleared, so everything else in the image is zero already.
      auto layout = app.tile_image_layout(tile.physical_tile);
      if (!layout) return std::unexpected(package_failure(layout.error()));
      std::size_t image_size = std::max<std::size_t>(layout->size, kMinTileImage);
      std::size_t frames = frame_count(image_size);
      if (frames > kMaxFrames)
        return std::unexpected(DriverError::invalid(
            "tile " + std::to_string(tile.physical_tile) + " application image needs " + std::to_string(frames) +
            " frames, but the secondary loader accepts at most " + std::to_string(kMaxFrames) +
            "; image ends beyond 0x" + tarn_support::hex(kSecondaryLoaderEnd)));
      std::size_t length = frames * kFrameSize;
      if (length > kTransportSize - cursor) return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
      put_u32(buffer + 8 * slot, static_cast<std::uint32_t>(cursor));
      put_u32(buffer + 8 * slot + 4, static_cast<std::uint32_t>(frames));
      pieces.clear();
      for (const auto& piece : layout->pieces) {
        piece.bytes->prefetch();
        pieces.push_back({piece.offset, piece.bytes->span()});
      }
      frame_into(buffer + cursor, tile.physical_tile, image_size, pieces);
      // This tile's bytes are not read again during the load: let their
      // pages go, so that the load holds one tile of the package at a time.
      for (const auto& piece : layout->pieces) piece.bytes->release();
      cursor += length;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    tarn_log::emit(tarn_log::Level::Debug, kTarget, "submitting application tile batch",
                   {tarn_log::display("batch", batch), tarn_log::display("first_tile", first),
                    tarn_log::display("transport_bytes", cursor)});
    if (auto ok = device.set_mark(1); !ok) return ok;
    if (auto ok = wrap_wait(device.wait_mark(HSP_MARK, 0, kMarkTimeout), "bootloader batch " + std::to_string(batch) + ": ");
        !ok)
      return ok;
  }

  std::memset(buffer, 0xFF, kTransportSize);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto ok = wrap_wait(device.wait_mark(HSP_MARK, 0, kMarkTimeout), "before execute sentinel: "); !ok) return ok;
  if (auto ok = device.set_mark(1); !ok) return ok;
  if (auto ok = wrap_wait(device.wait_mark(HSP_MARK, 0, kMarkTimeout), "execute sentinel: "); !ok) return ok;
  auto mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tile_count / kTilesPerBatch);
  if (auto ok = device.set_mark(mark); !ok) return ok;
  if (auto ok = wrap_wait(device.wait_mark(HSP_MARK, 0, kMarkTimeout), "application initial sync: "); !ok) return ok;
  if (auto ok = guard->restore_all(); !ok) return ok;
  tarn_log::emit(tarn_log::Level::Info, kTarget, "application loaded and initial synchronization completed",
                 {tarn_log::display("tile_count", tile_count)});
  return {};
}

}  // namespace tarn_driver
