// The secondary bootloader of the simulated device.
//
// Started by the second autoloader transfer, it reads the host transport
// (buffer 0) each time HSP_MARK is set to 1, exactly as the host lays it
// out: 64 slot descriptors (byte offset, length in 1 KiB frames), zeros up
// to 0x1000, then the framed tile images. Every frame must carry its frame
// number, the slot's physical tile (the same in all its frames), the
// last-frame flag 0x08000000 on the last frame only, a zero word, and 16
// bytes of 0xFF at its end. A batch that breaks any rule is refused: the
// reason goes to the trace and the mark is not taken, so the host times
// out. Accepted images are kept per physical tile (unless
// TARN_SIM_KEEP_IMAGES=0) and summarised in the trace with their FNV-1a
// hash.
//
// After the last batch, the next mark 1 presents the execute sentinel (the
// whole transport filled with 0xFF) and the mark after that is the final
// mark, recorded in the trace; the application then runs.
//
// Tested from afar, where a fault would show: the loader's tests
// (tarn-driver/loader_test.cc) compare every slot's hash with frame_tile of
// the tile's image and see refused batches end in timeouts, and the load
// commands' tests (tarn-cli/runtime_commands_test.cc) load up to 32 batches.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "device_abi.h"
#include "device_model.h"

namespace tarn_sim {

namespace {

constexpr std::size_t tiles_per_batch = 64;
constexpr std::size_t descriptor_area = 0x1000;
constexpr std::size_t frame_size = 1024;
constexpr std::size_t frame_payload = 992;
constexpr std::size_t max_frames = 643;
constexpr std::uint32_t last_frame_flag = 0x08000000;

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ull;
  return hash;
}

// Whether every byte of `bytes` is `value`, a word at a time.
bool all_bytes(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  std::uint64_t pattern = 0x0101010101010101ull * value;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word != pattern) return false;
  }
  for (; i < bytes.size(); ++i)
    if (bytes[i] != value) return false;
  return true;
}

}  // namespace

// Checks one batch and, when it is sound, keeps its images. The checks look
// at each frame's header and tail only, so their cost is small next to the
// host's filling of the transport; the hash reads every byte and is only
// worked out when there is a trace to write it to.
std::string DeviceModel::check_batch(std::span<const std::uint8_t> transport, std::size_t batch) {
  if (transport.size() < descriptor_area) return "transport smaller than its descriptor area";
  for (std::size_t at = 8 * tiles_per_batch; at < descriptor_area; ++at)
    if (transport[at] != 0) return "descriptor area not zero at 0x" + std::to_string(at);
  std::size_t expected_offset = descriptor_area;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> images;
  for (std::size_t slot = 0; slot < tiles_per_batch; ++slot) {
    std::uint32_t offset = u32_at(transport, 8 * slot), frames = u32_at(transport, 8 * slot + 4);
    auto where = [&] { return "slot " + std::to_string(slot); };
    if (offset != expected_offset) return where() + ": image at " + std::to_string(offset) + ", not back to back";
    if (frames == 0 || frames > max_frames) return where() + ": " + std::to_string(frames) + " frames";
    if (offset + std::size_t{frames} * frame_size > transport.size()) return where() + ": image beyond the transport";
    std::uint32_t tile = u32_at(transport, offset + 4);
    std::vector<std::uint8_t> image;
    if (keep_images_) image.reserve(std::size_t{frames} * frame_payload);
    for (std::uint32_t f = 0; f < frames; ++f) {
      auto frame = transport.subspan(offset + std::size_t{f} * frame_size, frame_size);
      auto at = [&] { return where() + " frame " + std::to_string(f); };
      if (u32_at(frame, 0) != f) return at() + ": frame number " + std::to_string(u32_at(frame, 0));
      if (u32_at(frame, 4) != tile)
        return at() + ": tile " + std::to_string(u32_at(frame, 4)) + " in a frame of tile " + std::to_string(tile);
      if (u32_at(frame, 8) != (f + 1 == frames ? last_frame_flag : 0)) {
        char flags[16];
        std::snprintf(flags, sizeof flags, "%" PRIx32, u32_at(frame, 8));
        return at() + ": flags 0x" + flags;
      }
      if (u32_at(frame, 12) != 0) return at() + ": reserved word not zero";
      if (!all_bytes(frame.subspan(16 + frame_payload), 0xFF))
        for (std::size_t i = 16 + frame_payload; i < frame_size; ++i)
          if (frame[i] != 0xFF) return at() + ": tail byte " + std::to_string(i) + " not 0xff";
      if (keep_images_) image.insert(image.end(), frame.begin() + 16, frame.begin() + 16 + frame_payload);
    }
    if (trace_.enabled()) {
      std::uint64_t hash = fnv1a(transport.subspan(offset, std::size_t{frames} * frame_size));
      trace_.linef("bootloader batch %zu slot %zu: tile %" PRIu32 ", %" PRIu32 " frames, hash %016" PRIx64, batch,
                   slot, tile, frames, hash);
    }
    images.emplace_back(tile, std::move(image));
    expected_offset = offset + std::size_t{frames} * frame_size;
  }
  if (keep_images_)
    for (auto& [tile, image] : images) tile_images_[tile] = std::move(image);
  return {};
}

bool DeviceModel::bootloader_mark(std::uint32_t value) {
  auto transport = buffer_bytes(0);
  switch (stage_) {
    case Stage::Loading: {
      if (value != 1) {
        trace_.linef("bootloader batch %zu refused: mark %" PRIu32 ", expected 1", batch_, value);
        return false;
      }
      if (transport.empty()) {
        trace_.linef("bootloader batch %zu refused: no transport attached", batch_);
        return false;
      }
      if (faults_.refused_batch == batch_) {
        trace_.linef("bootloader batch %zu refused: injected", batch_);
        return false;
      }
      if (std::string problem = check_batch(transport, batch_); !problem.empty()) {
        trace_.linef("bootloader batch %zu refused: %s", batch_, problem.c_str());
        return false;
      }
      trace_.linef("bootloader batch %zu taken", batch_);
      if (++batch_ * tiles_per_batch >= tile_count_) stage_ = Stage::Sentinel;
      return true;
    }
    case Stage::Sentinel: {
      bool all_ones = !transport.empty() && all_bytes(transport, 0xFF);
      if (value != 1 || !all_ones) {
        trace_.line("execute sentinel refused");
        return false;
      }
      trace_.line("execute sentinel taken");
      stage_ = Stage::FinalMark;
      return true;
    }
    case Stage::FinalMark:
      trace_.linef("final mark %" PRIu32 ": application running", value);
      stage_ = Stage::Running;
      return true;
    default:
      return true;
  }
}

}  // namespace tarn_sim
