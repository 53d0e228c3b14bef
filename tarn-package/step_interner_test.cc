// StepView and StepInterner: a step loaded from the message field by field
// (lists replaced, not appended to), equal views interned into one shared
// step and a difference in any one field into another, and the checks of
// conversion in field order, which leave nothing behind when they fail.
#include "step_interner.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conversion.h"

namespace tarn_package::detail {
namespace {

// Texts the views below point into; they outlive every view.
const std::string operation = "model/layer_1/matmul";
const std::string kernel = "mm_kernel";
// The pairs ab with c and a with bc join to the same bytes, abc, so the metadata case below that
// swaps one for the other fails unless the boundary between name and value counts in both hashing
// and comparison.
const std::string name_ab = "ab", value_c = "c", name_a = "a", value_bc = "bc", empty;
// Two kinds of bad text: the byte ff occurs nowhere in UTF-8, and c3 opens a two-byte sequence
// that ends here without its second byte.
const std::string not_utf8 = "bad\xff", cut_utf8 = "\xc3";

// Neighbouring values differ on purpose: phase 1 against epoch 2, and two unlike metadata entries
// and activities. The swap cases below would change nothing if they were equal.
ProfileStep make_base_step() {
  ProfileStep step;
  step.local_index = 3;
  step.phase = 1;
  step.epoch = 2;
  step.operation = operation;
  step.kind = ProfileStepKind::Compute;
  step.kernel = kernel;
  step.metadata = {{"ab", "c"}, {"a", ""}};
  step.exchange_activities = {{ProfileExchangeActivityKind::Send, 5, 9}, {ProfileExchangeActivityKind::Receive, 9, 12}};
  step.exchange_event_cycles = 17;
  return step;
}

// The step every case starts from; it outlives the views of its texts.
const ProfileStep& base_step() {
  // Built on the first call and kept until the program ends, so the text views that base_view
  // hands out stay valid in whichever test uses them.
  static const ProfileStep step = make_base_step();
  return step;
}

// A view of `step` as loading its encoding would give it.
StepView view_of(const ProfileStep& step) {
  // Only the two vectors belong to the view. Its texts still point into `step`, so passing a
  // temporary step would leave them dangling.
  StepView view;
  view.local_index = step.local_index;
  view.phase = step.phase;
  view.epoch = step.epoch;
  view.operation = step.operation;
  // The view carries enums as plain numbers because the range check belongs to convert. That is
  // what lets later cases store numbers no enum has, such as 4 or 9.
  view.kind = static_cast<std::uint16_t>(step.kind);
  view.kernel = step.kernel;
  for (const auto& entry : step.metadata) view.metadata.emplace_back(entry.name, entry.value);
  for (const auto& activity : step.exchange_activities)
    view.activities.push_back({static_cast<std::uint16_t>(activity.kind), activity.start_cycle, activity.end_cycle});
  view.exchange_event_cycles = step.exchange_event_cycles;
  return view;
}

// Returned by value, so a case can edit its view without touching the next one's.
StepView base_view() { return view_of(base_step()); }

TEST(StepView, LoadsEveryFieldAndReplacesItsLists) {
  capnp::MallocMessageBuilder message;
  auto step = message.initRoot<profile_schema::ProfileStep>();
  step.setLocalIndex(3);
  step.setPhase(1);
  step.setEpoch(2);
  step.setOperation(operation);
  step.setKind(profile_schema::StepKind::COMPUTE);
  step.setKernel(kernel);
  step.setExchangeEventCycles(17);
  auto metadata = step.initMetadata(2);
  metadata[0].setName("ab");
  metadata[0].setValue("c");
  // The value of this entry is left unset. An unset text reads as empty, which is what the base
  // step holds there.
  metadata[1].setName("a");
  auto activities = step.initExchangeActivities(2);
  // No kind is set here, so the schema's default is read, and the comparison with the base step
  // requires that to be Send.
  activities[0].setStartCycle(5);
  activities[0].setEndCycle(9);
  activities[1].setKind(profile_schema::ExchangeActivityKind::RECEIVE);
  activities[1].setStartCycle(9);
  activities[1].setEndCycle(12);

  StepView view;
  // The loaded texts point into `message`, which therefore has to stay alive for the checks that
  // follow.
  view.load(step.asReader());
  EXPECT_EQ(view.convert(), base_step());
  EXPECT_TRUE(view.equals(base_step()));
  // The texts of the two views lie at different addresses, so the hashes agree only if they are
  // taken from the contents and not from the pointers.
  EXPECT_EQ(view.hash(), base_view().hash());

  // A second step into the same view: nothing of the first one stays.
  capnp::MallocMessageBuilder other;
  auto bare = other.initRoot<profile_schema::ProfileStep>();
  bare.setOperation("x");
  // The view still holds two metadata entries and two activities from the first load. If load
  // appended or skipped empty lists, they would show up in the converted step.
  view.load(bare.asReader());
  ProfileStep expected;
  expected.operation = "x";
  EXPECT_EQ(view.convert(), expected);
}

TEST(StepInterner, EqualViewsShareOneStepAndEveryFieldCounts) {
  // `edit` changes the view and `expected` makes the same change to a step, so both forms can be
  // checked against each other. A new field needs a case here to prove that it counts.
  struct Case {
    const char* name;
    std::function<void(StepView&)> edit;
    std::function<void(ProfileStep&)> expected;
  };
  const std::vector<Case> cases = {
      {"local index", [](StepView& v) { v.local_index = 4; }, [](ProfileStep& s) { s.local_index = 4; }},
      {"phase", [](StepView& v) { v.phase = 0; }, [](ProfileStep& s) { s.phase = 0; }},
      {"epoch", [](StepView& v) { v.epoch = 0xffffffff; }, [](ProfileStep& s) { s.epoch = 0xffffffff; }},
      {"phase and epoch swapped", [](StepView& v) { std::swap(v.phase, v.epoch); },
       [](ProfileStep& s) { std::swap(s.phase, s.epoch); }},
      {"operation", [](StepView& v) { v.operation = kernel; }, [](ProfileStep& s) { s.operation = kernel; }},
      {"kind", [](StepView& v) { v.kind = 3; }, [](ProfileStep& s) { s.kind = ProfileStepKind::Idle; }},
      {"kernel", [](StepView& v) { v.kernel = empty; }, [](ProfileStep& s) { s.kernel.clear(); }},
      {"operation and kernel swapped", [](StepView& v) { std::swap(v.operation, v.kernel); },
       [](ProfileStep& s) { std::swap(s.operation, s.kernel); }},
      {"metadata split elsewhere", [](StepView& v) { v.metadata[0] = {name_a, value_bc}; },
       [](ProfileStep& s) { s.metadata[0] = {"a", "bc"}; }},
      {"metadata value", [](StepView& v) { v.metadata[1].second = value_c; },
       [](ProfileStep& s) { s.metadata[1].value = "c"; }},
      {"metadata order", [](StepView& v) { std::swap(v.metadata[0], v.metadata[1]); },
       [](ProfileStep& s) { std::swap(s.metadata[0], s.metadata[1]); }},
      {"metadata entry fewer", [](StepView& v) { v.metadata.pop_back(); },
       [](ProfileStep& s) { s.metadata.pop_back(); }},
      {"activity kind", [](StepView& v) { v.activities[0].kind = 1; },
       [](ProfileStep& s) { s.exchange_activities[0].kind = ProfileExchangeActivityKind::Receive; }},
      {"activity start", [](StepView& v) { v.activities[1].start_cycle = 10; },
       [](ProfileStep& s) { s.exchange_activities[1].start_cycle = 10; }},
      {"activity end", [](StepView& v) { v.activities[1].end_cycle = 0; },
       [](ProfileStep& s) { s.exchange_activities[1].end_cycle = 0; }},
      {"activity order", [](StepView& v) { std::swap(v.activities[0], v.activities[1]); },
       [](ProfileStep& s) { std::swap(s.exchange_activities[0], s.exchange_activities[1]); }},
      {"no activities", [](StepView& v) { v.activities.clear(); }, [](ProfileStep& s) { s.exchange_activities.clear(); }},
      {"exchange event cycles", [](StepView& v) { v.exchange_event_cycles = 0; },
       [](ProfileStep& s) { s.exchange_event_cycles = 0; }},
  };

  EXPECT_TRUE(base_view().equals(base_step()));
  StepInterner interner;
  // The result is a reference to a shared pointer, and the interner keeps those in a vector that
  // may move when it grows. The test therefore keeps the address of the step itself, which stays
  // put when a deque is appended to.
  const auto& first = interner.intern(base_view());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, base_step());
  const ProfileStep* base = first.get();
  EXPECT_EQ(interner.intern(base_view()).get(), base);

  // Starts with the base step, so a case must differ from it and from each earlier case too. Two
  // cases with the same edit would fail here.
  std::vector<const ProfileStep*> seen{base};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepView view = base_view();
    c.edit(view);
    ProfileStep expected = base_step();
    c.expected(expected);
    // The first check shows that the edited field is compared at all, the second that nothing else
    // about the view has changed.
    EXPECT_FALSE(view.equals(base_step()));
    EXPECT_TRUE(view.equals(expected));
    const ProfileStep* interned = interner.intern(view).get();
    EXPECT_EQ(*interned, expected);
    // Comparing addresses is enough: the interner keeps its steps alive, so no address can be
    // reused for a later one.
    for (const ProfileStep* other : seen) EXPECT_NE(interned, other);
    seen.push_back(interned);
    EXPECT_EQ(interner.intern(view).get(), interned) << "interning again finds the same step";
  }
  // Earlier steps are still found after the table has grown.
  EXPECT_EQ(interner.intern(base_view()).get(), base);
}

// Fields are checked in schema order, so the first bad field names the
// error; a failed conversion adds nothing, so the same view fails again.
TEST(StepInterner, ConversionChecksFieldsInOrder) {
  // Used only for views that must fail; the good steps are checked separately around the loop.
  struct Case {
    const char* name;
    std::function<void(StepView&)> edit;
    PackageErrorKind kind;
    std::string display;  // empty: only the kind is fixed (the decoder's text follows the prefix)
  };
  // The order cases spoil two fields at once, one text and one enum. These fail with different
  // kinds, so the kind reported tells which was checked first: a bad operation with kind 9 must
  // give Utf8, not SchemaEnum. Kind 4 and activity kind 2 lie just past the numbers 3 and 1 that
  // the previous test converts.
  const std::vector<Case> cases = {
      {"operation", [](StepView& v) { v.operation = not_utf8; }, PackageErrorKind::Utf8, ""},
      {"kind 4", [](StepView& v) { v.kind = 4; }, PackageErrorKind::SchemaEnum,
       "unknown schema enum value: Enum value or union discriminant 4 was not present in the schema."},
      {"kernel", [](StepView& v) { v.kernel = cut_utf8; }, PackageErrorKind::Utf8, ""},
      {"metadata name", [](StepView& v) { v.metadata[1].first = not_utf8; }, PackageErrorKind::Utf8, ""},
      {"metadata value", [](StepView& v) { v.metadata[0].second = cut_utf8; }, PackageErrorKind::Utf8, ""},
      {"activity kind 2", [](StepView& v) { v.activities[1].kind = 2; }, PackageErrorKind::SchemaEnum,
       "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema."},
      {"operation before kind", [](StepView& v) { v.operation = not_utf8, v.kind = 9; }, PackageErrorKind::Utf8, ""},
      {"kind before kernel", [](StepView& v) { v.kind = 9, v.kernel = not_utf8; }, PackageErrorKind::SchemaEnum,
       "unknown schema enum value: Enum value or union discriminant 9 was not present in the schema."},
      {"kernel before activities", [](StepView& v) { v.kernel = cut_utf8, v.activities[0].kind = 7; },
       PackageErrorKind::Utf8, ""},
  };
  StepInterner interner;
  // Interned before the failures, so that the check after the loop can tell whether they disturbed
  // a step already there.
  const ProfileStep* good = interner.intern(base_view()).get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepView view = base_view();
    c.edit(view);
    // The second attempt is the real check. Had the first left an index entry behind, this one
    // could find it and return without throwing.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        interner.intern(view);
        ADD_FAILURE() << "interned a bad step, attempt " << attempt;
      } catch (const ConversionFailure& failure) {
        EXPECT_EQ(failure.error.kind, c.kind);
        if (!c.display.empty()) {
          EXPECT_EQ(failure.error.display(), c.display);
        }
      }
    }
  }
  EXPECT_EQ(interner.intern(base_view()).get(), good);
  // New steps after the failures are still interned as themselves.
  StepView fresh = base_view();
  // No earlier view has local index 99, so this must add a step. Index entries are numbered in
  // order and each number picks a step, so an entry left by a failure would shift the numbering
  // and give this view the wrong step.
  fresh.local_index = 99;
  ProfileStep expected = base_step();
  expected.local_index = 99;
  const auto& interned = interner.intern(fresh);
  ASSERT_TRUE(interned);
  EXPECT_EQ(*interned, expected);
  // `interned` is still good to use here because this call finds the step and adds none.
  EXPECT_EQ(interner.intern(fresh).get(), interned.get());
}

}  // namespace
}  // namespace tarn_package::detail
