// ArgumentRegistry on top of CLI11: every argument is registered with CLI11
// as text (one string, or a list of strings) and typed only by `convert`.
#include "argument_registry.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace tarn_stack {

// Registers a command's arguments with CLI11 as plain text and turns that text into typed fields
// in a second pass. Each add function gives CLI11 a heap-held string or list to fill, and returns
// it with its option; the templates in the header capture both in a conversion that `convert`
// runs. So registration comes first, then CLI11's parsing, then `convert`, with the registry, the
// command and the fields alive throughout. Flags bypass this pass.
ArgumentRegistry::ArgumentRegistry(CLI::App& command) : command_(command) {}

ArgumentRegistry::Text ArgumentRegistry::add_text(std::string_view names, std::string_view value_name,
                                                  const OptionSettings& settings) {
  // CLI11 keeps a reference to this string, so it is shared with the conversion that later reads
  // it.
  auto value = std::make_shared<std::string>();
  CLI::Option* option = command_.add_option(std::string(names), *value, std::string(settings.help));
  option->type_name(std::string(value_name));
  if (settings.required) option->required();
  // Only sets what help displays; the conversion parses the default text itself when `given` is
  // false.
  if (!settings.default_text.empty()) option->default_str(std::string(settings.default_text));
  if (!settings.environment.empty()) option->envname(std::string(settings.environment));
  if (!option->get_positional()) {
    // CLI11 returns names without dashes; they are put back so `takes_value` can compare arguments
    // as typed.
    for (const std::string& name : option->get_snames()) value_options_.insert("-" + name);
    for (const std::string& name : option->get_lnames()) value_options_.insert("--" + name);
  }
  return {value, option};
}

ArgumentRegistry::Texts ArgumentRegistry::add_texts(std::string_view names, std::string_view value_name,
                                                    bool positional, std::string_view help) {
  auto values = std::make_shared<std::vector<std::string>>();
  CLI::Option* option =
      command_.add_option(std::string(names), *values, std::string(help))->type_name(std::string(value_name));
  if (positional) {
    option->required();
  } else {
    // One value per occurrence, so in `--symbol A B` B is left for a positional; `take_all` keeps
    // the values of repeated occurrences.
    option->allow_extra_args(false)->take_all();
    for (const std::string& name : option->get_snames()) value_options_.insert("-" + name);
    for (const std::string& name : option->get_lnames()) value_options_.insert("--" + name);
  }
  return {values, option};
}

ArgumentRegistry::Text ArgumentRegistry::add_choice(std::string_view names, std::string_view value_name,
                                                    std::span<const std::string_view> values,
                                                    OptionSettings settings) {
  std::string listed = fmt::format("[possible values: {}]", possible_values(values));
  // On a line of its own, so the help stays narrow.
  std::string help = settings.help.empty() ? std::move(listed) : fmt::format("{}\n{}", settings.help, listed);
  // `settings.help` is a view of the local `help`, which lives until `add_text` has copied it.
  settings.help = help;
  Text text = add_text(names, value_name, settings);
  completions_[text.option].choices.assign(values.begin(), values.end());
  return text;
}

void ArgumentRegistry::trailing(std::string_view name, std::string_view value_name, std::vector<std::string>& field,
                                std::string_view help) {
  // Catches values typed without a separator, so that `convert` can reject them.
  trailing_before_separator_ = std::make_shared<std::vector<std::string>>();
  command_.add_option(std::string(name), *trailing_before_separator_)
      ->type_name(std::string(value_name))
      ->description(std::string(help));
  trailing_field_ = &field;
}

void ArgumentRegistry::flag(std::string_view names, bool& field, std::string_view help) {
  // CLI11 writes the flag straight into the field, so an absent flag needs its value here.
  field = false;
  command_.add_flag(std::string(names), field, std::string(help));
}

// Matches whole names only: `--base=5` is not found, as its value is not the next argument.
bool ArgumentRegistry::takes_value(std::string_view argument) const { return value_options_.contains(argument); }

std::optional<std::string> ArgumentRegistry::convert(std::optional<std::vector<std::string>> after_separator) {
  if (trailing_field_) {
    // With a separator, what follows it is the whole list.
    if (after_separator)
      *trailing_field_ = std::move(*after_separator);
    else if (!trailing_before_separator_->empty())
      return fmt::format("unexpected argument '{}' found", trailing_before_separator_->front());
  }
  // Stops at the first error, leaving fields converted earlier already written.
  for (const Conversion& conversion : conversions_)
    if (auto error = conversion()) return error;
  return std::nullopt;
}

ValueCompletion ArgumentRegistry::completion_of(const CLI::Option& option) const {
  auto found = completions_.find(&option);
  return found == completions_.end() ? ValueCompletion{} : found->second;
}

// A value taken from the environment variable counts too, so it wins over the default text.
bool ArgumentRegistry::given(const CLI::Option* option) { return option->count() > 0; }

std::string ArgumentRegistry::shown_name(std::string_view names, std::string_view value_name) {
  // "-o,--output" yields "--output"; without a comma, `npos + 1` wraps to 0 and the whole name is
  // kept.
  std::string_view last = names.substr(names.rfind(',') + 1);
  return fmt::format("{} <{}>", last, value_name);
}

std::string ArgumentRegistry::invalid_value(std::string_view text, std::string_view shown, std::string_view message) {
  return fmt::format("invalid value '{}' for '{}': {}", text, shown, message);
}

std::string ArgumentRegistry::possible_values(std::span<const std::string_view> names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace tarn_stack
