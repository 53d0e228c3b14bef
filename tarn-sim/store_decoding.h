// Decoding the one store the SIGSEGV handler of store_trap.cc emulates.
//
// The driver's volatile 32-bit stores to the configuration window compile to
// `mov r/m32, r32` (89 /r) or `mov r/m32, imm32` (C7 /0), with an optional
// REX prefix and any memory addressing form. `decode_store` finds the
// stored value and the instruction's length, so the handler can hand the
// value to the device and resume after the instruction. Anything else (a
// 64-bit or narrower store, a register destination, another opcode) gives
// length 0, and the handler stops the process instead of guessing.
#pragma once

#include <sys/ucontext.h>

#include <cstddef>
#include <cstdint>

namespace tarn_sim {

// `ip` points at the faulting instruction, `registers` at the thread's
// saved general registers (indexed by REG_RAX...). Returns the length of
// the instruction and sets `*value`, or returns 0.
std::size_t decode_store(const std::uint8_t* ip, const greg_t* registers, std::uint32_t* value);

}  // namespace tarn_sim
