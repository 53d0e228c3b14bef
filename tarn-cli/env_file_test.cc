// The .env parser (syntax, malformed lines, the bounds on what a file may
// produce, every prefix of a file) and the binary's behaviour with a file
// that would expand past the bounds.
#include "env_file.h"

#include <gtest/gtest.h>

#include <map>

#include "process.h"

namespace tarn_stack {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> from(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::nullopt : std::optional(it->second);
}

const EnvLookup no_environment = [](const std::string&) { return std::optional<std::string>(); };

Pairs pairs(const EnvFileContents& contents) {
  Pairs got;
  for (const auto& a : contents.assignments) got.emplace_back(a.name, a.value);
  return got;
}

// Line 0 sets V0 to `first`; line i sets Vi to `copies` references to V(i-1),
// so the value grows by that factor per line while each line stays short.
std::string doubling_chain(int lines, int copies, std::string first = std::string(370, 'x')) {
  std::string text = "V0=" + first + "\n";
  for (int i = 1; i < lines; ++i) {
    text += "V" + std::to_string(i) + "=";
    for (int c = 0; c < copies; ++c) text += "${V" + std::to_string(i - 1) + "}";
    text += "\n";
  }
  return text;
}

// V0 of 60000 bytes, then `copies` lines each copying it.
std::string many_copies(int copies) {
  std::string text = "V0=" + std::string(60000, 'x') + "\n";
  for (int i = 1; i <= copies; ++i) text += "V" + std::to_string(i) + "=$V0\n";
  return text;
}

TEST(EnvFile, Syntax) {
  std::map<std::string, std::string> env = {{"HOME", "/home/u"}};
  auto lookup = [&](const std::string& name) { return from(env, name); };
  auto parsed = parse_env_file(
      "# comment\n"
      "\n"
      "A=plain value  # trailing comment\n"
      "export B='single $HOME'\n"
      "C=\"double ${HOME}/x\\n\"\n"
      "D=$HOME/cache\n"
      "E=${A}-more\n"
      "F=\"multi\nline\"\n"
      "G=\n"
      "H=a#b\n",
      lookup);
  Pairs expected = {{"A", "plain value"}, {"B", "single $HOME"}, {"C", "double /home/u/x\n"}, {"D", "/home/u/cache"},
                    {"E", "plain value-more"}, {"F", "multi\nline"}, {"G", ""}, {"H", "a#b"}};
  EXPECT_EQ(pairs(parsed), expected);
  EXPECT_FALSE(parsed.stopped_at_bound);
}

TEST(EnvFile, MalformedLineStopsReading) {
  for (const char* text : {"A=1\nnot an assignment\nB=2\n", "A=1\nB='unterminated\nC=3\n", "A=1\n=2\nB=3\n"}) {
    auto parsed = parse_env_file(text, no_environment);
    EXPECT_EQ(pairs(parsed), (Pairs{{"A", "1"}})) << text;
    EXPECT_FALSE(parsed.stopped_at_bound) << text;
  }
}

// Each case stops at the line that passes a bound, keeps what came before
// it, and says which bound it was.
TEST(EnvFile, BoundsStopReadingAndKeepWhatCameBefore) {
  const EnvLimits small{.file_bytes = 200, .value_bytes = 16, .total_bytes = 40};
  struct Case {
    const char* name;
    std::string text;
    EnvLimits limits;
    std::size_t kept;
    std::string bound;
  };
  const Case cases[] = {
      // Eight short lines of sixteen references each would reach 2^32 times
      // the first value; the third line passes 64 KiB.
      {"sixteen-fold chain", doubling_chain(8, 16), {}, 2, "a value longer than 65536 bytes"},
      // Copies that each stay under 64 KiB but not under 1 MiB in all.
      {"many copies", many_copies(20), {}, 17, "names and values longer than 1048576 bytes in all"},
      {"one long literal", "A=1\nB=" + std::string(70000, 'y') + "\nC=3\n", {}, 1, "a value longer than 65536 bytes"},
      {"single-quoted", "A=1\nB='" + std::string(17, 'q') + "'\n", small, 1, "a value longer than 16 bytes"},
      {"double-quoted escapes", "A=1\nB=\"" + std::string(15, 'q') + "\\n\\n\"\n", small, 1,
       "a value longer than 16 bytes"},
      {"substitution from the environment", "A=1\nB=${BIG}\n", small, 1, "a value longer than 16 bytes"},
      {"total of names and values", "A=0123456789\nB=0123456789\nC=0123456789\nDD=xxxxxxxx\n", small, 3,
       "names and values longer than 40 bytes in all"},
      // The line the file bound cuts is not read, even though its start
      // would parse.
      {"file longer than the bound", "A=1\nB=" + std::string(300, 'z') + "\n", small, 1,
       "a file longer than 200 bytes"},
      {"one line past the bound", std::string(2 << 20, 'w'), {}, 0, "a file longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = [](const std::string& name) {
      return name == "BIG" ? std::optional(std::string(17, 'b')) : std::nullopt;
    };
    auto parsed = parse_env_file(c.text, lookup, c.limits);
    EXPECT_EQ(parsed.assignments.size(), c.kept);
    if (c.kept > 0) {
      EXPECT_EQ(parsed.assignments[0].name, c.text.substr(0, parsed.assignments[0].name.size()));
    }
    EXPECT_EQ(parsed.stopped_at_bound.value_or("none"), c.bound);
    for (const auto& a : parsed.assignments) EXPECT_LE(a.value.size(), c.limits.value_bytes);
  }
}

TEST(EnvFile, ValuesUpToTheBoundsAreKept) {
  const EnvLimits limits{.file_bytes = 64, .value_bytes = 8, .total_bytes = 20};
  // Values of exactly 8 bytes; names and values of exactly 20 bytes in all;
  // a file of exactly 64 bytes.
  auto parsed = parse_env_file("A=12345678\nB=${A}\nC=x\n", no_environment, limits);
  EXPECT_EQ(pairs(parsed), (Pairs{{"A", "12345678"}, {"B", "12345678"}, {"C", "x"}}));
  EXPECT_FALSE(parsed.stopped_at_bound);
  std::string exact = "X=" + std::string(61, 'a') + "\n";
  ASSERT_EQ(exact.size(), 64u);
  auto whole = parse_env_file(exact, no_environment, {.file_bytes = 64, .value_bytes = 64, .total_bytes = 64});
  EXPECT_EQ(whole.assignments.size(), 1u);
  EXPECT_FALSE(whole.stopped_at_bound);
}

// Every prefix of a file yields a prefix of its assignments (the last one
// possibly cut short), never more, and never stops at a bound.
TEST(EnvFile, EveryPrefix) {
  const std::string text =
      "# c\nexport A='x y'\nB=\"m\\\"\nl ${A}\"\nC=$B-$HOME # c\nD=\\$E\n\nE=${D}${D}\n";
  auto full = parse_env_file(text, no_environment);
  ASSERT_EQ(full.assignments.size(), 5u);
  for (std::size_t size = 0; size <= text.size(); ++size) {
    auto parsed = parse_env_file(std::string_view(text).substr(0, size), no_environment);
    SCOPED_TRACE(size);
    ASSERT_LE(parsed.assignments.size(), full.assignments.size());
    EXPECT_FALSE(parsed.stopped_at_bound);
    for (std::size_t i = 0; i < parsed.assignments.size(); ++i) {
      EXPECT_EQ(parsed.assignments[i].name, full.assignments[i].name);
      if (i + 1 < parsed.assignments.size()) {
        EXPECT_EQ(parsed.assignments[i].value, full.assignments[i].value);
      }
    }
  }
}

// The binary with a crafted file: quick, nothing past the bound set, the
// variables before it in effect, one WARN line for a command and none for
// --version.
TEST(EnvFile, BinaryWarnsAndKeepsEarlierAssignments) {
  tarn_testing::ScratchDir dir;
  tarn_testing::write_file(dir / ".env", "TARN_LOG_FORMAT=json\n" + doubling_chain(8, 16));
  tarn_testing::ProcessOptions options{.env = {{"TARN_LOG", std::nullopt}, {"TARN_LOG_FORMAT", std::nullopt}},
                                       .cwd = dir.path()};
  auto version = tarn_testing::run_cli({"--version"}, options);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.find("WARN"), std::string::npos) << version.out;

  auto result = tarn_testing::run_cli({"profile-inspect", (dir / "missing.tpr").string()}, options);
  EXPECT_EQ(result.status, 1);
  auto lines = tarn_testing::lines_of(result.out);
  ASSERT_EQ(lines.size(), 1u) << result.out;
  // JSON lines prove TARN_LOG_FORMAT from the file's first line took effect.
  EXPECT_NE(lines[0].find(R"("level":"WARN","fields":{"message":"environment file read only in part")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("assignments":3,"stopped_at":"a value longer than 65536 bytes")"), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace tarn_stack
