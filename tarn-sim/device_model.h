// DeviceModel: one simulated TARN device behind one open descriptor.
//
// The device's configuration space is a 0x80000-byte shared memory object;
// its descriptor is what the program gets from open(), so the program's
// mmap() maps the very registers the model sees. The model keeps a second
// mapping of its own.
//
// Three things drive the model:
//   - requests (ioctl) arrive on the program's thread and are decoded in
//     `request` exactly as the kernel driver would decode them: the full
//     request number (size field included), value arguments that must be 0,
//     argument records copied in and out of the caller's memory (a bad
//     pointer is EFAULT), and the driver's own checks (size 0, unknown
//     buffer numbers, requests before attach);
//   - register writes by the program arrive synchronously in `host_write`
//     (see store_trap.h), in program order, before the program's next
//     instruction runs;
//   - the model thread polls the window and a queue of register events, and
//     does what the device does on its own time: it takes marks written to
//     HSP_MARK and HSP_ACK by clearing them, and ends autoloader transfers by
//     clearing the busy bit a moment after they started.
//
// Everything observable goes to the trace in order (trace.h). The trace line
// of an event is written before its effect becomes visible to the program,
// so the order of lines follows the program's own order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "faults.h"
#include "trace.h"

namespace tarn_sim {

struct AttachedBuffer {
  std::uint64_t address = 0;
  std::uint32_t size = 0;
};

// One autoloader transfer, as the host set it up.
struct AutoloaderTransfer {
  std::uint32_t zone = 0;
  std::uint32_t control = 0;
  std::vector<std::uint32_t> words;  // data words pushed since the last transfer
};

class DeviceModel {
 public:
  DeviceModel(int fd, std::uint8_t* window, Faults faults, Trace& trace);
  ~DeviceModel();
  DeviceModel(const DeviceModel&) = delete;
  DeviceModel& operator=(const DeviceModel&) = delete;

  int fd() const { return fd_; }
  const Faults& faults() const { return faults_; }
  Trace& trace() { return trace_; }

  // An ioctl on the device's descriptor: 0 or a positive value to return,
  // or -errno.
  long request(unsigned long number, unsigned long argument);

  // A 32-bit store by the program at `offset` of the window.
  void host_write(std::uint32_t offset, std::uint32_t value);

  // The descriptor is being closed: stops the model thread and traces what
  // the program left behind.
  void close();

  std::uint32_t read_register(std::uint32_t offset) const;

 private:
  enum class EventKind { Mark, AutoloaderStart };
  struct Event {
    EventKind kind;
    std::uint32_t offset;
    std::uint32_t value;
  };

  void write_register(std::uint32_t offset, std::uint32_t value);
  long fail_injected(const char* name, const char* detail);
  long request_mailbox(unsigned long argument);
  long request_attach_buffer(unsigned long argument);
  long request_detach_buffer(unsigned long argument);
  long request_set_secondary_id(unsigned long argument);

  void run();
  void handle(const Event& event);
  void finish_autoloader_transfer();

  int fd_;
  std::uint8_t* window_;
  Faults faults_;
  Trace& trace_;

  // Request state, touched only by the program's thread.
  bool attached_ = false;
  bool identified_ = false;
  bool monitoring_ = true;
  std::map<std::uint32_t, AttachedBuffer> buffers_;
  std::vector<std::uint32_t> autoloader_words_;
  std::vector<AutoloaderTransfer> transfers_;

  // Shared with the model thread.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> events_;
  bool stopping_ = false;
  bool autoloader_running_ = false;
  std::chrono::steady_clock::time_point autoloader_done_at_;
  std::thread thread_;
};

}  // namespace tarn_sim
