// The installed sink and filter, the filter syntax, and the text and JSON
// line formats.
#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text.h"

namespace tarn_log {
namespace {

// A null sink means logging is off: enabled and emit test it before they look at the filter.
struct Logger {
  std::unique_ptr<Sink> sink;
  Filter filter;
};

// The instance is built on the first call, so code that logs while other files' statics are being
// initialised still finds a constructed Logger.
Logger& logger() {
  static Logger instance;
  return instance;
}

// Matches whole words in any letter case, so "Warn" is accepted while "warning" and "" give
// nullopt. The cast to unsigned char is needed because tolower is undefined for negative char
// values.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Rejecting the empty name makes a directive such as "=info" fail in Filter::parse instead of
// storing a level under "".
bool is_target_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string timestamp_now() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Seconds and fraction come from one clock reading, so they always belong together: 1500000
  // microseconds give second 1 and the fraction .500000.
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc;
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1000000);
}

// The result is a view into the caller's text. Text that is all whitespace comes back empty, which
// Filter::parse treats as a directive to skip.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

class TextSink final : public Sink {
 public:
  TextSink(std::FILE* out, bool colour) : out_(out), colour_(colour) {}

  // The line is assembled in full and handed over in one fwrite, then flushed so that it does not
  // sit in the stdio buffer if the process dies.
  void write(const Event& event) override {
    std::string line;
    std::string_view name = level_name(event.level);
    if (colour_) {
      // The width applies to the level name alone, with the colour codes outside it, so " INFO"
      // and "ERROR" line up with or without colour.
      line = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m ", timestamp_now(), level_colour(event.level), name);
    } else {
      line = fmt::format("{} {:>5} ", timestamp_now(), name);
    }
    line += event.message;
    for (const Field& field : event.fields) {
      line += ' ';
      if (colour_)
        line += fmt::format("\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m", field.name);
      else
        line += field.name + '=';
      line += format_value(field);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  static std::string_view level_colour(Level level) {
    switch (level) {
      case Level::Error: return "\x1b[31m";
      case Level::Warn: return "\x1b[33m";
      case Level::Info: return "\x1b[32m";
      case Level::Debug: return "\x1b[34m";
      default: return "\x1b[35m";
    }
  }

  // Borrowed: the sink never closes the stream, so it must stay open for as long as the sink is in
  // use.
  std::FILE* out_;
  bool colour_;
};

class JsonSink final : public Sink {
 public:
  explicit JsonSink(std::FILE* out) : out_(out) {}

  void write(const Event& event) override {
    // The ordered variant keeps insertion order, so the message comes first and the fields follow
    // as given. A repeated field name keeps its first position and takes the last value.
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["message"] = std::string(event.message);
    for (const Field& field : event.fields) {
      // Values keep their type where JSON has one: a bool is written as true, not "true". Only
      // strings in Debug form go through format_value.
      std::visit(
          [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            // JSON escapes control characters itself: display strings go in as they are.
            if constexpr (std::same_as<V, std::string>)
              fields[field.name] = field.form == Form::Debug ? format_value(field) : value;
            else
              fields[field.name] = value;
          },
          field.value);
    }
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["timestamp"] = timestamp_now();
    line["level"] = std::string(level_name(event.level));
    line["fields"] = std::move(fields);
    // An indent of -1 keeps the object on one line. The replace handler substitutes invalid UTF-8,
    // where the default handler would throw out of the logging call.
    std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "OFF";
  }
}

bool Filter::allows(Level level, std::string_view target) const {
  // The most specific directive wins: a target directive also covers its
  // sub-targets ("tarn_driver" covers "tarn_driver::loader").
  const Level* chosen = nullptr;
  size_t chosen_length = 0;
  for (const auto& [name, directive_level] : targets) {
    // The "::" test stops a directive for "tarn_driver" from covering "tarn_driver2", whose
    // remainder is just "2".
    bool covers = target == name ||
                  (target.size() > name.size() && target.starts_with(name) && target.substr(name.size()).starts_with("::"));
    // Covering names are all prefixes of the same target, so two different ones differ in length
    // and the order of the map does not affect the choice.
    if (covers && name.size() >= chosen_length) {
      chosen = &directive_level;
      chosen_length = name.size();
    }
  }
  Level limit = chosen ? *chosen : default_level;
  // Relies on Level being ordered from Off up to Trace. An event marked Off is refused explicitly,
  // since it would otherwise pass even a limit of Off.
  return level != Level::Off && level <= limit;
}

// For "info, tarn_driver=debug," the default becomes Info, tarn_driver gets Debug and the empty
// piece after the last comma is skipped. One bad directive rejects the whole text, and a later
// directive for the same target replaces the earlier one.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      size_t equals = directive.find('=');
      if (equals == std::string_view::npos) {
        auto level = parse_level(directive);
        if (!level) return std::nullopt;
        filter.default_level = *level;
      } else {
        std::string_view target = trim(directive.substr(0, equals));
        auto level = parse_level(trim(directive.substr(equals + 1)));
        if (!level || !is_target_name(target)) return std::nullopt;
        filter.targets[std::string(target)] = *level;
      }
      any = true;
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, so the last directive would be parsed
    // again without end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Empty text or bare commas give nullopt rather than a default filter.
  if (!any) return std::nullopt;
  return filter;
}

std::unique_ptr<Sink> make_text_sink(std::FILE* out, bool colour) {
  return std::make_unique<TextSink>(out, colour);
}

std::unique_ptr<Sink> make_json_sink(std::FILE* out) { return std::make_unique<JsonSink>(out); }

// Replacing the sink destroys the previous one.
void install(std::unique_ptr<Sink> sink, Filter filter) {
  logger().sink = std::move(sink);
  logger().filter = std::move(filter);
}

// Applies the same test as emit, so a caller can ask first and avoid building a message that would
// be dropped.
bool enabled(Level level, std::string_view target) {
  const Logger& current = logger();
  return current.sink && current.filter.allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  Logger& current = logger();
  if (!current.sink || !current.filter.allows(level, target)) return;
  current.sink->write(Event{level, target, message, fields});
}

// The form matters only for strings: Debug adds quotes, other forms just escape. TextSink uses
// this for each field value.
std::string format_value(const Field& field) {
  return std::visit(
      [&](const auto& value) -> std::string {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::same_as<V, std::string>)
          return field.form == Form::Debug ? tarn_support::quoted(value) : tarn_support::escaped(value);
        else if constexpr (std::same_as<V, bool>)
          return value ? "true" : "false";
        else
          return fmt::format("{}", value);
      },
      field.value);
}

}  // namespace tarn_log
