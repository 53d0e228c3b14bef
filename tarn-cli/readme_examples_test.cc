// The examples of the README and of docs/, run as a reader runs them: every
// ```console block, command by command, in one shell per file, from a
// scratch copy of the repository's root (the source tree's entries linked
// in, build/ this build, demo-output/ made by scripts/demo), with the build
// on PATH and TARN_LOG=warn as the README's first steps set them, and
// NO_COLOR=1. What a command prints, standard output and error together in
// the order written, must be the lines under it exactly, except that a
// placeholder such as <repository> stands for any text on its line; its
// status must be 0 unless the next command is `echo $?`, which shows it.
//
// A block of commands that cannot run here (the demo itself, the SDK,
// sudo) is marked by a line "<!-- not run: REASON -->" just before its
// fence. Any other block of commands must be ```console, so that no example
// escapes the test by the way its fence is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::optional<std::string>>;

// One "$ command" of a console block and the lines shown under it.
struct Example {
  std::string where;  // FILE:LINE of the command
  std::string command;
  std::vector<std::string> expected;
  bool status_shown = false;  // the next command is `echo $?`
};

struct Examples {
  std::vector<Example> examples;
  std::vector<std::string> problems;
  std::size_t skipped_blocks = 0;
};

constexpr std::string_view not_run_marker = "<!-- not run:";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Fences whose text is commands (rather than SQL, JSON or a file's layout).
bool holds_commands(std::string_view language) {
  return language.empty() || language == "console" || language == "sh" || language == "bash" || language == "shell";
}

void drop_trailing_empty_lines(std::vector<std::string>& lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
}

// The examples of the Markdown text `text` of the file `name`.
Examples examples_of(const std::string& name, const std::string& text) {
  Examples result;
  const std::vector<std::string> lines = tarn_testing::lines_of(text);
  for (std::size_t open = 0; open < lines.size(); ++open) {
    const std::string_view fence = trimmed(lines[open]);
    if (!fence.starts_with("```")) continue;
    const std::string at = fmt::format("{}:{}", name, open + 1);
    std::size_t close = open + 1;
    while (close < lines.size() && !trimmed(lines[close]).starts_with("```")) ++close;
    const std::string_view language = trimmed(fence.substr(3));
    const bool marked = open > 0 && lines[open - 1].starts_with(not_run_marker);
    const std::size_t first = open + 1;
    open = close;
    if (close == lines.size()) {
      result.problems.push_back(at + ": a fence that is never closed");
      break;
    }
    if (marked) {
      ++result.skipped_blocks;
      continue;
    }
    if (!holds_commands(language)) continue;
    if (language != "console" || lines[first - 1] != "```console") {
      result.problems.push_back(at + ": a block of commands is ```console at the start of its line, which the "
                                     "test runs, or is marked \"<!-- not run: REASON -->\" on the line before");
      continue;
    }
    std::vector<Example> block;
    for (std::size_t line = first; line < close; ++line) {
      if (lines[line].starts_with("$ ")) {
        Example example{fmt::format("{}:{}", name, line + 1), lines[line].substr(2), {}};
        while (example.command.ends_with('\\') && line + 1 < close) example.command += "\n" + lines[++line];
        block.push_back(std::move(example));
      } else if (block.empty()) {
        result.problems.push_back(at + ": output before the block's first \"$ \" command");
        break;
      } else {
        block.back().expected.push_back(lines[line]);
      }
    }
    for (std::size_t k = 0; k < block.size(); ++k) {
      drop_trailing_empty_lines(block[k].expected);
      block[k].status_shown = k + 1 < block.size() && block[k + 1].command == "echo $?";
    }
    result.examples.insert(result.examples.end(), block.begin(), block.end());
  }
  return result;
}

// What one command printed and how it ended; `ran` is false when the shell
// stopped before it.
struct Outcome {
  bool ran = false;
  int status = -1;
  std::string output;
};

// A bash script that runs the examples in `directory` one after the other,
// each output between markers (record separators cannot appear in what
// the examples print), and the status of each command restored before the
// next so that `echo $?` shows it.
std::string session_script(const fs::path& directory, const std::vector<Example>& examples) {
  std::string script = fmt::format("exec 2>&1\ncd '{}' || exit 99\ntarn_example_status=0\n", directory.string());
  for (std::size_t i = 0; i < examples.size(); ++i)
    script += fmt::format(
        "printf '\\036{}\\n'\n(exit $tarn_example_status)\n{}\ntarn_example_status=$?\n"
        "printf '\\036status %s\\n' \"$tarn_example_status\"\n",
        i, examples[i].command);
  return script;
}

std::vector<Outcome> outcomes_of(const std::string& out, std::size_t count) {
  std::vector<Outcome> outcomes(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string start = fmt::format("\036{}\n", i);
    const std::size_t begin = out.find(start, at);
    if (begin == std::string::npos) break;
    Outcome& outcome = outcomes[i];
    outcome.ran = true;
    const std::size_t text = begin + start.size();
    const std::size_t end = out.find("\036status ", text);
    outcome.output = out.substr(text, end == std::string::npos ? std::string::npos : end - text);
    if (end == std::string::npos) break;
    outcome.status = std::atoi(out.c_str() + end + std::string_view("\036status ").size());
    at = end;
  }
  return outcomes;
}

// Runs `examples` in one shell in `directory` with `env` on top of the
// test's environment.
std::vector<Outcome> run_examples(const fs::path& directory, const std::vector<Example>& examples,
                                  Environment env) {
  tarn_testing::ScratchDir scripts;
  const fs::path script = scripts / "examples.sh";
  tarn_testing::write_file(script, session_script(directory, examples));
  env.try_emplace("BASH_ENV", std::nullopt);
  const tarn_testing::ProcessResult result =
      tarn_testing::run_process({"/bin/bash", "--noprofile", "--norc", script.string()}, {.env = env});
  return outcomes_of(result.out, examples.size());
}

// A line shown in an example, with its placeholders as "any text".
bool line_matches(const std::string& shown, const std::string& printed) {
  static const std::regex placeholder("<[a-z][a-z0-9 -]*>");
  static const std::regex special(R"([\^$.|?*+()\[\]{}\\/])");
  if (!std::regex_search(shown, placeholder)) return shown == printed;
  std::string pattern;
  std::size_t literal = 0;
  for (auto match = std::sregex_iterator(shown.begin(), shown.end(), placeholder); match != std::sregex_iterator();
       ++match) {
    pattern += std::regex_replace(shown.substr(literal, match->position() - literal), special, "\\$&") + ".+";
    literal = match->position() + match->length();
  }
  pattern += std::regex_replace(shown.substr(literal), special, "\\$&");
  return std::regex_match(printed, std::regex(pattern));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Why `outcome` is not what `example` shows, or nothing when it is.
std::optional<std::string> difference(const Example& example, const Outcome& outcome) {
  if (!outcome.ran) return "did not run: the shell stopped before it";
  if (!outcome.output.empty() && !outcome.output.ends_with('\n'))
    return "printed no newline at the end:\n" + outcome.output;
  if (outcome.status != 0 && !example.status_shown)
    return fmt::format("ended with status {}; an example that fails shows it with `echo $?` next:\n{}",
                       outcome.status, outcome.output);
  std::vector<std::string> printed = tarn_testing::lines_of(outcome.output);
  drop_trailing_empty_lines(printed);
  const bool same = printed.size() == example.expected.size() &&
                    std::equal(example.expected.begin(), example.expected.end(), printed.begin(), line_matches);
  if (same) return std::nullopt;
  return "printed:\n" + joined(printed) + "where the example shows:\n" + joined(example.expected);
}

// ---------------------------------------------------------------- the harness

TEST(ExampleBlocks, FindsTheCommandsAndRefusesUnmarkedBlocksThatEscapeTheTest) {
  const std::string text =
      "<!-- not run: needs the SDK -->\n"
      "```sh\nkernel-compile a.cpp\n```\n"
      "```sql\nSELECT 1;\n```\n"
      "```console\n"
      "$ tarn-cli a \\\n"
      "    --flag\n"
      "one\n"
      "\n"
      "two\n"
      "\n"
      "$ false\n"
      "$ echo $?\n"
      "1\n"
      "```\n"
      "```sh\nscripts/unmarked\n```\n"
      "```\nbare\n```\n"
      "  ```console\n  $ indented\n  ```\n"
      "```console\nstray output\n$ echo\n```\n";
  const Examples found = examples_of("doc.md", text);
  EXPECT_EQ(found.skipped_blocks, 1u);
  ASSERT_EQ(found.examples.size(), 3u);
  EXPECT_EQ(found.examples[0].where, "doc.md:9");
  EXPECT_EQ(found.examples[0].command, "tarn-cli a \\\n    --flag");
  EXPECT_EQ(found.examples[0].expected, (std::vector<std::string>{"one", "", "two"}));
  EXPECT_FALSE(found.examples[0].status_shown);
  EXPECT_EQ(found.examples[1].command, "false");
  EXPECT_TRUE(found.examples[1].expected.empty());
  EXPECT_TRUE(found.examples[1].status_shown);
  EXPECT_EQ(found.examples[2].expected, (std::vector<std::string>{"1"}));
  ASSERT_EQ(found.problems.size(), 4u);
  EXPECT_TRUE(found.problems[0].starts_with("doc.md:19: a block of commands is ```console")) << found.problems[0];
  EXPECT_TRUE(found.problems[1].starts_with("doc.md:22: ")) << found.problems[1];
  EXPECT_TRUE(found.problems[2].starts_with("doc.md:25: ")) << found.problems[2];
  EXPECT_EQ(found.problems[3], "doc.md:28: output before the block's first \"$ \" command");
  EXPECT_EQ(examples_of("open.md", "```console\n$ echo\n").problems,
            std::vector<std::string>{"open.md:1: a fence that is never closed"});
}

// Every way a command can differ from its example is noticed, and nothing
// else is: the harness must not pass an example the reader would not see.
TEST(ExampleBlocks, RunningNoticesEveryDifferenceAndNothingElse) {
  const std::string text =
      "```console\n"
      "$ echo same\nsame\n"
      "$ printf 'one\\ntwo\\n'\none\nthree\n"
      "$ echo \"in $PWD\"\nin <scratch directory>\n"
      "$ echo \"in $PWD\"\nin <scratch directory> and more\n"
      "$ echo 'a.b'\naxb\n"
      "$ echo fail >&2; false\nfail\n"
      "$ false\n$ echo $?\n1\n"
      "$ printf 'no newline'\nno newline\n"
      "$ cd /\n$ pwd\n/\n"
      "$ echo \"$TARN_EXAMPLE\"\nset\n"
      "$ echo out; echo err >&2; echo out again\nout\nerr\nout again\n"
      "$ exit 0\n$ echo never\nnever\n"
      "```\n";
  const Examples found = examples_of("doc.md", text);
  ASSERT_TRUE(found.problems.empty());
  tarn_testing::ScratchDir dir;
  const std::vector<Outcome> outcomes = run_examples(dir.path(), found.examples, {{"TARN_EXAMPLE", "set"}});
  ASSERT_EQ(outcomes.size(), found.examples.size());
  struct Case {
    std::string command;
    bool passes;
  };
  const Case cases[] = {
      {"echo same", true},
      {"printf 'one\\ntwo\\n'", false},
      {"echo \"in $PWD\"", true},
      {"echo \"in $PWD\"", false},  // text the placeholder does not stand for
      {"echo 'a.b'", false},        // a literal point is no pattern
      {"echo fail >&2; false", false},
      {"false", true},
      {"echo $?", true},
      {"printf 'no newline'", false},
      {"cd /", true},
      {"pwd", true},
      {"echo \"$TARN_EXAMPLE\"", true},
      {"echo out; echo err >&2; echo out again", true},
      {"exit 0", false},
      {"echo never", false},
  };
  ASSERT_EQ(std::size(cases), found.examples.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(found.examples[i].where);
    EXPECT_EQ(found.examples[i].command, cases[i].command);
    const auto why = difference(found.examples[i], outcomes[i]);
    EXPECT_EQ(!why.has_value(), cases[i].passes) << why.value_or("no difference");
  }
}

// ------------------------------------------------------------ the documents

// A scratch copy of the repository's root: every entry of the source tree
// linked in, but for builds, demo output and hidden files; build/ is this
// build. Then scripts/demo, as the reader ran it, fills demo-output/.
class DocumentedExamples : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(TARN_SOURCE_DIR)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with('.') || name == "build" || name.starts_with("build-") || name == "demo-output") continue;
      fs::create_symlink(entry.path(), root_ / name);
    }
    fs::create_directory_symlink(TARN_BUILD_DIR, root_ / "build");
    const tarn_testing::ProcessResult demo =
        tarn_testing::run_process({(root_ / "scripts/demo").string()}, {.env = environment(), .cwd = root_.path()});
    ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
  }

  Environment environment() const {
    Environment env = {{"PATH", (root_ / "build/tarn-cli").string() + ":" + std::getenv("PATH")},
                       {"TARN_LOG", "warn"},
                       {"NO_COLOR", "1"},
                       {"TARN_DEMO_SKIP_BUILD", "1"}};
    for (const char* name : {"TARN_LOG_FORMAT", "TARN_BUILD_DIR", "LD_PRELOAD", "TARN_SIM_LIBRARY",
                             "TARN_SIM_DEVICE", "TARN_SIM_PACKAGE", "TARN_SIM_TRACE", "TARN_KERNEL_CACHE"})
      env.emplace(name, std::nullopt);
    return env;
  }

  tarn_testing::ScratchDir root_;
};

TEST_F(DocumentedExamples, RunAsShown) {
  std::vector<fs::path> documents = {fs::path(TARN_SOURCE_DIR) / "README.md"};
  std::vector<fs::path> docs;
  for (const auto& entry : fs::directory_iterator(fs::path(TARN_SOURCE_DIR) / "docs"))
    if (entry.path().extension() == ".md") docs.push_back(entry.path());
  std::sort(docs.begin(), docs.end());
  documents.insert(documents.end(), docs.begin(), docs.end());

  for (const fs::path& document : documents) {
    const std::string name = fs::relative(document, TARN_SOURCE_DIR).string();
    SCOPED_TRACE(name);
    const Examples found = examples_of(name, tarn_testing::read_file(document));
    for (const std::string& problem : found.problems) ADD_FAILURE() << problem;
    if (name == "README.md") {
      EXPECT_GE(found.examples.size(), 10u) << "the README's examples were not found";
    }
    const std::vector<Outcome> outcomes = run_examples(root_.path(), found.examples, environment());
    for (std::size_t i = 0; i < found.examples.size(); ++i) {
      const auto why = difference(found.examples[i], outcomes[i]);
      EXPECT_FALSE(why) << found.examples[i].where << ": $ " << found.examples[i].command << "\n" << *why;
    }
  }
}

}  // namespace
