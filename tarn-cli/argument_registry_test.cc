// ArgumentRegistry on a CLI11 command of its own: how each kind of argument
// fills its field (defaults parsed as if typed, lists in order or as sets,
// choices by name), the usage errors and the order they are found in, the
// help texts given at registration, and the arguments after "--".
#include "argument_registry.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarn_stack {
namespace {

enum class Colour { Red, Green, Blue };
constexpr std::array<Choice<Colour>, 3> colour_names = {{
    {"red", Colour::Red},
    {"green", Colour::Green},
    {"blue", Colour::Blue},
}};

// Every kind of argument, registered in this order.
struct Record {
  Path input;
  std::uint32_t base{};
  std::optional<std::uint64_t> at;
  std::vector<std::uint32_t> listed;
  std::set<std::uint32_t> collapsed;
  Colour colour{};
  std::optional<Colour> tint;
  std::uint8_t small{};
  bool flag{};
};

// A command of its own with every argument of Record registered.
struct Command {
  Command() {
    arguments.positional("input", "INPUT", record.input, "What to read");
    arguments.option("-b,--base", "BASE", record.base, {.default_text = "0x10", .help = "Where"}, parse_u32);
    arguments.option("--at", "AT", record.at);
    arguments.repeated("--listed", "LISTED", record.listed);
    arguments.repeated("--collapsed", "COLLAPSED", record.collapsed, "Counted once");
    arguments.choice("--colour", "COLOUR", record.colour, colour_names, {.default_text = "green"});
    arguments.choice("--tint", "TINT", record.tint, colour_names, "A shade");
    arguments.option("--small", "SMALL", record.small);
    arguments.flag("--flag", record.flag, "On when given");
  }

  // Parses `args` (after the command's name) and converts them; the usage
  // error's message, if any.
  std::optional<std::string> parse(std::vector<std::string> args) {
    std::ranges::reverse(args);  // CLI11 takes a reversed vector
    app.parse(args);
    return arguments.convert(std::nullopt);
  }

  std::string help_of(const std::string& name) { return app.get_option(name)->get_description(); }

  CLI::App app{"test", "test"};
  ArgumentRegistry arguments{app};
  Record record;
};

TEST(ArgumentRegistry, DefaultsAreParsedAsIfTyped) {
  Command command;
  const Record& record = command.record;
  ASSERT_EQ(command.parse({"in.bin"}), std::nullopt);
  EXPECT_EQ(record.input, "in.bin");
  EXPECT_EQ(record.base, 16u);  // "0x10" through parse_u32
  EXPECT_EQ(record.at, std::nullopt);
  EXPECT_TRUE(record.listed.empty());
  EXPECT_TRUE(record.collapsed.empty());
  EXPECT_EQ(record.colour, Colour::Green);
  EXPECT_EQ(record.tint, std::nullopt);
  EXPECT_EQ(record.small, 0u);
  EXPECT_FALSE(record.flag);
}

TEST(ArgumentRegistry, GivenValues) {
  Command command;
  const Record& record = command.record;
  ASSERT_EQ(command.parse({"--listed", "3", "-b", "0x4c000", "in.bin", "--listed", "1", "--collapsed", "3", "--collapsed", "1",
                   "--listed", "3", "--collapsed", "3", "--at", "18446744073709551615", "--colour", "blue", "--tint",
                   "red", "--small", "+255", "--flag"}),
            std::nullopt);
  EXPECT_EQ(record.base, 0x4c000u);
  EXPECT_EQ(record.at, 18446744073709551615ull);
  // A list keeps the command line's order and repeats; a set collapses them.
  EXPECT_EQ(record.listed, (std::vector<std::uint32_t>{3, 1, 3}));
  EXPECT_EQ(record.collapsed, (std::set<std::uint32_t>{1, 3}));
  EXPECT_EQ(record.colour, Colour::Blue);
  EXPECT_EQ(record.tint, Colour::Red);
  EXPECT_EQ(record.small, 255u);
  EXPECT_TRUE(record.flag);
}

TEST(ArgumentRegistry, UsageErrorsNameTheArgumentAndTheFirstRegisteredWins) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"in", "--base", "0X10"}, "invalid value '0X10' for '--base <BASE>': invalid digit found in string"},
      {{"in", "--at", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--at <AT>': number too large to fit in target type"},
      // Decimal values keep to the field's type.
      {{"in", "--small", "256"}, "invalid value '256' for '--small <SMALL>': number too large to fit in target type"},
      {{"in", "--listed", "1", "--listed", "x"}, "invalid value 'x' for '--listed <LISTED>': invalid digit found in string"},
      {{"in", "--collapsed", ""},
       "invalid value '' for '--collapsed <COLLAPSED>': cannot parse integer from empty string"},
      {{"in", "--colour", "Red"}, "invalid value 'Red' for '--colour <COLOUR>': possible values: red, green, blue"},
      {{"in", "--tint", "pink"}, "invalid value 'pink' for '--tint <TINT>': possible values: red, green, blue"},
      // Two bad values: the one registered first is reported, wherever it stands.
      {{"--small", "x", "in", "--base", "y"}, "invalid value 'y' for '--base <BASE>': invalid digit found in string"},
  };
  for (const Case& c : cases) {
    Command command;
    EXPECT_EQ(command.parse(c.args), c.message) << testing::PrintToString(c.args);
  }
}

TEST(ArgumentRegistry, HelpTextsAndRequiredArguments) {
  Command described;
  auto help_of = [&](const std::string& name) { return described.help_of(name); };
  EXPECT_EQ(help_of("input"), "What to read");
  EXPECT_EQ(help_of("--base"), "Where");
  EXPECT_EQ(help_of("--at"), "");
  EXPECT_EQ(help_of("--collapsed"), "Counted once");
  EXPECT_EQ(help_of("--flag"), "On when given");
  // A choice lists its values after its help, or alone.
  EXPECT_EQ(help_of("--colour"), "[possible values: red, green, blue]");
  EXPECT_EQ(help_of("--tint"), "A shade\n[possible values: red, green, blue]");
  EXPECT_EQ(described.app.get_option("--colour")->get_default_str(), "green");
  EXPECT_TRUE(described.app.get_option("input")->get_required());

  // A required choice without a default.
  CLI::App command{"test", "test"};
  ArgumentRegistry registry(command);
  Colour colour = Colour::Red;
  registry.choice("--colour", "COLOUR", colour, colour_names, {.required = true, .help = "Pick one"});
  EXPECT_EQ(command.get_option("--colour")->get_description(), "Pick one\n[possible values: red, green, blue]");
  std::vector<std::string> none;
  EXPECT_THROW(command.parse(none), CLI::RequiredError);
  std::vector<std::string> given = {"blue", "--colour"};
  command.parse(given);
  EXPECT_EQ(registry.convert(std::nullopt), std::nullopt);
  EXPECT_EQ(colour, Colour::Blue);
}

TEST(ArgumentRegistry, OptionsThatTakeAValue) {
  const Command command;
  for (const char* name : {"-b", "--base", "--at", "--listed", "--collapsed", "--colour", "--tint"})
    EXPECT_TRUE(command.arguments.takes_value(name)) << name;
  for (const char* name : {"--flag", "input", "--help", "--bas"})
    EXPECT_FALSE(command.arguments.takes_value(name)) << name;
  EXPECT_FALSE(command.arguments.has_trailing());
}

TEST(ArgumentRegistry, TrailingArgumentsAreEverythingAfterTheSeparator) {
  struct Case {
    std::vector<std::string> before;
    std::optional<std::vector<std::string>> after;
    std::optional<std::string> error;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases = {
      {{"src"}, std::nullopt, std::nullopt, {}},
      {{"src"}, std::vector<std::string>{"-O2", "--", "--name"}, std::nullopt, {"-O2", "--", "--name"}},
      // A stray value without a separator is an error; with one it is dropped.
      {{"src", "stray"}, std::nullopt, "unexpected argument 'stray' found", {}},
      {{"src", "stray"}, std::vector<std::string>{"-g"}, std::nullopt, {"-g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.before));
    CLI::App command{"test", "test"};
    ArgumentRegistry registry(command);
    Path source;
    std::vector<std::string> flags;
    registry.positional("source", "SOURCE", source);
    registry.trailing("flags", "FLAGS", flags, "Passed on");
    EXPECT_TRUE(registry.has_trailing());
    std::vector<std::string> args = c.before;
    std::ranges::reverse(args);
    command.parse(args);
    EXPECT_EQ(registry.convert(c.after), c.error);
    if (!c.error) {
      EXPECT_EQ(source, "src");
      EXPECT_EQ(flags, c.flags);
    }
  }
}

}  // namespace
}  // namespace tarn_stack
