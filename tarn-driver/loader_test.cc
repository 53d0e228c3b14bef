// The loader: bootloader extraction and loads against the simulated device
// (whose secondary bootloader checks every batch).
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdio>

#include "bootloader_elf.h"
#include "simulated_device_test.h"
#include "tarn_driver.h"

namespace tarn_driver {
namespace {

using namespace loader_constants;
using tarn_driver_testing::bootloader_elf;
using tarn_driver_testing::bytes_of;
using tarn_driver_testing::device_path;
using tarn_driver_testing::in_simulator;
using tarn_driver_testing::lines_starting_with;
using tarn_driver_testing::run_in_simulator;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Limits for tests whose device does not answer: long enough for every wait
// the device does answer, short enough that the test is quick.
constexpr DeviceLimits short_limits{.mark_wait = 250ms, .autoloader_wait = 250ms};

// Checks how the bootloader segment is selected, sized and padded. Nothing is installed here, as
// only create is called.
TEST(LoaderCreate, BootloaderSegment) {
  TARN_RUN_BODY_IN_SIMULATOR();
  TARN_OPEN_SIMULATED_DEVICE(device);
  using Segment = tarn_elf_testing::WantedSegment;
  struct Case {
    std::string elf;
    std::string result;  // image size, or the error text
  };
  std::string past_end = bootloader_elf({Segment{.address = 0x4C000, .data = "abcd"}});
  // In a 32-bit ELF file the header takes 52 bytes and p_filesz sits 16 bytes into a program
  // header. The new size reaches far beyond this small file, while the segment's address stays
  // valid.
  tarn_elf_testing::patch_u32(past_end, 52 + 16, 0x100000);  // p_filesz of the first program header
  // The sizes probe both edges: 1 and 1024 bytes each give one KiB, 4096 just fits and 4097 does
  // not. A segment counts only if it is loadable, at 0x4C000 and has a nonzero memory size,
  // whatever its position in the file. One with memory but no file data is found, yet reported as
  // empty rather than missing.
  const Case cases[] = {
      {bootloader_elf({Segment{.address = 0x4C000, .data = "x"}}), "1024"},
      {bootloader_elf({Segment{.address = 0x4C000, .data = std::string(1024, 'x')}}), "1024"},
      {bootloader_elf({Segment{.address = 0x4C000, .data = std::string(4096, 'x')}}), "4096"},
      {bootloader_elf({Segment{.address = 0x4C000, .data = std::string(4097, 'x')}}),
       "invalid device data: bootloader exceeds descriptor area"},
      {bootloader_elf({Segment{.address = 0x50000, .data = "x"}, Segment{.address = 0x4C000, .data = "yy"}}), "1024"},
      {bootloader_elf({Segment{.address = 0x4C000, .data = "", .memory_size = 0}}),
       "invalid device data: missing bootloader segment"},
      {bootloader_elf({Segment{.type = PT_NOTE, .address = 0x4C000, .data = "x"}}),
       "invalid device data: missing bootloader segment"},
      {bootloader_elf({Segment{.address = 0x4C000, .data = "x"}, Segment{.address = 0x4C000, .data = "y"}}),
       "invalid device data: multiple bootloader load segments"},
      {bootloader_elf({Segment{.address = 0x4C000, .data = "", .memory_size = 16}}),
       "invalid device data: empty bootloader segment"},
      {past_end, "ELF error: bootloader segment lies outside the file"},
      {"not an ELF file at all", "ELF error: not an ELF file"},
  };
  for (const Case& c : cases) {
    auto loader = Loader::create(*device, bytes_of(c.elf));
    // Folds success and failure into one string so that a single table column covers both.
    std::string got = loader ? std::to_string(loader->bootloader().size()) : loader.error().display();
    EXPECT_EQ(got, c.result);
  }
  // The image is the segment's bytes, zero-padded.
  auto loader = Loader::create(*device, bytes_of(bootloader_elf({Segment{.address = 0x4C000, .data = "ab"}})));
  ASSERT_TRUE(loader);
  EXPECT_EQ(loader->bootloader()[0], 'a');
  EXPECT_EQ(loader->bootloader()[1], 'b');
  EXPECT_EQ(loader->bootloader()[2], 0);
}

tarn_package::Application tiles(std::size_t count, std::size_t first_image_bytes = 64) {
  tarn_package::Application app;
  for (std::uint32_t t = 0; t < count; ++t) {
    std::size_t bytes = t == 0 ? first_image_bytes : 64;
    tarn_package::Segment segment{.address = secondary_loader_address,
                                  .memory_size = static_cast<std::uint32_t>(bytes)};
    segment.data.assign(std::min<std::size_t>(bytes, 32), static_cast<std::uint8_t>(t));
    app.tiles.push_back({.physical_tile = t + 100, .entry_point = secondary_loader_address,
                         .command_address = secondary_loader_address, .diagnostic_address = secondary_loader_address,
                         .segments = {segment}});
  }
  return app;
}

// Four bytes of data, padded to 1 KiB by create, which is why the traces below show a 256-word
// transfer.
std::string bootloader() { return bootloader_elf({tarn_elf_testing::WantedSegment{.address = 0x4C000, .data = "boot"}}); }

// In the simulator: opens the device, makes a loader with the test
// bootloader and loads `app`.
Result<> load_on_device(const tarn_package::Application& app, std::uint32_t final_mark,
                        DeviceLimits limits = {}) {
  auto device = Device::open(device_path);
  if (!device) return std::unexpected(device.error());
  auto elf = bootloader();
  auto loader = Loader::create(*device, bytes_of(elf), limits);
  if (!loader) return std::unexpected(loader.error());
  return loader->load(app, final_mark);
}

TEST(LoaderLoad, InstallationSequence) {
  if (in_simulator()) {
    tarn_driver_testing::LogCapture log;
    auto loaded = load_on_device(tiles(64), 0);
    ASSERT_TRUE(loaded) << loaded.error().display();
    // One batch, the sentinel's two waits and the final mark, each with the
    // default limit of 10 seconds.
    EXPECT_EQ(lines_starting_with(log.events(), {"TRACE waiting for HSP mark"}),
              Lines(4, "TRACE waiting for HSP mark register=0x302c expected=0 timeout_ms=10000"));
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  EXPECT_EQ(lines_starting_with(run.trace, {"write AUTOLOADER", "autoloader", "secondary"}),
            (Lines{"write AUTOLOADER_CONTROL = 0x0", "write AUTOLOADER_ZONE = 0x2000400",
                   "write AUTOLOADER_CONTROL = 0x10013f", "autoloader transfer 1: zone=0x2000400 words=256",
                   "autoloader transfer 1 done", "write AUTOLOADER_ZONE = 0x209c001",
                   "write AUTOLOADER_CONTROL = 0x7f3f", "autoloader transfer 2: zone=0x209c001 words=0",
                   "secondary bootloader started for 64 tiles", "autoloader transfer 2 done"}));
  // Slots in package order with their physical numbers; the first image
  // begins right after the descriptor area.
  auto slots = lines_starting_with(run.trace, {"bootloader batch 0 slot"});
  ASSERT_EQ(slots.size(), 64u);
  EXPECT_TRUE(slots[0].starts_with("bootloader batch 0 slot 0: tile 100, 17 frames")) << slots[0];
  EXPECT_TRUE(slots[63].starts_with("bootloader batch 0 slot 63: tile 163, 17 frames")) << slots[63];
  EXPECT_EQ(lines_starting_with(run.trace, {"final mark", "execute"}),
            (Lines{"execute sentinel taken", "final mark 1: application running"}));
}

TEST(LoaderLoad, FrameLimit) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto elf = bootloader();
    auto loader = Loader::create(*device, bytes_of(elf));
    ASSERT_TRUE(loader);
    ASSERT_TRUE(loader->load(tiles(64, max_frames * frame_payload), 5));
    auto too_big = loader->load(tiles(64, max_frames * frame_payload + 1), 5);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().display(),
              "invalid device data: tile 100 application image needs 644 frames, but the secondary loader accepts "
              "at most 643; image ends beyond 0xe7bb0");
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  EXPECT_EQ(lines_starting_with(run.trace, {"bootloader batch 0 slot 0:"}).size(), 1u);
  EXPECT_TRUE(lines_starting_with(run.trace, {"bootloader batch 0 slot 0:"})[0].starts_with(
      "bootloader batch 0 slot 0: tile 100, 643 frames"));
  // The failed load released its transport.
  EXPECT_EQ(lines_starting_with(run.trace, {"IOCTL_ATTACH_BUFFER", "IOCTL_DETACH_BUFFER"}),
            (Lines{"IOCTL_ATTACH_BUFFER index=0 size=42213376", "IOCTL_DETACH_BUFFER index=0",
                   "IOCTL_ATTACH_BUFFER index=0 size=42213376", "IOCTL_DETACH_BUFFER index=0"}));
}

TEST(LoaderLoad, InvalidPackageNeverReachesTheDevice) {
  if (in_simulator()) {
    auto app = tiles(64);
    // Tiles 4 and 5 now share physical number 104, which validation has to reject before the
    // bootloader is installed.
    app.tiles[5].physical_tile = app.tiles[4].physical_tile;
    auto loaded = load_on_device(app, 0);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, DriverErrorKind::Package);
    EXPECT_EQ(loaded.error().display(), "package error: invalid package: duplicate physical tile 104");
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  EXPECT_EQ(run.trace.size(), 6u);  // opened and closed, nothing else
}

// Tiles of several segments: gaps, data shorter than its memory size,
// pieces that start and end inside frames, a zero-size segment, images
// below the minimum size, and layouts that differ between the two batches
// (so that anything left over from the first batch would show).
tarn_package::Application scattered_tiles() {
  tarn_package::Application app;
  for (std::uint32_t t = 0; t < 2 * tiles_per_batch; ++t) {
    auto segment = [&](std::uint32_t address, std::uint32_t memory_size, std::size_t data_bytes) {
      tarn_package::Segment result{.address = address, .memory_size = memory_size};
      for (std::size_t i = 0; i < data_bytes; ++i) result.data.push_back(static_cast<std::uint8_t>(t * 31 + i * 7 + 1));
      return result;
    };
    std::vector<tarn_package::Segment> segments;
    std::uint32_t first_size = 0x1000 + (t * 37) % 500;
    segments.push_back(segment(secondary_loader_address, first_size, first_size - t % 50));
    segments.push_back(segment(secondary_loader_address + 0x100, 0, 0));
    if (t % 2 == 0 || t >= tiles_per_batch) {
      std::uint32_t at = secondary_loader_address + 0x2000 + (t % 7) * 992 + 5 + (t >= tiles_per_batch ? 0x8000 : 0);
      segments.push_back(segment(at, 3000, 2500));
    }
    if (t % 3 == 0) std::swap(segments.front(), segments.back());
    app.tiles.push_back({.physical_tile = 1000 - t, .entry_point = secondary_loader_address,
                         .command_address = secondary_loader_address, .diagnostic_address = secondary_loader_address,
                         .segments = std::move(segments)});
  }
  return app;
}

// 64-bit FNV-1a, relying on unsigned wrap-around. It must give the same value as the hash in the
// simulator's trace, where it stands for a tile's whole framed image.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ull;
  return hash;
}

// The loader writes each tile's segments straight into their frames in the
// transport; the device must see exactly frame_tile of the tile's image.
TEST(LoaderLoad, TransportHoldsTheFramedTileImages) {
  auto app = scattered_tiles();
  if (in_simulator()) {
    auto loaded = load_on_device(app, 0);
    ASSERT_TRUE(loaded) << loaded.error().display();
    return;
  }
  Lines expected;
  for (std::size_t t = 0; t < app.tiles.size(); ++t) {
    std::uint32_t physical = app.tiles[t].physical_tile;
    auto image = app.tile_image(physical);
    ASSERT_TRUE(image);
    if (image->size() < min_tile_image_size) image->resize(min_tile_image_size, 0);
    auto framed = frame_tile(physical, *image);
    ASSERT_TRUE(framed);
    char line[128];
    std::snprintf(line, sizeof line, "bootloader batch %zu slot %zu: tile %u, %zu frames, hash %016llx",
                  t / tiles_per_batch, t % tiles_per_batch, physical, framed->size() / frame_size,
                  static_cast<unsigned long long>(fnv1a(*framed)));
    expected.push_back(line);
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  EXPECT_EQ(lines_starting_with(run.trace, {"bootloader batch 0 slot", "bootloader batch 1 slot"}), expected);
}

// A wait that fails inside a batch shows the kind prefix twice. The
// batches before it are taken within the short limit.
TEST(LoaderLoad, BatchTimeout) {
  if (in_simulator()) {
    tarn_driver_testing::LogCapture log;
    auto loaded = load_on_device(tiles(256), 0, short_limits);
    EXPECT_EQ(lines_starting_with(log.events(), {"TRACE waiting for HSP mark"}),
              Lines(4, "TRACE waiting for HSP mark register=0x302c expected=0 timeout_ms=250"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, DriverErrorKind::Timeout);
    EXPECT_EQ(loaded.error().display(),
              "device timeout: bootloader batch 3: device timeout: HSP register 0x302c: expected 0, observed 1");
    EXPECT_FALSE(loaded.error().cause);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_REFUSE_BATCH", "3"}});
  // Exchange buffers restored, transport detached, after the refusal.
  auto refusal = std::find(run.trace.begin(), run.trace.end(), "bootloader batch 3 refused: injected");
  ASSERT_NE(refusal, run.trace.end());
  Lines after(refusal + 1, run.trace.end());
  ASSERT_EQ(after.size(), 17u + 1 + 2);
  EXPECT_EQ(after[16], "write CCSR = 0x0");
  EXPECT_EQ(after[17], "IOCTL_DETACH_BUFFER index=0");
}

}  // namespace
}  // namespace tarn_driver
