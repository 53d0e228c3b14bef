// The exchange-activity summary: estimated work per sample and the
// per-phase totals shared by all tiles.
#include <gtest/gtest.h>

#include "report_fixture.h"
#include "tarn_profile.h"

namespace tarn_profile {
namespace {

using namespace tarn_profile_testing;
using Kind = tarn_package::ProfileStepKind;
using Activity = tarn_package::ProfileExchangeActivity;
constexpr auto Send = tarn_package::ProfileExchangeActivityKind::Send;
constexpr auto Receive = tarn_package::ProfileExchangeActivityKind::Receive;

StepSpec exchange(std::uint32_t event_cycles, std::vector<Activity> activities, std::uint32_t phase = 0) {
  return StepSpec{.kind = Kind::Exchange, .phase = phase, .exchange_event_cycles = event_cycles,
                  .activities = std::move(activities)};
}

TEST(ExchangeSummary, EmptyReportIsAllZero) {
  EXPECT_EQ(exchange_activity_summary(report({})), ExchangeActivitySummary{});
  EXPECT_EQ(exchange_activity_summary(report({tile(1, {})})), ExchangeActivitySummary{});
}

TEST(ExchangeSummary, EstimatedWorkPerSample) {
  struct Case {
    std::vector<Activity> activities;
    std::uint64_t send, receive, idle;
  };
  for (const Case& c : {Case{{{Send, 0, 30}, {Receive, 30, 80}}, 30, 50, 20},
                        Case{{{Send, 0, 100}, {Receive, 0, 50}}, 100, 50, 0},
                        // An activity that ends before it starts has length 0.
                        Case{{{Send, 40, 10}, {Receive, 0, 10}}, 0, 10, 90}}) {
    ExchangeActivitySummary s = exchange_activity_summary(report({tile(0, {sample(exchange(100, c.activities), 0, 100)})}));
    EXPECT_EQ(s.exchange_samples, 1u);
    EXPECT_EQ(s.described_samples, 1u);
    EXPECT_EQ(s.send_intervals, 1u);
    EXPECT_EQ(s.receive_intervals, 1u);
    EXPECT_EQ(s.estimated_send_work_cycles, c.send);
    EXPECT_EQ(s.estimated_receive_work_cycles, c.receive);
    EXPECT_EQ(s.estimated_idle_work_cycles, c.idle);
  }
}

TEST(ExchangeSummary, SamplesWithoutEventCyclesOrActivities) {
  ProfileReport r = report({tile(0, {
                                        // E = 0: counted as an exchange sample only, activities or not.
                                        sample(exchange(0, {{Send, 0, 30}}), 0, 10),
                                        // No activities: in the phase table but not described.
                                        sample(exchange(40, {}, 1), 10, 60),
                                        // Not exchange: ignored whatever it holds.
                                        sample(StepSpec{.kind = Kind::Compute, .exchange_event_cycles = 50,
                                                        .activities = {{Send, 0, 10}}},
                                               60, 70),
                                    })});
  ExchangeActivitySummary s = exchange_activity_summary(r);
  EXPECT_EQ(s.exchange_samples, 2u);
  EXPECT_EQ(s.described_samples, 0u);
  EXPECT_EQ(s.send_intervals, 0u);
  EXPECT_EQ(s.estimated_send_work_cycles, 0u);
  EXPECT_EQ(s.estimated_idle_work_cycles, 0u);
  EXPECT_EQ(s.measured_phase_cycles, 50u);
  EXPECT_EQ(s.scheduled_event_cycles, 40u);
  EXPECT_EQ(s.arrival_wait_cycles, 0u);
  EXPECT_EQ(s.phase_boundary_cycles, 10u);
}

TEST(ExchangeSummary, PhaseTotalsAcrossTiles) {
  // Phase 5 on two tiles: starts at offsets 0 and 30, ends at 80 and 70,
  // event cycles 20 and 25. Phase 6/epoch 1 on one tile: [100, 110), E 50.
  ProfileReport r = report({tile(0, {sample(exchange(20, {{Send, 0, 5}}, 5), 1000, 1080)}),
                            tile(1, {sample(exchange(25, {{Receive, 0, 5}}, 5), 1030, 1070),
                                     sample(StepSpec{.kind = Kind::Exchange, .phase = 6, .epoch = 1,
                                                     .exchange_event_cycles = 50},
                                            1100, 1110)})});
  ExchangeActivitySummary s = exchange_activity_summary(r);
  EXPECT_EQ(s.exchange_samples, 3u);
  EXPECT_EQ(s.described_samples, 2u);
  EXPECT_EQ(s.estimated_send_work_cycles, 5u);
  EXPECT_EQ(s.estimated_receive_work_cycles, 5u);
  EXPECT_EQ(s.estimated_idle_work_cycles, 15u + 20u);
  // Phase 5: measured = latest end 80 - latest start 30 = 50; phase 6: 10.
  EXPECT_EQ(s.measured_phase_cycles, 60u);
  EXPECT_EQ(s.scheduled_event_cycles, 25u + 50u);
  EXPECT_EQ(s.arrival_wait_cycles, 30u);
  EXPECT_EQ(s.phase_boundary_cycles, 25u);  // 50 - 25, and 10 - 50 counts 0

  // The same phase number in another epoch is another entry.
  ProfileReport epochs = report({tile(0, {sample(exchange(10, {}, 5), 0, 10)}),
                                 tile(1, {sample(StepSpec{.kind = Kind::Exchange, .phase = 5, .epoch = 1,
                                                          .exchange_event_cycles = 10},
                                                 50, 60)})});
  EXPECT_EQ(exchange_activity_summary(epochs).arrival_wait_cycles, 0u);
  EXPECT_EQ(exchange_activity_summary(epochs).scheduled_event_cycles, 20u);
}

}  // namespace
}  // namespace tarn_profile
