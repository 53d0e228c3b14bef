// The JSON writer: both layouts against the JSON library's own dump of the
// same document (nesting, empty containers, keys), arrays of lines, a
// document written in pieces, every escape (C1 and bidirectional controls
// under each rule among them), the U+FFFD rule on ill-formed UTF-8, and
// numbers (doubles byte for byte as the library prints them).
#include "json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control_texts.h"
#include "text.h"
#include "utf8.h"

namespace tarn_support {
namespace {

using nlohmann::ordered_json;

// Each call gives `write` a new string and a new writer, so no open container or pending comma
// carries over to the next call. Whatever `write` leaves open stays unclosed in the returned text,
// which the test of pieces relies on.
std::string written(JsonOptions options, const auto& write) {
  std::string out;
  JsonWriter json(out, options);
  write(json);
  return out;
}

// A document with every kind of value, nested and empty containers, written
// by the writer and built as a library tree.
void write_sample_document(JsonWriter& json) {
  json.begin_object();
  json.field("name", "g\"1\"");
  json.key("empty object");
  json.begin_object();
  json.end_object();
  json.key("empty array");
  json.begin_array();
  json.end_array();
  // This is 2^64 - 1, above the signed 64-bit maximum and not exact as a double, so its digits
  // survive only if the value stays unsigned all the way to the text.
  json.field("count", std::uint64_t{18446744073709551615u});
  json.field("change", std::int64_t{-42});
  json.field("small", std::uint8_t{7});
  json.field("ratio", 0.25);
  json.field("whole", 3.0);
  // An empty optional still writes its key, with null as the value, to match the nullptr in
  // `sample_tree`; a filled one is written as the plain number.
  json.field("absent", std::optional<double>());
  json.field("present", std::optional<std::uint32_t>(5));
  json.field("yes", true);
  json.field("no", false);
  json.key("map");
  // The map sorts its keys, so "a" is written before "b" although "b" is listed first here.
  // `sample_tree` therefore adds "a" first.
  json.object_of(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  json.key("nested");
  json.begin_array();
  json.begin_object();
  json.key("list");
  json.array_of(std::vector<std::string>{"x", "y"});
  json.key("inner");
  json.begin_array();
  json.begin_array();
  json.end_array();
  json.end_array();
  json.end_object();
  json.integers(std::array<std::uint32_t, 3>{1, 4294967295u, 0});
  json.null();
  json.end_array();
  json.end_object();
}

// `ordered_json` keeps members in the order they were added, and the comparison is of text, so the
// assignments here must follow the order of the calls in `write_sample_document`. A member added
// to one function needs its counterpart at the same place in the other.
ordered_json sample_tree() {
  ordered_json tree = ordered_json::object();
  tree["name"] = "g\"1\"";
  tree["empty object"] = ordered_json::object();
  tree["empty array"] = ordered_json::array();
  tree["count"] = std::uint64_t{18446744073709551615u};
  tree["change"] = std::int64_t{-42};
  tree["small"] = 7;
  tree["ratio"] = 0.25;
  tree["whole"] = 3.0;
  tree["absent"] = nullptr;
  tree["present"] = 5;
  tree["yes"] = true;
  tree["no"] = false;
  tree["map"] = ordered_json::object();
  tree["map"]["a"] = "1";
  tree["map"]["b"] = "2";
  ordered_json inner = ordered_json::object();
  inner["list"] = {"x", "y"};
  // The explicit `array` calls keep this an array that holds one empty array, [[]]; a bare braced
  // list with a single element could be taken as a copy of that element.
  inner["inner"] = ordered_json::array({ordered_json::array()});
  tree["nested"] = ordered_json::array({inner, ordered_json::array({1, 4294967295u, 0}), nullptr});
  return tree;
}

TEST(JsonWriter, BothLayoutsAreTheLibrarysDump) {
  const ordered_json tree = sample_tree();
  EXPECT_EQ(written({}, write_sample_document), tree.dump());
  // The argument of `dump` is the indent width, so the pretty layout has to match two spaces per
  // level; `dump()` above gives the text without any whitespace between tokens.
  EXPECT_EQ(written({.layout = JsonLayout::Pretty}, write_sample_document), tree.dump(2));
}

TEST(JsonWriter, PrettyLayoutOfEmptyAndNestedContainers) {
  const auto pretty = [](const auto& write) { return written({.layout = JsonLayout::Pretty}, write); };
  EXPECT_EQ(pretty([](JsonWriter& json) { json.begin_object(), json.end_object(); }), "{}");
  EXPECT_EQ(pretty([](JsonWriter& json) { json.begin_array(), json.end_array(); }), "[]");
  // An empty container stays on one line both as an array element and as a member's value, while
  // the filled ones around it put each element on its own line, two spaces deeper than the
  // bracket.
  EXPECT_EQ(pretty([](JsonWriter& json) {
              json.begin_object();
              json.key("a");
              json.begin_array();
              json.begin_object();
              json.end_object();
              json.number(1);
              json.end_array();
              json.key("b");
              json.begin_object();
              json.end_object();
              json.end_object();
            }),
            "{\n  \"a\": [\n    {},\n    1\n  ],\n  \"b\": {}\n}");
}

TEST(JsonWriter, ArraysOfLinesInACompactDocument) {
  const auto events = [](int count) {
    return written({}, [count](JsonWriter& json) {
      json.begin_object();
      json.field("unit", "ns");
      json.key("events");
      // The line breaks belong to this array alone: each element starts a line without
      // indentation, and the elements themselves, like the members before and after the array,
      // stay compact.
      json.begin_array(JsonLines::OnePerLine);
      for (int i = 0; i < count; ++i) {
        json.begin_object();
        json.field("i", i);
        json.key("args");
        json.array_of(std::array{1, 2});
        json.end_object();
      }
      json.end_array();
      json.field("after", 1);
      json.end_object();
    });
  };
  // With no elements the array closes as [] with no line break inside, so the break before the
  // closing bracket depends on something having been written.
  EXPECT_EQ(events(0), R"({"unit":"ns","events":[],"after":1})");
  EXPECT_EQ(events(2), "{\"unit\":\"ns\",\"events\":[\n{\"i\":0,\"args\":[1,2]},\n{\"i\":1,\"args\":[1,2]}\n],\"after\":1}");
}

// The pieces of a document, each written by its own writer that continues
// where the text before it stopped, make the document written whole: a
// document of tiles with samples, cut inside a tile's samples and between
// tiles, as the viewer's document is cut.
TEST(JsonWriter, ADocumentWrittenInPiecesIsTheWholeDocument) {
  for (const JsonLayout layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
    for (const JsonLines lines : {JsonLines::AsLayout, JsonLines::OnePerLine}) {
      const JsonOptions options{.layout = layout};
      // Each sample is the pair of i and its square, so the sample at index 4 is [4,16], the value
      // looked up at the end of the test.
      const auto samples = [](JsonWriter& json, std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t i = from; i < to; ++i) json.integers(std::array<std::uint32_t, 2>{i, i * i});
      };
      const auto open_tile = [](JsonWriter& json) {
        json.begin_object();
        json.key("samples");
        json.begin_array();
      };
      const auto close_tile = [](JsonWriter& json) {
        json.end_array();
        json.end_object();
      };
      // Inside the tiles array, and within a tile's samples when `in_tile`.
      const auto continue_at = [lines](JsonWriter& json, bool in_tile, bool has_samples) {
        // The new writer knows nothing of the text before it, so the open containers are named
        // from the outside in. The flag says whether the container already holds something, which
        // decides if the next value needs a comma. The outer object has "id" and "tiles" by now,
        // and the array has its first tile.
        json.continue_object(true);
        json.continue_array(true, lines);
        if (!in_tile) return;
        json.continue_object(true);
        // When the cut falls directly after the opening bracket, as it does after `head`, this
        // must be false, or the first sample would follow a stray comma.
        json.continue_array(has_samples);
      };
      // Stops with four containers open: the document, the tiles array, the first tile and its
      // samples array. `continue_at` with `in_tile` set restores the same four.
      const auto head = [&](JsonWriter& json) {
        json.begin_object();
        json.field("id", 1);
        json.key("tiles");
        json.begin_array(lines);
        open_tile(json);
      };
      const std::string whole = written(options, [&](JsonWriter& json) {
        head(json);
        samples(json, 0, 5);
        close_tile(json);
        open_tile(json);
        close_tile(json);
        json.end_array();
        json.end_object();
      });
      // Four writers make the text: the head, samples 0 to 2, samples 3 and 4 with the end of that
      // tile and an empty second tile, and the closing brackets. The cuts thus fall before the
      // first sample, between two samples and after the last tile.
      const std::string pieces = written(options, head) + written(options, [&](JsonWriter& json) {
                                   continue_at(json, true, false);
                                   samples(json, 0, 3);
                                 }) +
                                 written(options, [&](JsonWriter& json) {
                                   continue_at(json, true, true);
                                   samples(json, 3, 5);
                                   close_tile(json);
                                   open_tile(json);
                                   close_tile(json);
                                 }) +
                                 written(options, [&](JsonWriter& json) {
                                   // Outside a tile `continue_at` returns before it reads the last
                                   // argument, so its value has no effect here.
                                   continue_at(json, false, true);
                                   json.end_array();
                                   json.end_object();
                                 });
      EXPECT_EQ(pieces, whole) << whole;
      // Equal texts could still share a mistake, so the whole document is also parsed and one
      // sample looked up.
      EXPECT_EQ(ordered_json::parse(whole)["tiles"][0]["samples"][4], ordered_json::array({4, 16}));
    }
  }
}

std::string escaped(std::string_view text, JsonStringRule rule = {}) {
  std::string out;
  append_json_string(out, text, rule);
  return out;
}

TEST(JsonString, EveryEscape) {
  struct Case {
    std::string text;
    std::string plain;
    std::string script_safe;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text / 0x7f:\x7f", "\"plain text / 0x7f:\x7f\"", "\"plain text / 0x7f:\x7f\""},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")", R"("\u0000\u0001\u001f\u000b")"},
      {"</script>&amp;", R"("</script>&amp;")", R"("\u003c/script\u003e\u0026amp;")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.text), c.plain) << c.text;
    EXPECT_EQ(escaped(c.text, {.script_safe = true}), c.script_safe) << c.text;
    // Escaped as the JSON library escapes, and decoded back to the text.
    EXPECT_EQ(c.plain, ordered_json(c.text).dump());
    // The script-safe form has no counterpart in the library's dump, so it is checked by parsing:
    // the escapes may change the spelling but not the decoded text.
    EXPECT_EQ(ordered_json::parse(c.script_safe).get<std::string>(), c.text);
  }
}

// C1 and bidirectional controls are escaped by default and under the
// script-safe rule, and kept as they are by the rule that leaves them to
// the page; either way the text decodes back to itself (its ill-formed
// parts as U+FFFD).
TEST(JsonString, C1AndBidirectionalControls) {
  for (const tarn_testing::ControlText& c : tarn_testing::control_texts()) {
    SCOPED_TRACE(c.text);
    const std::string json = "\"" + c.json + "\"";
    EXPECT_EQ(escaped(c.text), json);
    EXPECT_EQ(escaped(c.text, {.script_safe = true}), json);
    // The library's `dump` throws on ill-formed UTF-8 by default, so the expected text is built
    // from the repaired string rather than from `c.text`.
    const std::string decoded = lossy_utf8(c.text);
    EXPECT_EQ(escaped(c.text, {.script_safe = true, .escape_c1_and_bidi = false}), ordered_json(decoded).dump());
    EXPECT_EQ(ordered_json::parse(json).get<std::string>(), decoded);
  }
}

// Every code point: escaped exactly when it is a C1 or bidirectional
// control (so the writer's shortcut by lead byte misses none).
TEST(JsonString, EscapesNoOtherCharacter) {
  // Has no one-byte form, so `c` must be 0x80 or more, as the loop below ensures. For example
  // 0x20AC takes the middle branch and gives E2 82 AC: the top 4 bits, then two groups of 6.
  const auto utf8 = [](char32_t c) {
    std::string text;
    if (c < 0x800) {
      text = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      text = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      text = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    return text;
  };
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates are not characters
    const std::string text = utf8(c);
    const std::string expected =
        is_c1_or_bidi_control(c) ? fmt::format("\"\\u{:04x}\"", static_cast<std::uint32_t>(c)) : "\"" + text + "\"";
    // ASSERT ends the test at the first mismatch; with over a million code points, one wrong rule
    // could otherwise flood the output.
    ASSERT_EQ(escaped(text), expected) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(escaped(text, {.escape_c1_and_bidi = false}), "\"" + text + "\"") << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(JsonString, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string expected;  // between the quotes
  };
  // The literal before "A" is split because a hex escape takes in every hex digit that follows,
  // and A is one. In the last row F1 80 80, E1 80 and C2 are three sequences cut short, giving one
  // replacement each, while the stray bytes 80 and then 80 BF give one per byte.
  const Case cases[] = {
      {"\xff", fffd},
      {"ab\xc0\xaf", "ab" + fffd + fffd},               // overlong: each byte on its own
      {"\xed\xa0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xe2\x82" "A", fffd + "A"},                     // broken after a well-formed start
      {"x\xe2\x82", "x" + fffd},                        // cut short at the end
      {"\x80\"\xf0\x9f\x98", fffd + "\\\"" + fffd},     // next to an escape
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.text), "\"" + c.expected + "\"") << c.text;
    EXPECT_EQ(escaped(c.text, {.script_safe = true}), "\"" + c.expected + "\"") << c.text;
  }
  // Keys follow the same rule.
  EXPECT_EQ(written({}, [](JsonWriter& json) {
              json.begin_object();
              json.field("k\xff", "v");
              json.end_object();
            }),
            "{\"k" + fffd + "\":\"v\"}");
}

// The number is the whole document, with no container around it, so the result can be compared
// directly with the library's dump of a single value.
std::string double_text(double value) {
  return written({}, [value](JsonWriter& json) { json.number(value); });
}

TEST(JsonNumbers, DoublesAreWrittenAsTheLibraryWritesThem) {
  // Neighbours such as 1e-4 and 9.9e-5, or 999999999999999 and 1e15, probe where the text moves
  // between plain and exponent form. Negative zero must keep its sign, and the infinities and NaN
  // have no JSON number, so the library writes null for them.
  const std::vector<double> values = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.5,
                                      0.1,
                                      0.25,
                                      1e-4,
                                      9.9e-5,
                                      1e-7,
                                      0.00002,
                                      123456789012345.0,
                                      999999999999999.0,
                                      1e15,
                                      1e16,
                                      1.5e16,
                                      1e21,
                                      1e300,
                                      5.2631578947368425,
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::min(),
                                      std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::lowest(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN()};
  for (double value : values) EXPECT_EQ(double_text(value), ordered_json(value).dump()) << value;
  // Three results are also spelled out, so these forms are pinned down apart from whatever the
  // library prints.
  EXPECT_EQ(double_text(0.0), "0.0");
  EXPECT_EQ(double_text(1e16), "1e+16");
  EXPECT_EQ(double_text(std::numeric_limits<double>::quiet_NaN()), "null");
  // Any bit pattern, and the quotients the reports hold (cycles per
  // millisecond and per sample).
  std::mt19937_64 random(27);
  for (int i = 0; i < 100'000; ++i) {
    // Reinterpreting random bits reaches subnormals, huge exponents, infinities and NaNs, which
    // arithmetic on ordinary numbers would seldom produce. The failure message shows the bits
    // because different NaNs print alike.
    const double any = std::bit_cast<double>(random());
    ASSERT_EQ(double_text(any), ordered_json(any).dump()) << std::bit_cast<std::uint64_t>(any);
    // The shift of 0 to 63 bits spreads the numerators over all magnitudes instead of leaving
    // nearly all of them close to 2^64. The divisor runs from 1 to 4096, so it is never zero.
    const double quotient = static_cast<double>(random() >> (random() % 64)) / static_cast<double>(1 + random() % 4096);
    ASSERT_EQ(double_text(quotient), ordered_json(quotient).dump()) << quotient;
  }
}

TEST(JsonNumbers, IntegersAtTheirLimits) {
  const std::string text = written({}, [](JsonWriter& json) {
    json.begin_array();
    json.number(std::numeric_limits<std::uint64_t>::max());
    // The magnitude of this value, 2^63, does not fit in a signed 64-bit integer, which makes it
    // the edge case for code that drops the sign before printing digits.
    json.number(std::numeric_limits<std::int64_t>::min());
    // `std::uint8_t` is normally a character type, so this checks that 255 is written as digits
    // and not as one raw byte.
    json.number(std::uint8_t{255});
    json.number(0);
    json.integers(std::array<std::int64_t, 2>{std::numeric_limits<std::int64_t>::min(), -1});
    json.integers(std::array<std::uint64_t, 1>{std::numeric_limits<std::uint64_t>::max()});
    json.end_array();
  });
  EXPECT_EQ(text, "[18446744073709551615,-9223372036854775808,255,0,[-9223372036854775808,-1],[18446744073709551615]]");
}

TEST(JsonWriter, LaidOutValuesGetTheirSeparators) {
  const auto write = [](JsonWriter& json) {
    json.begin_array();
    for (int i = 0; i < 2; ++i)
      json.laid_out(8, [](char* at) {
        // The callback copies 7 bytes, leaving out the literal's terminator, and returns the end
        // of what it wrote. The expected texts hold exactly those 7 characters per value, so the
        // returned pointer sets the length, not the 8 passed in.
        std::memcpy(at, "{\"x\":1}", 7);
        return at + 7;
      });
    json.end_array();
  };
  EXPECT_EQ(written({}, write), R"([{"x":1},{"x":1}])");
  // The layout adds the comma, line break and indent around each value but leaves its inside
  // alone: {"x":1} keeps no space after the colon, unlike an object that the writer lays out
  // itself.
  EXPECT_EQ(written({.layout = JsonLayout::Pretty}, write), "[\n  {\"x\":1},\n  {\"x\":1}\n]");
}

}  // namespace
}  // namespace tarn_support
