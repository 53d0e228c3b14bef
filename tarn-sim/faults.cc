// Reading the fault settings from the environment (see faults.h); tested
// in faults_test.cc.
#include "faults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "device_abi.h"

namespace tarn_sim {

namespace {

[[noreturn]] void bad(const char* name, std::string_view value) {
  // A string_view need not end in a NUL, so its length is passed as the precision.
  std::fprintf(stderr, "tarn-sim: malformed %s value \"%.*s\"\n", name, static_cast<int>(value.size()),
               value.data());
  std::abort();
}

// Base 0 accepts decimal, 0x and leading-zero octal: "16", "0x10" and "020" are all 16. The copy
// supplies the NUL that strtoull needs.
std::uint64_t number(const char* name, std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
  // Rejects trailing text and anything above 32 bits. "-1" fails too, because strtoull wraps it to
  // a huge value.
  if (copy.empty() || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull) bad(name, text);
  return value;
}

std::uint32_t register_offset(const char* name, std::string_view text) {
  if (text == "HSP_MARK") return HSP_MARK;
  if (text == "HSP_ACK") return HSP_ACK;
  std::uint64_t offset = number(name, text);
  // The offset is later used for an atomic 32-bit access in the window, so it must be aligned; the
  // highest one accepted is 0x7FFFC.
  if (offset % 4 != 0 || offset >= window_size) bad(name, text);
  return static_cast<std::uint32_t>(offset);
}

template <class F>
void each_item(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Empty items are skipped, so "a,,b" yields a and b. Spaces are not trimmed and become part of
    // the item.
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// An unset variable leaves its default in place, while a malformed number or register ends the
// process through bad().
Faults Faults::from_environment() {
  Faults faults;
  if (const char* text = std::getenv("TARN_SIM_FAIL"))
    each_item(text, [&](std::string_view item) { faults.failing.emplace(item); });
  if (const char* text = std::getenv("TARN_SIM_FAIL_ERRNO"))
    faults.fail_errno = static_cast<int>(number("TARN_SIM_FAIL_ERRNO", text));
  if (const char* text = std::getenv("TARN_SIM_FAIL_RETURN")) {
    std::uint64_t value = number("TARN_SIM_FAIL_RETURN", text);
    // Zero would look like success to the caller, and a value above 0x7FFFFFFF would not fit the
    // int.
    if (value == 0 || value > 0x7FFFFFFF) bad("TARN_SIM_FAIL_RETURN", text);
    faults.fail_return = static_cast<int>(value);
  }
  if (const char* text = std::getenv("TARN_SIM_ICU_RESPONSE"))
    faults.icu_response = static_cast<std::uint32_t>(number("TARN_SIM_ICU_RESPONSE", text));
  if (const char* text = std::getenv("TARN_SIM_STUCK_REGISTER")) {
    std::string_view wanted = text;
    std::size_t equals = wanted.find('=');
    // Both parts are required, as in "HSP_MARK=0x1": the register by name or offset, then the
    // value it holds.
    if (equals == std::string_view::npos) bad("TARN_SIM_STUCK_REGISTER", wanted);
    faults.stuck_register = register_offset("TARN_SIM_STUCK_REGISTER", wanted.substr(0, equals));
    faults.stuck_value = static_cast<std::uint32_t>(number("TARN_SIM_STUCK_REGISTER", wanted.substr(equals + 1)));
  }
  // Only the exact text "1" turns this on.
  if (const char* text = std::getenv("TARN_SIM_AUTOLOADER_BUSY")) faults.autoloader_busy = std::strcmp(text, "1") == 0;
  if (const char* text = std::getenv("TARN_SIM_TAKE_MARKS"))
    faults.marks_taken_limit = static_cast<std::size_t>(number("TARN_SIM_TAKE_MARKS", text));
  if (const char* text = std::getenv("TARN_SIM_REFUSE_BATCH"))
    faults.refused_batch = static_cast<std::size_t>(number("TARN_SIM_REFUSE_BATCH", text));
  // Names and offsets can be mixed: "HSP_MARK,0x3030" selects both mark registers.
  if (const char* text = std::getenv("TARN_SIM_IGNORE_MARKS"))
    each_item(text, [&](std::string_view item) {
      faults.ignored_mark_registers.insert(register_offset("TARN_SIM_IGNORE_MARKS", item));
    });
  return faults;
}

}  // namespace tarn_sim
