// The in-memory application package.
//
// Plain records that own copies of everything a package file holds, with one
// exception for size: segment bytes read from a file view the file's
// read-only mapping, which they keep alive (SegmentBytes). Nothing refers
// back to the Cap'n Proto message reader once `Application::read` returns.
// Each record mirrors one struct of the package schema (application.capnp)
// field for field, in schema order, except `TileImage`, whose segment list
// comes last. Lists keep the order in which the package stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "owned_file.h"
#include "package_error.h"

namespace tarn_package {

// The usable device address range of a tile: [0x4c000, 0xe8000).
inline constexpr std::uint32_t tile_memory_start = 0x4c000;
inline constexpr std::uint32_t tile_memory_end = 0xe8000;
inline constexpr std::uint32_t tile_memory_size = tile_memory_end - tile_memory_start;

// The compatibility values a package must hold to be read.
inline constexpr std::uint32_t package_schema_version = 4;
inline constexpr std::string_view package_target = "tarn21";

// A `debug_region` with this tile is not tied to one of the package's tiles.
inline constexpr std::uint32_t untied_debug_region_tile = 0xFFFFFFFF;

// 16-bit enumerations of the schema. A record may hold a number outside
// the enumerants (the package builder writes such values on purpose); the
// reader never produces one.
enum class ProfileStepKind : std::uint16_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };
enum class ProfileExchangeActivityKind : std::uint16_t { Send = 0, Receive = 1 };

namespace detail {
class MessageBytes;
}

// The initialised bytes of a segment, read like a std::vector<std::uint8_t>.
//
// A package holds gigabytes of segment bytes, so the reader does not copy
// them: a segment read from a package file views its bytes where they lie
// in the file's read-only mapping, and every view shares ownership of that
// mapping, which lives as long as the last record that uses it. Records
// built in memory own their bytes in a vector.
//
// Reading (the const members) never copies. Any change through the non-const
// members (data(), begin(), operator[], assign, push_back, resize, clear)
// first turns a view into an owned copy, so a record never writes into the
// mapping and copies of a record stay independent values. Careful: calling a
// non-const member on a large viewed segment therefore copies it.
class SegmentBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  SegmentBytes() = default;
  SegmentBytes(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)) {}  // NOLINT: implicit, as a vector
  SegmentBytes(std::initializer_list<std::uint8_t> bytes) : owned_(bytes) {}
  SegmentBytes(const SegmentBytes&) = default;
  SegmentBytes& operator=(const SegmentBytes&) = default;
  SegmentBytes(SegmentBytes&& other) noexcept;
  SegmentBytes& operator=(SegmentBytes&& other) noexcept;

  // A view of `bytes`, which lie inside the message `source` holds.
  static SegmentBytes view(std::span<const std::uint8_t> bytes, std::shared_ptr<const detail::MessageBytes> source);

  const std::uint8_t* data() const noexcept { return source_ ? view_.data() : owned_.data(); }
  std::size_t size() const noexcept { return source_ ? view_.size() : owned_.size(); }
  bool empty() const noexcept { return size() == 0; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size(); }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data()[i]; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT: implicit, as a vector
  // Whether the bytes are a view into a package file rather than owned.
  bool is_view() const noexcept { return source_ != nullptr; }

  std::uint8_t* data() { return own().data(); }
  std::uint8_t* begin() { return own().data(); }
  std::uint8_t* end() { return own().data() + owned_.size(); }
  std::uint8_t& operator[](std::size_t i) { return own()[i]; }
  void assign(std::size_t count, std::uint8_t value) { drop_view(), owned_.assign(count, value); }
  template <class Iterator>
  void assign(Iterator first, Iterator last) {
    std::vector<std::uint8_t> bytes(first, last);  // `first` may point into the view
    drop_view(), owned_ = std::move(bytes);
  }
  void push_back(std::uint8_t byte) { own().push_back(byte); }
  void resize(std::size_t count, std::uint8_t value = 0) { own().resize(count, value); }
  void reserve(std::size_t count) { own().reserve(count); }
  void clear() noexcept { drop_view(), owned_.clear(); }

  // Hints for a large one-pass reader of viewed bytes (no effect on owned
  // bytes or short ranges): `prefetch` maps the bytes' pages in one call
  // instead of one page fault at a time; `release` lets their pages leave
  // this process's memory (they stay in the page cache and are read back if
  // touched again), so that a reader going through a whole package keeps
  // only what it is working on resident.
  void prefetch() const noexcept;
  void release() const noexcept;

  bool operator==(const SegmentBytes& other) const noexcept;

 private:
  std::vector<std::uint8_t>& own();
  void drop_view() noexcept {
    source_.reset();
    view_ = {};
  }

  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> view_;
  std::shared_ptr<const detail::MessageBytes> source_;  // non-null for a view
};

struct Segment {
  std::uint32_t address = 0;      // tile-memory address of the first byte
  std::uint32_t memory_size = 0;  // bytes occupied in tile memory; beyond `data` they are zero
  SegmentBytes data;              // initialised bytes, loaded at `address`
  std::uint32_t flags = 0;        // carried unchanged
  bool operator==(const Segment&) const = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;
  bool operator==(const TileImage&) const = default;
};

struct RegionSlice {
  std::uint32_t tile = 0;          // physical tile holding the piece
  std::uint32_t tile_address = 0;  // address of the piece in that tile's memory
  std::uint64_t file_offset = 0;   // offset inside the binding's host-side byte image
  std::uint64_t size = 0;          // length in bytes
  bool operator==(const RegionSlice&) const = default;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
  bool operator==(const Binding&) const = default;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  bool operator==(const HostPage&) const = default;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const HostSlice&) const = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 1;  // 1 when the package does not state it
  std::vector<std::uint32_t> input_batch_ends;   // exclusive ends splitting `inputs`
  std::vector<std::uint32_t> output_batch_ends;  // the same for `outputs`
  bool operator==(const HostCall&) const = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;
  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;
  bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;  // byte offset of a 32-bit register
  std::uint32_t value = 0;
  bool operator==(const DeviceConfigWrite&) const = default;
};

struct ProfileMetadata {
  std::string name;
  std::string value;
  bool operator==(const ProfileMetadata&) const = default;
};

struct ProfileExchangeActivity {
  ProfileExchangeActivityKind kind = ProfileExchangeActivityKind::Send;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  bool operator==(const ProfileExchangeActivity&) const = default;
};

// One planned step (`profile_step_plan`); also the step of a profile report.
struct ProfileStep {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange_activities;
  std::uint32_t exchange_event_cycles = 0;
  bool operator==(const ProfileStep&) const = default;
};

struct TileProfilePlan {
  std::uint32_t physical_tile = 0;
  std::vector<ProfileStep> steps;  // in profiling order
  bool operator==(const TileProfilePlan&) const = default;
};

struct DebugSymbol {
  std::string name;
  std::uint32_t address = 0;
  bool operator==(const DebugSymbol&) const = default;
};

struct DebugRegion {
  std::uint32_t physical_tile = 0;  // untied_debug_region_tile: not tied to a tile
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::string name;
  bool operator==(const DebugRegion&) const = default;
};

struct ProfileReport;
struct PackageOutline;

// One tile's memory image as Application::tile_image_layout describes it.
struct TileImageLayout {
  struct Piece {
    std::uint64_t offset = 0;               // where the bytes go in the image
    const SegmentBytes* bytes = nullptr;  // a segment's data; offset + its size <= `size`
  };
  std::uint32_t load_base = 0;  // tile-memory address of the image's first byte
  std::uint64_t size = 0;       // image length in bytes
  std::vector<Piece> pieces;    // the non-empty segments, in package order
};

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;  // their order fixes the layout of the runtime output
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<TileProfilePlan> profile_tiles;
  std::vector<DebugSymbol> debug_symbols;
  std::vector<DebugRegion> debug_regions;

  bool operator==(const Application&) const = default;

  // Reads one package file: maps it, reads the framed message in place,
  // checks the compatibility values, converts every struct into its record
  // and validates the result. Closes the file in every case. Logs INFO
  // "reading application package" and, on success, "application package
  // read" (tiles, compiler).
  static PackageResult<Application> read(OwnedFile file);

  // The same from message bytes already in memory (a whole framed message;
  // bytes after the last segment are ignored). `bytes` need not be aligned.
  static PackageResult<Application> read_bytes(std::span<const std::uint8_t> bytes);

  // Reads a package exactly as `read` does (same checks, conversion rules,
  // validation, errors and log events) but without copying segment bytes:
  // every Segment's `data` is left empty and its length is reported in the
  // outline instead. For reports that need the layout, not the bytes, of a
  // package that may be gigabytes large.
  static PackageResult<PackageOutline> read_outline(OwnedFile file);

  // Success, or the first failing rule as an `Invalid` error. Logs nothing.
  PackageResult<void> validate() const;

  // The contiguous memory image of one tile, starting at its lowest segment
  // address. The application should have passed `validate`.
  PackageResult<std::vector<std::uint8_t>> tile_image(std::uint32_t physical_tile) const;

  // The same image described rather than built: its length and where each
  // segment's bytes go in it (zeros everywhere else). Same checks, errors and
  // TRACE event as `tile_image`; for writers that place the image straight
  // into a buffer of their own. The pieces view this application's segments.
  PackageResult<TileImageLayout> tile_image_layout(std::uint32_t physical_tile) const;

  // Pairs the "profile.cycles" output binding in `runtime_output` (the host
  // images of every output binding, back to back) with the profiling plan.
  // Samples share the plan's steps (one shared step per planned step).
  PackageResult<ProfileReport> profile_report(std::span<const std::uint8_t> runtime_output,
                                              std::uint64_t clock_hz) const;
};

// A package read without its segment bytes (Application::read_outline).
struct PackageOutline {
  Application application;  // every Segment's `data` is empty
  // data_sizes[t][s]: length of the data of segment s of tile t.
  std::vector<std::vector<std::uint64_t>> data_sizes;
};

// Checks one direction ("input" or "output") of a call's batch ends: strictly
// increasing, each in 1..count, the last equal to `count`.
PackageResult<void> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                             std::span<const std::uint32_t> ends, std::size_t count);

// Length of a binding's host-side byte image: the largest file_offset + size
// over its slices (each sum saturating at 2^64 - 1); 0 without slices.
std::uint64_t binding_size(const Binding& binding);

}  // namespace tarn_package
