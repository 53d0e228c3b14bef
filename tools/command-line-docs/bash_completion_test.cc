// The bash completion as bash runs it: the generated file sourced, the words
// of a command line in COMP_WORDS (the last one being completed), the
// completion function called, COMPREPLY compared. Commands, options and
// enumerated values are also checked against the parser's own model, so a
// command added to the table is covered without a change here.
#include <algorithm>
#include <map>
#include <set>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "argument_registry.h"
#include "command_line.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// COMPREPLY, sorted, for `tarn-cli WORDS...` completed at the last word.
Words complete(const Words& words, const fs::path& cwd = {}) {
  Words argv = {"/bin/bash", "--norc", "--noprofile", "-c",
                "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _tarn_cli; "
                "((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"",
                "bash", TARN_BASH_COMPLETION, "tarn-cli"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto result = tarn_testing::run_process(argv, {.cwd = cwd});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  Words replies = tarn_testing::lines_of(result.out);
  std::sort(replies.begin(), replies.end());
  return replies;
}

Words sorted(Words words) {
  std::sort(words.begin(), words.end());
  return words;
}

// The parser's model: each command's option names, and the enumerated
// values of each option that has them.
struct Model {
  Words commands;
  std::map<std::string, Words> options;
  std::map<std::pair<std::string, std::string>, Words> choices;
};

Model model() {
  Model model;
  tarn_stack::describe_command_line([&](const CLI::App&, std::span<const tarn_stack::DescribedCommand> commands) {
    for (const tarn_stack::DescribedCommand& command : commands) {
      const std::string name = command.command.get_name();
      model.commands.push_back(name);
      Words& options = model.options[name];
      for (const CLI::Option* option : command.command.get_options()) {
        if (option->get_positional()) continue;
        for (const std::string& short_name : option->get_snames()) options.push_back("-" + short_name);
        for (const std::string& long_name : option->get_lnames()) {
          options.push_back("--" + long_name);
          if (!command.arguments) continue;
          Words values = command.arguments->completion_of(*option).choices;
          if (!values.empty()) model.choices[{name, "--" + long_name}] = values;
        }
      }
    }
  });
  return model;
}

TEST(BashCompletion, IsRegisteredForTarnCli) {
  auto result = tarn_testing::run_process(
      {"/bin/bash", "--norc", "--noprofile", "-c", "source \"$1\" && complete -p tarn-cli", "bash",
       TARN_BASH_COMPLETION});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "complete -F _tarn_cli tarn-cli\n");
}

TEST(BashCompletion, OffersTheCommandsAndTheProgramsOptions) {
  const Model parser = model();
  ASSERT_GE(parser.commands.size(), 15u);  // the table's commands and help
  EXPECT_EQ(complete({""}), sorted(parser.commands));
  EXPECT_EQ(complete({"profile-q"}), Words{"profile-query"});
  EXPECT_EQ(complete({"profile-e"}), (Words{"profile-export", "profile-extract"}));
  EXPECT_EQ(complete({"-"}), sorted({"-h", "--help", "-V", "--version"}));
  // Program options before the command are not the command.
  EXPECT_EQ(complete({"--version", "obj"}), (Words{"object-inspect", "object-link"}));
  EXPECT_EQ(complete({"help", "profile-e"}), (Words{"profile-export", "profile-extract"}));
}

TEST(BashCompletion, OffersEachCommandsOptions) {
  const Model parser = model();
  for (const auto& [command, options] : parser.options) {
    EXPECT_EQ(complete({command, "-"}), sorted(options)) << command;
    EXPECT_EQ(complete({command, "x", "-"}), sorted(options)) << command << " after a positional";
  }
  EXPECT_EQ(complete({"object-link", "-"}),
            sorted({"-h", "--help", "-o", "--output", "--base", "--entry", "--symbol"}));
  EXPECT_EQ(complete({"profile-query", "demo.tpr", "--gr"}), Words{"--group-by"});
  EXPECT_EQ(complete({"profile-query", "--json", "--li"}), Words{"--limit"});
  // After "--", kernel-compile's compiler flags: nothing to offer.
  EXPECT_EQ(complete({"kernel-compile", "k.c", "--", "-"}), Words{});
}

TEST(BashCompletion, OffersTheValuesOfEnumeratedOptions) {
  const Model parser = model();
  ASSERT_TRUE(parser.choices.contains({"profile-export", "--format"}));
  for (const auto& [option, values] : parser.choices) {
    EXPECT_EQ(complete({option.first, option.second, ""}), sorted(values)) << option.first << " " << option.second;
    // bash splits --option=value into "--option" "=" "value".
    EXPECT_EQ(complete({option.first, option.second, "="}), sorted(values)) << option.first << " " << option.second;
  }

  struct Case {
    Words words;
    Words expected;
  };
  const Case cases[] = {
      {{"profile-query", "--group-by", ""}, {"kernel", "kind", "operation", "phase", "tile"}},
      {{"profile-query", "demo.tpr", "--sort-by", "m"}, {"maximum-cycles"}},
      {{"profile-diff", "a", "b", "--kind", "=", "s"}, {"synchronization"}},
      {{"profile-export", "--format", "t"}, {"trace-json"}},
      // "=" not a word break: the option and its value are one word.
      {{"profile-export", "--format=t"}, {"--format=trace-json"}},
      // A value taken, the next word is an option or a positional again.
      {{"profile-query", "--group-by", "kind", "--so"}, {"--sort-by"}},
      {{"profile-query", "--group-by", "=", "kind", "--so"}, {"--sort-by"}},
      // Free text: nothing to offer.
      {{"profile-query", "--kernel", ""}, {}},
      {{"device-probe", "--device", ""}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(complete(c.words), c.expected) << testing::PrintToString(c.words);
}

TEST(BashCompletion, CompletesFileArgumentsWithFileNames) {
  tarn_testing::ScratchDir dir;
  for (const char* name : {"demo.tpr", "demo.tarn", "notes"}) tarn_testing::write_file(dir / name, "");
  fs::create_directory(dir / "data");
  const Words files = {"data", "demo.tarn", "demo.tpr"};

  struct Case {
    Words words;
    Words expected;
  };
  const Case cases[] = {
      {{"profile-inspect", "d"}, files},
      {{"profile-inspect", "demo.tpr", "d"}, {}},  // it has one argument
      {{"profile-diff", "demo.tpr", "d"}, files},
      {{"profile-render", "demo.tpr", "-o", "n"}, {"notes"}},
      {{"profile-render", "demo.tpr", "--baseline", "=", "n"}, {"notes"}},
      {{"profile-render", "demo.tpr", "--output=n"}, {"--output=notes"}},
      {{"object-link", "a.o", "b.o", "d"}, files},  // a list of objects
      {{"package-inspect", "--bindings", "d"}, files},  // a flag takes no value
      {{"package-inspect", "--tile", "d"}, {}},  // a tile number
      {{"host-run", "--device", "/dev/tarn1", "d"}, files},
      {{"host-run", "a", "b", "d"}, files},
      {{"host-run", "a", "b", "c", "d"}, {}},  // the call names
      {{"kernel-compile", "--sdk", "d"}, files},
      {{"kernel-compile", "k.c", "--", "d"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(complete(c.words, dir.path()), c.expected) << testing::PrintToString(c.words);
}

}  // namespace
