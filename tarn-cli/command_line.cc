// Builds the CLI11 application from the command table: one subcommand per
// record, registered by its definition, plus `help`. CLI11 checks the shape
// of the command line (commands, option names, counts, required arguments);
// the chosen command's registry then converts the captured texts into its
// record. Help and version go to standard output with status 0, usage
// errors to standard error with status 2.
#include "command_line.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "argument_registry.h"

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

template <std::size_t... Index>
std::vector<RegisteredCommand> register_commands(CLI::App& app, Records& records, std::index_sequence<Index...>) {
  std::vector<RegisteredCommand> commands;
  auto add = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    using Record = std::tuple_element_t<I, Records>;
    const CommandDefinition<Record>& definition = Record::definition;
    CLI::App* subcommand = app.add_subcommand(std::string(definition.name), std::string(definition.summary));
    if (!definition.epilogue.empty()) subcommand->footer(std::string(definition.epilogue));
    auto arguments = std::make_unique<ArgumentRegistry>(*subcommand);
    Record& record = std::get<I>(records);
    definition.add_arguments(*arguments, record);
    commands.push_back({subcommand, std::move(arguments), [&record] { return Command(std::move(record)); }});
  };
  (add(std::integral_constant<std::size_t, Index>{}), ...);
  return commands;
}

int print_usage_error(const std::string& message, const CLI::App* subcommand) {
  std::cerr << "error: " << message << "\n\n";
  std::cerr << "For more information, try '"
            << (subcommand ? "tarn-cli " + subcommand->get_name() + " " : "tarn-cli ") << "--help'.\n";
  return 2;
}

// The innermost subcommand CLI11 parsed, if any.
CLI::App* parsed_subcommand(CLI::App& app) {
  CLI::App* last = nullptr;
  for (CLI::App* candidate : app.get_subcommands()) last = candidate;
  return last;
}

}  // namespace

std::variant<Arguments, ParseExit> parse_command_line(int argc, char** argv) {
  CLI::App app("Low-level Kelvara TARN tools", "tarn-cli");
  app.set_version_flag("-V,--version", "tarn-cli " TARN_CLI_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);

  auto records = std::make_unique<Records>();
  std::vector<RegisteredCommand> commands =
      register_commands(app, *records, std::make_index_sequence<std::tuple_size_v<Records>>{});

  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("command", help_topic)->type_name("COMMAND");

  if (argc <= 1) {
    std::cerr << app.help();
    return ParseExit{2};
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  const auto named = std::find_if(commands.begin(), commands.end(), [&](const RegisteredCommand& command) {
    return command.subcommand->get_name() == args.front();
  });
  if (!args.front().starts_with("-") && named == commands.end() && args.front() != help->get_name())
    return ParseExit{print_usage_error(fmt::format("unrecognized subcommand '{}'", args.front()), nullptr)};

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
    return ParseExit{print_usage_error(error.what(), parsed_subcommand(app))};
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
      return ParseExit{print_usage_error(fmt::format("unrecognized subcommand '{}'", help_topic), nullptr)};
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
