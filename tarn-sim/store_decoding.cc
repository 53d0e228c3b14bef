// The store decoder of the simulator's register-write emulation.
#include "store_decoding.h"

#include <cstring>

namespace tarn_sim {

namespace {

// Recognises a 32-bit mov to memory, steps over its addressing bytes and yields the stored value
// and the instruction length. The table maps x86 register numbers to saved-context indices, whose
// order differs.
int general_register(int number) {
  static constexpr int general_registers[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                                REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return general_registers[number];
}

}  // namespace

std::size_t decode_store(const std::uint8_t* ip, const greg_t* registers, std::uint32_t* value) {
  const std::uint8_t* p = ip;
  int rex = 0;
  if ((*p & 0xF0) == 0x40) rex = *p++;
  if (rex & 0x8) return 0;  // 64-bit store
  std::uint8_t opcode = *p++;
  if (opcode != 0x89 && opcode != 0xC7) return 0;
  std::uint8_t modrm = *p++;
  int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
  if (mod == 3) return 0;  // register destination cannot fault
  if (rm == 4) {
    std::uint8_t sib = *p++;
    // With mod 0, base 5 in the SIB byte means a 4-byte displacement and no base register.
    if (mod == 0 && (sib & 7) == 5) p += 4;
  } else if (mod == 0 && rm == 5) {
    p += 4;  // RIP-relative
  }
  if (mod == 1) p += 1;
  if (mod == 2) p += 4;
  if (opcode == 0x89) {
    *value = static_cast<std::uint32_t>(registers[general_register(reg | ((rex & 0x4) ? 8 : 0))]);
  } else {
    if (reg != 0) return 0;
    std::memcpy(value, p, 4);
    p += 4;
  }
  // For example, C7 80 2C 30 00 00 05 00 00 00 gives value 5 and length 2 + 4 + 4 = 10.
  return static_cast<std::size_t>(p - ip);
}

}  // namespace tarn_sim
