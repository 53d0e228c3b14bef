// How the simulated device can be told to misbehave, read from the
// environment when the device node is opened:
//
//   TARN_SIM_FAIL=NAME[,NAME...]   fail these steps: "open", "mmap", or a
//                                  request name such as "IOCTL_SET_ID"
//   TARN_SIM_FAIL_ERRNO=N          the errno of those failures (default 5, EIO)
//   TARN_SIM_FAIL_RETURN=N         failing requests return N (> 0) instead of
//                                  -1, leaving errno alone
//   TARN_SIM_ICU_RESPONSE=WORD     word 0 of the ICU's answer to a reset
//   TARN_SIM_STUCK_REGISTER=OFFSET=VALUE
//                                  a register that ignores writes and always
//                                  reads VALUE (e.g. 0x302c=5)
//   TARN_SIM_AUTOLOADER_BUSY=1     the autoloader never finishes a transfer
//   TARN_SIM_TAKE_MARKS=N          only the first N marks are taken, later
//                                  ones stay in their register
//   TARN_SIM_REFUSE_BATCH=N        the secondary bootloader refuses load batch N
//   TARN_SIM_IGNORE_MARKS=REG[,REG] marks written to these registers
//                                  (HSP_MARK, HSP_ACK or an offset) are never
//                                  taken
//
// Numbers are decimal or 0x-prefixed hexadecimal. A malformed value stops
// the process with a message: a test that meant to inject a fault must not
// run without it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace tarn_sim {

struct Faults {
  std::set<std::string> failing;
  int fail_errno = 5;
  std::optional<int> fail_return;
  std::optional<std::uint32_t> icu_response;
  std::optional<std::uint32_t> stuck_register;
  std::uint32_t stuck_value = 0;
  bool autoloader_busy = false;
  std::set<std::uint32_t> ignored_mark_registers;
  std::optional<std::size_t> refused_batch;
  std::optional<std::size_t> marks_taken_limit;

  bool fails(const std::string& name) const { return failing.count(name) != 0; }

  static Faults from_environment();
};

}  // namespace tarn_sim
