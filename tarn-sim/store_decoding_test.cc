// The store decoder: the store forms a compiler emits for a 32-bit volatile
// store, with each addressing form's length, and the forms it must refuse
// (so that the handler stops instead of emulating the wrong thing).
#include "store_decoding.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn_sim {
namespace {

TEST(DecodeStore, LengthAndValueOfEachForm) {
  greg_t registers[NGREG] = {};
  registers[REG_RAX] = 0x1111;
  registers[REG_RDX] = 0x2222;
  registers[REG_RSI] = 0x100000005;  // only the low 32 bits are stored
  registers[REG_R8] = 0x8888;
  registers[REG_R15] = 0xF0F0;
  struct Case {
    const char* form;
    std::vector<std::uint8_t> bytes;
    std::size_t length;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"mov [rdi], eax", {0x89, 0x07}, 2, 0x1111},
      {"mov [rax], edx", {0x89, 0x10}, 2, 0x2222},
      {"mov [rdi], esi", {0x89, 0x37}, 2, 5},
      {"mov [rdi+8], eax", {0x89, 0x47, 0x08}, 3, 0x1111},
      {"mov [rdi+0x3044], eax", {0x89, 0x87, 0x44, 0x30, 0x00, 0x00}, 6, 0x1111},
      {"mov [rsp+8], eax (SIB, disp8)", {0x89, 0x44, 0x24, 0x08}, 4, 0x1111},
      {"mov [rax+rcx*1], edx (SIB)", {0x89, 0x14, 0x08}, 3, 0x2222},
      {"mov [0x3044], eax (SIB, no base)", {0x89, 0x04, 0x25, 0x44, 0x30, 0x00, 0x00}, 7, 0x1111},
      {"mov [rip+x], eax", {0x89, 0x05, 0x10, 0x20, 0x30, 0x40}, 6, 0x1111},
      {"mov [r12], eax (REX.B, SIB)", {0x41, 0x89, 0x04, 0x24}, 4, 0x1111},
      {"mov [rax], r8d (REX.R)", {0x44, 0x89, 0x00}, 3, 0x8888},
      {"mov [r9+16], r15d (REX.RB)", {0x45, 0x89, 0x79, 0x10}, 4, 0xF0F0},
      {"mov dword [rdi], 0x800", {0xC7, 0x07, 0x00, 0x08, 0x00, 0x00}, 6, 0x800},
      {"mov dword [rdi+4], 1", {0xC7, 0x47, 0x04, 0x01, 0x00, 0x00, 0x00}, 7, 1},
      {"mov dword [r12], 0xdeadbeef", {0x41, 0xC7, 0x04, 0x24, 0xEF, 0xBE, 0xAD, 0xDE}, 8, 0xDEADBEEF},
      {"mov dword [rax+0x7fffc], 2", {0xC7, 0x80, 0xFC, 0xFF, 0x07, 0x00, 0x02, 0x00, 0x00, 0x00}, 10, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> code = c.bytes;
    code.resize(16, 0xCC);  // whatever follows the instruction
    std::uint32_t value = 0;
    EXPECT_EQ(decode_store(code.data(), registers, &value), c.length) << c.form;
    EXPECT_EQ(value, c.value) << c.form;
  }
}

TEST(DecodeStore, OtherInstructionsAreRefused) {
  greg_t registers[NGREG] = {};
  const std::vector<std::uint8_t> cases[] = {
      {0x48, 0x89, 0x07},                    // mov [rdi], rax: a 64-bit store
      {0x66, 0x89, 0x07},                    // mov [rdi], ax: a 16-bit store
      {0x88, 0x07},                          // mov [rdi], al: a byte store
      {0x89, 0xC7},                          // mov edi, eax: no memory operand
      {0xC7, 0x4F, 0x04, 0, 0, 0, 0},        // C7 with a reg field other than 0
      {0x01, 0x07},                          // add [rdi], eax
      {0x87, 0x07},                          // xchg [rdi], eax
  };
  for (const auto& bytes : cases) {
    std::vector<std::uint8_t> code = bytes;
    code.resize(16, 0xCC);
    std::uint32_t value = 0;
    EXPECT_EQ(decode_store(code.data(), registers, &value), 0u) << std::hex << int(bytes[0]) << " " << int(bytes[1]);
  }
}

}  // namespace
}  // namespace tarn_sim
