// Application::validate, validate_host_batch_ends and binding_size: a table
// of edits to a valid application, each with the message it must produce
// (or none), in the order the rules run; and cases where two rules fail to
// show that the earlier rule wins.
#include <gtest/gtest.h>

#include <functional>

#include "package_builder.h"
#include "test_support.h"

namespace tarn_package {
namespace {

using tarn_package::testing::rich_application;

// One row of a table: `edit` breaks or adjusts a fresh rich application, and `message` is the bare
// error text, without the "invalid package: " prefix that display() adds.
struct Case {
  const char* name;
  std::function<void(Application&)> edit;
  std::string message;  // empty: valid
};

// The data length is separate from the memory size, so a row can make the data longer than its
// memory. The byte value plays no part in validation.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::size_t data_size = 0) {
  return Segment{address, memory_size, std::vector<std::uint8_t>(data_size, 0x5a), 0};
}

// Returns a reference, so edits reach the application itself. The rich application has a single
// call, named "step", which is why that name appears in the messages.
HostCall& call(Application& app) { return app.host_exchange.calls.at(0); }

// Each row gets its own application, so edits do not add up. A failed ASSERT leaves this function
// and skips the remaining rows, while a failed EXPECT lets them run.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = rich_application();
    // Shows that the starting point is valid, so an error after the edit can only come from the
    // edit.
    ASSERT_TRUE(app.validate());
    c.edit(app);
    auto result = app.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, PackageErrorKind::Invalid);
      EXPECT_EQ(result.error().message, c.message);
      // These failures are found by the rules themselves and wrap no underlying error.
      EXPECT_EQ(result.error().cause, nullptr);
    }
  }
}

TEST(Validate, TilesOnlyIsValid) {
  Application app = tarn_package_builder::minimal_application();
  EXPECT_TRUE(app.validate());
  EXPECT_TRUE(app.validate());  // no state between runs
}

// Most limits are tested from both sides. Segments show that tile memory runs from 0x4c000 up to
// but not including 0xe8000: 0xe7f00 + 0x100 ends exactly at the top and passes, while 0x101 bytes
// end at 0xe8001 and fail. Bindings meet the same limits with slices at 0xe7ffc, where 4 bytes
// pass and 8 do not.
TEST(Validate, RulesInOrder) {
  run_cases({
      // 1. tiles
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      // 2. configuration writes
      {"writes 0x10, 0x14", [](Application& a) { a.device_config_writes = {{0x10, 1}, {0x14, 2}}; }, ""},
      {"write at 0x12", [](Application& a) { a.device_config_writes = {{0x10, 1}, {0x12, 2}}; },
       "unaligned or duplicate device configuration write"},
      {"two writes at 0x10", [](Application& a) { a.device_config_writes = {{0x10, 1}, {0x10, 1}}; },
       "unaligned or duplicate device configuration write"},
      // 3. tiles and segments
      {"duplicate tile 5",
       [](Application& a) {
         // This also leaves the plan and the bindings for tile 7 without a tile, but the duplicate
         // is found first, while the tiles are still being walked.
         a.tiles.at(0).physical_tile = 5;
         a.tiles.at(1).physical_tile = 5;
       },
       "duplicate physical tile 5"},
      {"segment 4 bytes below the base", [](Application& a) { a.tiles.at(0).segments = {segment(0x4bffc, 0x10)}; },
       "invalid segment on tile 0: address=0x4bffc end=0x4c00c memory_size=16 data_size=0"},
      {"segment ending at the top", [](Application& a) { a.tiles.at(0).segments = {segment(0xe7f00, 0x100, 0x100)}; },
       ""},
      {"segment ending past the top", [](Application& a) { a.tiles.at(0).segments = {segment(0xe7f00, 0x101)}; },
       "invalid segment on tile 0: address=0xe7f00 end=0xe8001 memory_size=257 data_size=0"},
      {"data longer than memory", [](Application& a) { a.tiles.at(1).segments = {segment(0x4c000, 16, 17)}; },
       "invalid segment on tile 7: address=0x4c000 end=0x4c010 memory_size=16 data_size=17"},
      {"address overflow", [](Application& a) { a.tiles.at(0).segments = {segment(0xfffffff0, 0x20)}; },
       "segment address overflow"},
      {"touching segments",
       [](Application& a) { a.tiles.at(0).segments = {segment(0x4c000, 0x100), segment(0x4c100, 0x100)}; }, ""},
      {"overlap, lower range first whatever the order",
       [](Application& a) { a.tiles.at(0).segments = {segment(0x4c0ff, 0x100), segment(0x4c000, 0x100)}; },
       "overlapping segments on tile 0: 0x4c000..0x4c100 and 0x4c0ff..0x4c1ff"},
      {"zero-size segment inside another",
       [](Application& a) { a.tiles.at(0).segments = {segment(0x4c000, 0x100), segment(0x4c080, 0)}; }, ""},
      {"tie on address sorts by end",
       [](Application& a) { a.tiles.at(0).segments = {segment(0x4c000, 0x200), segment(0x4c000, 0x100)}; },
       "overlapping segments on tile 0: 0x4c000..0x4c100 and 0x4c000..0x4c200"},
      // 5. profiling plans
      {"plan steps 0, 2", [](Application& a) { a.profile_tiles.at(0).steps.at(1).local_index = 2; },
       "invalid tile profile plan"},
      {"plan for a tile without image", [](Application& a) { a.profile_tiles.at(0).physical_tile = 9; },
       "invalid tile profile plan"},
      {"two plans for one tile", [](Application& a) { a.profile_tiles.push_back(a.profile_tiles.at(0)); },
       "invalid tile profile plan"},
      // 6. debug map
      {"untied region", [](Application& a) { a.debug_regions = {{untied_debug_region_tile, 0x10, 4, "r"}}; }, ""},
      {"untied region of size 0", [](Application& a) { a.debug_regions = {{untied_debug_region_tile, 0x10, 0, "r"}}; },
       "invalid package debug map"},
      {"region name empty", [](Application& a) { a.debug_regions.at(0).name.clear(); }, "invalid package debug map"},
      {"region overflows", [](Application& a) { a.debug_regions = {{0, 0xfffffffc, 4, "r"}}; },
       "invalid package debug map"},
      {"region ends at the last address", [](Application& a) { a.debug_regions = {{0, 0xfffffffb, 4, "r"}}; }, ""},
      {"region on an unknown tile", [](Application& a) { a.debug_regions.at(0).physical_tile = 3; },
       "invalid package debug map"},
      {"symbol name empty", [](Application& a) { a.debug_symbols.at(0).name.clear(); }, "invalid package debug map"},
      // 7. bindings
      {"input and output share a name", [](Application& a) { a.outputs.at(0).name = "x"; },
       "empty or duplicate binding x"},
      {"weight with an empty name", [](Application& a) { a.weights.at(0).name.clear(); }, "empty or duplicate binding "},
      {"slice too large", [](Application& a) { a.inputs.at(0).slices.at(0).size = std::uint64_t{1} << 32; },
       "binding x slice is too large"},
      {"slice address overflow",
       [](Application& a) { a.inputs.at(0).slices.at(0) = {0, 0xfffffff0, 0, 0x20}; }, "binding address overflow"},
      {"4-byte slice ending at the top", [](Application& a) { a.inputs.at(0).slices.at(0) = {0, 0xe7ffc, 0, 4}; }, ""},
      {"8-byte slice past the top", [](Application& a) { a.inputs.at(0).slices.at(0) = {0, 0xe7ffc, 0, 8}; },
       "binding x references invalid tile memory"},
      {"slice below the base", [](Application& a) { a.weights.at(0).slices = {{0, 0x4bfff, 0, 1}}; },
       "binding w references invalid tile memory"},
      {"slice on an unknown tile", [](Application& a) { a.outputs.at(0).slices.at(0).tile = 3; },
       "binding y references invalid tile memory"},
      // 8. host page table
      {"duplicate page index", [](Application& a) { a.host_exchange.pages.push_back({2, 8}); }, "invalid host page table"},
      {"attach order names no page", [](Application& a) { a.host_exchange.attach_order.push_back(9); },
       "invalid host page table"},
      // 9. startup protocol
      {"command word at the end of its page", [](Application& a) { a.host_exchange.command_offset = 4092; }, ""},
      {"command word past its page", [](Application& a) { a.host_exchange.command_offset = 4093; },
       "invalid host startup protocol"},
      {"command offset overflows", [](Application& a) { a.host_exchange.command_offset = ~std::uint64_t{0} - 1; },
       "invalid host startup protocol"},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 9; }, "invalid host startup protocol"},
      {"no calls, command page missing",
       [](Application& a) {
         // With the calls gone, the missing page 9 is never looked up, so the application stays
         // valid.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 9;
       },
       ""},
      // 10. calls
      {"no invocations", [](Application& a) { call(a).invocations = 0; }, "host call step has no invocations"},
      {"input ends 2, 3 of 3",
       [](Application& a) {
         // The third slice takes bytes 128 to 136 of page 5, well within its 1 MiB, so only the
         // batch ends decide the result. Here the batches are slices 0 and 1, then slice 2.
         call(a).inputs.push_back({5, 128, 128, 8});
         call(a).input_batch_ends = {2, 3};
       },
       ""},
      {"input ends 3, 2 of 3",
       [](Application& a) {
         // End 3 is accepted first, since it equals the slice count. End 2 then fails because it
         // does not rise above 3.
         call(a).inputs.push_back({5, 128, 128, 8});
         call(a).input_batch_ends = {3, 2};
       },
       "host call step has invalid input batch boundary 2"},
      {"input ends 1, 2 of 3",
       [](Application& a) {
         // Both ends are valid on their own, so the loop passes and the coverage test reports the
         // slice left over.
         call(a).inputs.push_back({5, 128, 128, 8});
         call(a).input_batch_ends = {1, 2};
       },
       "host call step input batches cover 2 of 3 slices"},
      {"no input ends for 3",
       [](Application& a) {
         // Without ends the loop does not run and the covered count stays 0.
         call(a).inputs.push_back({5, 128, 128, 8});
         call(a).input_batch_ends.clear();
       },
       "host call step input batches cover 0 of 3 slices"},
      {"input end 0", [](Application& a) { call(a).input_batch_ends = {0, 2}; },
       "host call step has invalid input batch boundary 0"},
      {"no outputs and no output ends",
       [](Application& a) {
         // Both lists must be cleared together: with the slices gone, the old end 1 would lie past
         // the count of 0.
         call(a).outputs.clear();
         call(a).output_batch_ends.clear();
       },
       ""},
      {"output end past the slices", [](Application& a) { call(a).output_batch_ends = {2}; },
       "host call step has invalid output batch boundary 2"},
      {"slice on a missing page", [](Application& a) { call(a).outputs.at(0).page = 9; },
       "host call step references missing page"},
      {"slice ending at its page end", [](Application& a) { call(a).outputs.at(0) = {2, 4064, 0, 32}; }, ""},
      {"slice one byte further", [](Application& a) { call(a).outputs.at(0) = {2, 4065, 0, 32}; },
       "host call step exceeds page bounds"},
      {"slice offset overflows", [](Application& a) { call(a).inputs.at(1) = {5, ~std::uint64_t{0}, 0, 2}; },
       "host call step exceeds page bounds"},
  });
}

// Each edit breaks two rules at once, and the expected message belongs to the one that must run
// earlier. Reordering the rules in the validator fails these rows even when each rule still works
// alone.
TEST(Validate, FirstFailingRuleWins) {
  run_cases({
      {"writes before tiles",
       [](Application& a) {
         // Offset 1 is not a multiple of 4, and the segment at address 0 lies below tile memory.
         a.device_config_writes = {{1, 0}};
         a.tiles.at(0).segments = {segment(0, 1)};
       },
       "unaligned or duplicate device configuration write"},
      {"a tile is finished before the next duplicate",
       [](Application& a) {
         // Tile 0 is checked in full in the first round of the loop, before the second tile's
         // repeated number is seen.
         a.tiles.at(0).segments = {segment(0, 1)};
         a.tiles.at(1).physical_tile = 0;
       },
       "invalid segment on tile 0: address=0x0 end=0x1 memory_size=1 data_size=0"},
      {"segments before plans",
       [](Application& a) {
         // The second tile keeps its number 7, so its plan would be fine but for the edit to 9.
         a.tiles.at(1).segments = {segment(0, 1)};
         a.profile_tiles.at(0).physical_tile = 9;
       },
       "invalid segment on tile 7: address=0x0 end=0x1 memory_size=1 data_size=0"},
      {"plans before the debug map",
       [](Application& a) {
         a.profile_tiles.at(0).physical_tile = 9;
         a.debug_symbols.at(0).name.clear();
       },
       "invalid tile profile plan"},
      {"debug map before bindings",
       [](Application& a) {
         // The empty symbol name and the empty input name are each refused, so the message tells
         // which rule ran first.
         a.debug_symbols.at(0).name.clear();
         a.inputs.at(0).name.clear();
       },
       "invalid package debug map"},
      {"bindings before pages",
       [](Application& a) {
         // Weights are walked after outputs, so the weight is the one reported as the duplicate of
         // "y". Page 9 in the attach order does not exist.
         a.weights.at(0).name = "y";
         a.host_exchange.attach_order.push_back(9);
       },
       "empty or duplicate binding y"},
      {"pages before the startup protocol",
       [](Application& a) {
         // Both edits name page 9. The attach order is checked as part of the page table, before
         // the command page is looked up.
         a.host_exchange.attach_order.push_back(9);
         a.host_exchange.command_page = 9;
       },
       "invalid host page table"},
      {"invocations before batch ends",
       [](Application& a) {
         // Clearing the ends would give "cover 0 of 2 slices", but the invocation count is tested
         // first.
         call(a).invocations = 0;
         call(a).input_batch_ends.clear();
       },
       "host call step has no invocations"},
      {"input ends before output ends",
       [](Application& a) {
         // The outputs would fail with 0 of 1 covered. The inputs are checked first and stop at 1
         // of 2.
         call(a).output_batch_ends.clear();
         call(a).input_batch_ends = {1};
       },
       "host call step input batches cover 1 of 2 slices"},
      {"batch ends before slices",
       [](Application& a) {
         // The inputs' batch ends are still valid, so checking moves on to the outputs' ends and
         // fails there, before the input slice on missing page 9 is looked at.
         call(a).output_batch_ends.clear();
         call(a).inputs.at(0).page = 9;
       },
       "host call step output batches cover 0 of 1 slices"},
  });
}

// Calls the check directly with a slice count of its own, so the call needs no slices and lends
// only its name to the message.
TEST(Validate, BatchEndsAlone) {
  HostCall call;
  call.name = "c";
  std::vector<std::uint32_t> ends{1, 3};
  EXPECT_TRUE(validate_host_batch_ends(call, "output", ends, 3));
  EXPECT_TRUE(validate_host_batch_ends(call, "input", {}, 0));
  // With 2 slices, end 1 passes and end 3 is past the count. The loop reports that boundary before
  // coverage is considered.
  auto result = validate_host_batch_ends(call, "output", ends, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid package: host call c has invalid output batch boundary 3");
}

TEST(BindingSize, LargestEndOverSlices) {
  EXPECT_EQ(binding_size(Binding{}), 0u);
  // The ends are 16 and 64 + 8 = 72, so the result is 72, not the 24 bytes the slices hold. The
  // next line swaps them to show that order does not matter.
  EXPECT_EQ(binding_size(Binding{"b", "", {}, {{0, 0, 0, 16}, {0, 0, 64, 8}}}), 72u);
  EXPECT_EQ(binding_size(Binding{"b", "", {}, {{0, 0, 64, 8}, {0, 0, 0, 16}}}), 72u);
  // The first end wraps: 2^64 - 4 + 8 leaves 4. It counts as the maximum instead, and the
  // following slice, ending at 16, does not lower it.
  EXPECT_EQ(binding_size(Binding{"b", "", {}, {{0, 0, ~std::uint64_t{0} - 3, 8}, {0, 0, 0, 16}}}), ~std::uint64_t{0});
}

}  // namespace
}  // namespace tarn_package
