// Test helpers: run a program with arguments and environment, capture what
// it prints; make scratch directories; read and write whole files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarn_testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables set (or, with nullopt, removed) on top of the test's own
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;
  std::string stdin_text;
};

// Runs `argv` (argv[0] is the program path) and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts `argv` without waiting, its standard output and error going to
// the files `out` and `err` (created or truncated) and its standard input
// empty (`options.stdin_text` is not used); returns its process id.
int start_process(const std::vector<std::string>& argv, const ProcessOptions& options,
                  const std::filesystem::path& out, const std::filesystem::path& err);

// Waits for a started process: its exit status, or 128 + signal number.
int wait_process(int pid);

// The tarn-cli binary built beside the tests (from the TARN_CLI_BINARY
// compile definition, overridable by the environment variable of that name).
std::string cli_binary();

// Runs tarn-cli with `args`; the log colour is off unless `options` says otherwise.
ProcessResult run_cli(const std::vector<std::string>& args, ProcessOptions options = {});

// A fresh directory under the temporary directory, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Lines of `text` without their newlines.
std::vector<std::string> lines_of(const std::string& text);

// Removes the log timestamp from text log lines so they can be compared:
// "2026-...Z  INFO command completed" becomes " INFO command completed".
std::string strip_timestamps(const std::string& text);

}  // namespace tarn_testing
