// The bytes messages are read from (MessageBytes), the reader options, the
// framing check, writing built messages and the text of what the library
// throws. Files are mapped or, when they cannot be, read whole (a pipe, an
// empty file); a caller's bytes are used in place when aligned. Letting go
// of pages never changes the bytes, and never touches bytes that are not a
// mapping of their own. The readers built on this are tested with whole
// messages in application_reader_test.cc and profile_report_test.cc.
#include "message_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/exception.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "process.h"
#include "profile.capnp.h"

namespace tarn_package::detail {
namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Bytes 0, 1, 2, ... of `size`, wrapping.
std::string counting_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

std::string words_as_text(const MessageBytes& bytes) {
  auto words = bytes.words();
  return std::string(reinterpret_cast<const char*>(words.begin()), words.size() * sizeof(capnp::word));
}

// A legitimate reading traverses a message a few times at most; a small
// message may not claim more than a bounded amount; and the bound grows
// with the message without ever wrapping.
TEST(ReaderOptions, BoundGrowsWithTheMessageWithoutWrapping) {
  for (std::size_t words : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{1} << 30,
                            std::numeric_limits<std::size_t>::max() / 8}) {
    SCOPED_TRACE(words);
    const auto options = reader_options(words);
    EXPECT_EQ(options.nestingLimit, 64);
    EXPECT_GE(options.traversalLimitInWords, 3 * std::uint64_t{words});
  }
  EXPECT_LT(reader_options(1000).traversalLimitInWords, std::uint64_t{1} << 20);
  std::uint64_t previous = 0;
  for (std::size_t words = std::numeric_limits<std::size_t>::max() / 4 - (1 << 18);
       words <= std::numeric_limits<std::size_t>::max() / 4 + 4; words += 1 << 14) {
    const std::uint64_t limit = reader_options(words).traversalLimitInWords;
    EXPECT_GE(limit, previous) << words;
    previous = limit;
  }
  EXPECT_EQ(reader_options(std::numeric_limits<std::size_t>::max()).traversalLimitInWords,
            std::numeric_limits<std::uint64_t>::max());
}

TEST(MessageBytes, MapsARegularFileAndClosesIt) {
  tarn_testing::ScratchDir dir;
  const std::string content = counting_bytes(3 * 4096 + 11);  // a trailing partial word
  tarn_testing::write_file(dir / "message", content);
  auto file = OwnedFile::open(dir / "message");
  ASSERT_TRUE(file);
  const int fd = file->fd();
  auto bytes = MessageBytes::from_file(std::move(*file));
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_FALSE(is_open(fd)) << "the file is closed once read";
  EXPECT_TRUE(bytes->owns_bytes());
  EXPECT_EQ(bytes->words().size(), content.size() / 8);
  EXPECT_EQ(words_as_text(*bytes), content.substr(0, content.size() / 8 * 8));
  EXPECT_TRUE(check_framing(*bytes));
}

// A pipe cannot be mapped: it is read whole, through more than one chunk
// (the pipe is made large enough to hold it all, so no writer must wait).
TEST(MessageBytes, ReadsAPipeWhole) {
  const std::string content = counting_bytes((1 << 17) + 8 * 3 + 5);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 18), static_cast<int>(content.size()));
  ASSERT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fds[1]);
  auto bytes = MessageBytes::from_file(OwnedFile(fds[0]));
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_FALSE(is_open(fds[0]));
  EXPECT_TRUE(bytes->owns_bytes());
  EXPECT_EQ(words_as_text(*bytes), content.substr(0, content.size() / 8 * 8));
}

TEST(MessageBytes, FilesThatHoldNoMessage) {
  tarn_testing::ScratchDir dir;
  tarn_testing::write_file(dir / "empty", "");
  tarn_testing::write_file(dir / "seven", "1234567");
  for (const char* name : {"empty", "seven"}) {
    SCOPED_TRACE(name);
    auto file = OwnedFile::open(dir / name);
    ASSERT_TRUE(file);
    auto bytes = MessageBytes::from_file(std::move(*file));
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(bytes->words().size(), 0u);
    auto framed = check_framing(*bytes);
    ASSERT_FALSE(framed);
    EXPECT_EQ(framed.error().display(), "Cap'n Proto error: Premature EOF: the message has no segment table.");
  }

  // Failures of the file itself are the message reader's errors.
  auto directory = OwnedFile::open(dir.path());
  ASSERT_TRUE(directory);
  auto unreadable = MessageBytes::from_file(std::move(*directory));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, PackageErrorKind::Capnp);
  EXPECT_EQ(unreadable.error().display(), "Cap'n Proto error: read failed: " + tarn_support::os_error_text(EISDIR));
  auto no_file = MessageBytes::from_file(OwnedFile(-1));
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().display(), "Cap'n Proto error: cannot inspect file: " + tarn_support::os_error_text(EBADF));
}

// Every prefix of a small message, as a file (mapped, so any length, not
// only whole words), fails with the message reader's error; the whole file
// reads.
TEST(MessageBytes, EveryPrefixOfAMessageFileFailsCleanly) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<profile_schema::Profile>();
  root.setSchemaVersion(4);
  root.initTiles(1)[0].initSamples(2)[1].initStep().setOperation("op");
  const auto whole = message_bytes(message);
  tarn_testing::ScratchDir dir;
  auto read_root = [&](std::size_t size) -> PackageResult<std::uint32_t> {
    tarn_testing::write_file(dir / "prefix", std::string_view(reinterpret_cast<const char*>(whole.data()), size));
    auto file = OwnedFile::open(dir / "prefix");
    if (!file) return std::unexpected(PackageError::invalid(file.error().text));
    auto bytes = MessageBytes::from_file(std::move(*file));
    if (!bytes) return std::unexpected(bytes.error());
    if (auto framed = check_framing(*bytes); !framed) return std::unexpected(framed.error());
    try {
      capnp::FlatArrayMessageReader reader(bytes->words(), reader_options(bytes->words().size()));
      auto profile = reader.getRoot<profile_schema::Profile>();
      return profile.getSchemaVersion() + profile.getTiles()[0].getSamples()[1].getStep().getOperation().size();
    } catch (...) {
      return std::unexpected(current_exception_error());
    }
  };
  auto complete = read_root(whole.size());
  ASSERT_TRUE(complete) << complete.error().display();
  EXPECT_EQ(*complete, 6u);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    auto result = read_root(size);
    ASSERT_FALSE(result) << "prefix of " << size << " bytes";
    EXPECT_EQ(result.error().kind, PackageErrorKind::Capnp) << result.error().display();
  }
}

TEST(MessageBytes, CallersBytesInPlaceWhenAligned) {
  const std::string content = counting_bytes(8 * 40 + 3);
  std::vector<std::uint64_t> aligned(41);
  std::memcpy(aligned.data(), content.data(), content.size());
  const auto* start = reinterpret_cast<const std::uint8_t*>(aligned.data());

  auto in_place = MessageBytes::from_span(std::span(start, content.size()));
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(in_place.words().begin()), start);
  EXPECT_FALSE(in_place.owns_bytes()) << "views into a caller's bytes must not outlive the call";
  EXPECT_EQ(in_place.words().size(), 40u);

  std::vector<std::uint8_t> shifted(content.size() + 1);
  std::memcpy(shifted.data() + 1, content.data(), content.size());
  auto copied = MessageBytes::from_span(std::span(shifted).subspan(1));
  EXPECT_NE(reinterpret_cast<const std::uint8_t*>(copied.words().begin()), shifted.data() + 1);
  EXPECT_TRUE(copied.owns_bytes());
  EXPECT_EQ(words_as_text(copied), content.substr(0, 320));

  EXPECT_EQ(MessageBytes::from_span({}).words().size(), 0u);
}

// A moved MessageBytes hands over its mapping: the source lets go of
// nothing when it is destroyed, and the target's words stay readable.
TEST(MessageBytes, MovesHandOverTheMapping) {
  tarn_testing::ScratchDir dir;
  const std::string content = counting_bytes(64 * 1024);
  tarn_testing::write_file(dir / "message", content);
  auto file = OwnedFile::open(dir / "message");
  ASSERT_TRUE(file);
  auto read = MessageBytes::from_file(std::move(*file));
  ASSERT_TRUE(read);
  MessageBytes target;
  {
    MessageBytes source = std::move(*read);
    EXPECT_EQ(read->words().size(), 0u);
    target = std::move(source);
    EXPECT_EQ(source.words().size(), 0u);  // NOLINT: a moved-from MessageBytes is empty
    EXPECT_FALSE(source.owns_bytes());
  }
  EXPECT_TRUE(target.owns_bytes());
  EXPECT_EQ(words_as_text(target), content);
  target = MessageBytes::from_span({});
  EXPECT_EQ(target.words().size(), 0u);
}

// done_with_blocks lets go of the whole 2 MiB blocks (counted from the
// file's start) inside a range and says where the last one ends; nothing
// when no whole block lies inside or the range leaves the mapping.
TEST(MessageBytes, LettingGoOfPagesKeepsTheBytes) {
  constexpr std::size_t block = 2 << 20;
  tarn_testing::ScratchDir dir;
  const std::string content = counting_bytes(3 * block + 4096 + 8);
  tarn_testing::write_file(dir / "large", content);
  auto file = OwnedFile::open(dir / "large");
  ASSERT_TRUE(file);
  auto bytes = MessageBytes::from_file(std::move(*file));
  ASSERT_TRUE(bytes);
  const auto* base = reinterpret_cast<const std::uint8_t*>(bytes->words().begin());
  bytes->populate_all();

  struct Case {
    std::size_t offset, size, returned;
  };
  const std::vector<Case> cases = {
      {0, content.size(), 3 * block},
      {1, 2 * block, 2 * block},
      {1, 2 * block - 1, 2 * block},  // [1, 2 blocks) holds the second block whole
      {1, 2 * block - 2, 1},          // and one byte less holds no block whole
      {block, block, 2 * block},
      {block + 1, block, block + 1},
      {100, 100, 100},
      {0, content.size() + 1, 0},  // leaves the mapping
      {content.size(), 0, content.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " size " << c.size);
    const void* end = bytes->done_with_blocks(base + c.offset, c.size);
    EXPECT_EQ(static_cast<const std::uint8_t*>(end) - base, static_cast<std::ptrdiff_t>(c.returned));
  }
  bytes->done_with(base + 5, block);
  bytes->done_with_around(base + block + 3, 4096 * 20);
  bytes->done_with_run(base + content.size() - 1);
  bytes->populate(base + block, block);
  EXPECT_EQ(words_as_text(*bytes), content) << "pages let go of are read back from the file";
  bytes->release_all();
  EXPECT_EQ(words_as_text(*bytes), content);
}

// Bytes that are not a mapping of the MessageBytes' own (a caller's
// buffer, or a copy) are never let go of: their pages would come back as
// zeros.
TEST(MessageBytes, LettingGoLeavesOtherMemoryAlone) {
  constexpr std::size_t block = 2 << 20;
  const std::string content = counting_bytes(3 * block);
  std::vector<std::uint64_t> aligned(content.size() / 8);
  std::memcpy(aligned.data(), content.data(), content.size());
  std::vector<std::uint8_t> unaligned(content.size() + 1);
  std::memcpy(unaligned.data() + 1, content.data(), content.size());
  auto in_place = MessageBytes::from_span(std::span(reinterpret_cast<const std::uint8_t*>(aligned.data()), content.size()));
  auto copied = MessageBytes::from_span(std::span(unaligned).subspan(1));
  for (const MessageBytes* bytes : {&in_place, &copied}) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(bytes->words().begin());
    bytes->release_all();
    bytes->done_with(base, content.size());
    bytes->done_with_around(base + 10, block);
    EXPECT_EQ(bytes->done_with_blocks(base, content.size()), base);
    bytes->done_with_run(base + block);
    EXPECT_EQ(words_as_text(*bytes), content);
  }
  EXPECT_EQ(std::memcmp(aligned.data(), content.data(), content.size()), 0);
}

TEST(WriteMessage, WritesTheFramedMessageAndClosesTheFile) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<profile_schema::Profile>();
  root.setSchemaVersion(4);
  root.setClockHz(123);
  root.initTiles(2)[1].setPhysicalTile(9);
  const auto expected = message_bytes(message);
  std::uint32_t segments_minus_one, words;
  std::memcpy(&segments_minus_one, expected.data(), 4);
  std::memcpy(&words, expected.data() + 4, 4);
  EXPECT_EQ(segments_minus_one, 0u);
  EXPECT_EQ(expected.size(), 8 + 8 * std::size_t{words});

  tarn_testing::ScratchDir dir;
  auto file = OwnedFile::create(dir / "out");
  ASSERT_TRUE(file);
  const int fd = file->fd();
  ASSERT_TRUE(write_message(message, std::move(*file)));
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(tarn_testing::read_file(dir / "out"), std::string(expected.begin(), expected.end()));

  auto full = OwnedFile::create("/dev/full");
  if (!full) GTEST_SKIP() << "no /dev/full";
  auto failed = write_message(message, std::move(*full));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PackageErrorKind::Capnp);
}

// Whatever the library (or the memory allocator) throws becomes a Capnp
// error with a text of its own.
TEST(CurrentExceptionError, EveryKindOfThrow) {
  auto caught = [](auto&& thrower) {
    try {
      thrower();
    } catch (...) {
      return current_exception_error();
    }
    return PackageError::invalid("nothing thrown");
  };
  const PackageError kj_error = caught([] {
    throw kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::str("Message ends prematurely."));
  });
  const PackageError no_memory = caught([] { throw std::bad_alloc(); });
  const PackageError standard = caught([] { throw std::runtime_error("something else"); });
  const PackageError other = caught([] { throw 42; });
  for (const PackageError* error : {&kj_error, &no_memory, &standard, &other})
    EXPECT_EQ(error->kind, PackageErrorKind::Capnp) << error->display();
  EXPECT_EQ(kj_error.display(), "Cap'n Proto error: Message ends prematurely.");
  EXPECT_EQ(no_memory.display(), "Cap'n Proto error: out of memory while reading the message");
  EXPECT_EQ(standard.display(), "Cap'n Proto error: something else");
  EXPECT_EQ(other.display(), "Cap'n Proto error: unknown failure in the message reader");
}

}  // namespace
}  // namespace tarn_package::detail
