// ArgumentRegistry: how a command declares its arguments on the command line.
//
// Each call registers one argument: its name (or option names such as
// "-o,--output"), the value name shown in help and usage texts, and the
// field of the command's record that receives it. An option's default is
// written once, as the text a user would type: it is shown in help and, when
// the option is absent, parsed like a typed value.
//
// While the command line is parsed every value is only captured as text;
// `convert` then runs each argument's value parser in registration order, so
// every number is read the same way and a bad value is the usage error
// "invalid value 'TEXT' for '--option <VALUE>': MESSAGE".
//
// A help text is given where the argument is registered, never afterwards:
// one line saying what the argument is and its unit. The default is not
// repeated in it: the help shows it beside the option's name.
//
//   arguments.positional("objects", "OBJECTS", command.objects, "Device objects, linked in this order");
//   arguments.option("--base", "BASE", command.base,
//                    {.default_text = "0x4c000", .help = "Start address of the image"}, parse_u32);
//   arguments.repeated("--symbol", "SYMBOL", command.symbol, "An external symbol, NAME=ADDRESS", parse_symbol);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "value_parsers.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tarn_stack {

// Argument text to a value, or the message of a usage error.
template <class T>
using ValueParser = std::function<std::expected<T, std::string>(std::string_view)>;

// The parser of a value type unless an argument names another: unsigned
// numbers in decimal within the type's range; paths and strings as typed.
template <class T>
ValueParser<T> default_parser() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Path>) {
    return [](std::string_view text) -> std::expected<T, std::string> { return T(std::string(text)); };
  } else {
    static_assert(std::is_unsigned_v<T>, "give this argument a value parser");
    return [](std::string_view text) -> std::expected<T, std::string> {
      auto value = parse_decimal(text, std::numeric_limits<T>::max());
      if (!value) return std::unexpected(value.error());
      return static_cast<T>(*value);
    };
  }
}

// One value of an option with enumerated values, by its command-line name.
template <class T>
struct Choice {
  std::string_view name;
  T value;
};

// What a shell may offer as the value of an argument: a file name, one of
// the enumerated values, or nothing in particular.
struct ValueCompletion {
  bool path = false;
  std::vector<std::string> choices;
};

struct OptionSettings {
  bool required = false;
  // Parsed as if typed when the option is absent; shown in help.
  std::string_view default_text;
  // The environment variable that supplies the value of an absent option.
  std::string_view environment;
  std::string_view help;
};

class ArgumentRegistry {
 public:
  explicit ArgumentRegistry(CLI::App& command);
  ArgumentRegistry(const ArgumentRegistry&) = delete;
  ArgumentRegistry& operator=(const ArgumentRegistry&) = delete;

  // A required positional argument; positionals are taken in registration
  // order. A list takes one or more values.
  template <class T>
  void positional(std::string_view name, std::string_view value_name, T& field, std::string_view help = {});
  template <class T>
  void positional(std::string_view name, std::string_view value_name, std::vector<T>& field,
                  std::string_view help = {});

  // Every argument after a "--" separator, one value each, whatever it looks
  // like (an option's value "--" does not count as the separator). Without
  // a separator, a value in its place is a usage error; with one, stray
  // values before it are dropped.
  void trailing(std::string_view name, std::string_view value_name, std::vector<std::string>& field,
                std::string_view help);

  // An option with one value.
  template <class T>
  void option(std::string_view names, std::string_view value_name, T& field, OptionSettings settings = {},
              std::type_identity_t<ValueParser<T>> parser = default_parser<T>());
  // An option that may be absent; the field stays empty then.
  template <class T>
  void option(std::string_view names, std::string_view value_name, std::optional<T>& field,
              std::string_view help = {}, std::type_identity_t<ValueParser<T>> parser = default_parser<T>());
  // An option given any number of times, one value each; values stay in
  // command-line order.
  template <class T>
  void repeated(std::string_view names, std::string_view value_name, std::vector<T>& field,
                std::string_view help = {}, std::type_identity_t<ValueParser<T>> parser = default_parser<T>());
  // The same into a set: a value given twice counts once.
  template <class T>
  void repeated(std::string_view names, std::string_view value_name, std::set<T>& field, std::string_view help = {},
                std::type_identity_t<ValueParser<T>> parser = default_parser<T>());
  // An option without a value: true when given.
  void flag(std::string_view names, bool& field, std::string_view help = {});
  // An option with enumerated values; a wrong value is a usage error that
  // lists the possible ones, and the help text ends with that list, on a
  // line of its own. The
  // default is the name in `settings.default_text`; without one (and not
  // required), an absent option leaves the field as it is. `choices` is
  // kept, not copied: give a table that lives as long as the program.
  template <class T>
  void choice(std::string_view names, std::string_view value_name, T& field,
              std::type_identity_t<std::span<const Choice<T>>> choices, OptionSettings settings);
  // One that may be absent; the field stays empty then.
  template <class T>
  void choice(std::string_view names, std::string_view value_name, std::optional<T>& field,
              std::type_identity_t<std::span<const Choice<T>>> choices, std::string_view help = {});

  // For the command-line parser: whether `argument` is the name of one of
  // these options that take a value, so the argument after it is that value.
  bool takes_value(std::string_view argument) const;
  bool has_trailing() const { return trailing_field_ != nullptr; }
  // For tools that describe the command line (the shell completion): what
  // the value of `option`, one of these arguments, may be.
  ValueCompletion completion_of(const CLI::Option& option) const;

  // Fills every field from what was parsed, in registration order;
  // `after_separator` holds the arguments after "--" when there was one.
  // Returns the first usage error's message.
  std::optional<std::string> convert(std::optional<std::vector<std::string>> after_separator);

 private:
  using Conversion = std::function<std::optional<std::string>()>;
  struct Text {
    std::shared_ptr<std::string> value;
    CLI::Option* option;
  };
  struct Texts {
    std::shared_ptr<std::vector<std::string>> values;
    CLI::Option* option;
  };

  Text add_text(std::string_view names, std::string_view value_name, const OptionSettings& settings);
  Texts add_texts(std::string_view names, std::string_view value_name, bool positional, std::string_view help);
  static bool given(const CLI::Option* option);
  // "--base <BASE>": how usage errors name an option.
  static std::string shown_name(std::string_view names, std::string_view value_name);
  static std::string invalid_value(std::string_view text, std::string_view shown, std::string_view message);
  static std::string possible_values(std::span<const std::string_view> names);
  // Registers a choice option and returns its captured text; `values` are
  // the names the help text lists after `settings.help`.
  Text add_choice(std::string_view names, std::string_view value_name, std::span<const std::string_view> values,
                  OptionSettings settings);

  // Parses `text` into `field`; the usage error's message on failure.
  template <class T, class Field>
  static std::optional<std::string> parse_into(std::string_view text, Field& field, const ValueParser<T>& parser,
                                               std::string_view shown);
  // Converts each of a list's texts into `field` (a vector or a set), in
  // order.
  template <class T, class Container>
  void convert_each(Texts texts, Container& field, ValueParser<T> parser, std::string shown);
  template <class T>
  static std::vector<std::string_view> choice_names(std::span<const Choice<T>> choices);
  template <class T>
  static std::optional<T> find_choice(std::span<const Choice<T>> choices, std::string_view name);

  // Notes an argument whose values are paths.
  template <class T>
  void note_value(const CLI::Option* option) {
    if constexpr (std::is_same_v<T, Path>) completions_[option].path = true;
  }

  CLI::App& command_;
  std::vector<Conversion> conversions_;
  std::map<const CLI::Option*, ValueCompletion> completions_;
  std::set<std::string, std::less<>> value_options_;
  std::vector<std::string>* trailing_field_ = nullptr;
  std::shared_ptr<std::vector<std::string>> trailing_before_separator_;
};

template <class T, class Field>
std::optional<std::string> ArgumentRegistry::parse_into(std::string_view text, Field& field,
                                                        const ValueParser<T>& parser, std::string_view shown) {
  auto value = parser(text);
  if (!value) return invalid_value(text, shown, value.error());
  field = std::move(*value);
  return std::nullopt;
}

template <class T, class Container>
void ArgumentRegistry::convert_each(Texts texts, Container& field, ValueParser<T> parser, std::string shown) {
  note_value<T>(texts.option);
  conversions_.push_back([texts, &field, parser = std::move(parser), shown]() -> std::optional<std::string> {
    field.clear();
    for (const std::string& text : *texts.values) {
      std::optional<T> value;
      if (auto error = parse_into(text, value, parser, shown)) return error;
      field.insert(field.end(), std::move(*value));
    }
    return std::nullopt;
  });
}

template <class T>
void ArgumentRegistry::positional(std::string_view name, std::string_view value_name, T& field,
                                  std::string_view help) {
  Text text = add_text(name, value_name, {.required = true, .help = help});
  note_value<T>(text.option);
  conversions_.push_back([text, &field, parser = default_parser<T>(),
                          shown = std::string(name)]() { return parse_into(*text.value, field, parser, shown); });
}

template <class T>
void ArgumentRegistry::positional(std::string_view name, std::string_view value_name, std::vector<T>& field,
                                  std::string_view help) {
  convert_each(add_texts(name, value_name, true, help), field, default_parser<T>(), std::string(name));
}

template <class T>
void ArgumentRegistry::option(std::string_view names, std::string_view value_name, T& field, OptionSettings settings,
                              std::type_identity_t<ValueParser<T>> parser) {
  Text text = add_text(names, value_name, settings);
  note_value<T>(text.option);
  conversions_.push_back([text, &field, parser = std::move(parser), default_text = std::string(settings.default_text),
                          shown = shown_name(names, value_name)]() -> std::optional<std::string> {
    if (given(text.option)) return parse_into(*text.value, field, parser, shown);
    if (default_text.empty()) return std::nullopt;
    return parse_into(default_text, field, parser, shown);
  });
}

template <class T>
void ArgumentRegistry::option(std::string_view names, std::string_view value_name, std::optional<T>& field,
                              std::string_view help, std::type_identity_t<ValueParser<T>> parser) {
  Text text = add_text(names, value_name, {.help = help});
  note_value<T>(text.option);
  conversions_.push_back([text, &field, parser = std::move(parser),
                          shown = shown_name(names, value_name)]() -> std::optional<std::string> {
    if (!given(text.option)) return std::nullopt;
    return parse_into(*text.value, field, parser, shown);
  });
}

template <class T>
void ArgumentRegistry::repeated(std::string_view names, std::string_view value_name, std::vector<T>& field,
                                std::string_view help, std::type_identity_t<ValueParser<T>> parser) {
  convert_each(add_texts(names, value_name, false, help), field, std::move(parser), shown_name(names, value_name));
}

template <class T>
void ArgumentRegistry::repeated(std::string_view names, std::string_view value_name, std::set<T>& field,
                                std::string_view help, std::type_identity_t<ValueParser<T>> parser) {
  convert_each(add_texts(names, value_name, false, help), field, std::move(parser), shown_name(names, value_name));
}

template <class T>
std::vector<std::string_view> ArgumentRegistry::choice_names(std::span<const Choice<T>> choices) {
  std::vector<std::string_view> names;
  for (const Choice<T>& choice : choices) names.push_back(choice.name);
  return names;
}

template <class T>
std::optional<T> ArgumentRegistry::find_choice(std::span<const Choice<T>> choices, std::string_view name) {
  for (const Choice<T>& choice : choices)
    if (choice.name == name) return choice.value;
  return std::nullopt;
}

template <class T>
void ArgumentRegistry::choice(std::string_view names, std::string_view value_name, T& field,
                              std::type_identity_t<std::span<const Choice<T>>> choices, OptionSettings settings) {
  const std::vector<std::string_view> values = choice_names(choices);
  Text text = add_choice(names, value_name, values, settings);
  conversions_.push_back([text, &field, choices, default_name = std::string(settings.default_text),
                          possible = possible_values(values),
                          shown = shown_name(names, value_name)]() -> std::optional<std::string> {
    if (!given(text.option) && default_name.empty()) return std::nullopt;
    std::string_view typed = given(text.option) ? std::string_view(*text.value) : default_name;
    std::optional<T> value = find_choice(choices, typed);
    if (!value) return invalid_value(typed, shown, "possible values: " + possible);
    field = *value;
    return std::nullopt;
  });
}

template <class T>
void ArgumentRegistry::choice(std::string_view names, std::string_view value_name, std::optional<T>& field,
                              std::type_identity_t<std::span<const Choice<T>>> choices, std::string_view help) {
  const std::vector<std::string_view> values = choice_names(choices);
  Text text = add_choice(names, value_name, values, {.help = help});
  conversions_.push_back([text, &field, choices, possible = possible_values(values),
                          shown = shown_name(names, value_name)]() -> std::optional<std::string> {
    if (!given(text.option)) return std::nullopt;
    std::optional<T> value = find_choice(choices, *text.value);
    if (!value) return invalid_value(*text.value, shown, "possible values: " + possible);
    field = *value;
    return std::nullopt;
  });
}

}  // namespace tarn_stack
