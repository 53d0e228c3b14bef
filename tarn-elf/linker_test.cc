// The linker on small objects built with the test writer: reachability,
// placement and padding, regions, image contents, symbols and externals,
// relocation values, the debug events, and hostile objects.
#include "linker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "elf_writer.h"

namespace tarn_elf {
namespace {

using tarn_elf_testing::le32;
using tarn_elf_testing::ObjectWriter;
using tarn_elf_testing::patch_u32;
using tarn_elf_testing::section_header_offset;

// Builds small ELF objects in memory with ObjectWriter, links them, and compares the image bytes,
// addresses, segments, symbol map or exact error text with hand-computed values. Most tests take
// their options from options_for and then call link_objects for a result to inspect, or link_error
// for a single string to compare. A few call reachable_sections, align, align_address and
// placement directly. The expected numbers depend on the order in which a test adds its sections:
// that order gives the section indexes, the first being 1, and the placement order, so inserting a
// section shifts the numbers after it.
constexpr std::uint32_t B = 0x4C000;
constexpr std::uint32_t R_ABS32 = 4;

// The writer hands out 32-bit section indexes, while the symbols here are given 16-bit ones. The
// explicit cast keeps the brace initializers free of narrowing; an index above 65535 would be cut
// to its low 16 bits.
std::uint16_t in(std::uint32_t section) { return static_cast<std::uint16_t>(section); }

// Copies by iterator, so the zero bytes that fill an object survive; going through a C string
// would stop at the first one.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// With `regions` left empty, sections are placed from B upwards without an upper limit given by
// the test. Retained symbols and externals are filled in by the tests that need them.
LinkOptions options_for(std::string entry, std::vector<std::pair<std::uint32_t, std::uint32_t>> regions = {}) {
  LinkOptions options;
  options.image_base = B;
  options.regions = std::move(regions);
  options.entry_symbol = std::move(entry);
  return options;
}

// The order of `objects` matters: it gives each object the index used in reachability and
// placement results, and it decides whose sections come first in the image.
std::expected<LinkedImage, ElfError> link_objects(const std::vector<std::string>& objects, const LinkOptions& options) {
  std::vector<std::vector<std::uint8_t>> inputs;
  for (const std::string& object : objects) inputs.push_back(bytes_of(object));
  return link(inputs, options);
}

// Success becomes the text "(linked)", so one EXPECT_EQ can cover both outcomes, and an unexpected
// success shows up as a readable mismatch rather than an access to a missing error.
std::string link_error(const std::vector<std::string>& objects, const LinkOptions& options) {
  auto result = link_objects(objects, options);
  return result ? std::string("(linked)") : result.error().display();
}

// at() throws when the image is shorter than expected, so the test fails instead of reading past
// the end. The top byte is widened before the shift because a byte promotes to signed int, where
// shifting by 24 can reach the sign bit.
std::uint32_t word_at(const LinkedImage& image, std::size_t offset) {
  return image.bytes.at(offset) | (image.bytes.at(offset + 1) << 8) | (image.bytes.at(offset + 2) << 16) |
         (static_cast<std::uint32_t>(image.bytes.at(offset + 3)) << 24);
}

// One object: "start" in .text refers to "table" in .data and to "helper"
// in another object; .unused and its symbol are referenced by nobody.
struct TwoObjects {
  // The two serialized objects, as file contents. Tests pass them as `first`, `second`, which
  // makes `first` object 0 and `second` object 1.
  std::string first, second;
  TwoObjects() {
    ObjectWriter a;
    // The first two words are relocation fields; the third has no relocation and shows that plain
    // contents are carried over.
    auto text = a.add_text(".text", le32(0) + le32(0) + le32(0x11111111));
    auto data = a.add_data(".data", le32(0xdddddddd) + le32(0));
    auto unused = a.add_text(".unused", le32(0xbad));
    auto start = a.add_symbol({.name = "start", .type = STT_FUNC, .section = in(text)});
    // Value 4 is an offset into .data, so the final address is the address of .data plus 4. That
    // checks that symbol values are added to the section address.
    auto table = a.add_symbol({.name = "table", .value = 4, .type = STT_OBJECT, .section = in(data)});
    a.add_symbol({.name = "unused_function", .type = STT_FUNC, .section = in(unused)});
    // No section is given, which leaves the symbol undefined in this object; the definition has to
    // come from the second one.
    auto helper = a.add_symbol({.name = "helper"});
    a.add_relocations(text, {{0, R_ABS32, table, 0}, {4, R_ABS32, helper, 0}}, true);
    // This points back into .text, making a cycle between the two sections, so the reachability
    // walk must cope with sections it has already visited.
    a.add_relocations(data, {{4, R_ABS32, start, 8}}, true);
    first = a.build();

    ObjectWriter b;
    // The alignment of 16 forces a gap after the 20 bytes kept from the first object.
    auto code = b.add_text(".text", le32(0x22222222), 16);
    b.add_symbol({.name = "helper", .value = 0, .type = STT_FUNC, .section = in(code)});
    // Shares an object with "helper" but has no reference to it, which shows that sections are
    // kept one by one and not by whole object.
    b.add_text(".text.cold", le32(0xc01d));
    second = b.build();
  }
};

TEST(Link, KeepsOnlyReachableSectionsAndRelocatesThem) {
  TwoObjects objects;
  auto image = link_objects({objects.first, objects.second}, options_for("start"));
  ASSERT_TRUE(image) << image.error().display();
  // .text (12 bytes) at B, .data at B+12, then helper's section aligned to 16.
  EXPECT_EQ(image->base, B);
  EXPECT_EQ(image->entry, B);
  // 12 bytes of .text and 8 of .data end at 20; the next multiple of 16 is 32, and helper's 4
  // bytes there make 36.
  ASSERT_EQ(image->bytes.size(), 36u);
  EXPECT_EQ(word_at(*image, 0), B + 12 + 4);  // table
  EXPECT_EQ(word_at(*image, 4), B + 32);      // helper
  EXPECT_EQ(word_at(*image, 8), 0x11111111u);
  EXPECT_EQ(word_at(*image, 12), 0xddddddddu);
  EXPECT_EQ(word_at(*image, 16), B + 8);  // start + 8
  EXPECT_EQ(word_at(*image, 32), 0x22222222u);
  // "unused_function" is absent: a symbol whose section was dropped does not enter the map.
  EXPECT_EQ(image->symbols,
            (std::map<std::string, std::uint32_t>{{"helper", B + 32}, {"start", B}, {"table", B + 16}}));
  // Each segment is address, offset in the image, size. .text and .data touch and merge into one
  // of 20 bytes; the 12 padding bytes before helper belong to no segment.
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{B, 0, 20}, {B + 32, 32, 4}}));

  // A retained symbol is a further root.
  auto options = options_for("start");
  // .unused is section 3 of the first object, so it lands directly after .data at B + 20 and ahead
  // of the second object's code. Placement follows object and section order, not the order in
  // which the roots are named.
  options.retained_symbols = {"unused_function"};
  auto retained = link_objects({objects.first, objects.second}, options);
  ASSERT_TRUE(retained) << retained.error().display();
  EXPECT_EQ(retained->symbols.at("unused_function"), B + 20);
}

TEST(Link, ReachableSectionsFollowRelocationEdges) {
  TwoObjects objects;
  std::vector<ElfObject> parsed;
  for (const std::string* object : {&objects.first, &objects.second})
    parsed.push_back(ElfObject::parse(bytes_of(*object)).value());
  std::vector<std::string> roots = {"start"};
  // Works on parsed objects without placing anything. From "start" the walk reaches .text, then
  // .data through "table", and the second object's .text through "helper".
  auto kept = reachable_sections(parsed, roots);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 3u);
  // The arguments are object index and section index. In the first object .text is 1, .data 2 and
  // .unused 3; in the second .text is 1 and .text.cold 2.
  EXPECT_TRUE(kept->contains(0, 1));
  EXPECT_TRUE(kept->contains(0, 2));
  EXPECT_FALSE(kept->contains(0, 3));
  EXPECT_TRUE(kept->contains(1, 1));
  EXPECT_FALSE(kept->contains(1, 2));
}

TEST(Link, AlignmentPaddingIsInTheImageAndSplitsSegments) {
  ObjectWriter writer;
  auto a = writer.add_text(".a", std::string(8, 'a'), 16);
  auto b = writer.add_text(".b", std::string(16, 'b'), 16);
  auto c = writer.add_text(".c", std::string(8, 'c'), 16);
  auto entry = writer.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(a)});
  // Type 0 patches nothing, so the 'a' bytes stay as they are, yet its records still count as
  // references that keep .b and .c.
  writer.add_relocations(a, {{0, 0, writer.add_symbol({.name = "b", .binding = STB_LOCAL, .type = STT_SECTION, .section = in(b)})},
                             {0, 0, writer.add_symbol({.name = "c", .binding = STB_LOCAL, .type = STT_SECTION, .section = in(c)})}});
  (void)entry;
  const std::uint32_t boundary = 0x50000;
  // The region starts 4 bytes past a 16-byte boundary, so even the first section needs padding:
  // from 0x50004 to 0x50010 is 12 bytes.
  auto image = link_objects({writer.build()}, options_for("entry", {{boundary + 4, 0x60000}}));
  ASSERT_TRUE(image) << image.error().display();
  // .a ends at 0x50018, and 8 zero bytes bring .b to 0x50020. .b ends at 0x50030, already a
  // multiple of 16, so .c follows without a gap.
  std::string expected = std::string(12, '\0') + std::string(8, 'a') + std::string(8, '\0') + std::string(16, 'b') +
                         std::string(8, 'c');
  EXPECT_EQ(std::string(image->bytes.begin(), image->bytes.end()), expected);
  EXPECT_EQ(image->entry, boundary + 16);
  // .b and .c touch, so they share a segment of 16 + 8 = 24 bytes at image offset 12 + 8 + 8 = 28.
  // The leading padding lies in the image but in no segment, which is why the first offset is 12.
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{boundary + 16, 12, 8}, {boundary + 32, 28, 24}}));
}

// Sections of the given sizes (all kept through relocations from the first,
// which holds "entry"), alignment 4.
std::string sections_of_sizes(const std::vector<std::uint32_t>& sizes, std::uint32_t alignment = 4) {
  // `sizes` must not be empty, since the entry symbol goes into sections[0]. Section i is named .s
  // followed by i and filled with the letter 'A' + i, so a test can read the placement order
  // straight from the bytes.
  ObjectWriter writer;
  std::vector<std::uint32_t> sections;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    sections.push_back(writer.add_text(fmt::format(".s{}", i), std::string(sizes[i], static_cast<char>('A' + i)), alignment));
  writer.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(sections[0])});
  std::vector<tarn_elf_testing::WantedRelocation> edges;
  // The first section refers directly to each later one, using type 0 so that the filler letters
  // are not overwritten.
  for (std::size_t i = 1; i < sections.size(); ++i)
    edges.push_back({0, 0, writer.add_symbol({.name = fmt::format("s{}", i), .binding = STB_LOCAL,
                                               .type = STT_SECTION, .section = in(sections[i])})});
  if (!edges.empty()) writer.add_relocations(sections[0], edges);
  return writer.build();
}

TEST(Link, RegionsAreSortedFilledFirstFitAndConcatenated) {
  // .s0 takes 0x1000 to 0x1008, leaving 4 bytes, too few for the 16 of .s1. That moves to the
  // second region, where 0x2002 is rounded up to 0x2004, and .s2 follows at 0x2014.
  std::string object = sections_of_sizes({8, 16, 4});
  // First region holds 12 bytes: .s0 fits, .s1 moves on, and .s2 follows it
  // in the second region although it would fit in the first.
  for (auto regions : {std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x1000, 0x100c}, {0x2002, 0x3000}},
                       std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x2002, 0x3000}, {0x1000, 0x100c}}}) {
    auto image = link_objects({object}, options_for("entry", regions));
    ASSERT_TRUE(image) << image.error().display();
    // The image is 8 + 16 + 4 bytes with nothing in between: neither the 4 bytes left over in the
    // first region nor the 2 skipped at the start of the second appear in it. Both region orders
    // must give the same result.
    EXPECT_EQ(std::string(image->bytes.begin(), image->bytes.end()),
              std::string(8, 'A') + std::string(16, 'B') + std::string(4, 'C'));
    EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0, 8}, {0x2004, 8, 20}}));
  }
  // A section ending exactly at the region's end fits.
  auto exact = link_objects({object}, options_for("entry", {{0x1000, 0x101c}}));
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->bytes.size(), 28u);
  // No regions: from the image base upwards.
  auto open = link_objects({object}, options_for("entry"));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->segments, (std::vector<LinkedSegment>{{B, 0, 28}}));
  // An empty region is invalid whatever else is given.
  EXPECT_EQ(link_error({object}, options_for("entry", {{0x1000, 0x2000}, {0x3000, 0x3000}})),
            "link error: invalid executable region");
  EXPECT_EQ(link_error({object}, options_for("entry", {{0x2000, 0x1000}})), "link error: invalid executable region");
}

TEST(Link, ASectionThatFitsNowhereNamesEverything) {
  std::string object = sections_of_sizes({8, 40});
  // .s0 goes to the lower region and leaves 24 of its 32 bytes; the other region has 16, and .s1
  // needs 40. The message lists the regions sorted and in decimal, with 32 + 16 = 48 as the total
  // and the 8 bytes of .s0 as already placed.
  EXPECT_EQ(link_error({object}, options_for("entry", {{0x2000, 0x2010}, {0x1000, 0x1020}})),
            "link error: retained section .s1 (40 bytes, alignment 4) cannot fit executable regions "
            "[(4096, 4128), (8192, 8208)] (48 bytes total, 8 image bytes already placed)");
  // Alignment 2^31 cannot be met below the object-link region end.
  EXPECT_EQ(link_error({sections_of_sizes({8}, 0x80000000u)}, options_for("entry", {{B, 0x80000}})),
            "link error: retained section .s0 (8 bytes, alignment 2147483648) cannot fit executable regions "
            "[(311296, 524288)] (212992 bytes total, 0 image bytes already placed)");
  // Rounding 0x80000001 up to a multiple of 2^31 gives 2^32, which no 32-bit address can hold, so
  // this is reported as an overflow and not as a section that does not fit.
  EXPECT_EQ(link_error({sections_of_sizes({8}, 0x80000000u)}, options_for("entry", {{0x80000001u, 0xFFFFFFFFu}})),
            "link error: aligned address overflow");
  EXPECT_EQ(link_error({sections_of_sizes({8}, 12)}, options_for("entry")),
            "link error: non-power-of-two section alignment");
}

TEST(Link, ImageContentsOfNobitsAndCompressedSections) {
  ObjectWriter writer;
  auto text = writer.add_text(".text", le32(0x12345678));
  auto bss = writer.add_bss(".bss", 64, 4);
  // Find contents whose compressed form (with its 12-byte header) is as long
  // as the contents themselves: the placed size is the stored size.
  std::string contents;
  // The pseudo-random bytes hardly compress and the run of 'z' does, so raising random_part by one
  // step at a time raises the compressed size until header and stream together reach 200 bytes.
  for (std::size_t random_part = 150; random_part < 200 && contents.empty(); ++random_part) {
    std::string candidate;
    std::uint32_t state = 7;
    // The unsigned state wraps modulo 2^32 and the seed is fixed, so each run tries the same
    // candidates.
    for (std::size_t i = 0; i < random_part; ++i) candidate += static_cast<char>((state = state * 1103515245 + 12345) >> 24);
    candidate += std::string(200 - random_part, 'z');
    if (12 + tarn_elf_testing::zlib_compress(candidate).size() == candidate.size()) contents = candidate;
  }
  // Stops here if no split gave an exact match, because the checks below would otherwise run on an
  // empty section.
  ASSERT_FALSE(contents.empty());
  auto packed = writer.add_section({.name = ".packed", .type = SHT_PROGBITS, .flags = SHF_ALLOC, .data = contents,
                                    .compressed = true});
  writer.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(text)});
  auto bss_symbol = writer.add_symbol({.name = "buffer", .type = STT_OBJECT, .section = in(bss)});
  auto packed_symbol = writer.add_symbol({.name = "packed", .type = STT_OBJECT, .section = in(packed)});
  // Both records are of type 0 at offset 0: they keep .bss and .packed alive and leave the word in
  // .text unchanged.
  writer.add_relocations(text, {{0, 0, bss_symbol}, {0, 0, packed_symbol}});
  auto image = link_objects({writer.build()}, options_for("entry"));
  ASSERT_TRUE(image) << image.error().display();
  // .bss has no stored contents but still occupies 64 zero bytes in the image, and .packed appears
  // decompressed.
  EXPECT_EQ(std::string(image->bytes.begin(), image->bytes.end()), le32(0x12345678) + std::string(64, '\0') + contents);

  // Compressed contents whose length differs from the stored size.
  ObjectWriter mismatch;
  // A thousand equal bytes compress to far fewer, so the stored size used for placement cannot
  // match the 1000 bytes that come out.
  auto squeezed = mismatch.add_section({.name = ".packed", .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_EXECINSTR,
                                        .data = std::string(1000, 'x'), .compressed = true});
  mismatch.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(squeezed)});
  EXPECT_EQ(link_error({mismatch.build()}, options_for("entry")), "link error: section data size mismatch");
}

TEST(Link, ExternalsServeUndefinedReferencesAndOverrideTheSymbolMap) {
  ObjectWriter writer;
  auto text = writer.add_text(".text", le32(0) + le32(0));
  auto entry = writer.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(text)});
  auto mailbox = writer.add_symbol({.name = "mailbox"});
  writer.add_relocations(text, {{0, R_ABS32, mailbox}, {4, R_ABS32, entry}});
  auto options = options_for("entry");
  // "mailbox" has no definition in the object, while "entry" has one; the same map thus tests both
  // filling a hole and overriding a name.
  options.externals = {{"mailbox", 0x1234}, {"entry", 0x9999}};
  auto image = link_objects({writer.build()}, options);
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(word_at(*image, 0), 0x1234u);
  EXPECT_EQ(word_at(*image, 4), B) << "a defined symbol is relocated at its placed address";
  // The external wins in the symbol map, and image->entry is taken from there, so it moves to
  // 0x9999 even though the code sits at B.
  EXPECT_EQ(image->symbols.at("entry"), 0x9999u);
  EXPECT_EQ(image->entry, 0x9999u);

  // Without the external the reference is undefined.
  options.externals.erase("mailbox");
  EXPECT_EQ(link_error({writer.build()}, options), "link error: undefined symbol mailbox");
  // An entry supplied only from outside is not a root.
  auto only_external = options_for("outside");
  // Roots must be defined in one of the objects, because a bare address names no section from
  // which to start the walk.
  only_external.externals = {{"outside", 0x100}};
  EXPECT_EQ(link_error({writer.build()}, only_external), "link error: missing retained symbol outside");
}

TEST(Link, SymbolErrors) {
  // Builds an object with one definition of `name`. `with_entry` is set for just one object of a
  // pair, otherwise "entry" itself would be the duplicate.
  auto object_defining = [](const char* name, std::uint8_t binding, bool with_entry) {
    ObjectWriter writer;
    auto text = writer.add_text(".text", le32(0));
    if (with_entry) writer.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(text)});
    writer.add_symbol({.name = name, .binding = binding, .type = STT_FUNC, .section = in(text)});
    return writer.build();
  };
  // Global and weak definitions clash during reachability, reachable or not.
  EXPECT_EQ(link_error({object_defining("twice", STB_GLOBAL, true), object_defining("twice", STB_WEAK, false)},
                       options_for("entry")),
            "link error: duplicate symbol twice");
  // Locals of the same name in two placed sections clash in the symbol map.
  EXPECT_EQ(link_error({object_defining("local", STB_LOCAL, true), object_defining("local", STB_LOCAL, false)},
                       [] {
                         auto options = options_for("entry");
                         options.retained_symbols = {};
                         return options;
                       }()),
            "(linked)") << "the second object is not reachable, so its local is not placed";
  // Both sections must be placed for the two locals to meet in the symbol map, so "keep_two" is
  // retained to hold .two, which has no reference from .one.
  ObjectWriter both;
  auto one = both.add_text(".one", le32(0));
  auto two = both.add_text(".two", le32(0));
  both.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(one)});
  both.add_symbol({.name = "dup", .binding = STB_LOCAL, .type = STT_FUNC, .section = in(one)});
  both.add_symbol({.name = "dup", .binding = STB_LOCAL, .type = STT_FUNC, .section = in(two)});
  both.add_symbol({.name = "keep_two", .type = STT_FUNC, .section = in(two)});
  auto options = options_for("entry");
  options.retained_symbols = {"keep_two"};
  EXPECT_EQ(link_error({both.build()}, options), "link error: duplicate symbol dup");

  EXPECT_EQ(link_error({object_defining("x", STB_GLOBAL, true)}, options_for("nothing")),
            "link error: missing retained symbol nothing");

  // The entry's section is kept but, being empty, never placed.
  ObjectWriter empty;
  auto nothing = empty.add_text(".empty", "");
  empty.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(nothing)});
  // The wording differs from the missing root above: "entry" is defined and passes as a root, but
  // without a placed section it gets no address and is absent from the symbol map.
  EXPECT_EQ(link_error({empty.build()}, options_for("entry")), "link error: missing entry symbol entry");
}

TEST(Link, RelocationValueErrors) {
  struct Case {
    const char* what;
    // Index 0 also means "undefined" in ELF, so this table cannot describe an undefined target.
    std::uint16_t target_section;  // 0: the text section
    std::uint32_t symbol_value;
    std::uint32_t type;
    // Signed, so that an addend can pull the sum below zero: 0 - 4 is refused before the
    // relocation type comes into play.
    std::int32_t addend;
    // Counted from the start of .text, which is 8 bytes long and the whole image, so a 4-byte
    // field at offset 8 lies outside it.
    std::uint32_t offset;
    std::string expected;
  } cases[] = {
      {"negative", SHN_ABS, 0, R_ABS32, -4, 0, "link error: negative relocation value"},
      {"absolute plus addend", SHN_ABS, 0x100, R_ABS32, 0x10, 0, "(linked)"},
      {"too wide for the field", 0, 0, 2, 0, 0, "link error: unrepresentable relocation type 2 value 0x4c000"},
      {"unknown type", 0, 0, 12, 0, 0, "link error: unknown Vardell relocation 12"},
      {"offset past the image", 0, 0, R_ABS32, 0, 8, "link error: relocation outside section"},
      {"common symbol", SHN_COMMON, 4, R_ABS32, 0, 0, "link error: relocation symbol has no section"},
  };
  for (const Case& c : cases) {
    ObjectWriter writer;
    auto text = writer.add_text(".text", le32(0) + le32(0));
    writer.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(text)});
    // An SHN_ABS target keeps its value as given, whereas one in .text gets the section address
    // added: value 0 becomes 0x4c000, too wide for the 16 bits of type 2.
    auto symbol = writer.add_symbol({.name = "target", .value = c.symbol_value, .type = STT_OBJECT,
                                     .section = c.target_section ? c.target_section : in(text)});
    writer.add_relocations(text, {{c.offset, c.type, symbol, c.addend}}, true);
    EXPECT_EQ(link_error({writer.build()}, options_for("entry")), c.expected) << c.what;
  }

  ObjectWriter no_symbol;
  auto text = no_symbol.add_text(".text", le32(0));
  no_symbol.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(text)});
  // Symbol index 0 is the reserved null entry of an ELF symbol table, so the record names no
  // symbol at all.
  no_symbol.add_relocations(text, {{0, R_ABS32, 0}});
  EXPECT_EQ(link_error({no_symbol.build()}, options_for("entry")), "link error: unsupported relocation target Absolute");

  // A local symbol in a discarded section.
  ObjectWriter discarded;
  auto kept = discarded.add_text(".text", le32(0));
  // The section is allocatable and referenced from kept code, yet as SHT_NOTE it is not placed, so
  // resolving the reference to its symbol has to fail.
  auto dropped = discarded.add_section({.name = ".note", .type = SHT_NOTE, .flags = SHF_ALLOC, .data = le32(1)});
  discarded.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(kept)});
  auto note = discarded.add_symbol({.name = "n", .binding = STB_LOCAL, .type = STT_OBJECT, .section = in(dropped)});
  discarded.add_relocations(kept, {{0, R_ABS32, note}});
  EXPECT_EQ(link_error({discarded.build()}, options_for("entry")), "link error: symbol refers to discarded section");
}

class CapturingSink : public tarn_log::Sink {
 public:
  // Keeps a reference to the caller's vector, because the sink itself is handed over to the logger
  // and the test could not read lines stored inside it. The vector must outlive any write.
  explicit CapturingSink(std::vector<std::string>& lines) : lines_(lines) {}
  void write(const tarn_log::Event& event) override {
    // Flattens an event to its message followed by " name=value" for each field in order, so the
    // expected strings also pin down field order and formatting.
    std::string line(event.message);
    for (const auto& field : event.fields) line += " " + field.name + "=" + tarn_log::format_value(field);
    lines_.push_back(line);
  }

 private:
  std::vector<std::string>& lines_;
};

TEST(Link, DebugEvents) {
  std::vector<std::string> lines;
  tarn_log::install(std::make_unique<CapturingSink>(lines), *tarn_log::Filter::parse("tarn_elf=debug"));
  TwoObjects objects;
  auto options = options_for("start", {{B, 0x80000}});
  // The quote in the name checks that symbol names are escaped in the logged map. Nothing refers
  // to this external, yet it appears there and raises the symbol count to 4.
  options.externals = {{"a\"b", 7}};
  auto image = link_objects({objects.first, objects.second}, options);
  // Switches logging off before the first ASSERT, which would leave the function on failure with
  // debug output still enabled for later tests.
  tarn_log::install(std::make_unique<CapturingSink>(lines), *tarn_log::Filter::parse("off"));
  ASSERT_TRUE(image);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "linking tile image objects=2 relocation_base=0x4c000 regions=[(311296, 524288)] entry=start",
                       "retained reachable sections sections=3",
                       "resolved linked symbols symbols={\"a\\\"b\": 7, \"helper\": 311328, \"start\": 311296, "
                       "\"table\": 311312}",
                       "tile image linked bytes=36 symbols=4 entry=0x4c000"}));
}

TEST(Link, HostileObjectsGiveErrors) {
  // .text becomes section 1 and its relocation section 2; the corruptions below address the
  // headers by these numbers.
  auto base_object = [](ObjectWriter& writer) {
    auto text = writer.add_text(".text", le32(0) + le32(0));
    auto entry = writer.add_symbol({.name = "entry", .type = STT_FUNC, .section = in(text)});
    writer.add_relocations(text, {{0, R_ABS32, entry}});
    return text;
  };
  struct Case {
    const char* what;
    // Edits the finished file in place. In a 32-bit ELF section header, byte 16 holds the file
    // offset, byte 20 the size, and byte 28 the info field, which for relocations names the
    // section they patch.
    std::function<void(std::string&)> corrupt;
  } cases[] = {
      {"section size past the file", [](std::string& b) { patch_u32(b, section_header_offset(b, 1) + 20, 0x7ffffff0); }},
      {"section offset past the file", [](std::string& b) { patch_u32(b, section_header_offset(b, 1) + 16, 0x7ffffff0); }},
      {"relocation records past the file", [](std::string& b) { patch_u32(b, section_header_offset(b, 2) + 16, 0xfffffff0); }},
      {"relocation section naming itself", [](std::string& b) { patch_u32(b, section_header_offset(b, 2) + 28, 2); }},
      {"symbol index past the table", [](std::string& b) {
         // r_info of the only record: symbol 200, type 4.
         std::uint32_t rel = 0;
         // Assembles the file offset of the relocation records from four little-endian bytes. The
         // cast to unsigned char stops bytes of 0x80 and above from being sign-extended into the
         // upper bits.
         for (int i = 0; i < 4; ++i) rel |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[section_header_offset(b, 2) + 16 + i])) << (8 * i);
         // The info word is the second in a record and holds the symbol index above the 8-bit
         // type, so this changes the index and keeps type 4.
         patch_u32(b, rel + 4, (200u << 8) | 4);
       }},
  };
  for (const Case& c : cases) {
    ObjectWriter writer;
    base_object(writer);
    std::string bytes = writer.build();
    c.corrupt(bytes);
    // The default region takes any size, so an absurd section is placed and
    // must fail when its contents are fetched, before the image is allocated.
    auto result = link_objects({bytes}, options_for("entry"));
    ASSERT_FALSE(result) << c.what;
    // The kind matters as much as the failure: the damage must be reported as a malformed object
    // and not as a link error such as a section that does not fit.
    EXPECT_EQ(result.error().kind, ElfErrorKind::Object) << c.what << ": " << result.error().display();
  }

  ObjectWriter writer;
  base_object(writer);
  std::string bytes = writer.build();
  // The undamaged object has to link first, or the truncated ones below could fail for some
  // unrelated reason.
  ASSERT_TRUE(link_objects({bytes}, options_for("entry")));
  // Tries each proper prefix, from the empty file to one byte short.
  for (std::size_t length = 0; length < bytes.size(); ++length)
    EXPECT_FALSE(link_objects({bytes.substr(0, length)}, options_for("entry"))) << "length " << length;
}

TEST(Link, AlignHelpers) {
  EXPECT_EQ(align(13, 8).value(), 16u);
  EXPECT_EQ(align(16, 8).value(), 16u);
  EXPECT_EQ(align(5, 1).value(), 5u);
  EXPECT_EQ(align(1, 6).error().display(), "link error: non-power-of-two section alignment");
  EXPECT_EQ(align(1, 0).error().display(), "link error: non-power-of-two section alignment");
  // The 64-bit helper reports a wrap past 2^64, while align_address below already fails when the
  // result exceeds 32 bits: 0xFFFFFFF1 would round up to 2^32.
  EXPECT_EQ(align(~0ull, 2).error().display(), "link error: aligned address overflow");
  EXPECT_EQ(align_address(0xFFFFFFF1u, 16).error().display(), "link error: aligned address overflow");
  EXPECT_EQ(align_address(0xFFFFFFF0u, 16).value(), 0xFFFFFFF0u);

  // Each entry starts with object index, section index and address. Both have section index 1, so
  // the lookup must compare the object index as well.
  std::vector<PlacedSection> placements = {{0, 1, 0x100, 0, 4}, {1, 1, 0x104, 4, 4}};
  EXPECT_EQ(placement(placements, 1, 1).value().address, 0x104u);
  EXPECT_EQ(placement(placements, 1, 2).error().display(), "link error: symbol refers to discarded section");
}

}  // namespace
}  // namespace tarn_elf
