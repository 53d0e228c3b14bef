// The simulated device: request decoding, register writes and the model
// thread (see device_model.h).
#include "device_model.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_abi.h"

namespace tarn_sim {

namespace {

// How long an autoloader transfer takes. The host polls every 100
// microseconds, so this is a few polls.
constexpr auto autoloader_transfer_time = std::chrono::microseconds(500);
// The model thread looks at the window at least this often.
constexpr auto poll_interval = std::chrono::milliseconds(1);

// Copies from / to the program's memory the way the kernel's
// copy_from_user / copy_to_user would: a range that is not mapped fails.
bool copy_in(void* destination, unsigned long source, std::size_t length) {
  iovec local{destination, length};
  iovec remote{reinterpret_cast<void*>(source), length};
  // The copy goes through the kernel, so an unmapped address comes back as -1 or a short count
  // instead of a SIGSEGV in this process. Only a full-length copy counts as success.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

bool copy_out(unsigned long destination, const void* source, std::size_t length) {
  // iovec has no const form, hence the cast; process_vm_writev only reads the local side.
  iovec local{const_cast<void*>(source), length};
  iovec remote{reinterpret_cast<void*>(destination), length};
  return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

// Reads with memcpy because `bytes` is a plain byte array with no alignment promise. The caller
// keeps offset + 4 within the record.
std::uint32_t word_at(const std::uint8_t* bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes + offset, 4);
  return value;
}

// The register's name in trace lines, or its offset.
std::string register_name(std::uint32_t offset) {
  switch (offset) {
    case CCSR: return "CCSR";
    case AUTOLOADER_CONTROL: return "AUTOLOADER_CONTROL";
    case AUTOLOADER_ZONE: return "AUTOLOADER_ZONE";
    case AUTOLOADER_DATA: return "AUTOLOADER_DATA";
    case HSP_MARK: return "HSP_MARK";
    case HSP_ACK: return "HSP_ACK";
    case HOST_BUFFER_SETUP: return "HOST_BUFFER_SETUP";
    default: break;
  }
  // The sixteen XB registers lie in two runs of eight, 0x400 apart: 0x5C04 is 0x5404 + 2 * 0x400,
  // so XB2, and 0x1BC04 is 0x1B804 + 0x400, so XB9.
  for (std::uint32_t instance = 0; instance < 16; ++instance) {
    std::uint32_t address = instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
    if (offset == address) return "XB" + std::to_string(instance);
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%" PRIx32, offset);
  return text;
}

}  // namespace

DeviceModel::DeviceModel(int fd, std::uint8_t* window, Faults faults, Trace& trace,
                         std::shared_ptr<const tarn_package::Application> package)
    : fd_(fd), window_(window), faults_(std::move(faults)), trace_(trace), package_(std::move(package)) {
  if (const char* keep = std::getenv("TARN_SIM_KEEP_IMAGES")) keep_images_ = std::string_view(keep) != "0";
  // Stored before the thread starts, so the model never sees the register without its stuck value;
  // host_write then drops the program's stores to it.
  if (faults_.stuck_register) write_register(*faults_.stuck_register, faults_.stuck_value);
  // Started in the body, not in the initializer list: thread_ is declared before stage_, session_
  // and other members that run() uses, and they must be initialised first.
  thread_ = std::thread([this] { run(); });
}

// Harmless after an explicit close(), which returns early when stopping_ is already set.
DeviceModel::~DeviceModel() { close(); }

std::uint32_t DeviceModel::read_register(std::uint32_t offset) const {
  // The program has the same memory mapped, so the access is atomic. The offset must be a multiple
  // of 4 inside the window; it is not checked here.
  return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(window_ + offset), __ATOMIC_SEQ_CST);
}

void DeviceModel::write_register(std::uint32_t offset, std::uint32_t value) {
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(window_ + offset), value, __ATOMIC_SEQ_CST);
}

// --- Requests ------------------------------------------------------------------

long DeviceModel::fail_injected(const char* name, const char* detail) {
  // A configured return value wins over the errno and is handed back unchanged as a positive
  // number; otherwise fail_errno is negated, so 5 becomes -5.
  if (faults_.fail_return) {
    trace_.linef("%s%s -> injected return %d", name, detail, *faults_.fail_return);
    return *faults_.fail_return;
  }
  trace_.linef("%s%s -> injected error %d", name, detail, faults_.fail_errno);
  return -faults_.fail_errno;
}

long DeviceModel::request(unsigned long number, unsigned long argument) {
  struct Entry {
    unsigned long number;
    const char* name;
    bool value_zero;  // the argument is an integer that must be 0
  };
  static constexpr Entry requests[] = {
      {IOCTL_ATTACH, "IOCTL_ATTACH", true},
      {IOCTL_ATTACH_BUFFER, "IOCTL_ATTACH_BUFFER", false},
      {IOCTL_DETACH_BUFFER, "IOCTL_DETACH_BUFFER", false},
      {IOCTL_SET_ID, "IOCTL_SET_ID", true},
      {IOCTL_DETACH_ALL_BUFFERS, "IOCTL_DETACH_ALL_BUFFERS", true},
      {IOCTL_MAILBOX, "IOCTL_MAILBOX", false},
      {IOCTL_STOP_MONITORING, "IOCTL_STOP_MONITORING", true},
      {IOCTL_START_MONITORING, "IOCTL_START_MONITORING", true},
      {IOCTL_ACCUMULATE_ERRORS, "IOCTL_ACCUMULATE_ERRORS", true},
      {IOCTL_NOTIFY_RESET, "IOCTL_NOTIFY_RESET", true},
      {IOCTL_SET_SECONDARY_ID, "IOCTL_SET_SECONDARY_ID", false},
  };
  const Entry* entry = nullptr;
  // The whole number is compared, so a known command with another size or direction finds no entry
  // and ends in ENOTTY.
  for (const Entry& candidate : requests)
    if (candidate.number == number) entry = &candidate;
  if (!entry) {
    trace_.linef("ioctl 0x%lx -> rejected ENOTTY: unknown request", number);
    return -ENOTTY;
  }
  const char* name = entry->name;
  // Checked before the attach state, so a bad argument on an unattached device is reported as a
  // bad argument. Requests marked false carry a pointer or, for IOCTL_DETACH_BUFFER, a buffer
  // number.
  if (entry->value_zero && argument != 0) {
    trace_.linef("%s value=0x%lx -> rejected EINVAL: argument must be 0", name, argument);
    return -EINVAL;
  }
  if (number != IOCTL_ATTACH && !attached_) {
    trace_.linef("%s -> rejected EINVAL: device not attached", name);
    return -EINVAL;
  }

  // These four test for an injected fault themselves, after decoding the argument, so that the
  // trace line of the failure can show what was sent. They must therefore return before the
  // general fault check below.
  switch (number) {
    case IOCTL_ATTACH_BUFFER: return request_attach_buffer(argument);
    case IOCTL_DETACH_BUFFER: return request_detach_buffer(argument);
    case IOCTL_MAILBOX: return request_mailbox(argument);
    case IOCTL_SET_SECONDARY_ID: return request_set_secondary_id(argument);
    default: break;
  }

  // Comes before any state change: an attach that fails here leaves attached_ false, and other
  // requests stay refused until an attach succeeds.
  if (faults_.fails(name)) return fail_injected(name, "");
  if (number == IOCTL_ATTACH) {
    if (attached_) {
      trace_.linef("%s -> rejected EBUSY: already attached", name);
      return -EBUSY;
    }
    attached_ = true;
  } else if (number == IOCTL_SET_ID) {
    identified_ = true;
  } else if (number == IOCTL_STOP_MONITORING) {
    monitoring_ = false;
  } else if (number == IOCTL_START_MONITORING) {
    monitoring_ = true;
  } else if (number == IOCTL_DETACH_ALL_BUFFERS) {
    // Lock order is mutex_ first, then buffers_mutex_, as in the attach and detach handlers. The
    // first keeps the model thread out while the map changes, the second keeps out
    // attached_buffer_in, which does not take mutex_.
    std::lock_guard lock(mutex_);
    std::lock_guard buffers_lock(buffers_mutex_);
    buffers_.clear();
  }
  // Requests without a branch above, such as IOCTL_ACCUMULATE_ERRORS and IOCTL_NOTIFY_RESET,
  // change nothing and are only traced.
  trace_.line(name);
  return 0;
}

long DeviceModel::request_mailbox(unsigned long argument) {
  std::uint8_t record[mailbox_argument_size];
  if (!copy_in(record, argument, sizeof record)) {
    trace_.line("IOCTL_MAILBOX -> rejected EFAULT: argument");
    return -EFAULT;
  }
  std::uint64_t sent, received;
  // The argument holds two addresses, not the messages: first where the five sent words are read,
  // then where the five answer words go.
  std::memcpy(&sent, record, 8);
  std::memcpy(&received, record + 8, 8);
  std::uint8_t message[mailbox_message_size];
  if (!copy_in(message, sent, sizeof message)) {
    trace_.line("IOCTL_MAILBOX -> rejected EFAULT: sent message");
    return -EFAULT;
  }
  std::uint32_t words[5];
  for (int i = 0; i < 5; ++i) words[i] = word_at(message, 4 * i);
  char detail[160];
  std::snprintf(detail, sizeof detail, " sent=0x%" PRIx32 ",0x%" PRIx32 ",0x%" PRIx32 ",0x%" PRIx32 ",0x%" PRIx32,
                words[0], words[1], words[2], words[3], words[4]);
  if (faults_.fails("IOCTL_MAILBOX")) return fail_injected("IOCTL_MAILBOX", detail);

  // The ICU answers a reset with the request's upper half-word and status 0
  // in the lower half; any other command gets status 0xffff (unsupported).
  std::uint32_t answer[5] = {0, 0, 0, 0, 0};
  // With the reset request 0x4078020E the default answer is 0x40780000, and only this case can be
  // overridden by icu_response. A command 0x12340001 would get 0x1234FFFF.
  if (words[0] == icu_reset_request)
    answer[0] = faults_.icu_response.value_or(icu_reset_request & 0xFFFF0000u);
  else
    answer[0] = (words[0] & 0xFFFF0000u) | 0xFFFFu;
  if (!copy_out(received, answer, sizeof answer)) {
    trace_.linef("IOCTL_MAILBOX%s -> rejected EFAULT: received message", detail);
    return -EFAULT;
  }
  trace_.linef("IOCTL_MAILBOX%s received=0x%" PRIx32 ",0x0,0x0,0x0,0x0", detail, answer[0]);
  return 0;
}

long DeviceModel::request_attach_buffer(unsigned long argument) {
  std::uint8_t record[attach_buffer_data_size];
  if (!copy_in(record, argument, sizeof record)) {
    trace_.line("IOCTL_ATTACH_BUFFER -> rejected EFAULT: argument");
    return -EFAULT;
  }
  std::uint32_t index = word_at(record, 0), size = word_at(record, 4);
  std::uint64_t address;
  std::memcpy(&address, record + 8, 8);
  char detail[96];
  // The address stays out of the trace text: it can differ between runs, while the tests compare
  // traces line by line.
  std::snprintf(detail, sizeof detail, " index=%" PRIu32 " size=%" PRIu32, index, size);
  if (faults_.fails("IOCTL_ATTACH_BUFFER")) return fail_injected("IOCTL_ATTACH_BUFFER", detail);
  if (size == 0) {
    trace_.linef("IOCTL_ATTACH_BUFFER%s -> rejected EINVAL: empty buffer", detail);
    return -EINVAL;
  }
  // The same memory attached again under its number (a page listed twice
  // in an attach order) changes nothing: one detach releases it, and a
  // second detach of the number is refused. Other memory under a number in
  // use is refused.
  if (auto in_use = buffers_.find(index); in_use != buffers_.end()) {
    // Both address and size must match: the same address with a larger size is refused as well.
    if (in_use->second.address != address || in_use->second.size != size) {
      trace_.linef("IOCTL_ATTACH_BUFFER%s -> rejected EBUSY: buffer number in use", detail);
      return -EBUSY;
    }
    trace_.linef("IOCTL_ATTACH_BUFFER%s again", detail);
    return 0;
  }
  // Pinning the pages fails for memory that is not there; probing the first
  // and the last byte stands in for that.
  std::uint8_t probe;
  // The first test catches a range that wraps: address 0xFFFFFFFFFFFFF000 with size 0x2000 ends at
  // 0x1000. Since size 0 was refused above, address + size - 1 is the last byte.
  if (address + size < address || !copy_in(&probe, address, 1) || !copy_in(&probe, address + size - 1, 1)) {
    trace_.linef("IOCTL_ATTACH_BUFFER%s -> rejected EFAULT: memory not mapped", detail);
    return -EFAULT;
  }
  {
    std::lock_guard lock(mutex_);
    std::lock_guard buffers_lock(buffers_mutex_);
    buffers_[index] = AttachedBuffer{address, size};
  }
  trace_.linef("IOCTL_ATTACH_BUFFER%s", detail);
  return 0;
}

long DeviceModel::request_detach_buffer(unsigned long argument) {
  char detail[48];
  std::snprintf(detail, sizeof detail, " index=%lu", argument);
  if (faults_.fails("IOCTL_DETACH_BUFFER")) return fail_injected("IOCTL_DETACH_BUFFER", detail);
  // The range is tested before the cast, which would otherwise cut 0x100000001 down to 1 and
  // detach buffer 1.
  if (argument > 0xFFFFFFFFul || !buffers_.count(static_cast<std::uint32_t>(argument))) {
    trace_.linef("IOCTL_DETACH_BUFFER%s -> rejected EINVAL: unknown buffer number", detail);
    return -EINVAL;
  }
  {
    std::lock_guard lock(mutex_);
    std::lock_guard buffers_lock(buffers_mutex_);
    buffers_.erase(static_cast<std::uint32_t>(argument));
  }
  trace_.linef("IOCTL_DETACH_BUFFER%s", detail);
  return 0;
}

long DeviceModel::request_set_secondary_id(unsigned long argument) {
  // Unlike the buffer number in a detach, the id is passed by pointer. It is traced but not
  // stored.
  std::uint32_t id;
  if (!copy_in(&id, argument, sizeof id)) {
    trace_.line("IOCTL_SET_SECONDARY_ID -> rejected EFAULT: argument");
    return -EFAULT;
  }
  char detail[32];
  std::snprintf(detail, sizeof detail, " id=%" PRIu32, id);
  if (faults_.fails("IOCTL_SET_SECONDARY_ID")) return fail_injected("IOCTL_SET_SECONDARY_ID", detail);
  trace_.linef("IOCTL_SET_SECONDARY_ID%s", detail);
  return 0;
}

// --- Register writes -------------------------------------------------------------

void DeviceModel::host_write(std::uint32_t offset, std::uint32_t value) {
  std::string name = register_name(offset);
  // Returns before an event is queued, so a mark written to a stuck HSP_MARK or HSP_ACK is not
  // taken either.
  if (faults_.stuck_register && offset == *faults_.stuck_register) {
    trace_.linef("write %s = 0x%" PRIx32 " ignored, stuck at 0x%" PRIx32, name.c_str(), value, faults_.stuck_value);
    return;
  }
  if (offset == AUTOLOADER_DATA) {
    // The data port is a stream; its words are summarised per transfer.
    autoloader_words_.push_back(value);
    // The register keeps just the latest word; the full sequence waits in autoloader_words_ until
    // a control write starts the transfer.
    write_register(offset, value);
    return;
  }
  trace_.linef("write %s = 0x%" PRIx32, name.c_str(), value);

  // Held to the end of the function: handle() reads the register back, so the model thread must
  // not reach the queued event before the value is stored below.
  std::lock_guard lock(mutex_);
  // A write is a mark only if its lower half is non-zero; 0x10000 is stored without an event. A
  // mark in an ignored register is stored too, but stays there untaken.
  if ((offset == HSP_MARK || offset == HSP_ACK) && (value & 0xFFFF) != 0 &&
      !faults_.ignored_mark_registers.count(offset)) {
    events_.push_back(Event{EventKind::Mark, offset, value});
  } else if (offset == AUTOLOADER_CONTROL && (value & autoloader_busy_bit)) {
    // The zone is read from the window, so the program must write AUTOLOADER_ZONE before the
    // control word with the busy bit.
    AutoloaderTransfer transfer{read_register(AUTOLOADER_ZONE), value, std::move(autoloader_words_)};
    // A moved-from vector has no specified contents; clearing it makes the next transfer start
    // with no words.
    autoloader_words_.clear();
    trace_.linef("autoloader transfer %zu: zone=0x%" PRIx32 " words=%zu", transfers_.size() + 1, transfer.zone,
                 transfer.words.size());
    // The second transfer (zone 0x209C000) starts the secondary bootloader
    // for the tile count in bits 9 and up of the control word.
    bool starts_bootloader = (transfer.zone & 0xFFFFF000u) == 0x209C000u;
    // The move comes after the last use of `transfer`. The trace line above counts from 1, hence
    // its size() + 1 before this push.
    transfers_.push_back(std::move(transfer));
    if (starts_bootloader) {
      stage_ = Stage::Loading;
      // The field holds the count less one, just above the busy bit: control 0x701 shifted right
      // by 9 is 3, so 4 tiles.
      tile_count_ = (value >> 9) + 1;
      batch_ = 0;
      trace_.linef("secondary bootloader started for %zu tiles", tile_count_);
    }
    events_.push_back(Event{EventKind::AutoloaderStart, offset, value});
  }
  // The value becomes visible only now, after its trace line, so that the
  // model thread cannot act on it (and trace that) first.
  write_register(offset, value);
  wake_.notify_one();
}

// --- The model thread ----------------------------------------------------------------

void DeviceModel::run() {
  // The lock is released only while waiting, so handle() and all it calls run under mutex_ and
  // must not lock it again.
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    while (!events_.empty()) {
      Event event = events_.front();
      events_.pop_front();
      handle(event);
    }
    // Checked after the queue is drained and again after each timed wait, since no event announces
    // the end of a transfer.
    if (autoloader_running_ && std::chrono::steady_clock::now() >= autoloader_done_at_) finish_autoloader_transfer();
    // Gives 100 microseconds while a transfer runs and 1 millisecond otherwise. Both casts yield
    // the same type, which the conditional needs.
    auto interval = autoloader_running_
                        ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(autoloader_transfer_time / 5)
                        : std::chrono::duration_cast<std::chrono::steady_clock::duration>(poll_interval);
    // The predicate covers a notification sent while this thread was busy. Once stopping_ is set
    // the outer loop ends, and events still queued are not handled.
    wake_.wait_for(lock, interval, [this] { return stopping_ || !events_.empty(); });
  }
}

void DeviceModel::handle(const Event& event) {
  switch (event.kind) {
    case EventKind::Mark: {
      // The register counts, not event.value. If the program writes 1 and then 2 before this
      // thread runs, the first event takes 2 and clears it, and the second finds 0 and returns.
      std::uint32_t current = read_register(event.offset);
      if ((current & 0xFFFF) == 0) return;
      // With a limit of 3, the first three marks are cleared and the fourth stays in the register.
      // A limit of 0 leaves them all.
      if (faults_.marks_taken_limit && marks_taken_ >= *faults_.marks_taken_limit) return;
      bool taken = true;
      // While loading, the bootloader decides whether a mark is taken. Marks that match none of
      // these branches, such as those before the bootloader starts or without a package, are taken
      // at once.
      if (event.offset == HSP_MARK && stage_ != Stage::Idle && stage_ != Stage::Running)
        taken = bootloader_mark(current & 0xFFFF);
      else if (event.offset == HSP_MARK && stage_ == Stage::Running && package_) {
        // The host session's startup mark: its pages come next.
        trace_.line("host exchange startup");
        // From here on marks in HSP_ACK go to host_exchange_ack; before this they are simply
        // cleared.
        session_ = Session::AwaitAttach;
      } else if (event.offset == HSP_ACK && stage_ == Stage::Running && package_ && session_ != Session::None)
        taken = host_exchange_ack();
      // A refused mark stays in the register and is not counted or queued again, so it is looked
      // at again only after another write.
      if (!taken) return;
      trace_.linef("take %s 0x%" PRIx32, register_name(event.offset).c_str(), current);
      ++marks_taken_;
      // Clears the whole word, upper half included, and comes after the trace line because the
      // program may go on as soon as it reads 0.
      write_register(event.offset, 0);
      return;
    }
    case EventKind::AutoloaderStart:
      // No deadline is set, so the busy bit stays on and a polling host never sees the transfer
      // end.
      if (faults_.autoloader_busy) return;
      autoloader_running_ = true;
      autoloader_done_at_ = std::chrono::steady_clock::now() + autoloader_transfer_time;
      return;
  }
}

std::optional<std::uint32_t> DeviceModel::attached_buffer_in(std::uintptr_t address, std::size_t length) {
  std::lock_guard lock(buffers_mutex_);
  // Ranges are half-open: a buffer at 0x1000 of size 0x1000 does not overlap a range starting at
  // 0x2000. If several overlap, the lowest number is returned, as the map is sorted.
  for (const auto& [index, buffer] : buffers_)
    if (address < buffer.address + buffer.size && buffer.address < address + length) return index;
  return std::nullopt;
}

std::span<std::uint8_t> DeviceModel::buffer_bytes(std::uint32_t index) {
  // Takes no lock and relies on the mutex_ that run() holds. The span points straight into the
  // program's memory, so it must not be kept past a detach.
  auto it = buffers_.find(index);
  if (it == buffers_.end()) return {};
  return {reinterpret_cast<std::uint8_t*>(it->second.address), it->second.size};
}

void DeviceModel::finish_autoloader_transfer() {
  autoloader_running_ = false;
  trace_.linef("autoloader transfer %zu done", transfers_.size());
  // Only the busy bit is cleared: 0x701 becomes 0x601 and the tile count stays readable.
  write_register(AUTOLOADER_CONTROL, read_register(AUTOLOADER_CONTROL) & ~autoloader_busy_bit);
}

void DeviceModel::close() {
  {
    // The lock is confined to this block because run() needs mutex_ to see stopping_ and leave;
    // joining with it held would deadlock.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::string left;
  // The model thread has ended by now. Numbers come out in ascending order, for example "3, 7".
  for (const auto& [index, buffer] : buffers_) left += (left.empty() ? "" : ", ") + std::to_string(index);
  if (left.empty())
    trace_.line("close");
  else
    trace_.linef("close with buffers still attached: [%s]", left.c_str());
}

}  // namespace tarn_sim
