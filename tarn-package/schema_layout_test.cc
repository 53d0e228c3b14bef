// The schemas must put every field exactly where the file format says, so
// that packages and reports written by other tools read the same. Each
// struct is built with the generated builder, every field set to a distinct
// value, and the raw data and pointer sections are inspected.
#include <capnp/any.h>
#include <capnp/message.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "application.capnp.h"
#include "profile.capnp.h"

namespace tarn_package {
namespace {

// Pins the wire layout of both schemas by comparing encoded structs with hand-written tables. A
// test hands check_layout a Layout and a lambda; the lambda fills a fresh root struct, then the
// helper checks section sizes, listed fields, leftover bytes and pointer slots, in that order. A
// DataField gives one expected stored value by byte position, so a field that moves or changes its
// default shows up as a mismatch. Calls share no state, since each builds its own message.
struct DataField {
  unsigned offset;  // byte offset in the data section
  unsigned width;   // bytes
  std::uint64_t value;
};

// data_words counts 8-byte words while DataField offsets count bytes: the 2 words of application
// are bytes 0 to 15. The tests fill this aggregate by position, so the member order matters.
struct Layout {
  std::string name;
  unsigned data_words;
  unsigned pointers;
  std::vector<DataField> data;
  std::vector<unsigned> set_pointers;  // pointer slots the fill sets
};

// Bytes 00 c0 04 00 at offset 4 give 0xc0 << 8 plus 0x04 << 16, which is 0x4c000. Each byte is
// widened before the shift because an 8-byte field shifts by up to 56 bits, too far for an int.
std::uint64_t little_endian(kj::ArrayPtr<const kj::byte> bytes, unsigned offset, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  return value;
}

// Callers must name T, which cannot be deduced from a lambda. Whatever the fill leaves out has to
// read as zero bytes and null pointers, so a table lists just what its lambda sets. The return
// type must stay void for ASSERT_EQ, which leaves only this helper on failure; the test goes on to
// its next struct.
template <class T>
void check_layout(const Layout& layout, const std::function<void(typename T::Builder)>& fill) {
  SCOPED_TRACE(layout.name);
  capnp::MallocMessageBuilder message;
  auto builder = message.initRoot<T>();
  fill(builder);
  // The untyped view shows the sections as stored; generated getters would undo the XOR with
  // defaults and hide the offsets.
  capnp::AnyStruct::Reader any = capnp::toAny(builder.asReader());
  auto data = any.getDataSection();
  auto pointers = any.getPointerSection();
  // These two stop the helper on a mismatch, because the loops below index by offsets that are
  // valid only for the expected sizes.
  ASSERT_EQ(data.size(), layout.data_words * 8u);
  ASSERT_EQ(pointers.size(), layout.pointers);
  std::vector<bool> covered(data.size(), false);
  for (const auto& field : layout.data) {
    EXPECT_EQ(little_endian(data, field.offset, field.width), field.value) << "bytes at " << field.offset;
    for (unsigned i = 0; i < field.width; ++i) covered[field.offset + i] = true;
  }
  // Catches a value written outside the listed fields, including into padding.
  for (unsigned i = 0; i < data.size(); ++i) {
    if (!covered[i]) {
      EXPECT_EQ(data[i], 0) << "byte " << i << " holds no field";
    }
  }
  for (unsigned p = 0; p < pointers.size(); ++p) {
    // Slots are tested only for null or set, so an init call with one empty element is enough to
    // mark a pointer.
    bool expected = std::find(layout.set_pointers.begin(), layout.set_pointers.end(), p) != layout.set_pointers.end();
    EXPECT_EQ(!pointers[p].isNull(), expected) << "pointer " << p;
  }
}

TEST(SchemaLayout, PackageStructs) {
  namespace s = schema;
  // The three fields end at byte 11, so bytes 12 to 15 must be zero. Slots 2 to 11 must be null
  // here; the next call fills those and leaves 0 and 1 null.
  check_layout<s::Application>({"application", 2, 12, {{0, 4, 4}, {4, 4, 0x4c000}, {8, 4, 0x9c000}}, {0, 1}},
                               [](auto b) {
                                 b.setSchemaVersion(4);
                                 b.setCompilerVersion("c");
                                 b.setTarget("tarn21");
                                 b.setTileMemoryBase(0x4c000);
                                 b.setTileMemorySize(0x9c000);
                               });
  check_layout<s::Application>({"application lists", 2, 12, {}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, [](auto b) {
    b.initTiles(1);
    b.initInputs(1);
    b.initOutputs(1);
    b.initWeights(1);
    b.initHostExchange();
    b.initEntryPoints(1);
    b.initDeviceConfigWrites(1);
    b.initProfileTiles(1);
    b.initDebugSymbols(1);
    b.initDebugRegions(1);
  });
  check_layout<s::TileImage>({"tile_image", 2, 1, {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}, {12, 4, 4}}, {0}}, [](auto b) {
    b.setPhysicalTile(1);
    b.setEntryPoint(2);
    b.initSegments(1);
    b.setCommandAddress(3);
    b.setDiagnosticAddress(4);
  });
  check_layout<s::Segment>({"segment", 2, 1, {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}}, {0}}, [](auto b) {
    b.setAddress(1);
    b.setMemorySize(2);
    b.initData(1);
    b.setFlags(3);
  });
  // With no data words the byte loops do nothing, and only the four pointers are checked.
  check_layout<s::Binding>({"binding", 0, 4, {}, {0, 1, 2, 3}}, [](auto b) {
    b.setName("n");
    b.setDtype("d");
    b.initShape(1);
    b.initSlices(1);
  });
  check_layout<s::RegionSlice>({"region_slice", 3, 0, {{0, 4, 1}, {4, 4, 2}, {8, 8, 3}, {16, 8, 4}}, {}}, [](auto b) {
    b.setTile(1);
    b.setTileAddress(2);
    b.setFileOffset(3);
    b.setSize(4);
  });
  check_layout<s::HostExchange>({"host_exchange", 2, 3, {{0, 4, 1}, {4, 4, 2}, {8, 8, 3}}, {0, 1, 2}}, [](auto b) {
    b.setStartupMark(1);
    b.setCommandPage(2);
    b.setCommandOffset(3);
    b.initPages(1);
    b.initAttachOrder(1);
    b.initCalls(1);
  });
  // The 8-byte size is aligned to offset 8, which leaves bytes 4 to 7 as padding that must be
  // zero.
  check_layout<s::HostPage>({"host_page", 2, 0, {{0, 4, 1}, {8, 8, 2}}, {}}, [](auto b) {
    b.setIndex(1);
    b.setSize(2);
  });
  // invocations 5 is stored XOR its default 1.
  check_layout<s::HostCall>({"host_call", 2, 5, {{0, 4, 1}, {4, 4, 2}, {8, 4, 5 ^ 1}}, {0, 1, 2, 3, 4}}, [](auto b) {
    b.setName("n");
    b.setCommand(1);
    b.setPhases(2);
    b.initInputs(1);
    b.initOutputs(1);
    b.setInvocations(5);
    b.initInputBatchEnds(1);
    b.initOutputBatchEnds(1);
  });
  // Storing the default gives 1 ^ 1 = 0, the same bytes as a field never set. All five pointers
  // must be null.
  check_layout<s::HostCall>({"host_call default invocations", 2, 5, {{8, 4, 0}}, {}},
                            [](auto b) { b.setInvocations(1); });
  check_layout<s::HostSlice>({"host_slice", 4, 0, {{0, 4, 1}, {8, 8, 2}, {16, 8, 3}, {24, 8, 4}}, {}}, [](auto b) {
    b.setPage(1);
    b.setPageOffset(2);
    b.setFileOffset(3);
    b.setSize(4);
  });
  check_layout<s::EntryPoint>({"entry_point", 1, 1, {{0, 4, 1}, {4, 4, 2}}, {0}}, [](auto b) {
    b.setName("n");
    b.setCommand(1);
    b.setExternalSyncs(2);
  });
  check_layout<s::DeviceConfigWrite>({"device_config_write", 1, 0, {{0, 4, 1}, {4, 4, 2}}, {}}, [](auto b) {
    b.setOffset(1);
    b.setValue(2);
  });
  check_layout<s::TileProfilePlan>({"tile_profile_plan", 1, 1, {{0, 4, 1}}, {0}}, [](auto b) {
    b.setPhysicalTile(1);
    b.initSteps(1);
  });
  // The kind is a 16-bit enum at bytes 12 and 13. The next 4-byte field starts at its aligned
  // offset 16, so bytes 14, 15 and 20 to 23 stay zero.
  check_layout<s::ProfileStepPlan>(
      {"profile_step_plan", 3, 4, {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}, {12, 2, 3}, {16, 4, 5}}, {0, 1, 2, 3}}, [](auto b) {
        b.setLocalIndex(1);
        b.setPhase(2);
        b.setEpoch(3);
        b.setOperation("o");
        b.setKind(s::ProfileStepKind::IDLE);
        b.setKernel("k");
        b.initMetadata(1);
        b.initExchangeActivities(1);
        b.setExchangeEventCycles(5);
      });
  check_layout<s::ProfileMetadata>({"profile_metadata", 0, 2, {}, {0, 1}}, [](auto b) {
    b.setName("n");
    b.setValue("v");
  });
  check_layout<s::ProfileExchangeActivity>({"profile_exchange_activity", 2, 0, {{0, 2, 1}, {4, 4, 2}, {8, 4, 3}}, {}},
                                           [](auto b) {
                                             b.setKind(s::ProfileExchangeActivityKind::RECEIVE);
                                             b.setStartCycle(2);
                                             b.setEndCycle(3);
                                           });
  check_layout<s::DebugSymbol>({"debug_symbol", 1, 1, {{0, 4, 1}}, {0}}, [](auto b) {
    b.setName("n");
    b.setAddress(1);
  });
  check_layout<s::DebugRegion>({"debug_region", 2, 1, {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}}, {0}}, [](auto b) {
    b.setPhysicalTile(1);
    b.setAddress(2);
    b.setSize(3);
    b.setName("n");
  });
}

TEST(SchemaLayout, ProfileStructs) {
  namespace p = profile_schema;
  // The 4-byte version is followed by padding in bytes 4 to 7, since the 8-byte clock starts at
  // offset 8.
  check_layout<p::Profile>({"profile", 2, 1, {{0, 4, 4}, {8, 8, 1500000000}}, {0}}, [](auto b) {
    b.setSchemaVersion(4);
    b.setClockHz(1500000000);
    b.initTiles(1);
  });
  check_layout<p::TileProfile>({"tile_profile", 1, 1, {{0, 4, 7}}, {0}}, [](auto b) {
    b.setPhysicalTile(7);
    b.initSamples(1);
  });
  check_layout<p::CycleSample>({"cycle_sample", 1, 1, {{0, 4, 1}, {4, 4, 2}}, {0}}, [](auto b) {
    b.initStep();
    b.setStartCycle(1);
    b.setEndCycle(2);
  });
  // Offsets, widths and pointer slots match those of profile_step_plan above; only the stored kind
  // differs, 2 instead of 3.
  check_layout<p::ProfileStep>(
      {"profile_step", 3, 4, {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}, {12, 2, 2}, {16, 4, 5}}, {0, 1, 2, 3}}, [](auto b) {
        b.setLocalIndex(1);
        b.setPhase(2);
        b.setEpoch(3);
        b.setOperation("o");
        b.setKind(p::StepKind::SYNCHRONIZATION);
        b.setKernel("k");
        b.initMetadata(1);
        b.initExchangeActivities(1);
        b.setExchangeEventCycles(5);
      });
  check_layout<p::MetadataEntry>({"metadata_entry", 0, 2, {}, {0, 1}}, [](auto b) {
    b.setName("n");
    b.setValue("v");
  });
  check_layout<p::ExchangeActivity>({"exchange_activity", 2, 0, {{0, 2, 1}, {4, 4, 2}, {8, 4, 3}}, {}}, [](auto b) {
    b.setKind(p::ExchangeActivityKind::RECEIVE);
    b.setStartCycle(2);
    b.setEndCycle(3);
  });
}

}  // namespace
}  // namespace tarn_package
