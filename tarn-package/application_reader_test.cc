// Application::read: round trips through the package builder, the header
// check and its order, the conversion rules, the log events, and hostile
// bytes (truncations, lying segment tables, pointers out of bounds, lists
// longer than their segment, amplified lists).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "message_io.h"
#include "package_builder.h"
#include "process.h"
#include "test_support.h"

namespace tarn_package {
namespace {

using tarn_package::testing::LogCapture;
using tarn_package::testing::rich_application;
namespace builder = tarn_package_builder;

PackageResult<Application> read(const std::vector<std::uint8_t>& bytes) { return Application::read_bytes(bytes); }

void expect_error(const PackageResult<Application>& result, PackageErrorKind kind, const std::string& display) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().display(), display);
}

TEST(ApplicationRead, RoundTripsEveryRecord) {
  Application app = rich_application();
  auto bytes = builder::package_bytes(app);
  auto read_back = read(bytes);
  ASSERT_TRUE(read_back) << read_back.error().display();
  EXPECT_EQ(*read_back, app);

  // The same through a mapped file, and through a pipe (not mappable).
  tarn_testing::ScratchDir dir;
  builder::write_package(dir / "app.tarn", app);
  auto file = OwnedFile::open(dir / "app.tarn");
  ASSERT_TRUE(file);
  auto from_file = Application::read(std::move(*file));
  ASSERT_TRUE(from_file) << from_file.error().display();
  EXPECT_EQ(*from_file, app);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto from_pipe = Application::read(OwnedFile(fds[0]));
  writer.join();
  ASSERT_TRUE(from_pipe) << from_pipe.error().display();
  EXPECT_EQ(*from_pipe, app);
}

// Segment bytes read from a file are not copied: they view the file's
// mapping, which lives as long as any record that uses it, even after the
// file is gone. Changing a record's bytes gives it its own copy.
TEST(ApplicationRead, SegmentBytesViewTheFileAndStayValid) {
  Application app = rich_application();
  tarn_testing::ScratchDir dir;
  builder::write_package(dir / "app.tarn", app);
  Application kept;
  {
    auto file = OwnedFile::open(dir / "app.tarn");
    ASSERT_TRUE(file);
    auto read_back = Application::read(std::move(*file));
    ASSERT_TRUE(read_back) << read_back.error().display();
    for (const auto& tile : read_back->tiles)
      for (const auto& segment : tile.segments) EXPECT_EQ(segment.data.is_view(), !segment.data.empty());
    kept = *read_back;
  }
  std::filesystem::remove(dir / "app.tarn");
  EXPECT_EQ(kept, app);

  Application changed = kept;
  SegmentBytes& bytes = changed.tiles.at(1).segments.at(0).data;
  ASSERT_TRUE(bytes.is_view());
  bytes[0] ^= 0xff;
  EXPECT_FALSE(bytes.is_view());
  EXPECT_NE(changed, kept);
  EXPECT_EQ(kept, app);
  bytes[0] ^= 0xff;
  EXPECT_EQ(changed, kept);
  bytes.push_back(9);
  EXPECT_EQ(bytes.size(), app.tiles.at(1).segments.at(0).data.size() + 1);
  EXPECT_EQ(kept, app);
}

// Bytes a caller lends (read_bytes) may be freed or reused once the call
// returns, so the records must not view them.
TEST(ApplicationRead, SegmentBytesOfABorrowedBufferAreCopied) {
  Application app = rich_application();
  auto bytes = builder::package_bytes(app);
  auto read_back = read(bytes);
  ASSERT_TRUE(read_back) << read_back.error().display();
  std::fill(bytes.begin(), bytes.end(), 0xee);
  bytes.clear();
  bytes.shrink_to_fit();
  for (const auto& tile : read_back->tiles)
    for (const auto& segment : tile.segments) EXPECT_FALSE(segment.data.is_view());
  EXPECT_EQ(*read_back, app);
}

TEST(SegmentBytes, OwnedBytesActAsAVector) {
  SegmentBytes bytes{1, 2, 3};
  EXPECT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes, SegmentBytes(std::vector<std::uint8_t>{1, 2, 3}));
  bytes.push_back(4);
  bytes.resize(6);
  EXPECT_EQ(bytes, (SegmentBytes{1, 2, 3, 4, 0, 0}));
  bytes.assign(bytes.begin() + 1, bytes.begin() + 3);  // from its own bytes
  EXPECT_EQ(bytes, (SegmentBytes{2, 3}));
  bytes.assign(2, 7);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), (std::vector<std::uint8_t>{7, 7}));
  SegmentBytes moved = std::move(bytes);
  EXPECT_TRUE(bytes.empty());  // NOLINT: a moved-from SegmentBytes is empty
  EXPECT_EQ(moved.size(), 2u);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved, SegmentBytes());
  EXPECT_FALSE(moved.is_view());
}

TEST(ApplicationRead, IgnoresBytesAfterTheMessageAndReadsUnalignedBuffers) {
  auto bytes = builder::package_bytes(builder::minimal_application());
  // The first eight bytes announce one segment of N words, then N words.
  std::uint32_t segments_minus_one, words;
  std::memcpy(&segments_minus_one, bytes.data(), 4);
  std::memcpy(&words, bytes.data() + 4, 4);
  EXPECT_EQ(segments_minus_one, 0u);
  EXPECT_EQ(bytes.size(), 8 + 8 * std::size_t{words});
  for (auto extra : {std::size_t{3}, std::size_t{8}, std::size_t{1000}}) {
    auto longer = bytes;
    longer.insert(longer.end(), extra, 0xab);
    auto result = read(longer);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, builder::minimal_application());
  }
  std::vector<std::uint8_t> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  auto result = Application::read_bytes(std::span(shifted).subspan(1));
  ASSERT_TRUE(result) << result.error().display();
}

TEST(ApplicationRead, HeaderIsCheckedFieldByFieldInOrder) {
  Application app = builder::minimal_application();
  const std::string header_error = "invalid package: incompatible package header";
  struct Case {
    const char* name;
    builder::PackageOptions options;
    PackageErrorKind kind;
    std::string display;
  };
  const Case cases[] = {
      // The version is compared first, so a bad target is never read.
      {"version 3, non-UTF-8 target", {.schema_version = 3, .target = "\xff\xfe"}, PackageErrorKind::Invalid, header_error},
      {"version 5", {.schema_version = 5}, PackageErrorKind::Invalid, header_error},
      {"target in capitals", {.target = "TARN21"}, PackageErrorKind::Invalid, header_error},
      {"empty target", {.target = ""}, PackageErrorKind::Invalid, header_error},
      {"non-UTF-8 target", {.target = "tarn\xc0"}, PackageErrorKind::Utf8,
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 4"},
      {"other base", {.tile_memory_base = 0x4c004}, PackageErrorKind::Invalid, header_error},
      {"other size", {.tile_memory_size = 0x9c004}, PackageErrorKind::Invalid, header_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(read(builder::package_bytes(app, c.options)), c.kind, c.display);
  }
}

TEST(ApplicationRead, LogsBothEventsOnSuccessAndOnlyTheFirstOnFailure) {
  {
    LogCapture log;
    Application app = builder::minimal_application();
    app.compiler_version = "";
    ASSERT_TRUE(read(builder::package_bytes(app)));
    ASSERT_EQ(log.messages(), (std::vector<std::string>{"reading application package", "application package read"}));
    EXPECT_EQ(log.events[0].level, tarn_log::Level::Info);
    EXPECT_TRUE(log.events[0].fields.empty());
    EXPECT_EQ(log.events[1].level, tarn_log::Level::Info);
    EXPECT_EQ(log.events[1].fields, (std::vector<std::pair<std::string, std::string>>{{"tiles", "1"}, {"compiler", ""}}));
  }
  {
    LogCapture log;
    Application app = rich_application();
    ASSERT_TRUE(read(builder::package_bytes(app)));
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events[1].fields,
              (std::vector<std::pair<std::string, std::string>>{{"tiles", "2"}, {"compiler", app.compiler_version}}));
  }
  {
    LogCapture log;
    Application app = builder::minimal_application();
    app.tiles.clear();
    expect_error(read(builder::package_bytes(app)), PackageErrorKind::Invalid, "invalid package: application has no tiles");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"reading application package"});
  }
}

// ValidatedApplication is made only by validating: the reader's result (the
// same application, checks and errors as Application::read) or check().
TEST(ValidatedApplication, MadeOnlyByValidating) {
  Application app = rich_application();
  tarn_testing::ScratchDir dir;
  builder::write_package(dir / "app.tarn", app);
  auto file = OwnedFile::open(dir / "app.tarn");
  ASSERT_TRUE(file);
  auto validated = ValidatedApplication::read(std::move(*file));
  ASSERT_TRUE(validated) << validated.error().display();
  EXPECT_EQ(**validated, app);

  Application empty = builder::minimal_application();
  empty.tiles.clear();
  builder::write_package(dir / "empty.tarn", empty);
  auto empty_file = OwnedFile::open(dir / "empty.tarn");
  ASSERT_TRUE(empty_file);
  auto refused = ValidatedApplication::read(std::move(*empty_file));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid package: application has no tiles");

  auto checked = ValidatedApplication::check(app);
  ASSERT_TRUE(checked);
  EXPECT_EQ(std::move(*checked).release(), app);
  app.tiles.push_back(app.tiles.front());
  auto duplicate = ValidatedApplication::check(app);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().display(), app.validate().error().display());
}

TEST(ApplicationRead, InvocationsDefaultToOne) {
  Application app = rich_application();
  // A call written without the field at all (a one-word data section).
  auto short_calls = read(builder::package_bytes(app, {.calls_without_invocations = true}));
  ASSERT_TRUE(short_calls) << short_calls.error().display();
  EXPECT_EQ(short_calls->host_exchange.calls.at(0).invocations, 1u);
  EXPECT_EQ(short_calls->host_exchange.calls.at(0).name, "step");
  EXPECT_EQ(short_calls->host_exchange.calls.at(0).inputs, app.host_exchange.calls.at(0).inputs);

  // Stored bytes are the value XOR 1: 0 stored means 1, 1 stored means 0.
  app.host_exchange.calls.at(0).invocations = 1;
  auto one = read(builder::package_bytes(app));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->host_exchange.calls.at(0).invocations, 1u);
  app.host_exchange.calls.at(0).invocations = 0;
  expect_error(read(builder::package_bytes(app)), PackageErrorKind::Invalid,
               "invalid package: host call step has no invocations");
}

TEST(ApplicationRead, NullHostExchangeReadsAsDefault) {
  Application app = rich_application();
  auto result = read(builder::package_bytes(app, {.null_host_exchange = true}));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->host_exchange, HostExchange{});
  EXPECT_EQ(result->entry_points, app.entry_points);
}

TEST(ApplicationRead, EnumNumbersMustNameAnEnumerant) {
  Application app = rich_application();
  auto& step = app.profile_tiles.at(0).steps.at(0);
  step.kind = ProfileStepKind::Synchronization;
  auto two = read(builder::package_bytes(app));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->profile_tiles.at(0).steps.at(0).kind, ProfileStepKind::Synchronization);

  for (std::uint16_t raw : {4, 7}) {
    step.kind = static_cast<ProfileStepKind>(raw);
    auto result = read(builder::package_bytes(app));
    expect_error(result, PackageErrorKind::SchemaEnum,
                 "unknown schema enum value: Enum value or union discriminant " + std::to_string(raw) +
                     " was not present in the schema.");
    ASSERT_TRUE(result.error().cause);
    EXPECT_EQ(result.error().cause->text, result.error().message);
  }
  step.kind = ProfileStepKind::Idle;
  app.profile_tiles.at(0).steps.at(1).exchange_activities.at(1).kind = static_cast<ProfileExchangeActivityKind>(2);
  expect_error(read(builder::package_bytes(app)), PackageErrorKind::SchemaEnum,
               "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema.");
}

TEST(ApplicationRead, EveryTextFieldMustBeUtf8) {
  const std::string bad = "ok\xed\xa0\x80";  // an encoded surrogate
  std::vector<std::pair<const char*, std::function<void(Application&)>>> edits = {
      {"compiler_version", [&](Application& a) { a.compiler_version = bad; }},
      {"binding name", [&](Application& a) { a.outputs.at(0).name = bad; }},
      {"binding dtype", [&](Application& a) { a.weights.at(0).dtype = bad; }},
      {"call name", [&](Application& a) { a.host_exchange.calls.at(0).name = bad; }},
      {"entry point", [&](Application& a) { a.entry_points.at(1).name = bad; }},
      {"step operation", [&](Application& a) { a.profile_tiles.at(0).steps.at(1).operation = bad; }},
      {"step kernel", [&](Application& a) { a.profile_tiles.at(0).steps.at(0).kernel = bad; }},
      {"metadata value", [&](Application& a) { a.profile_tiles.at(0).steps.at(0).metadata.at(1).value = bad; }},
      {"debug symbol", [&](Application& a) { a.debug_symbols.at(0).name = bad; }},
      {"debug region", [&](Application& a) { a.debug_regions.at(1).name = bad; }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    Application app = rich_application();
    edit(app);
    expect_error(read(builder::package_bytes(app)), PackageErrorKind::Utf8,
                 "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2");
  }
  Application app = rich_application();
  app.inputs.at(0).name = "x\xe2\x82";  // cut short at the end
  expect_error(read(builder::package_bytes(app)), PackageErrorKind::Utf8,
               "invalid UTF-8 text: incomplete utf-8 byte sequence from index 1");
}

TEST(ApplicationRead, ValidationFailureIsReturnedUnchanged) {
  Application app = builder::minimal_application();
  app.tiles.push_back(app.tiles.at(0));
  expect_error(read(builder::package_bytes(app)), PackageErrorKind::Invalid, "invalid package: duplicate physical tile 0");
}

TEST(ApplicationRead, OutlineIsTheSameReadWithoutSegmentBytes) {
  Application app = rich_application();
  tarn_testing::ScratchDir dir;
  builder::write_package(dir / "app.tarn", app);
  LogCapture log;
  auto outline = Application::read_outline(*OwnedFile::open(dir / "app.tarn"));
  ASSERT_TRUE(outline) << outline.error().display();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"reading application package", "application package read"}));
  ASSERT_EQ(outline->data_sizes.size(), app.tiles.size());
  Application expected = app;
  for (std::size_t t = 0; t < expected.tiles.size(); ++t) {
    ASSERT_EQ(outline->data_sizes[t].size(), expected.tiles[t].segments.size());
    for (std::size_t s = 0; s < expected.tiles[t].segments.size(); ++s) {
      EXPECT_EQ(outline->data_sizes[t][s], expected.tiles[t].segments[s].data.size());
      expected.tiles[t].segments[s].data.clear();
    }
  }
  EXPECT_EQ(outline->application, expected);

  // Validation sees the stored lengths: data longer than its memory fails
  // with the same message as a full read.
  app.tiles.at(1).segments.at(0).memory_size = 2;
  builder::write_package(dir / "bad.tarn", app);
  auto bad_outline = Application::read_outline(*OwnedFile::open(dir / "bad.tarn"));
  auto bad_read = Application::read(*OwnedFile::open(dir / "bad.tarn"));
  ASSERT_FALSE(bad_outline);
  ASSERT_FALSE(bad_read);
  EXPECT_EQ(bad_outline.error().display(), bad_read.error().display());
  EXPECT_EQ(bad_read.error().message, "invalid segment on tile 7: address=0x4d000 end=0x4d002 memory_size=2 data_size=3");
}

// Every prefix of a valid package fails cleanly (never crashes, never
// returns a partial result).
TEST(ApplicationReadHostile, EveryTruncationFails) {
  auto bytes = builder::package_bytes(rich_application());
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    auto result = Application::read_bytes(std::span(bytes).first(size));
    ASSERT_FALSE(result) << "prefix of " << size << " bytes";
    EXPECT_EQ(result.error().kind, PackageErrorKind::Capnp) << "prefix of " << size << " bytes";
    EXPECT_TRUE(result.error().display().starts_with("Cap'n Proto error: "));
  }
}

std::vector<std::uint8_t> words_to_bytes(const std::vector<std::uint64_t>& words) {
  std::vector<std::uint8_t> bytes(words.size() * 8);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

std::uint64_t struct_pointer(std::int32_t offset, std::uint16_t data_words, std::uint16_t pointers) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) |
         static_cast<std::uint64_t>(data_words) << 32 | static_cast<std::uint64_t>(pointers) << 48;
}

std::uint64_t list_pointer(std::int32_t offset, unsigned element_size, std::uint32_t count) {
  return 1 | static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2) |
         static_cast<std::uint64_t>(element_size) << 32 | static_cast<std::uint64_t>(count) << 35;
}

// A hand-made package: segment table, then a root with the right header
// and a tiles pointer chosen by the test. Word numbers are within the
// segment: 0 root pointer, 1-2 data, 3-14 pointers, 15 free, 16 "tarn21".
std::vector<std::uint64_t> hand_made_package(std::uint64_t tiles_pointer, std::uint64_t word15) {
  std::vector<std::uint64_t> segment(17, 0);
  segment[0] = struct_pointer(0, 2, 12);
  segment[1] = 4 | std::uint64_t{0x4c000} << 32;
  segment[2] = 0x9c000;
  segment[4] = list_pointer(16 - 5, 2, 7);  // target: 7 bytes at word 16
  segment[5] = tiles_pointer;
  segment[15] = word15;
  std::memcpy(&segment[16], "tarn21\0", 8);
  std::vector<std::uint64_t> words{std::uint64_t{segment.size()} << 32};
  words.insert(words.end(), segment.begin(), segment.end());
  return words;
}

TEST(ApplicationReadHostile, HandMadeHeaderReadsUpToTheTiles) {
  // With a null tiles pointer the hand-made package gets as far as validation.
  expect_error(read(words_to_bytes(hand_made_package(0, 0))), PackageErrorKind::Invalid,
               "invalid package: application has no tiles");
}

TEST(ApplicationReadHostile, AmplifiedListFailsAtOnce) {
  // A composite list whose tag claims 2^28 elements of zero words: nothing
  // on disk, hundreds of millions of records in memory if it were read.
  std::uint64_t tag = std::uint64_t{1} << 28 << 2;  // element count in the offset field, 0 data, 0 pointers
  auto result = read(words_to_bytes(hand_made_package(list_pointer(15 - 6, 7, 0), tag)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PackageErrorKind::Capnp);
  EXPECT_NE(result.error().message.find("traversal limit"), std::string::npos) << result.error().message;
}

TEST(ApplicationReadHostile, MalformedPointersAndTables) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> words;
  };
  auto base = hand_made_package(0, 0);
  std::vector<Case> cases;
  {
    auto w = base;  // the tiles list points past the end of the segment
    w[1 + 5] = list_pointer(1000, 7, 2);
    cases.push_back({"pointer out of bounds", w});
  }
  {
    auto w = base;  // a list of 8-byte elements longer than its segment
    w[1 + 5] = list_pointer(9, 5, 100);
    cases.push_back({"list longer than its segment", w});
  }
  {
    auto w = base;  // a composite list whose tag claims more words than the list holds
    w[1 + 5] = list_pointer(9, 7, 1);
    w[1 + 15] = (std::uint64_t{5} << 2) | std::uint64_t{2} << 32 | std::uint64_t{1} << 48;
    cases.push_back({"composite tag larger than its list", w});
  }
  {
    auto w = base;  // the segment table claims more words than there are
    w[0] = std::uint64_t{100} << 32;
    cases.push_back({"segment longer than the file", w});
  }
  {
    auto w = base;  // the segment table claims 2^32 segments
    w[0] = 0xffffffffu;
    cases.push_back({"segment count wraps", w});
  }
  {
    auto w = base;  // a second segment that is not there
    w[0] = 1 | std::uint64_t{17} << 32;
    cases.push_back({"missing second segment", w});
  }
  {
    auto w = base;  // a far pointer into a segment that does not exist
    w[1 + 5] = 2 | std::uint64_t{9} << 32;
    cases.push_back({"far pointer to a missing segment", w});
  }
  {
    auto w = base;  // the target text is not NUL-terminated
    w[1 + 16] = 0x3132'6e72'6174'4141ull;
    cases.push_back({"unterminated text", w});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read(words_to_bytes(c.words));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, PackageErrorKind::Capnp) << result.error().display();
  }
}

TEST(ApplicationReadHostile, ReaderOptionsBoundTraversalByMessageSize) {
  auto small = detail::reader_options(10);
  EXPECT_EQ(small.nestingLimit, 64);
  auto large = detail::reader_options(std::size_t{10} << 30);
  // No fixed bound: a 10 GiB message may be traversed whole.
  EXPECT_GT(large.traversalLimitInWords, std::uint64_t{10} << 30);
  EXPECT_LT(small.traversalLimitInWords, std::uint64_t{1} << 20);
}

// Far beyond the standard 64 MiB traversal default.
TEST(ApplicationReadLarge, PackageOfMoreThan64MiBReads) {
  Application app = builder::minimal_application();
  app.tiles.clear();
  for (std::uint32_t t = 0; t < 120; ++t) {
    TileImage tile;
    tile.physical_tile = t;
    Segment segment;
    segment.address = tile_memory_start;
    segment.memory_size = 600 * 1024;
    segment.data.assign(segment.memory_size, static_cast<std::uint8_t>(t));
    tile.segments.push_back(std::move(segment));
    app.tiles.push_back(std::move(tile));
  }
  tarn_testing::ScratchDir dir;
  builder::write_package(dir / "large.tarn", app);
  ASSERT_GT(std::filesystem::file_size(dir / "large.tarn"), std::uintmax_t{70} << 20);
  auto file = OwnedFile::open(dir / "large.tarn");
  ASSERT_TRUE(file);
  auto result = Application::read(std::move(*file));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, app);
}

}  // namespace
}  // namespace tarn_package
