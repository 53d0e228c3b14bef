// The log filter syntax and the text and JSON line formats.
#include "log.h"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarn_log {
namespace {

TEST(Filter, ParsesLevelsAndTargets) {
  auto filter = Filter::parse("warn,tarn_driver=trace");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->allows(Level::Warn, "tarn_elf"));
  EXPECT_FALSE(filter->allows(Level::Info, "tarn_elf"));
  EXPECT_TRUE(filter->allows(Level::Trace, "tarn_driver"));
  // An override for tarn_driver also covers names below it after `::`, while a name that merely
  // starts with the same letters, such as tarn_driverx, falls back to the default, here Warn.
  EXPECT_TRUE(filter->allows(Level::Trace, "tarn_driver::loader"));
  EXPECT_FALSE(filter->allows(Level::Trace, "tarn_driverx"));

  // Without a bare level the default stays at the Info of `Filter::default_level`, so tarn_stack
  // passes Info but not Debug.
  auto only_target = Filter::parse("tarn_elf=debug");
  ASSERT_TRUE(only_target);
  EXPECT_TRUE(only_target->allows(Level::Info, "tarn_stack"));
  EXPECT_FALSE(only_target->allows(Level::Debug, "tarn_stack"));
  EXPECT_TRUE(only_target->allows(Level::Debug, "tarn_elf"));

  auto off = Filter::parse("OFF");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->allows(Level::Error, "tarn_stack"));
}

TEST(Filter, RejectsMalformedDirectives) {
  // Empty directives are skipped, yet a text that holds nothing else ("" and ",,") is expected to
  // be refused.
  for (const char* text : {"", "loud", "tarn_driver=", "=info", "a b=info", ",,"})
    EXPECT_FALSE(Filter::parse(text)) << text;
}

// Captures what a sink writes through a memory stream.
struct Captured {
  char* data = nullptr;
  size_t size = 0;
  // Declared after `data` and `size` because members are initialised in that order: their own
  // initialisers would otherwise overwrite what the stream stored there.
  std::FILE* file = open_memstream(&data, &size);
  ~Captured() {
    // Closing may still update `data`, so the buffer is freed only afterwards; open_memstream
    // leaves that free to its user.
    std::fclose(file);
    free(data);
  }
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }
};

TEST(TextSink, LineLayout) {
  Captured out;
  install(make_text_sink(out.file, false), *Filter::parse("trace"));
  emit(Level::Info, "tarn_stack", "command completed");
  emit(Level::Trace, "tarn_driver", "wait", {display("register", 0x40u), debug("name", "a\"b"), display("ok", true)});
  std::string text = out.text();
  // The sink is process-wide and was given `out.file`, so it is removed before `out` closes the
  // stream, and before a failed ASSERT can return early.
  install(nullptr, Filter{});
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // 27 characters of timestamp, a space, then the level in five columns.
  EXPECT_EQ(text.substr(27, newline + 1 - 27), "  INFO command completed\n");
  EXPECT_EQ(text.substr(newline + 1 + 27), " TRACE wait register=64 name=\"a\\\"b\" ok=true\n");
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[26], 'Z');
}

TEST(TextSink, DisplayStringsCannotForgeLinesOrControlTheTerminal) {
  Captured out;
  install(make_text_sink(out.file, false), Filter{});
  emit(Level::Info, "tarn_package", "read",
       {display("compiler", "v1\n2026-01-01T00:00:00.000000Z ERROR forged \x1b[2J"), display("plain", "a \"b\" \\c")});
  std::string text = out.text();
  install(nullptr, Filter{});
  EXPECT_EQ(text.substr(27),
            "  INFO read compiler=v1\\n2026-01-01T00:00:00.000000Z ERROR forged \\u{1b}[2J plain=a \"b\" \\c\n");
}

TEST(JsonSink, DisplayStringsKeepTheirCharacters) {
  Captured out;
  install(make_json_sink(out.file), Filter{});
  emit(Level::Info, "tarn_package", "read", {display("compiler", "v1\n\x1b[2J")});
  std::string text = out.text();
  install(nullptr, Filter{});
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(nlohmann::ordered_json::parse(text)["fields"]["compiler"], "v1\n\x1b[2J");
}

TEST(JsonSink, FieldsKeepOrderAndTypes) {
  Captured out;
  install(make_json_sink(out.file), Filter{});
  emit(Level::Warn, "tarn_package", "read", {display("tiles", 3u), debug("path", "p"), display("name", "n")});
  // Below the default Info level; if it were written, `text` would hold two objects and the parse
  // would fail.
  emit(Level::Debug, "tarn_package", "filtered out");
  std::string text = out.text();
  install(nullptr, Filter{});
  auto line = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(line["level"], "WARN");
  // Debug form puts the quotes inside the JSON string, 3 stays a number, and ordered_json keeps
  // the field order that plain json would sort away.
  EXPECT_EQ(line["fields"].dump(), R"({"message":"read","tiles":3,"path":"\"p\"","name":"n"})");
  EXPECT_EQ(line["timestamp"].get<std::string>().size(), 27u);
}

}  // namespace
}  // namespace tarn_log
