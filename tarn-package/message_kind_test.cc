// identify_message on packages, reports and lookalikes, on every truncation,
// and what the two readers do when handed the other kind of file.
#include <gtest/gtest.h>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstring>
#include <functional>
#include <string>

#include "message_io.h"
#include "package_builder.h"
#include "test_support.h"

namespace tarn_package {
namespace {

namespace builder = tarn_package_builder;
using Bytes = std::vector<std::uint8_t>;

ProfileReport small_report() {
  ProfileReport report{1'500'000'000, {}};
  report.tiles.push_back(TileProfile{3, {CycleSample{share_step(builder::make_step(0, ProfileStepKind::Compute)), 10, 20}}});
  return report;
}

// A message whose root struct has the given section sizes, filled by `fill`.
Bytes message_with_root(unsigned data_words, unsigned pointers,
                        const std::function<void(capnp::AnyStruct::Builder)>& fill) {
  capnp::MallocMessageBuilder message;
  auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, pointers);
  fill(root);
  return detail::message_bytes(message);
}

void set_u32(capnp::AnyStruct::Builder root, std::size_t byte, std::uint32_t value) {
  std::memcpy(root.getDataSection().begin() + byte, &value, sizeof value);
}

TEST(MessageKind, PackagesReportsAndLookalikes) {
  const Application app = builder::minimal_application();
  struct Case {
    const char* name;
    Bytes bytes;
    MessageKind kind;
  };
  const std::vector<Case> cases = {
      {"package", builder::package_bytes(app), MessageKind::ApplicationPackage},
      {"rich package", builder::package_bytes(testing::rich_application()), MessageKind::ApplicationPackage},
      {"report", builder::profile_bytes(small_report()), MessageKind::ProfileReport},
      {"report without tiles", builder::profile_bytes(ProfileReport{}), MessageKind::ProfileReport},
      {"version 1, nothing else", builder::profile_bytes(ProfileReport{}, {.schema_version = 1, .null_tiles = true}),
       MessageKind::ProfileReport},
      {"version-1 root of one word", message_with_root(1, 0, [](auto root) { set_u32(root, 0, 1); }),
       MessageKind::ProfileReport},
      // Not what the report reader knows, nor a package: unknown.
      {"report of version 5", builder::profile_bytes(small_report(), {.schema_version = 5}), MessageKind::Unknown},
      {"report of version 0", builder::profile_bytes(small_report(), {.schema_version = 0}), MessageKind::Unknown},
      // A package that fails its compatibility check is not recognised (and
      // is no report either: its root has twelve pointers).
      {"package of version 3", builder::package_bytes(app, {.schema_version = 3}), MessageKind::Unknown},
      {"package for TARN21", builder::package_bytes(app, {.target = "TARN21"}), MessageKind::Unknown},
      {"package of another memory size", builder::package_bytes(app, {.tile_memory_size = 0x9b000}),
       MessageKind::Unknown},
      // Report-sized roots whose tile list is not a list of tile structs.
      {"text for tiles", message_with_root(2, 1, [](auto root) {
         set_u32(root, 0, 4);
         root.getPointerSection()[0].template setAs<capnp::Text>("tarn21");
       }),
       MessageKind::Unknown},
      {"tiles of a report's size", message_with_root(2, 1, [](auto root) {
         set_u32(root, 0, 4);
         root.getPointerSection()[0].initAsListOfAnyStruct(1, 1, 2);
       }),
       MessageKind::ProfileReport},
      {"tiles larger than a report's", message_with_root(2, 1, [](auto root) {
         set_u32(root, 0, 4);
         root.getPointerSection()[0].initAsListOfAnyStruct(2, 1, 2);
       }),
       MessageKind::Unknown},
      {"three data words", message_with_root(3, 1, [](auto root) { set_u32(root, 0, 4); }), MessageKind::Unknown},
      {"two pointers", message_with_root(2, 2, [](auto root) { set_u32(root, 0, 4); }), MessageKind::Unknown},
      {"empty", {}, MessageKind::Unknown},
      {"not a message", Bytes(64, 0xab), MessageKind::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identify_message(c.bytes), c.kind);
  }
}

// Every prefix of a package or a report is either still recognised as what
// it is (the reader needs only the root) or unknown; never the other kind.
TEST(MessageKind, EveryTruncation) {
  struct Case {
    const char* name;
    Bytes bytes;
    MessageKind kind;
  };
  for (const Case& c : {Case{"package", builder::package_bytes(testing::rich_application()), MessageKind::ApplicationPackage},
                        Case{"report", builder::profile_bytes(small_report()), MessageKind::ProfileReport}}) {
    SCOPED_TRACE(c.name);
    for (std::size_t size = 0; size < c.bytes.size(); ++size) {
      const MessageKind found = identify_message(std::span(c.bytes).first(size));
      EXPECT_TRUE(found == c.kind || found == MessageKind::Unknown) << "prefix of " << size << " bytes";
    }
    // A prefix that ends inside the segment table is no message at all.
    EXPECT_EQ(identify_message(std::span(c.bytes).first(4)), MessageKind::Unknown);
  }
}

TEST(MessageKind, ReportReaderRefusesAPackage) {
  // The package's compiler version text would read as a list of tiles.
  for (const Application& app : {builder::minimal_application(), testing::rich_application()}) {
    auto read = ProfileReport::read_bytes(builder::package_bytes(app));
    ASSERT_FALSE(read) << read->tiles.size() << " tiles";
    EXPECT_EQ(read.error().kind, PackageErrorKind::Invalid);
    EXPECT_EQ(read.error().found_kind, MessageKind::ApplicationPackage);
    EXPECT_EQ(read.error().display(), "invalid package: the message is an application package, not a profile report");
  }
  // What is not a package by its header is read as it always was: the
  // reader's own checks decide.
  auto old_package = ProfileReport::read_bytes(builder::package_bytes(builder::minimal_application(), {.schema_version = 3}));
  ASSERT_TRUE(old_package) << old_package.error().display();
  auto lookalike = ProfileReport::read_bytes(message_with_root(2, 3, [](auto root) { set_u32(root, 0, 4); }));
  ASSERT_TRUE(lookalike) << lookalike.error().display();
  EXPECT_TRUE(lookalike->tiles.empty());
}

TEST(MessageKind, PackageReaderNamesAReport) {
  for (const Bytes& bytes : {builder::profile_bytes(small_report()), builder::profile_bytes(ProfileReport{})}) {
    auto read = Application::read_bytes(bytes);
    ASSERT_FALSE(read);
    // The reader's own error is unchanged; it only says what it found.
    EXPECT_EQ(read.error().display(), "invalid package: incompatible package header");
    EXPECT_EQ(read.error().found_kind, MessageKind::ProfileReport);
  }
  // Other failures say nothing of the kind.
  for (const Bytes& bytes : {builder::package_bytes(builder::minimal_application(), {.schema_version = 3}),
                             builder::package_bytes(Application{})}) {
    auto read = Application::read_bytes(bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().found_kind, MessageKind::Unknown) << read.error().display();
  }
}

}  // namespace
}  // namespace tarn_package
