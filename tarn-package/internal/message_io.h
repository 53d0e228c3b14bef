// Internal: the bytes a message is read from, the reader options, and the
// writing of built messages. Shared by the package reader, the profile
// report reader and writer, and the package builder under tools/.
//
// Messages are read in place: a regular file is mapped read-only and handed
// to the flat-array reader without a copy; anything that cannot be mapped
// (a pipe, an empty or unaligned buffer) is read into an aligned buffer.
#pragma once

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "owned_file.h"
#include "package_error.h"

namespace tarn_package::detail {

// Reader options for every message of this subsystem: nesting limit 64 and
// a traversal limit bound by the message itself. A legitimate message is
// traversed about once when converted, so a few times its word count plus a
// constant always suffices, whatever its size; a small message that claims
// a huge list of empty structs (which costs nothing on disk) exceeds it.
capnp::ReaderOptions reader_options(std::size_t message_words);

// The words of one framed message and whatever keeps them alive.
class MessageBytes {
 public:
  MessageBytes() = default;
  ~MessageBytes();
  MessageBytes(MessageBytes&& other) noexcept;
  MessageBytes& operator=(MessageBytes&& other) noexcept;
  MessageBytes(const MessageBytes&) = delete;
  MessageBytes& operator=(const MessageBytes&) = delete;

  // Maps `file` (or reads it when it cannot be mapped) and closes it.
  // Failures of the file are reported as the message reader's (Capnp).
  static PackageResult<MessageBytes> from_file(OwnedFile file);
  // Uses `bytes` in place when they are word-aligned, else an aligned copy.
  static MessageBytes from_span(std::span<const std::uint8_t> bytes);

  // The whole words; a trailing partial word is left out (it lies after
  // the last segment of any message that fits in the bytes).
  kj::ArrayPtr<const capnp::word> words() const;

  // Whether the bytes live exactly as long as this object (a mapping or a
  // buffer of its own), rather than in a caller's span that from_span used
  // in place. Only then may views into the bytes outlive the reading.
  bool owns_bytes() const { return mapping_ != nullptr || !buffer_.empty(); }

  // Tells the kernel that the mapped bytes in [begin, begin + size) will
  // not be read again, so their pages leave this process's memory (they
  // stay in the page cache and would be read back if touched). No effect
  // on unmapped bytes.
  void done_with(const void* begin, std::size_t size) const;
  void release_all() const { done_with(data_, size_); }
  // Like done_with, but rounded out to whole 2 MiB blocks of the mapping:
  // the kernel maps large runs of a file in one entry, and dropping part of
  // such a run would first split it (slow), so neighbouring bytes go too
  // (they are read back from the page cache if touched again).
  void done_with_around(const void* begin, std::size_t size) const;
  // Like done_with, but only the whole 2 MiB blocks of the mapping inside
  // [begin, begin + size), so no run is split; returns where the last of
  // them ends (`begin` when there is none), from which a caller letting go
  // of consecutive ranges goes on.
  const void* done_with_blocks(const void* begin, std::size_t size) const;

  // Maps the pages of [begin, begin + size) in one call, instead of one
  // page fault per few pages as the reader walks them. Page faults are the
  // dominant cost of reading a large message in place. No effect on bytes
  // that are not mapped or on short ranges.
  void populate(const void* begin, std::size_t size) const;
  void populate_all() const { populate(data_, size_); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::vector<std::uint64_t> buffer_;  // whole words, for bytes that are not mapped
};

// Makes the whole pages inside [begin, begin + size), freshly allocated
// memory about to be filled, present and writable in one call (large ranges
// only; a failure just leaves them to be faulted in one by one).
void populate_for_writing(void* begin, std::size_t size);

// Checks that the bytes can hold a segment table at all ("premature end").
PackageResult<void> check_framing(const MessageBytes& bytes);

// The framed bytes of a built message.
std::vector<std::uint8_t> message_bytes(capnp::MessageBuilder& message);

// Writes a built message to `file` and closes it; failures are Capnp.
PackageResult<void> write_message(capnp::MessageBuilder& message, OwnedFile file);

// The Cap'n Proto library's description of whatever is being thrown.
// Call only inside a catch block.
PackageError current_exception_error();

}  // namespace tarn_package::detail
