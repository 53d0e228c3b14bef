// Mapping, reading and writing framed Cap'n Proto messages.
#include "message_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <kj/exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "application.h"

namespace tarn_package::detail {

namespace {

// Converting a package or report charges each object once (twice at most
// for the few lists that are measured before they are read); the constant
// covers the root and tiny messages.
constexpr std::uint64_t traversal_words_per_message_word = 4;
// 65,536 words, or 512 KiB, is what even a message of no words may be charged.
constexpr std::uint64_t traversal_words_constant = 1 << 16;

// The system is asked once, on the first call; the static keeps the answer for the range functions
// below, which all round by it.
std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// The error number comes in as a value, so formatting the text cannot disturb the errno being
// reported.
PackageError file_error(std::string_view what, int errnum) {
  return PackageError::capnp(fmt::format("{}: {}", what, tarn_support::os_error_text(errnum)));
}

}  // namespace

capnp::ReaderOptions reader_options(std::size_t message_words) {
  capnp::ReaderOptions options;
  std::uint64_t words = message_words;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // The test is made on the divided limit, so the multiplication below cannot wrap. 1000 words
  // give 4 * 1000 + 65536 = 69536, while a count too large for the formula keeps the maximum.
  if (words < (limit - traversal_words_constant) / traversal_words_per_message_word)
    limit = words * traversal_words_per_message_word + traversal_words_constant;
  options.traversalLimitInWords = limit;
  options.nestingLimit = 64;
  return options;
}

MessageBytes::~MessageBytes() {
  if (mapping_) munmap(mapping_, mapping_size_);
}

// The member initializers have already made this object empty, so the assignment finds no mapping
// to unmap.
MessageBytes::MessageBytes(MessageBytes&& other) noexcept { *this = std::move(other); }

MessageBytes& MessageBytes::operator=(MessageBytes&& other) noexcept {
  if (this != &other) {
    // The old mapping must go before its address is overwritten, or nothing could unmap it any
    // more.
    if (mapping_) munmap(mapping_, mapping_size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_size_ = std::exchange(other.mapping_size_, 0);
    // Moving the vector hands over its heap storage, so a data_ that points into the buffer stays
    // valid in the new owner.
    buffer_ = std::move(other.buffer_);
    // A moved-from vector has unspecified content; clearing it makes owns_bytes() false for the
    // source.
    other.buffer_.clear();
  }
  return *this;
}

PackageResult<MessageBytes> MessageBytes::from_file(OwnedFile file) {
  MessageBytes bytes;
  struct stat status {};
  if (fstat(file.fd(), &status) != 0) return std::unexpected(file_error("cannot inspect file", errno));
  // mmap rejects a length of zero, so an empty regular file takes the read loop and ends as zero
  // words.
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    auto size = static_cast<std::size_t>(status.st_size);
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
    // A failed mapping is no error: control falls through to the read loop. A successful one stays
    // valid after the descriptor is closed.
    if (mapping != MAP_FAILED) {
      // The reader walks the message roughly front to back.
      madvise(mapping, size, MADV_SEQUENTIAL);
      bytes.mapping_ = mapping;
      bytes.mapping_size_ = size;
      bytes.data_ = static_cast<const std::uint8_t*>(mapping);
      bytes.size_ = size;
      return bytes;
    }
  }
  // Not mappable (a pipe, a special file, an empty file): read it whole.
  std::vector<std::uint8_t> content;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(file.fd(), chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(file_error("read failed", errno));
    }
    if (n == 0) break;
    content.insert(content.end(), chunk, chunk + n);
  }
  // The division drops a trailing partial word: 13 bytes become one word and the last 5 are not
  // copied. A mapping instead keeps its byte size and leaves the rounding to words().
  bytes.buffer_.resize(content.size() / sizeof(std::uint64_t));
  if (!bytes.buffer_.empty()) std::memcpy(bytes.buffer_.data(), content.data(), bytes.buffer_.size() * sizeof(std::uint64_t));
  // data_ aliases the buffer, which must not be resized from here on.
  bytes.data_ = reinterpret_cast<const std::uint8_t*>(bytes.buffer_.data());
  bytes.size_ = bytes.buffer_.size() * sizeof(std::uint64_t);
  return bytes;
}

MessageBytes MessageBytes::from_span(std::span<const std::uint8_t> span) {
  MessageBytes bytes;
  // An empty span with a null pointer also passes this test and gives an object of zero words.
  // Neither mapping_ nor buffer_ is set on this path, so owns_bytes() is false.
  if (reinterpret_cast<std::uintptr_t>(span.data()) % alignof(capnp::word) == 0) {
    bytes.data_ = span.data();
    bytes.size_ = span.size();
    return bytes;
  }
  bytes.buffer_.resize(span.size() / sizeof(std::uint64_t));
  if (!bytes.buffer_.empty()) std::memcpy(bytes.buffer_.data(), span.data(), bytes.buffer_.size() * sizeof(std::uint64_t));
  bytes.data_ = reinterpret_cast<const std::uint8_t*>(bytes.buffer_.data());
  bytes.size_ = bytes.buffer_.size() * sizeof(std::uint64_t);
  return bytes;
}

kj::ArrayPtr<const capnp::word> MessageBytes::words() const {
  return kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(data_), size_ / sizeof(capnp::word));
}

void MessageBytes::done_with(const void* begin, std::size_t size) const {
  // The mapping check is essential: MADV_DONTNEED makes private anonymous memory read back as
  // zeros, whereas untouched file pages are read from the file again. Ranges under 16 pages (64
  // KiB with 4 KiB pages) are skipped.
  if (!mapping_ || size < 16 * page_size()) return;
  auto first = reinterpret_cast<std::uintptr_t>(begin);
  auto last = first + size;
  auto base = reinterpret_cast<std::uintptr_t>(mapping_);
  if (first < base || last > base + mapping_size_) return;
  // Only whole pages inside the range: neighbours may still be read.
  std::uintptr_t page = page_size();
  // The start rounds up and the end down. With 4 KiB pages, 2 MiB starting at offset 5 drops
  // offsets 4096 to 2097152.
  std::uintptr_t from = (first + page - 1) / page * page;
  std::uintptr_t to = last / page * page;
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void MessageBytes::done_with_around(const void* begin, std::size_t size) const {
  if (!mapping_ || size < 16 * page_size()) return;
  auto first = reinterpret_cast<std::uintptr_t>(begin);
  auto base = reinterpret_cast<std::uintptr_t>(mapping_);
  // Comparing by subtraction keeps a huge size from wrapping past the end of the address space and
  // passing as in range.
  if (first < base || first - base > mapping_size_ || size > mapping_size_ - (first - base)) return;
  constexpr std::uintptr_t block = 2 << 20;
  // Whole blocks of the file (file offset 0 is mapped at `base`), clipped to
  // the mapping.
  std::uintptr_t from = base + (first - base) / block * block;
  // Rounds outward: 80 KiB starting at 2 MiB + 3 lets go of the whole block from 2 MiB to 4 MiB.
  std::uintptr_t to = std::min(base + (first - base + size + block - 1) / block * block, base + mapping_size_);
  std::uintptr_t page = page_size();
  // Matters only when the end was clipped to the mapping: a partial last page is kept. `from` is
  // page-aligned already, being whole blocks from the page-aligned base.
  to = to / page * page;
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

const void* MessageBytes::done_with_blocks(const void* begin, std::size_t size) const {
  auto first = reinterpret_cast<std::uintptr_t>(begin);
  auto base = reinterpret_cast<std::uintptr_t>(mapping_);
  if (!mapping_ || first < base || first - base > mapping_size_ || size > mapping_size_ - (first - base)) return begin;
  constexpr std::uintptr_t block = 2 << 20;
  // Rounds inward, unlike done_with_around: a range from offset 1 up to 4 MiB holds only the
  // second block, so 2 MiB to 4 MiB goes and base + 4 MiB is returned.
  const std::uintptr_t from = base + (first - base + block - 1) / block * block;
  const std::uintptr_t to = base + (first - base + size) / block * block;
  // Returning `begin` lets the caller keep its start and try again once the range has grown to
  // hold a whole block.
  if (to <= from) return begin;
  madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  return reinterpret_cast<const void*>(to);
}

// Lets go of the one 2 MiB block that holds `at`, counted from the start of the mapping. The
// address just past the mapping lies in no block and is ignored.
void MessageBytes::done_with_run(const void* at) const {
  auto first = reinterpret_cast<std::uintptr_t>(at);
  auto base = reinterpret_cast<std::uintptr_t>(mapping_);
  if (!mapping_ || first < base || first - base >= mapping_size_) return;
  constexpr std::uintptr_t block = 2 << 20;
  const std::uintptr_t from = base + (first - base) / block * block;
  std::uintptr_t to = std::min(from + block, base + mapping_size_);
  // Rounding up includes the partial last page, which the kernel maps whole. In a file of 3 blocks
  // and 4104 bytes, with 4 KiB pages, the last run is 8192 bytes long.
  to = (to + page_size() - 1) / page_size() * page_size();
  madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void MessageBytes::populate(const void* begin, std::size_t size) const {
  if (!mapping_ || size < 16 * page_size()) return;
  auto first = reinterpret_cast<std::uintptr_t>(begin);
  auto base = reinterpret_cast<std::uintptr_t>(mapping_);
  if (first < base || first - base > mapping_size_) return;
  // A range that runs past the mapping is trimmed here, not refused as in the functions that let
  // go of pages.
  size = std::min(size, mapping_size_ - (first - base));
  std::uintptr_t page = page_size();
  // Rounding outward is harmless since pages are only brought in, and madvise needs a page-aligned
  // start. Its result is ignored: pages it did not map fault in when touched.
  std::uintptr_t from = first / page * page;
  std::uintptr_t to = (first + size + page - 1) / page * page;
  to = std::min(to, (base + mapping_size_ + page - 1) / page * page);
  madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ);
}

void populate_for_writing(void* begin, std::size_t size) {
  if (size < 16 * page_size()) return;
  auto first = reinterpret_cast<std::uintptr_t>(begin);
  std::uintptr_t page = page_size();
  // Only pages wholly inside the range are touched; partial ones at either end are left to
  // ordinary faults. Populating does not change what the memory holds.
  std::uintptr_t from = (first + page - 1) / page * page;
  std::uintptr_t to = (first + size) / page * page;
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

}  // namespace tarn_package::detail

// SegmentBytes lives in application.h; its members that touch the message's
// mapping are here, beside MessageBytes.
namespace tarn_package {

// The view is reset along with the source pointer, so the moved-from object keeps no span into
// bytes it no longer holds alive.
SegmentBytes::SegmentBytes(SegmentBytes&& other) noexcept
    : owned_(std::move(other.owned_)), view_(std::exchange(other.view_, {})), source_(std::move(other.source_)) {
  other.owned_.clear();
}

SegmentBytes& SegmentBytes::operator=(SegmentBytes&& other) noexcept {
  if (this != &other) {
    owned_ = std::move(other.owned_);
    other.owned_.clear();
    view_ = std::exchange(other.view_, {});
    source_ = std::move(other.source_);
  }
  return *this;
}

// With a source, the result shares the bytes and holds the source alive, so `bytes` must stay
// valid as long as `source` does. Without one they are copied. Empty input keeps no reference to
// the source.
SegmentBytes SegmentBytes::view(std::span<const std::uint8_t> bytes, std::shared_ptr<const detail::MessageBytes> source) {
  SegmentBytes result;
  if (bytes.empty()) return result;
  if (!source) {
    result.owned_.assign(bytes.begin(), bytes.end());
    return result;
  }
  result.view_ = bytes;
  result.source_ = std::move(source);
  return result;
}

std::vector<std::uint8_t>& SegmentBytes::own() {
  if (source_) {
    // The copy is finished before the view is dropped, because the viewed bytes may live only as
    // long as the source.
    std::vector<std::uint8_t> copy(view_.begin(), view_.end());
    drop_view();
    owned_ = std::move(copy);
  }
  return owned_;
}

void SegmentBytes::prefetch() const noexcept {
  if (source_) source_->populate(view_.data(), view_.size());
}

void SegmentBytes::release() const noexcept {
  // Rounds out to 2 MiB blocks, so pages of neighbouring segments may go too; they are read back
  // when next touched.
  if (source_) source_->done_with_around(view_.data(), view_.size());
}

bool SegmentBytes::operator==(const SegmentBytes& other) const noexcept {
  // The empty() test keeps memcmp from being given a null pointer.
  return size() == other.size() && (empty() || std::memcmp(data(), other.data(), size()) == 0);
}

}  // namespace tarn_package

namespace tarn_package::detail {

// One word suffices here, as the segment count and the first size take 4 bytes each. A message cut
// short later on is left for the Cap'n Proto reader to throw on.
PackageResult<void> check_framing(const MessageBytes& bytes) {
  // An empty array would read as an empty message; a file must at least
  // hold the segment count and the first segment's size.
  if (bytes.words().size() < 1) return std::unexpected(PackageError::capnp("Premature EOF: the message has no segment table."));
  return {};
}

std::vector<std::uint8_t> message_bytes(capnp::MessageBuilder& message) {
  // The message is flattened into an array and then copied into the vector, so for a moment both
  // copies exist beside the builder.
  kj::Array<capnp::word> flat = capnp::messageToFlatArray(message);
  auto bytes = flat.asBytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

PackageResult<void> write_message(capnp::MessageBuilder& message, OwnedFile file) {
  try {
    capnp::writeMessageToFd(file.fd(), message);
  } catch (...) {
    return std::unexpected(current_exception_error());
  }
  // Closed explicitly because a write error may surface only at close, and success must not be
  // returned then.
  if (int errnum = file.close(); errnum != 0) return std::unexpected(file_error("close failed", errnum));
  return {};
}

PackageError current_exception_error() {
  try {
    // Rethrows the exception being handled so that its type can be matched; with none active this
    // would terminate the program. The order of handlers matters: bad_alloc derives from
    // std::exception and would otherwise be caught there, losing its own text.
    throw;
  } catch (const kj::Exception& exception) {
    return PackageError::capnp(exception.getDescription().cStr());
  } catch (const std::bad_alloc&) {
    return PackageError::capnp("out of memory while reading the message");
  } catch (const std::exception& exception) {
    return PackageError::capnp(exception.what());
  } catch (...) {
    return PackageError::capnp("unknown failure in the message reader");
  }
}

}  // namespace tarn_package::detail
