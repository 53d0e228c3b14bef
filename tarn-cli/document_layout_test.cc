// The page's sources and the document's writer know the positional arrays
// from one table on each side: page/document_layout.js declares each as a
// line `const NAME_FIELDS = ['a', 'b', ...];` and document_layout.h as a C++
// table. Here the two are read and compared, table by table, so a field
// added, moved or renamed on one side only fails.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "document_layout.h"
#include "testing/process.h"

namespace tarn_stack {
namespace {

using Tables = std::map<std::string, std::vector<std::string>>;

// Every `const NAME_FIELDS = [...];` line of a script, by NAME. A list that
// is not a plain list of single-quoted names is an error, not skipped.
Tables script_tables(const std::string& script) {
  static const std::regex declaration(R"(^\s*const ([A-Z_]+)_FIELDS = \[(.*)\];\s*$)");
  static const std::regex name(R"(\s*'([A-Za-z]+)'\s*(,|$))");
  Tables tables;
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, declaration)) continue;
    std::vector<std::string>& fields = tables[match[1]];
    const std::string list = match[2];
    std::size_t consumed = 0;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it) {
      EXPECT_EQ(it->position(), static_cast<std::ptrdiff_t>(consumed)) << "not a list of names: " << line;
      fields.push_back((*it)[1]);
      consumed = it->position() + it->length();
    }
    EXPECT_EQ(consumed, list.size()) << "not a list of names: " << line;
  }
  return tables;
}

Tables writer_tables() {
  Tables tables;
  for (const auto& [name, fields] : document_layout::all_fields)
    tables[std::string(name)] = std::vector<std::string>(fields.begin(), fields.end());
  return tables;
}

TEST(DocumentLayout, ThePageAndTheWriterDeclareTheSameArrays) {
  const Tables page = script_tables(tarn_testing::read_file(TARN_DOCUMENT_LAYOUT_JS));
  const Tables writer = writer_tables();
  for (const auto& [name, fields] : writer) {
    auto found = page.find(name);
    if (found == page.end()) {
      ADD_FAILURE() << "page/document_layout.js declares no " << name << "_FIELDS";
      continue;
    }
    EXPECT_EQ(found->second, fields) << name << "_FIELDS";
  }
  for (const auto& [name, fields] : page)
    EXPECT_TRUE(writer.contains(name)) << "document_layout.h has no table for " << name << "_FIELDS";
}

TEST(DocumentLayout, ReadsTheTablesOfAScript) {
  const Tables tables = script_tables(
      "const X = (() => {\n"
      "  const STEP_FIELDS = ['phase', 'epoch'];\n"
      "  const METADATA_SET_FIELDS = ['start','count'];\n"
      "  const EMPTY_FIELDS = [];\n"
      "  // const OTHER = ['a'];\n"
      "})();\n");
  EXPECT_EQ(tables, (Tables{{"STEP", {"phase", "epoch"}}, {"METADATA_SET", {"start", "count"}}, {"EMPTY", {}}}));
}

// The writer's positions, checked as it compiles.
static_assert(document_layout::position(document_layout::step_fields, "kind") == 5);
static_assert(document_layout::every_field_once(document_layout::activity_fields, {0, 1, 2}));
static_assert(!document_layout::every_field_once(document_layout::activity_fields, {0, 1}));     // one left out
static_assert(!document_layout::every_field_once(document_layout::activity_fields, {0, 1, 1}));  // one twice
static_assert(!document_layout::every_field_once(document_layout::metadata_set_fields, {0, 1, 2}));

}  // namespace
}  // namespace tarn_stack
