// Writes the completion as three generated lookup functions (the options of
// a command, what an option's value is, what a positional argument is) and
// one fixed completion function that walks the words typed so far: the
// first word that is not an option is the command; after it, an option
// that takes a value consumes the next word ("--group-by kind", and
// "--group-by = kind" as bash splits "--group-by=kind"), every other word
// that is not an option is the next positional argument, and after "--"
// every word is one.
//
// What a value can be is one word: "file", "command", "text" (nothing to
// offer), or "choice" followed by the enumerated values.
#include "bash_completion.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "argument_registry.h"

namespace tarn_command_line_docs {
namespace {

using tarn_stack::DescribedCommand;

struct Option {
  std::vector<std::string> names;  // "-o", "--output"
  std::string value;               // empty for a flag
};

struct Command {
  std::string name;
  std::vector<Option> options;
  std::vector<std::string> positionals;  // what each one is, in order
  bool last_is_list = false;             // the last positional takes every remaining word
};

// What a shell may offer for `option`'s value. A command without a registry
// is one the parser adds itself (`help`): its argument names a command.
std::string value_kind(const CLI::Option& option, const DescribedCommand& command) {
  if (!command.arguments) return "command";
  tarn_stack::ValueCompletion completion = command.arguments->completion_of(option);
  if (!completion.choices.empty()) return fmt::format("choice {}", fmt::join(completion.choices, " "));
  return completion.path ? "file" : "text";
}

std::vector<Option> options_of(const CLI::App& app, const DescribedCommand* command) {
  std::vector<Option> options;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional()) continue;
    Option described;
    for (const std::string& name : option->get_snames()) described.names.push_back("-" + name);
    for (const std::string& name : option->get_lnames()) described.names.push_back("--" + name);
    if (option->get_items_expected_max() > 0 && command) described.value = value_kind(*option, *command);
    options.push_back(std::move(described));
  }
  return options;
}

Command command_of(const DescribedCommand& described) {
  Command command{.name = described.command.get_name(), .options = options_of(described.command, &described)};
  for (const CLI::Option* option : described.command.get_options()) {
    if (!option->get_positional()) continue;
    command.positionals.push_back(value_kind(*option, described));
    command.last_is_list = option->get_items_expected_max() > 1;
  }
  return command;
}

// Every name goes into the script unquoted inside single-quoted patterns and
// word lists; a name that is not a plain word would break it.
bool plain_word(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string option_names(const std::vector<Option>& options) {
  std::vector<std::string> names;
  for (const Option& option : options) names.insert(names.end(), option.names.begin(), option.names.end());
  return fmt::format("{}", fmt::join(names, " "));
}

std::string commands_function(const std::vector<Command>& commands, const std::vector<Option>& program_options) {
  std::vector<std::string> names;
  for (const Command& command : commands) names.push_back(command.name);
  return fmt::format(
      "# The commands, and the options of the program itself.\n"
      "_tarn_cli_commands() {{ echo '{}'; }}\n"
      "_tarn_cli_program_options() {{ echo '{}'; }}\n",
      fmt::join(names, " "), option_names(program_options));
}

std::string options_function(const std::vector<Command>& commands) {
  std::string text = "# The options of command $1.\n_tarn_cli_options() {\n  case $1 in\n";
  for (const Command& command : commands)
    text += fmt::format("    '{}') echo '{}' ;;\n", command.name, option_names(command.options));
  return text + "  esac\n}\n";
}

std::string values_function(const std::vector<Command>& commands) {
  std::string text = "# What the value of option $2 of command $1 is; nothing for a flag.\n"
                     "_tarn_cli_value() {\n  case \"$1 $2\" in\n";
  for (const Command& command : commands) {
    for (const Option& option : command.options) {
      if (option.value.empty()) continue;
      std::vector<std::string> patterns;
      for (const std::string& name : option.names) patterns.push_back(fmt::format("'{} {}'", command.name, name));
      text += fmt::format("    {}) echo '{}' ;;\n", fmt::join(patterns, "|"), option.value);
    }
  }
  return text + "  esac\n}\n";
}

std::string positionals_function(const std::vector<Command>& commands) {
  std::string text = "# What positional argument $2 (from 0) of command $1 is.\n"
                     "_tarn_cli_positional() {\n  case $1 in\n";
  for (const Command& command : commands) {
    if (command.positionals.empty()) continue;
    std::string cases;
    for (std::size_t index = 0; index < command.positionals.size(); ++index) {
      const bool rest = command.last_is_list && index + 1 == command.positionals.size();
      cases += fmt::format("{}) echo '{}' ;; ", rest ? "*" : std::to_string(index), command.positionals[index]);
    }
    text += fmt::format("    '{}') case $2 in {}esac ;;\n", command.name, cases);
  }
  return text + "  esac\n}\n";
}

constexpr std::string_view completion_function = R"bash(# Completes the word at COMP_CWORD of COMP_WORDS.
_tarn_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]} word command= pending= separated= position=0 kind= prefix= i
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -z $command ]]; then
      [[ $word == -* ]] || command=$word
    elif [[ -n $pending ]]; then
      [[ $word == = ]] || pending=
    elif [[ -n $separated || $word != -* || $word == - ]]; then
      ((position++))
    elif [[ $word == -- ]]; then
      separated=1
    elif [[ $word != *=* && -n $(_tarn_cli_value "$command" "$word") ]]; then
      pending=$word
    fi
  done

  if [[ -z $command ]]; then
    kind="choice $(_tarn_cli_commands)"
    [[ $cur == -* ]] && kind="choice $(_tarn_cli_program_options)"
  elif [[ -n $pending ]]; then
    [[ $cur == = ]] && cur=
    kind=$(_tarn_cli_value "$command" "$pending")
  elif [[ -z $separated && $cur == --*=* ]]; then
    prefix=${cur%%=*}=
    kind=$(_tarn_cli_value "$command" "${cur%%=*}")
    cur=${cur#*=}
  elif [[ -z $separated && $cur == -* ]]; then
    kind="choice $(_tarn_cli_options "$command")"
  else
    kind=$(_tarn_cli_positional "$command" "$position")
  fi

  case $kind in
    file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    command) mapfile -t COMPREPLY < <(compgen -W "$(_tarn_cli_commands)" -- "$cur") ;;
    choice\ *) mapfile -t COMPREPLY < <(compgen -W "${kind#choice }" -- "$cur") ;;
  esac
  [[ -z $prefix ]] || COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
  return 0
}
complete -F _tarn_cli tarn-cli
)bash";

std::expected<void, std::string> check_words(const std::vector<Command>& commands,
                                             const std::vector<Option>& program_options) {
  auto check = [](std::string_view word) -> std::expected<void, std::string> {
    if (plain_word(word)) return {};
    return std::unexpected(fmt::format("'{}' is not a plain word a completion script can hold", word));
  };
  // A value's kind: its words, the enumerated values among them.
  auto check_kind = [&](std::string_view kind) -> std::expected<void, std::string> {
    for (std::size_t start = 0; start < kind.size();) {
      std::size_t end = std::min(kind.find(' ', start), kind.size());
      if (auto ok = check(kind.substr(start, end - start)); !ok) return ok;
      start = end + 1;
    }
    return {};
  };
  for (const Option& option : program_options)
    for (const std::string& name : option.names)
      if (auto ok = check(name); !ok) return ok;
  for (const Command& command : commands) {
    if (auto ok = check(command.name); !ok) return ok;
    for (const Option& option : command.options) {
      for (const std::string& name : option.names)
        if (auto ok = check(name); !ok) return ok;
      if (auto ok = check_kind(option.value); !ok) return ok;
    }
    for (const std::string& positional : command.positionals)
      if (auto ok = check_kind(positional); !ok) return ok;
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> bash_completion(const CLI::App& program,
                                                        std::span<const DescribedCommand> described) {
  std::vector<Command> commands;
  for (const DescribedCommand& command : described) commands.push_back(command_of(command));
  const std::vector<Option> program_options = options_of(program, nullptr);
  if (auto ok = check_words(commands, program_options); !ok) return std::unexpected(ok.error());

  std::string script =
      "# Bash completion of tarn-cli: its commands, each command's options, the values of options with\n"
      "# enumerated values, and file names where an argument is a file. Written from the program's\n"
      "# command table when it is built.\n\n";
  script += commands_function(commands, program_options) + "\n";
  script += options_function(commands) + "\n";
  script += values_function(commands) + "\n";
  script += positionals_function(commands) + "\n";
  script += completion_function;
  return script;
}

}  // namespace tarn_command_line_docs
