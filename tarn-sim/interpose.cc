// The simulator's entry points: the C library calls it stands in for.
//
// Loaded with LD_PRELOAD, these definitions come before the C library's.
// A call about the simulated device node (the path in TARN_SIM_DEVICE,
// "/dev/tarn0" when unset), its descriptor or its mapped window is served
// here; every other call goes straight to the real function.
//
// Opening the node creates a DeviceModel whose configuration space is a
// memfd of 0x80000 bytes; that memfd is the descriptor the program gets.
//
// Every test that preloads the simulator goes through these entry points,
// so they are tested there: the driver's tests open, map, request and close
// through them, and a munmap of attached memory shows in their traces.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "device_abi.h"
#include "device_model.h"
#include "real_calls.h"
#include "store_trap.h"

namespace tarn_sim {

namespace real {

namespace {
template <class F>
F next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) {
    std::fprintf(stderr, "tarn-sim: cannot find %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(symbol);
}
}  // namespace

int open(const char* path, int flags, mode_t mode) {
  static auto f = next<int (*)(const char*, int, ...)>("open");
  return f(path, flags, mode);
}
int close(int fd) {
  static auto f = next<int (*)(int)>("close");
  return f(fd);
}
int ioctl(int fd, unsigned long request, void* argument) {
  static auto f = next<int (*)(int, unsigned long, ...)>("ioctl");
  return f(fd, request, argument);
}
void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  static auto f = next<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap");
  return f(address, length, protection, flags, fd, offset);
}
int munmap(void* address, std::size_t length) {
  static auto f = next<int (*)(void*, std::size_t)>("munmap");
  return f(address, length);
}

}  // namespace real

namespace {

struct State {
  std::mutex mutex;
  std::map<int, DeviceModel*> devices;          // by descriptor
  std::map<std::uint8_t*, DeviceModel*> windows;  // the program's mappings
  std::vector<DeviceModel*> closed;               // kept: a mapping may outlive its descriptor
  Trace* trace = nullptr;
};

State& state() {
  static State* instance = new State;  // never destroyed: models outlive exit
  return *instance;
}

std::atomic<int> open_devices{0};
std::atomic<int> mapped_windows{0};

bool is_device_path(const char* path) {
  if (!path) return false;
  const char* device = std::getenv("TARN_SIM_DEVICE");
  if (!device || !*device) device = "/dev/tarn0";
  return std::strcmp(path, device) == 0;
}

DeviceModel* device_for(int fd) {
  if (open_devices.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(state().mutex);
  auto it = state().devices.find(fd);
  return it == state().devices.end() ? nullptr : it->second;
}

// The package the device runs, from TARN_SIM_PACKAGE; nothing when unset.
// A package that cannot be read stops the process: the test that named it
// would otherwise run against a device that knows no protocol.
std::shared_ptr<const tarn_package::Application> device_package() {
  const char* path = std::getenv("TARN_SIM_PACKAGE");
  if (!path || !*path) return nullptr;
  auto file = tarn_package::OwnedFile::open(path);
  if (!file) {
    std::fprintf(stderr, "tarn-sim: cannot open TARN_SIM_PACKAGE %s: %s\n", path, file.error().text.c_str());
    std::abort();
  }
  auto application = tarn_package::Application::read(std::move(*file));
  if (!application) {
    std::fprintf(stderr, "tarn-sim: cannot read TARN_SIM_PACKAGE %s: %s\n", path, application.error().display().c_str());
    std::abort();
  }
  return std::make_shared<const tarn_package::Application>(std::move(*application));
}

int open_device(int flags) {
  // Read before taking the lock: reading opens and maps a file, which comes
  // back through this library.
  auto package = device_package();
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.trace) s.trace = new Trace(std::getenv("TARN_SIM_TRACE"));
  Faults faults = Faults::from_environment();
  if (faults.fails("open")) {
    s.trace->linef("open -> injected error %d", faults.fail_errno);
    errno = faults.fail_errno;
    return -1;
  }
  if ((flags & O_ACCMODE) != O_RDWR) {
    s.trace->line("open -> rejected EACCES: the node is opened read-write");
    errno = EACCES;
    return -1;
  }
  int fd = memfd_create("tarn-sim", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  void* window = MAP_FAILED;
  if (ftruncate(fd, window_size) == 0)
    window = real::mmap(nullptr, window_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (window == MAP_FAILED) {
    int saved = errno;
    real::close(fd);
    errno = saved;
    return -1;
  }
  s.trace->line("open");
  s.devices[fd] = new DeviceModel(fd, static_cast<std::uint8_t*>(window), std::move(faults), *s.trace,
                                  std::move(package));
  open_devices.fetch_add(1, std::memory_order_release);
  return fd;
}

}  // namespace
}  // namespace tarn_sim

using namespace tarn_sim;

namespace {

int open_any(const char* path, int flags, va_list args, bool at, int dirfd) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) mode = static_cast<mode_t>(va_arg(args, int));
  if ((!at || dirfd == AT_FDCWD || (path && path[0] == '/')) && is_device_path(path)) return open_device(flags);
  if (at) {
    static auto f = real::next<int (*)(int, const char*, int, ...)>("openat");
    return f(dirfd, path, flags, mode);
  }
  return real::open(path, flags, mode);
}

// SIGSEGV must stay deliverable for store trapping (store_trap.h).
void keep_segv(int how, const sigset_t*& set, sigset_t& copy) {
  if (set && how != SIG_UNBLOCK && sigismember(set, SIGSEGV)) {
    copy = *set;
    sigdelset(&copy, SIGSEGV);
    set = &copy;
  }
}

}  // namespace

// Only these symbols leave the library (its default visibility is hidden).
#pragma GCC visibility push(default)
extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = open_any(path, flags, args, false, AT_FDCWD);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = open_any(path, flags, args, false, AT_FDCWD);
  va_end(args);
  return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = open_any(path, flags, args, true, dirfd);
  va_end(args);
  return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = open_any(path, flags, args, true, dirfd);
  va_end(args);
  return fd;
}

int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }

int close(int fd) {
  if (DeviceModel* model = device_for(fd)) {
    {
      std::lock_guard lock(state().mutex);
      state().devices.erase(fd);
      state().closed.push_back(model);
    }
    open_devices.fetch_sub(1, std::memory_order_release);
    model->close();  // the model itself stays: a mapping may outlive the descriptor
  }
  return real::close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (DeviceModel* model = device_for(fd)) {
    long result = model->request(request, reinterpret_cast<unsigned long>(argument));
    if (result < 0) {
      errno = static_cast<int>(-result);
      return -1;
    }
    return static_cast<int>(result);
  }
  return real::ioctl(fd, request, argument);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  DeviceModel* model = fd >= 0 ? device_for(fd) : nullptr;
  if (!model) return real::mmap(address, length, protection, flags, fd, offset);
  Trace& trace = model->trace();
  if (model->faults().fails("mmap")) {
    trace.linef("mmap length=0x%zx offset=0x%llx -> injected error %d", length, static_cast<long long>(offset),
                model->faults().fail_errno);
    errno = model->faults().fail_errno;
    return MAP_FAILED;
  }
  // The kernel driver maps the window shared, from offset 0, no further
  // than its end.
  if (offset != 0 || length == 0 || length > window_size || (flags & MAP_TYPE) != MAP_SHARED) {
    trace.linef("mmap length=0x%zx offset=0x%llx -> rejected EINVAL", length, static_cast<long long>(offset));
    errno = EINVAL;
    return MAP_FAILED;
  }
  // Read-only to the program: its stores are trapped and emulated.
  void* mapping = real::mmap(address, length, protection & ~PROT_WRITE, flags, fd, offset);
  if (mapping == MAP_FAILED) return mapping;
  watch_window(static_cast<std::uint8_t*>(mapping), length, (protection & PROT_WRITE) != 0, model);
  {
    std::lock_guard lock(state().mutex);
    state().windows[static_cast<std::uint8_t*>(mapping)] = model;
  }
  mapped_windows.fetch_add(1, std::memory_order_release);
  trace.linef("mmap length=0x%zx offset=0x%llx", length, static_cast<long long>(offset));
  return mapping;
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

int munmap(void* address, size_t length) {
  if (open_devices.load(std::memory_order_acquire) > 0) {
    // Host memory that an open device still has attached must not be given
    // back: the device could write into whatever the memory becomes next.
    // No allocation here: munmap may be called from inside free.
    DeviceModel* models[8];
    std::size_t count = 0;
    {
      std::lock_guard lock(state().mutex);
      for (const auto& [fd, model] : state().devices)
        if (count < std::size(models)) models[count++] = model;
    }
    for (DeviceModel* model : std::span(models, count))
      if (auto index = model->attached_buffer_in(reinterpret_cast<std::uintptr_t>(address), length))
        model->trace().linef("munmap of host memory still attached as buffer %" PRIu32, *index);
  }
  if (mapped_windows.load(std::memory_order_acquire) > 0) {
    DeviceModel* model = nullptr;
    {
      std::lock_guard lock(state().mutex);
      auto it = state().windows.find(static_cast<std::uint8_t*>(address));
      if (it != state().windows.end()) {
        model = it->second;
        state().windows.erase(it);
      }
    }
    if (model) {
      unwatch_window(static_cast<std::uint8_t*>(address));
      mapped_windows.fetch_sub(1, std::memory_order_release);
      model->trace().linef("munmap length=0x%zx", length);
    }
  }
  return real::munmap(address, length);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  static auto f = real::next<int (*)(int, const sigset_t*, sigset_t*)>("pthread_sigmask");
  sigset_t copy;
  keep_segv(how, set, copy);
  return f(how, set, old);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  static auto f = real::next<int (*)(int, const sigset_t*, sigset_t*)>("sigprocmask");
  sigset_t copy;
  keep_segv(how, set, copy);
  return f(how, set, old);
}

}  // extern "C"
#pragma GCC visibility pop
