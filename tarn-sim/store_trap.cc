// The SIGSEGV handler that turns the program's stores to the window into
// register writes of the model (see store_trap.h).
#include "store_trap.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "device_model.h"
#include "store_decoding.h"

namespace tarn_sim {

namespace {

// Turns faulting stores into model writes. watch_window installs the handler on first use and
// fills a free slot of a fixed table. on_segv finds the fault address in that table, has the
// instruction decoded, hands offset and value to the model and moves the saved instruction pointer
// past the store. Faults it does not handle go to the action that was in place before. The handler
// reads the table without the mutex, so a nonzero base is what marks a slot as in use.
struct Window {
  std::atomic<std::uintptr_t> base{0};
  std::size_t length = 0;
  bool writable = false;
  DeviceModel* model = nullptr;
};

constexpr int max_windows = 16;
Window windows[max_windows];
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

void pass_on(int signal, siginfo_t* info, void* context) {
  // SA_SIGINFO decides which of the two handler fields is valid, since they may share storage.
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
    // The end is exclusive: base 0x1000 with length 0x100 matches 0x1000 to 0x10FF.
    if (base && address >= base && address < base + candidate.length) window = &candidate;
  }
  // SEGV_ACCERR means the page is mapped but refuses the access; a fault on an unmapped address
  // carries another code and is passed on.
  if (!window || !window->writable || info->si_code != SEGV_ACCERR) return pass_on(signal, info, context);

  auto* uc = static_cast<ucontext_t*>(context);
  auto* ip = reinterpret_cast<const std::uint8_t*>(uc->uc_mcontext.gregs[REG_RIP]);
  std::uint32_t value = 0;
  std::size_t length = decode_store(ip, uc->uc_mcontext.gregs, &value);
  if (length == 0) die("unsupported store to the TARN configuration window", ip);
  std::uintptr_t offset = address - window->base.load(std::memory_order_relaxed);
  if (offset % 4 != 0) die("unaligned store to the TARN configuration window", ip);
  window->model->host_write(static_cast<std::uint32_t>(offset), value);
  // Returning without this would run the same store again and fault again; a 6-byte store at 0x400
  // resumes at 0x406.
  uc->uc_mcontext.gregs[REG_RIP] += static_cast<greg_t>(length);
}

void install_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_segv;
  // SA_NODEFER leaves SIGSEGV unblocked while the handler runs, so a fault inside it is delivered
  // too.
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
      // Stored last, with release: a handler whose acquire load sees this base also sees the three
      // fields above.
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
