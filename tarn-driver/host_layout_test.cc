// Host page layout and the bounds of the calls' files: worked out from a
// protocol alone, before the device is opened, from numbers a package may
// set to anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>

#include "host_layout.h"

namespace tarn_driver {
namespace {

using tarn_package::HostExchange;
using tarn_package::HostPage;
using tarn_package::HostSlice;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

HostExchange pages_of(std::vector<HostPage> pages) {
  HostExchange exchange;
  exchange.pages = std::move(pages);
  return exchange;
}

TEST(HostPageSize, IsTheSystemsPowerOfTwo) {
  auto size = host_page_size();
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_EQ(*size, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(*size & (*size - 1), 0u);
}

TEST(HostPageLayout, PagesStartOnPageBoundariesInProtocolOrder) {
  struct Case {
    std::vector<HostPage> pages;
    std::vector<std::pair<std::uint32_t, std::size_t>> offsets;  // page index, arena offset
    std::size_t arena_size;
  };
  const Case cases[] = {
      {{}, {}, 0},
      {{{.index = 1, .size = 100}, {.index = 2, .size = 5000}}, {{1, 0}, {2, 4096}}, 9096},
      // Protocol order, not index order; the last page is not padded.
      {{{.index = 7, .size = 4096}, {.index = 3, .size = 1}}, {{7, 0}, {3, 4096}}, 4097},
      {{{.index = 7, .size = 4097}, {.index = 3, .size = 1}}, {{7, 0}, {3, 8192}}, 8193},
      // An empty page takes no room: the next one starts at the same offset.
      {{{.index = 1, .size = 10}, {.index = 2, .size = 0}, {.index = 3, .size = 10}},
       {{1, 0}, {2, 4096}, {3, 4096}},
       4106},
      // A repeated index takes the later place.
      {{{.index = 1, .size = 10}, {.index = 1, .size = 20}}, {{1, 4096}}, 4116},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto layout = host_page_layout(pages_of(cases[i].pages), 4096);
    ASSERT_TRUE(layout) << i << ": " << layout.error().display();
    EXPECT_EQ(layout->arena_size, cases[i].arena_size) << i;
    EXPECT_EQ(layout->pages.size(), cases[i].offsets.size()) << i;
    for (auto [index, offset] : cases[i].offsets) {
      ASSERT_TRUE(layout->pages.contains(index)) << i << ": page " << index;
      EXPECT_EQ(layout->pages.at(index).offset, offset) << i << ": page " << index;
    }
  }
  // The page size is the caller's: 64 KiB pages.
  auto large = host_page_layout(pages_of({{.index = 1, .size = 100}, {.index = 2, .size = 5000}}), 65536);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->pages.at(2).offset, 65536u);
  EXPECT_EQ(large->pages.at(2).size, 5000u);
}

TEST(HostPageLayout, SumsThatOverflowAreRefused) {
  const std::vector<HostPage> cases[] = {
      // The second page's offset would pass the largest size.
      {{.index = 1, .size = 1}, {.index = 2, .size = max_u64 - 4095}},
      // The end of the first page cannot be rounded up to a boundary.
      {{.index = 1, .size = max_u64 - 10}, {.index = 2, .size = 1}},
      {{.index = 1, .size = max_u64}, {.index = 2, .size = 0}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto layout = host_page_layout(pages_of(cases[i]), 4096);
    ASSERT_FALSE(layout) << i;
    EXPECT_EQ(layout.error().display(), "invalid device data: host page arena is too large") << i;
  }
  // A first page of the largest size starts at 0 and ends without
  // overflowing: the layout is accepted (allocating it is another matter).
  auto largest = host_page_layout(pages_of({{.index = 1, .size = max_u64}}), 4096);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->arena_size, max_u64);
}

TEST(CheckHostSlices, EverySliceEndsWithinTheBound) {
  auto slice = [](std::uint64_t file_offset, std::uint64_t size) {
    return HostSlice{.page = 1, .file_offset = file_offset, .size = size};
  };
  struct Case {
    std::vector<HostSlice> inputs, outputs;
    std::string error;  // empty: accepted
  };
  const std::string prefix = "invalid device data: host call ";
  const Case cases[] = {
      {{slice(0, 10), slice(90, 10)}, {slice(0, 100)}, ""},
      {{slice(100, 0)}, {}, ""},
      {{}, {slice(100, 1)}, prefix + "c output slice 0 ends at file byte 101, beyond the host memory limit of 100 bytes"},
      {{slice(0, 1), slice(0, 1), slice(50, 51)}, {},
       prefix + "c input slice 2 ends at file byte 101, beyond the host memory limit of 100 bytes"},
      {{slice(max_u64, 1)}, {}, prefix + "c input slice 0: file offset 18446744073709551615 + size 1 overflows"},
      {{}, {slice(0, 1), slice(2, max_u64 - 1)},
       prefix + "c output slice 1: file offset 2 + size 18446744073709551614 overflows"},
  };
  for (const Case& c : cases) {
    HostExchange exchange;
    exchange.calls.push_back({.name = "c", .inputs = c.inputs, .outputs = c.outputs});
    auto checked = check_host_slices(exchange, 100);
    EXPECT_EQ(checked ? std::string() : checked.error().display(), c.error);
  }
  // Every call is checked, the ones after a good one too.
  HostExchange two;
  two.calls.push_back({.name = "good", .inputs = {slice(0, 1)}});
  two.calls.push_back({.name = "bad", .outputs = {slice(200, 1)}});
  EXPECT_EQ(check_host_slices(two, 100).error().display(),
            prefix + "bad output slice 0 ends at file byte 201, beyond the host memory limit of 100 bytes");
}

}  // namespace
}  // namespace tarn_driver
