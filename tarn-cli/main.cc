// Entry point: environment file, logger, command line, one handler, then
// "command completed" or the error report.
//
// The sequence is tested through the binary, as a user meets it:
// logging_test.cc (.env, log format and filter, "command completed", no
// log line from a failing command, log lines on standard error beside a
// document on standard output), command_line_test.cc (usage errors with
// status 2, help and version), object_commands_test.cc (the error report
// on standard error with status 1) and profile_diff_test.cc (status 3 of
// the regression gate).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tarn_stack.h"
#include "tarn_support.h"

namespace {

// The log filter comes from TARN_LOG ("info", "warn,tarn_driver=trace"...);
// unset or unparsable means "info". Lines go to `out`.
void init_tracing(std::FILE* out) {
  tarn_log::Filter filter;
  if (const char* text = std::getenv("TARN_LOG")) {
    if (auto parsed = tarn_log::Filter::parse(text)) filter = *parsed;
  }
  const char* format = std::getenv("TARN_LOG_FORMAT");
  if (format && std::string_view(format) == "json") {
    tarn_log::install(tarn_log::make_json_sink(out), filter);
  } else {
    const char* no_colour = std::getenv("NO_COLOR");
    bool colour = !(no_colour && *no_colour);
    tarn_log::install(tarn_log::make_text_sink(out, colour), filter);
  }
}

// Whether the command's standard output is a document for a program (its
// definition says, from the parsed arguments).
bool writes_document(const tarn_stack::Command& command) {
  return std::visit(
      [](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        return Record::definition.writes_document != nullptr && Record::definition.writes_document(record);
      },
      command);
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  std::optional<tarn_stack::LoadedEnvFile> env_file;
  if (!error) env_file = tarn_stack::load_env_file(cwd);
  init_tracing(stdout);

  auto parsed = tarn_stack::parse_command_line(argc, argv);
  if (auto* exit = std::get_if<tarn_stack::ParseExit>(&parsed)) return exit->status;
  tarn_stack::Command& command = std::get<tarn_stack::Arguments>(parsed).command;
  // A document on standard output must be the document alone: a log line
  // after a JSON document makes it no JSON. Its log lines go to standard
  // error, in the same format and with the same filter.
  if (writes_document(command)) init_tracing(stderr);
  // Help, version and usage errors write no log line, so a .env file read
  // only in part is reported once a command is about to run.
  tarn_stack::warn_if_cut_short(env_file);

  auto result = tarn_stack::dispatch(std::move(command));
  if (!result) {
    std::fflush(stdout);
    std::string report = tarn_stack::format_error_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return result.error().status;
  }
  tarn_log::emit(tarn_log::Level::Info, "tarn_stack", "command completed");
  std::fflush(stdout);
  return 0;
}
