// TextTable and its middle shortening: exact text of small tables, with
// names that are too long, multi-byte and control characters, and empty
// last columns.
#include "text_table.h"

#include <gtest/gtest.h>

namespace tarn_stack {
namespace {

// Compares results with their exact text, so a change to padding, gaps, rounding or line ends
// shows up as a failure. Shortening is checked on its own first, then the path from add_row to
// render, then the clock and time figures. Each test builds its own table or cases, so their order
// does not matter.
TEST(ShortenMiddle, KeepsBothEndsAndCountsCodePoints) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string shortened;
  };
  const std::vector<Case> cases = {
      {"matmul_f32", 10, "matmul_f32"},  // fits exactly
      {"matmul_f32", 20, "matmul_f32"},
      {"matmul_f32", 9, "matm…_f32"},   // the start gets the odd column
      {"matmul_f32", 8, "matm…f32"},
      {"matmul_f32", 2, "m…"},
      {"matmul_f32", 1, "…"},
      {"matmul_f32", 0, ""},
      {"", 3, ""},
      // Multi-byte characters are one column each and never cut apart.
      {"ééééé", 5, "ééééé"},
      {"éüßàç", 4, "éü…ç"},
      {"layer1/attention/softmax_backward", 16, "layer1/a…ackward"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " to " + std::to_string(c.width));
    const std::string shortened = shorten_middle(c.text, c.width);
    EXPECT_EQ(shortened, c.shortened);
    // Holds whatever the expected text says, so a case written with too wide a result fails as
    // well.
    EXPECT_LE(display_width(shortened), c.width);
  }
}

TEST(TextTable, AlignsSizesAndShortens) {
  // The limit of 12 leaves 11 columns beside the ellipsis, 6 for the start and 5 for the end,
  // hence "a_very…_name". The "µs" heading is two columns but three bytes, so padding counted in
  // bytes would shift its line.
  TextTable table({{"kernel", Align::Left, 12}, {"cycles", Align::Right}, {"µs", Align::Right}, {"status"}});
  table.add_row({"relu_f32", "23552", "15.701", "same"});
  table.add_row({"a_very_long_kernel_name", "7", "0.005", "slower"});
  table.add_row({"café", "1234567890", "", ""});  // empty last cells leave no trailing spaces
  table.add_row({"x"});                           // missing cells are empty
  EXPECT_EQ(table.render(),
            "kernel            cycles      µs  status\n"
            "relu_f32           23552  15.701  same\n"
            "a_very…_name           7   0.005  slower\n"
            "café          1234567890\n"
            "x\n");
}

TEST(TextTable, EscapesWhatWouldBreakTheLayout) {
  TextTable table({{"name"}, {"n", Align::Right}});
  table.add_row({"tab\there", "1"});
  // Escaped, this cell takes 10 columns and sets the width of the first column.
  table.add_row({"two\nlines", "22"});
  // The byte 0xff never occurs in valid UTF-8; it is shown as the four characters \xff and
  // measured as four columns.
  table.add_row({std::string("bad\xff", 4), "3"});
  EXPECT_EQ(table.render(),
            "name         n\n"
            "tab\\there    1\n"
            "two\\nlines  22\n"
            "bad\\xff      3\n");
}

TEST(TextTable, HeadingOnlyAndHeadingWiderThanLimit) {
  // The limit of 4 applies to cells only: the heading keeps its 14 columns, and the shortened cell
  // is padded with 10 spaces to match.
  TextTable table({{"a long heading", Align::Left, 4}, {"b", Align::Right}});
  EXPECT_EQ(table.render(), "a long heading  b\n");
  // Adding a row after a render is allowed, as widths are worked out afresh on each call.
  table.add_row({"abcdefgh", "1"});
  EXPECT_EQ(table.render(), "a long heading  b\nab…h            1\n");
}

TEST(TableFigures, ClockRatesAndTimeUnits) {
  // 999 and 1000 sit on either side of the step from Hz to kHz.
  const std::vector<std::pair<std::uint64_t, std::string>> clocks = {
      {0, "0 Hz"},          {999, "999 Hz"},          {1000, "1 kHz"},
      {800'000'000, "800 MHz"}, {1'500'000'000, "1.5 GHz"}, {1'234'567'891, "1.234567891 GHz"},
  };
  for (const auto& [hz, text] : clocks) EXPECT_EQ(clock_rate_text(hz), text) << hz;

  struct Case {
    double largest_ms;
    double ms;
    std::string text;
  };
  // The unit follows largest_ms and not the value shown: 0.0157 ms reads 15.700 in µs, but 0.016
  // once the column's largest time reaches 1 ms.
  const std::vector<Case> times = {
      {0, 0, "0.000 µs"},
      {0.5, 0.0157, "15.700 µs"},
      {1, 0.0157, "0.016 ms"},
      {999.9, 12.5, "12.500 ms"},
      {1000, 12.5, "0.013 s"},
      {4000, 3333.3336, "3.333 s"},
  };
  for (const Case& c : times) {
    const TimeUnit unit = time_unit_for(c.largest_ms);
    EXPECT_EQ(time_text(c.ms, unit) + " " + std::string(unit.name), c.text) << c.largest_ms;
  }
  EXPECT_EQ(time_text(0.0002, time_unit_for(0.001), true), "+0.200");
  EXPECT_EQ(time_text(-0.0002, time_unit_for(0.001), true), "-0.200");
}

}  // namespace
}  // namespace tarn_stack
