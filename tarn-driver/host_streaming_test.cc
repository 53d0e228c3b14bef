// Streaming host calls: which slices overlap, the batch ranges, and the
// phase schedule against the simulated device. Without a package the
// device takes every acknowledgement and writes nothing, so what a call
// returns is what the host itself left in the shared page bytes: the input
// batches it copied in by then.
#include <gtest/gtest.h>

#include <chrono>

#include "simulated_device_test.h"
#include "tarn_driver.h"

namespace tarn_driver {
namespace {

using tarn_driver_testing::in_simulator;
using tarn_driver_testing::lines_starting_with;
using tarn_driver_testing::LogCapture;
using tarn_package::HostCall;
using tarn_package::HostSlice;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

HostSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t file_offset, std::uint64_t size) {
  return HostSlice{.page = page, .page_offset = page_offset, .file_offset = file_offset, .size = size};
}

TEST(HostStreaming, OverlapTest) {
  struct Case {
    HostCall call;
    bool reuses;
  };
  const Case cases[] = {
      {{.inputs = {slice(1, 0, 0, 16)}, .outputs = {slice(1, 8, 0, 16)}}, true},
      {{.inputs = {slice(1, 0, 0, 16)}, .outputs = {slice(1, 16, 0, 8)}}, false},
      {{.inputs = {slice(1, 0, 0, 16)}, .outputs = {slice(2, 0, 0, 16)}}, false},
      {{.inputs = {slice(1, 0, 0, 4), slice(1, 2, 4, 4)}}, true},
      {{.outputs = {slice(1, 0, 0, 4), slice(1, 3, 4, 4)}}, true},
      // A zero-length slice strictly inside another overlaps it; at either
      // end it does not.
      {{.inputs = {slice(1, 0, 0, 16), slice(1, 8, 0, 0)}}, true},
      {{.inputs = {slice(1, 0, 0, 16), slice(1, 0, 0, 0)}}, false},
      {{.inputs = {slice(1, 0, 0, 16), slice(1, 16, 0, 0)}}, false},
      // Ends saturate instead of wrapping.
      {{.inputs = {slice(1, UINT64_MAX - 1, 0, 8), slice(1, UINT64_MAX - 1, 0, 1)}}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(host_call_reuses_storage(cases[i].call), cases[i].reuses) << i;
}

TEST(HostStreaming, BatchRanges) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  std::vector<std::uint32_t> ends = {2, 5};
  EXPECT_EQ(host_batch_ranges(ends), (Ranges{{0, 2}, {2, 5}}));
  EXPECT_EQ(host_batch_ranges({}), Ranges{});
}

// Page 2 holds two input batches (bytes 0..8 and 8..16) and one output
// batch over the same 16 bytes; the command word is on page 1.
tarn_package::HostExchange streaming_protocol(std::vector<std::uint32_t> phase_counts) {
  tarn_package::HostExchange exchange;
  exchange.pages = {{.index = 1, .size = 64}, {.index = 2, .size = 64}};
  exchange.command_page = 1;
  for (std::uint32_t phases : phase_counts)
    exchange.calls.push_back({.name = "stream" + std::to_string(phases), .command = 20 + phases, .phases = phases,
                              .inputs = {slice(2, 0, 0, 8), slice(2, 8, 8, 8)}, .outputs = {slice(2, 0, 0, 16)},
                              .input_batch_ends = {1, 2}, .output_batch_ends = {1}});
  return exchange;
}

Bytes sixteen_bytes() {
  Bytes input(16);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(0x40 + i);
  return input;
}

// With 2 input batches and 1 output batch: inputs go in at phases 0 and 2,
// phase 4 moves nothing, the output is captured at phase 6. With fewer
// phases, collect captures what the phases did not; with more, the extra
// even phases capture nothing (and index nothing past the batches).
TEST(HostStreaming, PhaseSchedule) {
  TARN_RUN_BODY_IN_SIMULATOR();
  TARN_OPEN_SIMULATED_DEVICE(device);
  const Bytes input = sixteen_bytes();
  Bytes first_batch_only(16, 0);
  std::copy(input.begin(), input.begin() + 8, first_batch_only.begin());
  struct Case {
    std::uint32_t phases;
    std::size_t captured_in_phases;
    Bytes output;
  };
  const Case cases[] = {
      {0, 0, Bytes(16, 0)},  {1, 0, first_batch_only}, {3, 0, input}, {5, 0, input},
      {7, 1, input},         {9, 1, input},            {20, 1, input},
  };
  for (const Case& c : cases) {
    auto session = HostSession::create(*device, streaming_protocol({c.phases}));
    ASSERT_TRUE(session);
    std::string name = "stream" + std::to_string(c.phases);
    auto call = session->invoke_streaming_deferred(name, input);
    ASSERT_TRUE(call) << name << ": " << call.error().display();
    ASSERT_TRUE(session->streamed_output()) << name;
    EXPECT_EQ(session->streamed_output()->captured, c.captured_in_phases) << name;
    auto output = session->collect(*call);
    ASSERT_TRUE(output) << name;
    EXPECT_EQ(*output, c.output) << name;
    EXPECT_FALSE(session->streamed_output()) << name << ": collect leaves nothing pending";
  }
}

// invoke takes the streaming path by itself for a call whose slices share
// page bytes: the staged path would have poisoned the output (0xA5) after
// copying the input in.
TEST(HostStreaming, InvokeStreamsCallsThatReuseTheirPages) {
  TARN_RUN_BODY_IN_SIMULATOR();
  TARN_OPEN_SIMULATED_DEVICE(device);
  LogCapture log;
  auto session = HostSession::create(*device, streaming_protocol({7}));
  ASSERT_TRUE(session);
  auto output = session->invoke("stream7", sixteen_bytes());
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_EQ(*output, sixteen_bytes());
  EXPECT_EQ(lines_starting_with(log.events(), {"INFO invoking", "INFO host exchange call completed"}),
            Lines{"INFO invoking streaming host exchange call call=stream7 command=27 phases=7"});
}

// Batch ends that a package bypassing validation could carry (past the
// slice list, falling) are clamped to the slices.
TEST(HostStreaming, BatchEndsPastTheSlicesAreClamped) {
  TARN_RUN_BODY_IN_SIMULATOR();
  TARN_OPEN_SIMULATED_DEVICE(device);
  for (std::vector<std::uint32_t> ends : {std::vector<std::uint32_t>{5}, {2, 1, 9}}) {
    auto exchange = streaming_protocol({9});
    exchange.calls[0].input_batch_ends = ends;
    exchange.calls[0].output_batch_ends = ends;
    auto session = HostSession::create(*device, exchange);
    ASSERT_TRUE(session);
    auto output = session->invoke("stream9", sixteen_bytes());
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(*output, sixteen_bytes());
  }
}

TEST(HostStreaming, ChecksBeforeTheCommandWord) {
  TARN_RUN_BODY_IN_SIMULATOR();
  TARN_OPEN_SIMULATED_DEVICE(device);
  auto attached = streaming_protocol({7});
  attached.attach_order = {2};
  auto unattached = HostSession::create(*device, attached);
  ASSERT_TRUE(unattached);
  EXPECT_EQ(unattached->invoke_streaming_deferred("stream7", sixteen_bytes()).error().display(),
            "invalid device data: host session not attached");

  auto session = HostSession::create(*device, streaming_protocol({7}));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->invoke_streaming_deferred("jump", {}).error().display(),
            "invalid device data: unknown host call jump");
  EXPECT_EQ(session->invoke_streaming_deferred("stream7", Bytes(15)).error().display(),
            "invalid device data: stream7 expects 16 bytes");
  // None of them wrote the command word or left output pending.
  for (std::uint8_t byte : session->storage().bytes()) ASSERT_EQ(byte, 0);
  EXPECT_FALSE(session->streamed_output());
}

// The second wait of a phase names the call and the phase; the device here
// takes only the first two acknowledgements.
TEST(HostStreaming, PhaseTimeout) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto session = HostSession::create(*device, streaming_protocol({7}), {.mark_wait = std::chrono::milliseconds(250)});
    ASSERT_TRUE(session);
    auto call = session->invoke_streaming_deferred("stream7", sixteen_bytes());
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().kind, DriverErrorKind::Timeout);
    EXPECT_EQ(call.error().display(),
              "device timeout: host call stream7 phase 2/7: device timeout: HSP register 0x3030: expected 0, "
              "observed 1");
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_TAKE_MARKS", "2"}});
}

}  // namespace
}  // namespace tarn_driver
