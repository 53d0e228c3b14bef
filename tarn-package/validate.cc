// Application::validate: is an Application consistent enough to load and
// drive? The rules run in a fixed order and the first failure is returned:
// configuration writes, tile images (duplicates, segment bounds, overlaps),
// profiling plans, the debug map, bindings, the host page table, the
// startup protocol, and every host call. Membership tests use hash sets and
// maps, so the work is linear apart from sorting each tile's segments.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "application.h"
#include "package_reader.h"
#include "tarn_support.h"

namespace tarn_package {

namespace {

using tarn_support::hex;

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// Offsets must be multiples of 4 and distinct. A repeat is refused even when it carries the same
// value, since only the offset goes into the set.
PackageResult<void> validate_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> offsets;
  offsets.reserve(writes.size());
  for (const auto& write : writes)
    if (write.offset % 4 != 0 || !offsets.insert(write.offset).second)
      return invalid("unaligned or duplicate device configuration write");
  return {};
}

// `data_sizes`, when given, holds the data length of each segment in place
// of `data` (an outline read keeps the lengths, not the bytes).
PackageResult<void> validate_tile(const TileImage& tile, const std::vector<std::uint64_t>* data_sizes) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(tile.segments.size());
  for (std::size_t i = 0; i < tile.segments.size(); ++i) {
    const Segment& segment = tile.segments[i];
    // `at` throws when the outline holds fewer lengths than the tile has segments, so the two
    // lists must run in parallel.
    std::uint64_t data_size = data_sizes ? data_sizes->at(i) : segment.data.size();
    // The sum wraps modulo 2^32, and a wrapped sum is smaller than the address: 0xfffffff0 + 0x20
    // gives 0x10. This has to be caught before the bounds test, which would otherwise compare a
    // wrapped end with the top of memory.
    std::uint32_t end = segment.address + segment.memory_size;
    if (end < segment.address) return invalid("segment address overflow");
    // `end` is exclusive, so a segment may end exactly at tile_memory_end. Data may be shorter
    // than the memory size, the rest being zero fill, but not longer.
    if (segment.address < tile_memory_start || end > tile_memory_end || data_size > segment.memory_size)
      return invalid(fmt::format("invalid segment on tile {}: address=0x{} end=0x{} memory_size={} data_size={}",
                                 tile.physical_tile, hex(segment.address), hex(end), segment.memory_size, data_size));
    // An empty segment occupies no memory and may lie inside another. Kept in the list, one at
    // 0x4c080 inside 0x4c000..0x4c100 would be reported as an overlap.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, end);
  }
  // Sorting by start and then end makes neighbours enough to compare: if each range ends at or
  // before the next one starts, no two ranges can overlap. It also makes the message independent
  // of the order of the segments.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& first = ranges[i - 1];
    const auto& second = ranges[i];
    // Strictly greater, so ranges that touch are accepted: 0x4c000..0x4c100 may be followed by
    // 0x4c100..0x4c200.
    if (first.second > second.first)
      return invalid(fmt::format("overlapping segments on tile {}: 0x{}..0x{} and 0x{}..0x{}", tile.physical_tile,
                                 hex(first.first), hex(first.second), hex(second.first), hex(second.second)));
  }
  return {};
}

// A plan must belong to a tile that has an image, and a tile may have at most one plan. Tiles
// without a plan are accepted.
PackageResult<void> validate_profile_plans(const std::vector<TileProfilePlan>& plans,
                                           const std::unordered_set<std::uint32_t>& tile_ids) {
  std::unordered_set<std::uint32_t> planned;
  planned.reserve(plans.size());
  for (const auto& plan : plans) {
    if (!tile_ids.contains(plan.physical_tile) || !planned.insert(plan.physical_tile).second)
      return invalid("invalid tile profile plan");
    // Steps must be numbered 0, 1, 2 and so on in list order, so a step's local index is also its
    // position in the plan.
    for (std::size_t i = 0; i < plan.steps.size(); ++i)
      if (plan.steps[i].local_index != i) return invalid("invalid tile profile plan");
  }
  return {};
}

PackageResult<void> validate_debug_map(const Application& application, const std::unordered_set<std::uint32_t>& tile_ids) {
  for (const auto& symbol : application.debug_symbols)
    if (symbol.name.empty()) return invalid("invalid package debug map");
  for (const auto& region : application.debug_regions) {
    // Subtracting from the maximum avoids a sum that could wrap. The exclusive end must itself fit
    // in 32 bits: with size 4, address 0xfffffffb passes and 0xfffffffc is refused.
    bool overflows = region.address > std::numeric_limits<std::uint32_t>::max() - region.size;
    // The untied marker stands for no tile, so it must bypass the membership test.
    bool tied_elsewhere = region.physical_tile != untied_debug_region_tile && !tile_ids.contains(region.physical_tile);
    if (region.name.empty() || region.size == 0 || overflows || tied_elsewhere) return invalid("invalid package debug map");
  }
  return {};
}

PackageResult<void> validate_bindings(const Application& application, const std::unordered_set<std::uint32_t>& tile_ids) {
  // Holds views of the application's own names, which stay in place because the application is
  // const here. One set serves all three lists, so an input and an output cannot share a name.
  std::unordered_set<std::string_view> names;
  for (const auto* list : {&application.inputs, &application.outputs, &application.weights}) {
    for (const auto& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second)
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      for (const auto& slice : binding.slices) {
        // Must come before the cast below, which would cut a size of 2^32 down to 0 and let the
        // slice through.
        if (slice.size > std::numeric_limits<std::uint32_t>::max())
          return invalid(fmt::format("binding {} slice is too large", binding.name));
        std::uint32_t end = slice.tile_address + static_cast<std::uint32_t>(slice.size);
        if (end < slice.tile_address) return invalid("binding address overflow");
        // Slices are held to the tile's memory range, not to its segments, so a slice may cover
        // memory that no segment fills.
        if (!tile_ids.contains(slice.tile) || slice.tile_address < tile_memory_start || end > tile_memory_end)
          return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
      }
    }
  }
  return {};
}

// Whether [offset, offset + size) lies inside a page of `page_size` bytes,
// without forming a sum that could overflow.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) {
  // The first test keeps the subtraction from wrapping. For a 4096-byte page and 4 bytes, offset
  // 4092 fits and 4093 does not.
  return size <= page_size && offset <= page_size - size;
}

PackageResult<void> validate_host_exchange(const HostExchange& exchange) {
  std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
  page_sizes.reserve(exchange.pages.size());
  for (const auto& page : exchange.pages) page_sizes.emplace(page.index, page.size);
  // `emplace` ignores an index it already holds, so a duplicate page leaves the map smaller than
  // the list.
  if (page_sizes.size() != exchange.pages.size()) return invalid("invalid host page table");
  for (std::uint32_t index : exchange.attach_order)
    if (!page_sizes.contains(index)) return invalid("invalid host page table");

  // The command word matters only when there are calls to start, so without calls its page may be
  // missing. Otherwise its 4 bytes must lie within one page.
  if (!exchange.calls.empty()) {
    auto command_page = page_sizes.find(exchange.command_page);
    if (command_page == page_sizes.end() || !fits(exchange.command_offset, 4, command_page->second))
      return invalid("invalid host startup protocol");
  }

  for (const auto& call : exchange.calls) {
    if (call.invocations == 0) return invalid(fmt::format("host call {} has no invocations", call.name));
    // Batch ends are checked for both directions before any slice, so a bad boundary is reported
    // ahead of a missing page.
    if (auto ends = validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()); !ends) return ends;
    if (auto ends = validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()); !ends)
      return ends;
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const auto& slice : *slices) {
        auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end()) return invalid(fmt::format("host call {} references missing page", call.name));
        if (!fits(slice.page_offset, slice.size, page->second))
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
      }
    }
  }
  return {};
}

}  // namespace

// Each end is the exclusive slice index at which a batch stops. Ends {1, 3} over 3 slices mean
// slice 0, then slices 1 and 2. No ends at all is valid only when there are no slices.
PackageResult<void> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                             std::span<const std::uint32_t> ends, std::size_t count) {
  std::uint64_t previous = 0;
  for (std::uint32_t end : ends) {
    // Ends must rise strictly, which rules out empty batches. Because `previous` starts at 0, a
    // first end of 0 is refused too.
    if (end <= previous || end > count)
      return invalid(fmt::format("host call {} has invalid {} batch boundary {}", call.name, direction, end));
    previous = end;
  }
  // The last end must reach the count, or trailing slices would belong to no batch: {1, 2} over 3
  // slices covers only 2.
  if (previous != count)
    return invalid(fmt::format("host call {} {} batches cover {} of {} slices", call.name, direction, previous, count));
  return {};
}

// The size is the furthest slice end in the file, not the sum of the slices, so gaps count. Slices
// 0..16 and 64..72 give 72, and no slices give 0.
std::uint64_t binding_size(const Binding& binding) {
  std::uint64_t size = 0;
  for (const auto& slice : binding.slices) {
    std::uint64_t end = slice.file_offset + slice.size;
    // A wrapped end would look small and lose to the other slices, so it is pinned to the maximum
    // instead.
    if (end < slice.file_offset) end = std::numeric_limits<std::uint64_t>::max();
    size = std::max(size, end);
  }
  return size;
}

PackageResult<void> Application::validate() const { return detail::validate_application(*this, nullptr); }

namespace detail {

// `data_sizes` is indexed by tile and then by segment, in the application's own order. When it is
// null, the lengths come from the segments' data.
PackageResult<void> validate_application(const Application& application,
                                         const std::vector<std::vector<std::uint64_t>>* data_sizes) {
  const auto& tiles = application.tiles;
  if (tiles.empty()) return invalid("application has no tiles");
  if (auto result = validate_config_writes(application.device_config_writes); !result) return result;

  // Filled completely before the later rules run, because plans, debug regions and bindings may
  // refer to any tile in the list.
  std::unordered_set<std::uint32_t> tile_ids;
  tile_ids.reserve(tiles.size());
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const TileImage& tile = tiles[t];
    // Checked before this tile's segments, but after every earlier tile has been checked in full,
    // so the first faulty tile in list order decides the error.
    if (tile_ids.contains(tile.physical_tile)) return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    if (auto result = validate_tile(tile, data_sizes ? &data_sizes->at(t) : nullptr); !result) return result;
    tile_ids.insert(tile.physical_tile);
  }

  if (auto result = validate_profile_plans(application.profile_tiles, tile_ids); !result) return result;
  if (auto result = validate_debug_map(application, tile_ids); !result) return result;
  if (auto result = validate_bindings(application, tile_ids); !result) return result;
  return validate_host_exchange(application.host_exchange);
}

}  // namespace detail

}  // namespace tarn_package
