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
// Once the second autoloader transfer starts the secondary bootloader, marks
// in HSP_MARK drive the load (bootloader_model.cc): each batch in the
// transport buffer is decoded and checked, the execute sentinel and the
// final mark are recorded. With the package the device runs (from
// TARN_SIM_PACKAGE), marks in HSP_ACK then drive the host exchange
// (host_exchange_model.cc).
//
// Everything observable goes to the trace in order (trace.h). The trace line
// of an event is written before its effect becomes visible to the program,
// so the order of lines follows the program's own order.
//
// The model is tested through the driver's tests (tarn-driver/*_test.cc),
// which run the driver against it and compare its trace line by line: each
// request's decoding and refusals, register writes, marks and buffers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "tarn_package.h"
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
  DeviceModel(int fd, std::uint8_t* window, Faults faults, Trace& trace,
              std::shared_ptr<const tarn_package::Application> package);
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

  // The number of an attached buffer that overlaps `address` .. `address` +
  // `length`, if any. Called from munmap, on any thread, possibly while the
  // model thread holds `mutex_`: it takes only `buffers_mutex_`.
  std::optional<std::uint32_t> attached_buffer_in(std::uintptr_t address, std::size_t length);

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

  // Model-thread handlers of marks; each returns whether the mark is taken.
  bool bootloader_mark(std::uint32_t value);
  bool host_exchange_ack();
  // Host memory attached under `index`, or an empty span.
  std::span<std::uint8_t> buffer_bytes(std::uint32_t index);
  std::string check_batch(std::span<const std::uint8_t> transport, std::size_t batch);
  std::string check_attachments();
  void run_call_phase();

  int fd_;
  std::uint8_t* window_;
  Faults faults_;
  Trace& trace_;

  // Request state, touched only by the program's thread.
  bool attached_ = false;
  bool identified_ = false;
  bool monitoring_ = true;
  std::map<std::uint32_t, AttachedBuffer> buffers_;  // changed under mutex_ and buffers_mutex_
  std::recursive_mutex buffers_mutex_;
  std::vector<std::uint32_t> autoloader_words_;
  std::vector<AutoloaderTransfer> transfers_;

  // Shared with the model thread.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> events_;
  bool stopping_ = false;
  bool autoloader_running_ = false;
  std::size_t marks_taken_ = 0;
  std::chrono::steady_clock::time_point autoloader_done_at_;
  std::thread thread_;

  // Secondary bootloader (model thread, under mutex_).
  enum class Stage { Idle, Loading, Sentinel, FinalMark, Running };
  Stage stage_ = Stage::Idle;
  std::size_t tile_count_ = 0;
  std::size_t batch_ = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> tile_images_;  // physical tile -> frames' payload
  bool keep_images_ = true;

  // Host exchange (model thread, under mutex_).
  std::shared_ptr<const tarn_package::Application> package_;
  enum class Session { None, AwaitAttach, Ready, InCall };
  Session session_ = Session::None;
  const tarn_package::HostCall* call_ = nullptr;
  std::uint32_t phase_ = 0;
  std::vector<std::uint8_t> call_input_;
  std::vector<std::uint8_t> call_output_;
  bool output_computed_ = false;
  std::size_t output_batches_written_ = 0;
};

}  // namespace tarn_sim
