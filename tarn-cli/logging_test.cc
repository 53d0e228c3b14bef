// The entry sequence seen from outside: log lines on standard output after
// the result lines of a text command, on standard error beside a document
// on standard output, their format and filter from the environment, and the
// .env file that may supply those variables.
#include <elf.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "elf_writer.h"
#include "process.h"

namespace {

using tarn_testing::run_cli;
using tarn_testing::ScratchDir;

// Fixture that gives each test a scratch directory of its own holding one linkable object. The
// tests run object-link on it and judge the log by what reaches the two output streams.
class Entry : public ::testing::Test {
 protected:
  // Eight zero bytes of code and one function symbol are the least the link in inspect() needs:
  // --entry main resolves, and the command succeeds with one result line ahead of the log line.
  void SetUp() override {
    tarn_elf_testing::ObjectWriter writer;
    std::uint32_t text = writer.add_text(".text", std::string(8, '\0'));
    writer.add_symbol({.name = "main", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
    object_ = (dir_ / "k.o").string();
    tarn_testing::write_file(object_, writer.build());
  }

  // Runs a successful text command (its result is one line) from `cwd`
  // with the given variables.
  tarn_testing::ProcessResult inspect(std::map<std::string, std::optional<std::string>> env,
                                      std::filesystem::path cwd = {}) {
    // Log settings the caller leaves out are passed as nullopt, so that the shell running the
    // tests cannot change the outcome. NO_COLOR gets no such default: a test that compares plain
    // text must pass it itself.
    for (const char* name : {"TARN_LOG", "TARN_LOG_FORMAT"})
      if (!env.contains(name)) env[name] = std::nullopt;
    // The working directory matters because main starts its search for the .env file there.
    return run_cli({"object-link", object_, "-o", (dir_ / "k.bin").string(), "--entry", "main"},
                   {.env = std::move(env), .cwd = cwd.empty() ? dir_.path() : cwd});
  }

  // On success main emits "command completed" after the handler has printed, so that log line is
  // the last one. Output without lines gives an empty string, since back() on an empty vector is
  // undefined.
  static std::string last_line(const std::string& out) {
    auto lines = tarn_testing::lines_of(out);
    return lines.empty() ? "" : lines.back();
  }

  ScratchDir dir_;
  std::string object_;
};

TEST_F(Entry, TextLineAfterTheResult) {
  auto result = inspect({{"NO_COLOR", "1"}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The one symbol sits at the start of the only section, so entry equals base, and bytes=8 is the
  // size of that section.
  EXPECT_TRUE(result.out.starts_with("base=0x4c000 entry=0x4c000 bytes=8 symbols=1\n")) << result.out;
  std::string line = last_line(result.out);
  EXPECT_EQ(tarn_testing::strip_timestamps(line), "  INFO command completed");
  // The comparison above drops the timestamp, so its width is checked here: 27 characters before
  // the 24 of the text, 51 in all.
  EXPECT_EQ(line.size(), 27 + std::string("  INFO command completed").size());
}

TEST_F(Entry, ColourUnlessNoColorIsNonEmpty) {
  EXPECT_NE(inspect({{"NO_COLOR", std::nullopt}}).out.find("\x1b["), std::string::npos);
  // An empty NO_COLOR counts as unset, because main looks at the first character of the value as
  // well as at its presence.
  EXPECT_NE(inspect({{"NO_COLOR", ""}}).out.find("\x1b["), std::string::npos);
  EXPECT_EQ(inspect({{"NO_COLOR", "yes"}}).out.find("\x1b["), std::string::npos);
}

TEST_F(Entry, JsonLinesOnlyForExactlyJson) {
  auto json = inspect({{"TARN_LOG_FORMAT", "json"}});
  auto line = nlohmann::ordered_json::parse(last_line(json.out));
  // The ordered parser keeps keys in the order they were written; plain nlohmann::json would sort
  // them and hide a change of order from the check below.
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["fields"], nlohmann::ordered_json({{"message", "command completed"}}));
  std::vector<std::string> keys;
  for (auto& [key, value] : line.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields"}));

  // The format name is compared exactly, so capitals fall back to the text format.
  auto capitals = inspect({{"TARN_LOG_FORMAT", "JSON"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(tarn_testing::strip_timestamps(last_line(capitals.out)), "  INFO command completed");
}

TEST_F(Entry, FilterFromTarnLog) {
  struct Case {
    const char* filter;
    bool completed_logged;
  };
  // The line is logged at Info under the target tarn_stack. "warn" hides it, and a filter that
  // does not parse leaves the default, which shows it. A level given for the target outweighs the
  // general one in both directions, and level names may be in capitals.
  for (const Case& c : {Case{"warn", false}, Case{"not a filter", true}, Case{"info,tarn_stack=error", false},
                        Case{"error,tarn_stack=info", true}, Case{"TRACE", true}}) {
    auto result = inspect({{"TARN_LOG", c.filter}, {"NO_COLOR", "1"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find("command completed") != std::string::npos, c.completed_logged) << c.filter;
  }
}

// The read fails before the handler prints anything, and main returns before its closing log line,
// so standard output stays empty.
TEST_F(Entry, FailingCommandLogsNothingAndReports) {
  auto result = run_cli({"object-inspect", (dir_ / "missing.o").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: read "));
}

TEST_F(Entry, EnvFileFromAParentDirectory) {
  std::filesystem::create_directories(dir_ / "a/b");
  // The file supplies TARN_LOG_FORMAT; a variable already set keeps its
  // value; reading stops at the malformed line, so TARN_LOG stays unset.
  tarn_testing::write_file(dir_ / ".env",
                           "# settings\nexport TARN_LOG_FORMAT=\"json\"\nNO_COLOR=from-file\n"
                           "this line is malformed\nTARN_LOG=off\n");
  // Run two levels below the file. A last line that parses as JSON shows that the export prefix
  // and the quotes were understood, and that TARN_LOG=off after the malformed line had no effect,
  // since it would have removed the line.
  auto result = inspect({{"NO_COLOR", std::nullopt}}, dir_ / "a/b");
  ASSERT_EQ(result.status, 0) << result.err;
  auto line = nlohmann::ordered_json::parse(last_line(result.out));
  EXPECT_EQ(line["fields"]["message"], "command completed");

  // The same file again, but the variable set by the caller wins over its json setting.
  auto overridden = inspect({{"TARN_LOG_FORMAT", "text"}, {"NO_COLOR", "1"}}, dir_ / "a/b");
  EXPECT_EQ(tarn_testing::strip_timestamps(last_line(overridden.out)), "  INFO command completed");
}

}  // namespace
