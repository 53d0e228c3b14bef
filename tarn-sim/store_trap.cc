/*
 * Turns faulting 32-bit stores to a watched window into DeviceModel::host_write calls.
 * watch_window fills a slot in a fixed table and, on first use, installs the SIGSEGV handler.
 * on_segv finds the slot containing the faulting address, decodes the store, hands offset and
 * value to the model on the faulting thread and moves RIP past the instruction. Other faults go to
 * the action that was installed before.
 */
#include "store_trap.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "device_model.h"

namespace tarn_sim {

namespace {

// A slot is free while base is 0. The handler reads slots without a lock, so the other fields
// count only after a nonzero base has been loaded.
struct Window {
  std::atomic<std::uintptr_t> base{0};
  std::size_t length = 0;
  bool writable = false;
  DeviceModel* model = nullptr;
};

constexpr int kMaxWindows = 16;
Window windows[kMaxWindows];
std::mutex windows_mutex;  // serialises registration, never taken by the handler

struct sigaction previous_action;
std::once_flag install_once;

[[noreturn]] void die(const char* message, const std::uint8_t* ip) {
  char text[256];
  int length = std::snprintf(text, sizeof text,
                             "tarn-sim: %s at %p (bytes %02x %02x %02x %02x %02x %02x)\n", message,
                             static_cast<const void*>(ip), ip[0], ip[1], ip[2], ip[3], ip[4], ip[5]);
  ssize_t ignored = write(2, text, static_cast<std::size_t>(length));
  (void)ignored;
  std::abort();
}

// Maps x86 encoding order to gregs indexes, which are ordered differently: 1 is RCX and 4 is RSP,
// for instance.
int general_register(int number) {
  static constexpr int kMap[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                   REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return kMap[number];
}

// Decodes `mov r/m32, r32` (89 /r) or `mov r/m32, imm32` (C7 /0), with an
// optional REX prefix. Sets the stored value and returns the instruction
// length, or 0 for anything else.
std::size_t decode_store(const std::uint8_t* ip, const greg_t* registers, std::uint32_t* value) {
  // The address operand is only skipped, since the fault already supplies the address. Example: 41
  // 89 44 24 10 has REX 0x41 and ModRM 0x44 (mod 1, reg 0, rm 4), then a SIB byte and one
  // displacement byte, so the value is EAX and the length 5.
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
    // With mod 0, SIB base 5 means a 32-bit displacement instead of a base register.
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
  return static_cast<std::size_t>(p - ip);
}

void pass_on(int signal, siginfo_t* info, void* context) {
  if (previous_action.sa_flags & SA_SIGINFO) {
    if (previous_action.sa_sigaction) return previous_action.sa_sigaction(signal, info, context);
  } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    return previous_action.sa_handler(signal);
  }
  // Default action: restore it and let the faulting instruction run again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGSEGV, &fallback, nullptr);
}

void on_segv(int signal, siginfo_t* info, void* context) {
  auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  Window* window = nullptr;
  for (Window& candidate : windows) {
    std::uintptr_t base = candidate.base.load(std::memory_order_acquire);
    if (base && address >= base && address < base + candidate.length) window = &candidate;
  }
  // SEGV_ACCERR means the page is mapped but its protection forbids the access, as for a store to
  // the read-only mapping.
  if (!window || !window->writable || info->si_code != SEGV_ACCERR) return pass_on(signal, info, context);

  auto* uc = static_cast<ucontext_t*>(context);
  auto* ip = reinterpret_cast<const std::uint8_t*>(uc->uc_mcontext.gregs[REG_RIP]);
  std::uint32_t value = 0;
  std::size_t length = decode_store(ip, uc->uc_mcontext.gregs, &value);
  if (length == 0) die("unsupported store to the TARN configuration window", ip);
  std::uintptr_t offset = address - window->base.load(std::memory_order_relaxed);
  if (offset % 4 != 0) die("unaligned store to the TARN configuration window", ip);
  window->model->host_write(static_cast<std::uint32_t>(offset), value);
  // Without this step the same store would fault again on return.
  uc->uc_mcontext.gregs[REG_RIP] += static_cast<greg_t>(length);
}

void install_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_segv;
  // SA_NODEFER leaves SIGSEGV unblocked while the handler runs, so a fault inside host_write is
  // delivered to on_segv as well.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &previous_action);
}

}  // namespace

void watch_window(std::uint8_t* base, std::size_t length, bool writable, DeviceModel* model) {
  std::call_once(install_once, install_handler);
  std::lock_guard lock(windows_mutex);
  for (Window& window : windows) {
    if (window.base.load(std::memory_order_relaxed) == 0) {
      window.length = length;
      window.writable = writable;
      window.model = model;
      // Stored last with release order: a handler that sees the new base also sees the fields
      // above.
      window.base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
      return;
    }
  }
  std::fputs("tarn-sim: too many mapped TARN windows\n", stderr);
  std::abort();
}

bool unwatch_window(std::uint8_t* base) {
  std::lock_guard lock(windows_mutex);
  for (Window& window : windows) {
    if (window.base.load(std::memory_order_relaxed) == reinterpret_cast<std::uintptr_t>(base)) {
      window.base.store(0, std::memory_order_release);
      return true;
    }
  }
  return false;
}

}  // namespace tarn_sim
