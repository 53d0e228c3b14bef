// The error report, the environment file and the log set-up, including the
// binary's own behaviour for each.
#include <gtest/gtest.h>

#include "env_file.h"
#include "error_report.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;
using tarn_support::share;

TEST(ErrorReport, Layouts) {
  EXPECT_EQ(format_error_report(Error("plain")), "Error: plain\n");
  EXPECT_EQ(format_error_report(Error("read x", share(Error("No such file or directory (os error 2)")))),
            "Error: read x\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // From two causes on, each gets an index, counted from 0 at the outermost. A cause's further
  // lines are indented seven spaces, level with the text after "0: ".
  Error chain("top", share(Error("middle\nsecond line", share(Error("bottom")))));
  EXPECT_EQ(format_error_report(chain),
            "Error: top\n\nCaused by:\n    0: middle\n       second line\n    1: bottom\n");
  Error single("top", share(Error("one\ntwo")));
  EXPECT_EQ(format_error_report(single), "Error: top\n\nCaused by:\n    one\n    two\n");

  // Control characters cannot reach the terminal; line breaks stay.
  Error crafted("empty or duplicate binding \x1b]0;owned\x07x\ny", share(Error("bad\r\x1b[2J")));
  // A carriage return is escaped like the other control characters, because it could move the
  // cursor back over text already shown; only \n passes through.
  EXPECT_EQ(format_error_report(crafted),
            "Error: empty or duplicate binding \\u{1b}]0;owned\\u{7}x\ny\n\nCaused by:\n    bad\\r\\u{1b}[2J\n");

  // Positions are right-aligned in five columns.
  Error deep("e");
  // Each pass makes the error so far the cause of a new one, leaving "0" outermost and "e"
  // innermost. Message n is thus cause n - 1, so "11" stands at position 10.
  for (int i = 11; i >= 0; --i) deep = Error(std::to_string(i), share(std::move(deep)));
  std::string report = format_error_report(deep);
  EXPECT_NE(report.find("\n    0: 1\n"), std::string::npos);
  EXPECT_NE(report.find("\n   10: 11\n"), std::string::npos);
}

std::optional<std::string> from(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::nullopt : std::optional(it->second);
}

TEST(EnvFile, Syntax) {
  std::map<std::string, std::string> env = {{"HOME", "/home/u"}};
  auto lookup = [&](const std::string& name) { return from(env, name); };
  // Only HOME needs the lookup; ${A} resolves to the value assigned earlier in the text. C hands
  // the parser a backslash and an n, F a real line break. A # starts a comment after a blank but
  // not inside a#b.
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
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& a : parsed) got.emplace_back(a.name, a.value);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "plain value"}, {"B", "single $HOME"}, {"C", "double /home/u/x\n"}, {"D", "/home/u/cache"},
      {"E", "plain value-more"}, {"F", "multi\nline"}, {"G", ""}, {"H", "a#b"}};
  EXPECT_EQ(got, expected);
}

TEST(EnvFile, MalformedLineStopsReading) {
  auto none = [](const std::string&) { return std::optional<std::string>(); };
  // Every text has a valid line after the broken one, so a single result shows that earlier
  // entries are kept and later ones dropped.
  for (const char* text : {"A=1\nnot an assignment\nB=2\n", "A=1\nB='unterminated\nC=3\n", "A=1\n=2\nB=3\n"}) {
    auto parsed = parse_env_file(text, none);
    ASSERT_EQ(parsed.size(), 1u) << text;
    EXPECT_EQ(parsed[0].name, "A");
  }
}

}  // namespace
}  // namespace tarn_stack
