// Builds the CLI11 application from the command table: one subcommand per
// record, registered by its definition (its help ending with the
// definition's examples), plus `help`. CLI11 checks the shape of the command
// line (commands, option names, counts, required arguments); the chosen
// command's registry then converts the captured texts into its record.
// Help and version go to standard output with status 0, usage errors to
// standard error with status 2; a mistyped command or option is followed by
// the nearest valid one (nearest_name.h).
#include "command_line.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "argument_registry.h"
#include "nearest_name.h"

namespace tarn_stack {
namespace {

// One command of the table as registered: its subcommand, its registry, and
// how its filled record becomes the parsed Command.
struct RegisteredCommand {
  CLI::App* subcommand;
  std::unique_ptr<ArgumentRegistry> arguments;
  std::function<Command()> take;
};

// Every record of the table, filled in place while parsing.
template <class Variant>
struct RecordsOf;
template <class... Records>
struct RecordsOf<std::variant<Records...>> {
  using type = std::tuple<Records...>;
};
using Records = RecordsOf<Command>::type;

// "Examples:" and each example line indented, as the help's footer.
std::string examples_footer(std::string_view examples) {
  if (examples.empty()) return {};
  std::string footer = "Examples:";
  for (std::string_view rest = examples; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    footer += fmt::format("\n  {}", rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return footer;
}

// What follows a command's arguments in its help: its details, then its
// examples.
std::string command_footer(std::string_view details, std::string_view examples) {
  std::string footer(details);
  const std::string listed = examples_footer(examples);
  if (!footer.empty() && !listed.empty()) footer += "\n\n";
  return footer + listed;
}

template <std::size_t... Index>
std::vector<RegisteredCommand> register_commands(CLI::App& app, Records& records, std::index_sequence<Index...>) {
  std::vector<RegisteredCommand> commands;
  auto add = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    using Record = std::tuple_element_t<I, Records>;
    const CommandDefinition<Record>& definition = Record::definition;
    CLI::App* subcommand = app.add_subcommand(std::string(definition.name), std::string(definition.summary));
    subcommand->footer(command_footer(definition.details, definition.examples));
    auto arguments = std::make_unique<ArgumentRegistry>(*subcommand);
    Record& record = std::get<I>(records);
    definition.add_arguments(*arguments, record);
    commands.push_back({subcommand, std::move(arguments), [&record] { return Command(std::move(record)); }});
  };
  (add(std::integral_constant<std::size_t, Index>{}), ...);
  return commands;
}

int print_usage_error(const std::string& message, const CLI::App* subcommand,
                      const std::optional<std::string>& suggestion = std::nullopt) {
  std::cerr << "error: " << message << "\n";
  if (suggestion) std::cerr << "  did you mean " << *suggestion << "?\n";
  std::cerr << "\n";
  std::cerr << "For more information, try '"
            << (subcommand ? "tarn-cli " + subcommand->get_name() + " " : "tarn-cli ") << "--help'.\n";
  return 2;
}

// The names a mistyped command may have meant: every command and `help`.
std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* subcommand : app.get_subcommands({})) names.push_back(subcommand->get_name());
  return names;
}

// The option names of `command` ("-o", "--output", "--help", ...).
std::vector<std::string> option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// The arguments `command` was given and does not take, in command-line
// order; a "--" separator is not one of them.
std::vector<std::string> unexpected_arguments(const CLI::App& command) {
  std::vector<std::string> extras = command.remaining();
  std::erase(extras, "--");
  return extras;
}

// The usage error for the arguments that `command` was given and does not
// take (there are some), in their command-line order (CLI11's own message
// lists them backwards), with the option the first unknown one may have
// meant.
int print_unexpected_arguments(const CLI::App& command, const CLI::App* subcommand) {
  const std::vector<std::string> extras = unexpected_arguments(command);
  std::optional<std::string> suggestion;
  for (const std::string& extra : extras) {
    if (extra.size() < 2 || extra[0] != '-') continue;
    suggestion = nearest_name(extra.substr(0, extra.find('=')), option_names(command));
    break;
  }
  return print_usage_error(fmt::format("The following argument{} not expected: {}",
                                       extras.size() > 1 ? "s were" : " was", fmt::join(extras, " ")),
                           subcommand, suggestion);
}

// The innermost subcommand CLI11 parsed, if any.
CLI::App* parsed_subcommand(CLI::App& app) {
  CLI::App* last = nullptr;
  for (CLI::App* candidate : app.get_subcommands()) last = candidate;
  return last;
}

// The program's parser: every command of the table, then `help`. A parse
// fills the records and the help topic.
struct Parser {
  CLI::App app{"Low-level Kelvara TARN tools", "tarn-cli"};
  std::unique_ptr<Records> records = std::make_unique<Records>();
  std::vector<RegisteredCommand> commands;
  std::string help_topic;
  CLI::App* help = nullptr;

  Parser() {
    app.set_version_flag("-V,--version", "tarn-cli " TARN_CLI_VERSION);
    app.footer(
        "Run 'tarn-cli help COMMAND' for the arguments of a command.\n"
        "Full documentation: README.md and docs/ in the source tree, or 'man tarn-cli' once installed.");
    app.require_subcommand(1);
    app.fallthrough(false);
    commands = register_commands(app, *records, std::make_index_sequence<std::tuple_size_v<Records>>{});
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("command", help_topic, "The command whose help to print")->type_name("COMMAND");
    help->footer(examples_footer("tarn-cli help profile-query"));
  }
};

}  // namespace

void describe_command_line(const DescribeCommandLine& describe) {
  Parser parser;
  std::vector<DescribedCommand> commands;
  for (const RegisteredCommand& registered : parser.commands)
    commands.push_back({*registered.subcommand, registered.arguments.get()});
  commands.push_back({*parser.help, nullptr});
  describe(parser.app, commands);
}

std::variant<Arguments, ParseExit> parse_command_line(int argc, char** argv) {
  Parser parser;
  CLI::App& app = parser.app;
  std::vector<RegisteredCommand>& commands = parser.commands;
  std::string& help_topic = parser.help_topic;
  CLI::App* help = parser.help;

  if (argc <= 1) {
    std::cerr << app.help();
    return ParseExit{2};
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  const auto named = std::find_if(commands.begin(), commands.end(), [&](const RegisteredCommand& command) {
    return command.subcommand->get_name() == args.front();
  });
  if (!args.front().starts_with("-") && named == commands.end() && args.front() != help->get_name())
    return ParseExit{print_usage_error(fmt::format("unrecognized subcommand '{}'", args.front()), nullptr,
                                       nearest_name(args.front(), command_names(app)))};

  // A command with trailing arguments takes everything after the first "--"
  // that is not the value of one of its options, whatever it looks like.
  std::optional<std::vector<std::string>> after_separator;
  if (named != commands.end() && named->arguments->has_trailing()) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--" && !named->arguments->takes_value(args[i - 1])) {
        after_separator.emplace(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        args.resize(i);
        break;
      }
    }
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes a reversed vector

  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    CLI::App* subcommand = parsed_subcommand(app);
    std::cout << (subcommand ? subcommand->help() : app.help());
    return ParseExit{0};
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return ParseExit{0};
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n";
    return ParseExit{0};
  } catch (const CLI::ParseError& error) {
    // Arguments nobody takes are what went wrong, whatever CLI11 then found
    // missing because of them (`tarn-cli --verison`: "a subcommand is
    // required"). Those before the command are the program's.
    CLI::App* subcommand = parsed_subcommand(app);
    if (subcommand && !unexpected_arguments(*subcommand).empty())
      return ParseExit{print_unexpected_arguments(*subcommand, subcommand)};
    if (!unexpected_arguments(app).empty()) return ParseExit{print_unexpected_arguments(app, subcommand)};
    return ParseExit{print_usage_error(error.what(), subcommand)};
  }

  if (help->parsed()) {
    if (help_topic.empty()) {
      // The program's help, as --help prints it (app.help() would now show
      // the help of the parsed `help` command).
      std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return ParseExit{0};
    }
    try {
      std::cout << app.get_subcommand(help_topic)->help();
      return ParseExit{0};
    } catch (const CLI::OptionNotFound&) {
      return ParseExit{print_usage_error(fmt::format("unrecognized subcommand '{}'", help_topic), nullptr,
                                         nearest_name(help_topic, command_names(app)))};
    }
  }

  CLI::App* chosen = parsed_subcommand(app);
  const auto found = std::find_if(commands.begin(), commands.end(),
                                  [&](const RegisteredCommand& command) { return command.subcommand == chosen; });
  if (found == commands.end()) return ParseExit{print_usage_error("a subcommand is required", nullptr)};
  if (auto error = found->arguments->convert(std::move(after_separator)))
    return ParseExit{print_usage_error(*error, chosen)};
  return Arguments{found->take()};
}

}  // namespace tarn_stack
