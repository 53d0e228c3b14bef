// The command line as a user meets it: value parsers, usage errors with
// status 2 and their suggestions, help (a description for every argument,
// examples that parse) and version, and the parsed fields of each command.
#include "command_line.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <type_traits>

#include "process.h"

namespace tarn_stack {
namespace {

using tarn_testing::run_cli;

// parse_u32 takes a decimal number, or a hexadecimal one after a lowercase "0x": 0x4C000 is 4 *
// 65536 + 12 * 4096 = 311296. The sign is read after the prefix is taken off, so "0x+f" is 15.
// "0X4c000" has no known prefix and fails on the X, while "0x" and "+" leave no digits and count
// as empty. The largest value is 4294967295; one more overflows in either base. Spaces are not
// skipped, and a minus is an invalid digit.
TEST(ValueParsers, U32) {
  struct Case {
    std::string text;
    // Holds the number or the exact message, so one comparison checks both whether the text parses
    // and what the user reads if it does not.
    std::expected<std::uint32_t, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"0x4C000", 311296},
      {"0x4c000", 311296},
      {"311296", 311296},
      {"+7", 7},
      {"0x+f", 15},
      {"4294967295", 4294967295u},
      {"0xffffffff", 4294967295u},
      {"0X4c000", std::unexpected("invalid digit found in string")},
      {"0x", std::unexpected("cannot parse integer from empty string")},
      {"", std::unexpected("cannot parse integer from empty string")},
      {"+", std::unexpected("cannot parse integer from empty string")},
      {"4294967296", std::unexpected("number too large to fit in target type")},
      {"0x100000000", std::unexpected("number too large to fit in target type")},
      {"-1", std::unexpected("invalid digit found in string")},
      {" 1", std::unexpected("invalid digit found in string")},
      {"0xg", std::unexpected("invalid digit found in string")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u32(c.text), c.expected) << c.text;
}

// Both parsers split at the first '='. They differ in what may be empty: a symbol may lack its
// name, a named path may lack neither side.
TEST(ValueParsers, SymbolAndNamedPath) {
  // An empty name is a valid symbol here, and it comes back as an empty string beside the address.
  EXPECT_EQ(parse_symbol("=0x10"), (std::pair<std::string, std::uint32_t>{"", 16}));
  EXPECT_EQ(parse_symbol("main=0x4c010"), (std::pair<std::string, std::uint32_t>{"main", 0x4c010}));
  EXPECT_EQ(parse_symbol("main").error(), "expected NAME=ADDRESS");
  // The split at the first '=' leaves "b=1" as the address, which fails on its first character. A
  // split at the last '=' would have accepted this as a symbol named "a=b".
  EXPECT_EQ(parse_symbol("a=b=1").error(), "invalid digit found in string");
  EXPECT_EQ(parse_symbol("a=").error(), "cannot parse integer from empty string");

  // Whatever follows the first '=' belongs to the path, so a path may contain '=' itself.
  EXPECT_EQ(parse_named_path("x=a=b"), (std::pair<std::string, Path>{"x", "a=b"}));
  EXPECT_EQ(parse_named_path("data.bin").error(), "expected NAME=PATH");
  // A missing '=' and an empty side give different messages, so the user can tell the wrong form
  // from an incomplete one.
  EXPECT_EQ(parse_named_path("=data.bin").error(), "expected non-empty NAME=PATH");
  EXPECT_EQ(parse_named_path("name=").error(), "expected non-empty NAME=PATH");
}

// Parses in-process, as main does.
std::variant<Arguments, ParseExit> parse(std::vector<std::string> args) {
  // The program name has to go in before the pointers are taken: inserting moves the strings,
  // which would leave earlier pointers dangling. `args` is this function's own copy and outlives
  // the call, so the pointers stay valid while the parser reads them.
  args.insert(args.begin(), "tarn-cli");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  // parse_command_line reads argv by its count alone, so the array needs no null pointer at its
  // end.
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Parses `args`, which start with the command's name, and returns the record of type T. A usage
// error or another command's record marks the test as failed and yields a default T, so the
// caller's checks still run instead of ending in an exception from std::get.
template <class T>
T parsed_as(std::vector<std::string> args) {
  auto result = parse(std::move(args));
  // An EXPECT and not an ASSERT, since gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns one. That is why the condition is tested again on the next
  // line.
  EXPECT_TRUE(std::holds_alternative<Arguments>(result));
  if (!std::holds_alternative<Arguments>(result)) return T{};
  auto& command = std::get<Arguments>(result).command;
  EXPECT_TRUE(std::holds_alternative<T>(command));
  return std::holds_alternative<T>(command) ? std::get<T>(command) : T{};
}

// Objects may stand before, between and after the options and still arrive in order. A value may
// be joined with '=' or be the next word, and a repeated --symbol adds an entry each time.
TEST(CommandLine, ObjectLinkFieldsAndForms) {
  auto link = parsed_as<ObjectLink>({"object-link", "a.o", "--base=0x50000", "-o", "out.bin", "b.o", "--entry", "main",
                                     "--symbol", "ext=0x60000", "--symbol", "=16"});
  EXPECT_EQ(link.objects, (std::vector<Path>{"a.o", "b.o"}));
  EXPECT_EQ(link.output, "out.bin");
  EXPECT_EQ(link.base, 0x50000u);
  EXPECT_EQ(link.entry, "main");
  ASSERT_EQ(link.symbol.size(), 2u);
  EXPECT_EQ(link.symbol[0], (std::pair<std::string, std::uint32_t>{"ext", 0x60000}));
  EXPECT_EQ(link.symbol[1], (std::pair<std::string, std::uint32_t>{"", 16}));

  auto spaced = parsed_as<ObjectLink>({"object-link", "--base", "0x50000", "a.o", "--output", "o", "--entry", "e"});
  EXPECT_EQ(spaced.base, 0x50000u);
  // With --base left out, the field gets the default registered for it, 0x4c000.
  auto defaulted = parsed_as<ObjectLink>({"object-link", "a.o", "-o", "o", "--entry", "e"});
  EXPECT_EQ(defaulted.base, 0x4c000u);
}

// The first "--" follows "/opt/sdk", which is not an option waiting for a value, so it is the
// separator. The rest is cut off before CLI11 sees it and reaches `flags` word for word, the
// second "--" included.
TEST(CommandLine, KernelCompileFlagsComeAfterSeparator) {
  auto compile = parsed_as<KernelCompile>(
      {"kernel-compile", "k.vel", "--sdk", "/opt/sdk", "--", "-O2", "--name", "x", "--", "plain"});
  EXPECT_EQ(compile.source, "k.vel");
  // The --name here stands after the separator, so it is one of the flags and the command's own
  // option stays unset.
  EXPECT_FALSE(compile.name);
  EXPECT_EQ(compile.sdk, "/opt/sdk");
  EXPECT_EQ(compile.flags, (std::vector<std::string>{"-O2", "--name", "x", "--", "plain"}));

  // Before any separator the same --name is the command's option, and with no separator the flags
  // are empty.
  auto named = parsed_as<KernelCompile>({"kernel-compile", "--name", "k", "k.vel", "--sdk", "s"});
  EXPECT_EQ(named.name, "k");
  EXPECT_TRUE(named.flags.empty());
}

// Checks the record with only the profile given, then with its options set to values other than
// their defaults, so that a field that was never filled would show.
TEST(CommandLine, ProfileQueryDefaultsAndLists) {
  auto defaults = parsed_as<ProfileQuery>({"profile-query", "p.tpr"});
  EXPECT_EQ(defaults.group_by, ProfileGroup::Kernel);
  EXPECT_EQ(defaults.sort_by, ProfileSort::PhaseCycles);
  EXPECT_TRUE(defaults.filters.selects_everything());
  EXPECT_EQ(defaults.samples, 0u);
  EXPECT_EQ(defaults.limit, 20u);
  EXPECT_FALSE(defaults.json);

  // The two --tile options stand on either side of the profile and out of order; they collect into
  // a set, so 3 then 1 compares equal to {1, 3}.
  auto full = parsed_as<ProfileQuery>({"profile-query", "--tile", "3", "p.tpr", "--tile", "1", "--phase", "0",
                                       "--group-by", "tile", "--sort-by", "maximum-cycles", "--kind", "synchronization",
                                       "--kernel", "k", "--operation-contains", "op", "--samples", "5", "--at-offset",
                                       "18446744073709551615", "--limit", "0", "--json"});
  EXPECT_EQ(full.profile, "p.tpr");
  EXPECT_EQ(full.filters.tiles, (std::set<std::uint32_t>{1, 3}));
  EXPECT_EQ(full.filters.phases, (std::set<std::uint32_t>{0}));
  EXPECT_EQ(full.group_by, ProfileGroup::Tile);
  EXPECT_EQ(full.sort_by, ProfileSort::MaximumCycles);
  EXPECT_EQ(full.filters.kind, ProfileKind::Synchronization);
  EXPECT_EQ(full.filters.kernel, "k");
  EXPECT_EQ(full.filters.operation_contains, "op");
  EXPECT_EQ(full.samples, 5u);
  // This is 2^64 - 1, the largest value the field can hold, so the offset must not pass through a
  // narrower or signed type.
  EXPECT_EQ(full.filters.at_offset, 18446744073709551615ull);
  // An explicit 0 has to replace the default of 20 and not be taken for an option left out.
  EXPECT_EQ(full.limit, 0u);
  EXPECT_TRUE(full.json);
}

TEST(CommandLine, DeviceCommands) {
  auto probe = parsed_as<DeviceProbe>({"device-probe"});
  EXPECT_EQ(probe.device, "/dev/tarn0");
  auto load = parsed_as<Load>({"load", "p", "b", "c", "--final-mark", "7", "--device", "/dev/x"});
  EXPECT_EQ(load.final_mark, 7u);
  EXPECT_EQ(load.device, "/dev/x");
  auto run = parsed_as<HostRun>({"host-run", "p", "b", "c", "--input", "x=a=b", "step", "--output", "y=o", "step",
                                 "--input", "z=c"});
  // The calls are the positional values left after the first three, gathered from around the
  // options. They keep their order and repeats, so "step" given twice is two calls.
  EXPECT_EQ(run.calls, (std::vector<std::string>{"step", "step"}));
  ASSERT_EQ(run.input.size(), 2u);
  // The option's text is split at its first '=' only, which leaves "a=b" as the path.
  EXPECT_EQ(run.input[0], (std::pair<std::string, Path>{"x", "a=b"}));
  EXPECT_EQ(run.input[1].first, "z");
  EXPECT_EQ(run.output[0], (std::pair<std::string, Path>{"y", "o"}));
}

TEST(CommandLine, OtherCommands) {
  auto inspect = parsed_as<PackageInspect>({"package-inspect", "--tile", "4", "p", "--bindings"});
  EXPECT_EQ(inspect.tile, 4u);
  EXPECT_TRUE(inspect.bindings);
  auto extract = parsed_as<ProfileExtract>({"profile-extract", "p", "d", "-o", "r"});
  EXPECT_EQ(extract.clock_hz, 1500000000u);
  auto calibrate = parsed_as<ProfileCalibrate>({"profile-calibrate", "a", "b", "-o", "db", "--build-id", "B"});
  EXPECT_EQ(calibrate.profiles.size(), 2u);
  EXPECT_EQ(calibrate.target, "tarn21");
  EXPECT_EQ(calibrate.build_id, "B");
}

// What the binary prints for each usage error, and its status.
TEST(CommandLineBinary, UsageErrorsExitWithTwo) {
  // Some cases break the shape of the command line and are refused by CLI11, such as a missing
  // object or a --tile given twice. Others have the right shape and fail when the registry
  // converts a value, such as a base of 0X4c000. Both kinds must end the same way for the user.
  struct Case {
    std::vector<std::string> args;
    // A part of the message is enough: it is searched for anywhere in standard error, so the words
    // around it may change without breaking the case.
    std::string expected_in_stderr;
  };
  const std::vector<Case> cases = {
      {{"object-link", "a.o", "-o", "o", "--entry", "e", "--base", "0X4c000"}, "invalid digit found in string"},
      {{"object-link", "a.o", "-o", "o", "--entry", "e", "--base", "0x"}, "cannot parse integer from empty string"},
      {{"object-link", "a.o", "-o", "o", "--entry", "e", "--base", "4294967296"},
       "number too large to fit in target type"},
      {{"object-link", "a.o", "-o", "o", "--entry", "e", "--symbol", "main"}, "expected NAME=ADDRESS"},
      {{"host-run", "p", "b", "c", "s", "--input", "=data.bin"}, "expected non-empty NAME=PATH"},
      {{"host-run", "p", "b", "c", "s", "--output", "name="}, "expected non-empty NAME=PATH"},
      {{"profile-query", "p", "--group-by", "colour"}, "kind, kernel, operation, phase, tile"},
      {{"profile-query", "p", "--tile", "-1"}, "invalid digit found in string"},
      {{"load", "p", "b", "c", "--final-mark", "4294967296"}, "number too large to fit in target type"},
      {{"object-inspect"}, "object"},
      {{"no-such-command"}, "no-such-command"},
      {{"object-inspect", "a", "--bogus"}, "--bogus"},
      {{"kernel-compile", "k.vel", "--sdk", "s", "stray"}, "stray"},
      {{"package-inspect", "p", "--tile", "1", "--tile", "2"}, "tile"},
  };
  for (const auto& c : cases) {
    auto result = run_cli(c.args);
    EXPECT_EQ(result.status, 2) << c.args[0];
    EXPECT_NE(result.err.find(c.expected_in_stderr), std::string::npos) << result.err;
    // Standard output must stay empty, since a caller may be reading a document from it.
    EXPECT_EQ(result.out, "") << "no log line on a usage error";
  }
}

TEST(CommandLineBinary, HelpAndVersion) {
  // No arguments at all prints the program's help, but as an error: on standard error and with
  // status 2, where --help uses standard output and status 0.
  auto none = run_cli({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("Low-level Kelvara TARN tools"), std::string::npos);
  EXPECT_EQ(none.out, "");

  auto version = run_cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarn-cli 0.1.0\n");
  EXPECT_EQ(run_cli({"-V"}).out, "tarn-cli 0.1.0\n");

  auto help = run_cli({"--help"});
  EXPECT_EQ(help.status, 0);
  // Commands appear in their declaration order.
  size_t previous = 0;
  for (const char* name : {"kernel-compile", "object-inspect", "object-link", "package-inspect", "profile-inspect",
                           "profile-extract", "profile-render", "profile-calibrate", "profile-query", "device-probe",
                           "load", "host-run"}) {
    // The search starts at the top of the help each time and takes the first mention. A summary
    // that names a later command, or contains a word such as "load" too early, would therefore
    // fail the order check.
    size_t at = help.out.find(name);
    // Stops the test here, because npos carried into `previous` would make every later comparison
    // fail as well.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, previous) << name;
    previous = at;
  }

  // The help of one command can be reached through `help` and a topic or through the command's own
  // -h; each is checked by a text from its arguments.
  auto command_help = run_cli({"help", "profile-calibrate"});
  EXPECT_EQ(command_help.status, 0);
  EXPECT_NE(command_help.out.find("Kernel/runtime build identity used to reject stale measurements"),
            std::string::npos);
  auto flag_help = run_cli({"profile-query", "-h"});
  EXPECT_EQ(flag_help.status, 0);
  EXPECT_NE(flag_help.out.find("Include the longest matching individual samples"), std::string::npos);
}

// "help" alone is the program's help; every command's line there carries a
// summary of what it does.
TEST(CommandLineBinary, HelpAloneListsEveryCommandWithItsSummary) {
  auto help = run_cli({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, run_cli({"--help"}).out);
  for (const std::string& line : tarn_testing::lines_of(help.out)) {
    // Command lines are indented by two spaces and followed by a name; an option line has a dash
    // there instead, and headings are not indented.
    if (!line.starts_with("  ") || line.starts_with("  -")) continue;
    std::string_view rest = std::string_view(line).substr(line.find_first_not_of(' '));
    // A name with nothing after it makes find return npos. The name then takes the whole rest, the
    // summary is empty, and the check below fails as it should.
    std::string_view name = rest.substr(0, rest.find(' '));
    std::string_view summary = rest.substr(name.size());
    EXPECT_NE(summary.find_first_not_of(' '), std::string_view::npos) << "no summary for " << name;
  }
  // One line is compared in full, so the padding after the name and a long summary staying on a
  // single line are part of what is checked.
  EXPECT_NE(help.out.find("  profile-calibrate           Collate profiled local work into a machine-readable "
                          "estimator database\n"),
            std::string::npos);

  // `help` is itself a subcommand, so it is a valid topic and prints its own help, not the
  // program's.
  auto help_of_help = run_cli({"help", "help"});
  EXPECT_EQ(help_of_help.status, 0);
  EXPECT_NE(help_of_help.out, help.out);
}

// The names of the command table's commands, in its order.
template <class... Records>
std::vector<std::string> table_names(std::type_identity<std::variant<Records...>>) {
  // The type_identity argument carries only the variant's type, so no record has to be built. The
  // pack expands in the variant's order, which is the table's.
  return {std::string(Records::definition.name)...};
}

// A command's help as CLI11 lays it out: each argument of its Positionals
// and Options sections with the description beside it (from column 30) or,
// when the argument's name is longer, on the lines below; and the lines of
// its Examples.
struct HelpLayout {
  struct Argument {
    std::string name;
    std::string description;
  };
  std::vector<Argument> arguments;
  std::vector<std::string> examples;
};

// Reads the help line by line and remembers the section of the last heading. A line without
// indentation, a blank one included, ends the section, so the entries of a section must follow its
// heading directly.
HelpLayout help_layout(const std::string& help) {
  // A zero-based offset: names take up offsets 0 to 29, and a description begins at 30.
  constexpr std::size_t description_column = 30;
  auto trimmed = [](std::string_view text) {
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::string();
    return std::string(text.substr(begin, text.find_last_not_of(' ') - begin + 1));
  };
  HelpLayout layout;
  enum class Section { Other, Arguments, Examples } section = Section::Other;
  for (const std::string& line : tarn_testing::lines_of(help)) {
    if (line == "Positionals:" || line == "Options:") {
      section = Section::Arguments;
    } else if (line == "Examples:") {
      section = Section::Examples;
    } else if (!line.starts_with("  ")) {
      section = Section::Other;
    } else if (section == Section::Examples) {
      layout.examples.push_back(trimmed(line));
    } else if (section == Section::Arguments) {
      // Text that begins at the description column or beyond has no name of its own and belongs to
      // the argument above.
      if (line.find_first_not_of(' ') >= description_column) {  // the description continues
        EXPECT_FALSE(layout.arguments.empty()) << line;
        // The guard keeps back() from being called on an empty list, since the EXPECT above
        // records a failure but does not stop.
        if (!layout.arguments.empty()) layout.arguments.back().description += " " + trimmed(line);
      } else if (line.size() > description_column && line[description_column - 1] == ' ') {
        // The space at offset 29 shows that the name ended before the column. A longer name has a
        // character there, so its whole line is taken as the name and the description comes from
        // the lines below.
        layout.arguments.push_back(
            {trimmed(line.substr(0, description_column)), trimmed(line.substr(description_column))});
      } else {
        layout.arguments.push_back({trimmed(line), ""});
      }
    }
  }
  // An argument whose name filled its line starts with an empty description, so the first
  // continuation leaves a space in front; this removes it.
  for (auto& argument : layout.arguments) argument.description = trimmed(argument.description);
  return layout;
}

// Every argument of every command of the table, and of `help`, says what
// it is; a default shows once, beside the name; every command ends its help
// with examples that parse into that command.
TEST(CommandLineBinary, EveryArgumentHasADescriptionAndEveryCommandExamples) {
  std::vector<std::string> names = table_names(std::type_identity<Command>{});
  // Guards against a table that comes out empty or short, in which case the loop below would pass
  // while checking little.
  ASSERT_GE(names.size(), 12u);
  // `help` is added by hand because it is registered beside the table and has no record in it.
  names.push_back("help");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto help = run_cli({name, "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const HelpLayout layout = help_layout(help.out);
    EXPECT_GE(layout.arguments.size(), 2u) << help.out;  // --help and at least one of the command's
    for (const auto& argument : layout.arguments) {
      EXPECT_NE(argument.description, "") << "no description for " << argument.name << "\n" << help.out;
      // A '=' in the name column marks a default that is shown there, so the description must not
      // state it a second time.
      if (argument.name.contains('=')) {
        EXPECT_FALSE(argument.description.contains("default")) << argument.name << ": " << argument.description;
      }
    }

    // Has to stop the test when there are no examples, since back() is called on the list just
    // below.
    ASSERT_FALSE(layout.examples.empty()) << "no example in\n" << help.out;
    EXPECT_LE(layout.examples.size(), 2u);
    EXPECT_TRUE(help.out.ends_with(layout.examples.back() + "\n")) << "the examples end the help";
    for (const std::string& example : layout.examples) {
      SCOPED_TRACE(example);
      std::vector<std::string> words;
      // Cuts the example at each space, and min makes the end of the text close the last word. For
      // "tarn-cli help load" the words end at 8, 13 and 18, and `at` becomes 19, past the size,
      // which ends the loop. Quotes mean nothing here, so an example cannot have an argument that
      // contains a space.
      for (std::size_t at = 0; at < example.size();) {
        const std::size_t end = std::min(example.find(' ', at), example.size());
        words.push_back(example.substr(at, end - at));
        at = end + 1;
      }
      ASSERT_GE(words.size(), 2u);
      EXPECT_EQ(words[0], "tarn-cli");
      EXPECT_EQ(words[1], name);
      // `help` prints and exits instead of yielding a record, so its example is run through the
      // binary and judged by status.
      if (name == "help") {
        EXPECT_EQ(run_cli({words.begin() + 1, words.end()}).status, 0);
        continue;
      }
      // The first word is dropped because parse() puts the program name in front itself.
      auto parsed = parse({words.begin() + 1, words.end()});
      ASSERT_TRUE(std::holds_alternative<Arguments>(parsed));
      // Takes the name from the type of the record that was filled, so an example that parses as a
      // different command is caught. The decay is needed because `record` is a const reference,
      // which has no members to name.
      const std::string_view parsed_name = std::visit(
          [](const auto& record) { return std::decay_t<decltype(record)>::definition.name; },
          std::get<Arguments>(parsed).command);
      EXPECT_EQ(parsed_name, name);
    }
  }

  auto program = run_cli({"--help"});
  const std::vector<std::string> lines = tarn_testing::lines_of(program.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Full documentation: README.md and docs/ in the source tree, or 'man tarn-cli' once installed.");
  // Together with the check above, this makes the documentation line the very end of the help,
  // with nothing after its newline.
  EXPECT_TRUE(program.out.ends_with(lines.back() + "\n"));
}

// A mistyped command or option is followed by the nearest valid one; one
// that is near nothing gets no guess.
TEST(CommandLineBinary, UsageErrorsSuggestTheNearestName) {
  // The whole of standard error is compared here, so the blank line, the suggestion's place and
  // the closing hint all count.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The closing hint names the command if one was recognised and the bare program if not. A
  // suggestion is made for the option's name alone: "--treshold=5" leads to --threshold without
  // the value, and "--limt 3" to --limit although the 3 is reported too.
  const std::vector<Case> cases = {
      {{"profile-qeury"},
       "error: unrecognized subcommand 'profile-qeury'\n  did you mean profile-query?\n\n"
       "For more information, try 'tarn-cli --help'.\n"},
      {{"help", "profile-qeury"},
       "error: unrecognized subcommand 'profile-qeury'\n  did you mean profile-query?\n\n"
       "For more information, try 'tarn-cli --help'.\n"},
      {{"profile-query", "x", "--limt", "3"},
       "error: The following arguments were not expected: --limt 3\n  did you mean --limit?\n\n"
       "For more information, try 'tarn-cli profile-query --help'.\n"},
      {{"profile-diff", "a", "b", "--treshold=5"},
       "error: The following argument was not expected: --treshold=5\n  did you mean --threshold?\n\n"
       "For more information, try 'tarn-cli profile-diff --help'.\n"},
      {{"--verison"},
       "error: The following argument was not expected: --verison\n  did you mean --version?\n\n"
       "For more information, try 'tarn-cli --help'.\n"},
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'\n\nFor more information, try 'tarn-cli --help'.\n"},
      {{"profile-query", "x", "--verbose"},
       "error: The following argument was not expected: --verbose\n\n"
       "For more information, try 'tarn-cli profile-query --help'.\n"},
      // A separator is not an argument nobody takes.
      {{"profile-query", "--"},
       "error: profile is required\n\nFor more information, try 'tarn-cli profile-query --help'.\n"},
      {{"profile-query", "x", "--", "y"},
       "error: The following argument was not expected: y\n\n"
       "For more information, try 'tarn-cli profile-query --help'.\n"},
  };
  for (const Case& c : cases) {
    auto result = run_cli(c.args);
    EXPECT_EQ(result.status, 2) << c.args[0];
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

TEST(CommandLineBinary, SdkComesFromEnvironment) {
  // Without --sdk and without the variable the command is incomplete.
  auto missing = run_cli({"kernel-compile", "k.vel"}, {.env = {{"VELMOR_SDK_ENABLED", std::nullopt}}});
  // An incomplete command is a usage error like the others, and its message has to name the option
  // that would complete it.
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--sdk"), std::string::npos);
}

}  // namespace
}  // namespace tarn_stack
