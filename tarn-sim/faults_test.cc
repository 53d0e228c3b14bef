// The simulator's fault settings as read from the environment, and the
// values it refuses (stopping the process: a test that meant to inject a
// fault must not run without it).
#include "faults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace tarn_sim {
namespace {

// Checks that environment settings become the right fault fields and that bad ones end the
// process. Each test goes through one helper, which clears the listed variables, sets the
// requested ones, parses them and clears them again, so the tests can share the process
// environment without depending on their order. The malformed cases call the same helper inside a
// death-test child, so the parent carries on to the next case.
const char* const fault_variables[] = {
    "TARN_SIM_FAIL",          "TARN_SIM_FAIL_ERRNO",   "TARN_SIM_FAIL_RETURN",  "TARN_SIM_ICU_RESPONSE",
    "TARN_SIM_STUCK_REGISTER", "TARN_SIM_AUTOLOADER_BUSY", "TARN_SIM_TAKE_MARKS", "TARN_SIM_REFUSE_BATCH",
    "TARN_SIM_IGNORE_MARKS",
};

// Faults read with exactly `settings` in the environment.
Faults read(const std::map<std::string, std::string>& settings) {
  // Clearing first keeps a value inherited from the shell out of the test; a variable left out of
  // the array would slip through.
  for (const char* name : fault_variables) unsetenv(name);
  for (const auto& [name, value] : settings) setenv(name.c_str(), value.c_str(), 1);
  Faults faults = Faults::from_environment();
  for (const char* name : fault_variables) unsetenv(name);
  return faults;
}

TEST(Faults, NothingSetInjectsNothing) {
  Faults faults = read({});
  EXPECT_TRUE(faults.failing.empty());
  EXPECT_EQ(faults.fail_errno, 5);
  EXPECT_FALSE(faults.fail_return);
  EXPECT_FALSE(faults.icu_response);
  EXPECT_FALSE(faults.stuck_register);
  EXPECT_FALSE(faults.autoloader_busy);
  EXPECT_TRUE(faults.ignored_mark_registers.empty());
  EXPECT_FALSE(faults.refused_batch);
  EXPECT_FALSE(faults.marks_taken_limit);
}

TEST(Faults, EachSetting) {
  // The empty items between and after the commas are dropped, so this list yields two names.
  Faults faults = read({{"TARN_SIM_FAIL", "open,,IOCTL_SET_ID,"},
                        {"TARN_SIM_FAIL_ERRNO", "0x16"},
                        {"TARN_SIM_FAIL_RETURN", "3"},
                        {"TARN_SIM_ICU_RESPONSE", "0x40790000"},
                        {"TARN_SIM_STUCK_REGISTER", "HSP_ACK=0x10001"},
                        {"TARN_SIM_AUTOLOADER_BUSY", "1"},
                        {"TARN_SIM_TAKE_MARKS", "0"},
                        {"TARN_SIM_REFUSE_BATCH", "31"},
                        {"TARN_SIM_IGNORE_MARKS", "HSP_MARK,0x3030,0x100"}});
  EXPECT_EQ(faults.failing, (std::set<std::string>{"open", "IOCTL_SET_ID"}));
  EXPECT_TRUE(faults.fails("open"));
  EXPECT_FALSE(faults.fails("mmap"));
  EXPECT_EQ(faults.fail_errno, 22);
  EXPECT_EQ(faults.fail_return, 3);
  EXPECT_EQ(faults.icu_response, 0x40790000u);
  EXPECT_EQ(faults.stuck_register, 0x3030u);
  EXPECT_EQ(faults.stuck_value, 0x10001u);
  EXPECT_TRUE(faults.autoloader_busy);
  // A limit of 0 is a set value, not the unset state: an empty optional would not compare equal to
  // 0u.
  EXPECT_EQ(faults.marks_taken_limit, 0u);
  EXPECT_EQ(faults.refused_batch, 31u);
  // HSP_MARK becomes offset 0x302C, and 0x3030 is the offset HSP_ACK resolved to above.
  EXPECT_EQ(faults.ignored_mark_registers, (std::set<std::uint32_t>{0x302C, 0x3030, 0x100}));

  // Only "1" makes the autoloader busy; a register may be given by offset.
  Faults other = read({{"TARN_SIM_AUTOLOADER_BUSY", "0"}, {"TARN_SIM_STUCK_REGISTER", "0x302c=5"}});
  EXPECT_FALSE(other.autoloader_busy);
  EXPECT_EQ(other.stuck_register, 0x302Cu);
  EXPECT_EQ(other.stuck_value, 5u);
}

TEST(FaultsDeathTest, MalformedValuesStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Several cases sit just past an edge: 0x80000000 is one more than a 32-bit int holds,
  // 0x100000000 one more than 32 unsigned bits hold, and 0x302e is not a multiple of 4.
  const std::pair<const char*, const char*> cases[] = {
      {"TARN_SIM_FAIL_ERRNO", "abc"},
      {"TARN_SIM_FAIL_ERRNO", ""},
      {"TARN_SIM_FAIL_ERRNO", "5x"},
      {"TARN_SIM_FAIL_RETURN", "0"},
      {"TARN_SIM_FAIL_RETURN", "0x80000000"},
      {"TARN_SIM_TAKE_MARKS", "0x100000000"},
      {"TARN_SIM_TAKE_MARKS", "-1"},
      {"TARN_SIM_STUCK_REGISTER", "0x302c"},
      {"TARN_SIM_STUCK_REGISTER", "0x302e=1"},
      {"TARN_SIM_STUCK_REGISTER", "0x80000=1"},
      {"TARN_SIM_STUCK_REGISTER", "0x302c=z"},
      {"TARN_SIM_IGNORE_MARKS", "HSP_MARK,HSP_TYPO"},
  };
  for (auto [name, value] : cases) {
    std::string message = std::string("malformed ") + name + " value";
    EXPECT_DEATH(read({{name, value}}), message) << name << "=" << value;
  }
}

}  // namespace
}  // namespace tarn_sim
