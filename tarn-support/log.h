// The logging facade.
//
// Libraries emit structured events (level, target, message, named fields);
// the front end installs one sink and one level filter for the whole process.
// Until then nothing is written. Every field says whether its value is shown
// in display form (bare) or debug form (strings quoted and escaped).
//
//   if (tarn_log::enabled(tarn_log::Level::Trace, "tarn_driver"))
//     tarn_log::emit(tarn_log::Level::Trace, "tarn_driver", "mark cleared",
//                    {tarn_log::display("register", reg)});
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn_log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

enum class Form : std::uint8_t { Display, Debug };

using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string name;
  Value value;
  Form form = Form::Display;
};

template <class T>
Value to_value(T&& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool>)
    return Value(value);
  else if constexpr (std::signed_integral<U>)
    return Value(static_cast<std::int64_t>(value));
  else if constexpr (std::unsigned_integral<U>)
    return Value(static_cast<std::uint64_t>(value));
  else if constexpr (std::floating_point<U>)
    return Value(static_cast<double>(value));
  else
    return Value(std::string(std::forward<T>(value)));
}

template <class T>
Field display(std::string name, T&& value) {
  return Field{std::move(name), to_value(std::forward<T>(value)), Form::Display};
}

template <class T>
Field debug(std::string name, T&& value) {
  return Field{std::move(name), to_value(std::forward<T>(value)), Form::Debug};
}

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>& fields;
};

// A level filter: a default level and per-target overrides.
struct Filter {
  Level default_level = Level::Info;
  std::map<std::string, Level, std::less<>> targets;

  bool allows(Level level, std::string_view target) const;

  // Parses "info", "warn,tarn_driver=trace", "tarn_elf=debug", "off"...
  // Directives are separated by commas; each is a level name or
  // TARGET=LEVEL. Level names are case-insensitive. Empty directives are
  // ignored. Returns nothing when any directive is malformed.
  static std::optional<Filter> parse(std::string_view text);
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Text lines: "2026-01-02T03:04:05.000006Z  INFO message name=value".
std::unique_ptr<Sink> make_text_sink(std::FILE* out, bool colour);
// JSON lines: {"timestamp":...,"level":"INFO","fields":{"message":...}}.
std::unique_ptr<Sink> make_json_sink(std::FILE* out);

// Installs the process-wide sink and filter; later calls replace them.
void install(std::unique_ptr<Sink> sink, Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

// The text shown for a field value in text lines: debug strings quoted,
// display strings with control characters escaped (tarn_support::escaped).
std::string format_value(const Field& field);

}  // namespace tarn_log
