// The tile image linker. Passes, in order:
//
//   1. parse every object once (ElfObject) and keep it for the whole link;
//   2. reachability: a definition table of non-local symbols, then a
//      depth-first walk from the roots where vertices are sections and
//      edges are relocation targets;
//   3. placement: first-fit, monotonic, in input order, into the sorted
//      regions; alignment padding inside a region is part of the image,
//      the gap between regions is not;
//   4. contents: every placed section's bytes (decompressed when stored
//      compressed) copied into one buffer allocated once at its final size;
//   5. symbols: definitions and absolute symbols at their placed addresses,
//      then the externals on top;
//   6. relocations: every record of every placed section patched in place;
//   7. entry and segments.
//
// Placements are indexed per object and section, so the link stays linear
// in the size of its input apart from sorting and the symbol maps.
#include "linker.h"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "relocation.h"

namespace tarn_elf {
namespace {

// Links several relocatable objects into one flat image plus the segments and symbols that
// describe it. link() drives the passes and owns the parsed objects for their whole duration.
// place_sections gives each section an address and an image offset and records its position in a
// PlacementIndex; resolve_symbols and relocate then ask that index where a symbol's section went,
// and read a no_placement answer as discarded. Each pass relies on the results of those before it,
// and the first error ends the link.
constexpr const char* target = "tarn_elf";
// Marks a section without a place. It is the largest std::size_t, a value that no index into the
// placement list can reach.
constexpr std::size_t no_placement = std::numeric_limits<std::size_t>::max();

using Region = std::pair<std::uint32_t, std::uint32_t>;

// Bounds are printed in decimal, for example [(4096, 8192), (16384, 20480)]. The text goes into
// the debug log and into the error for a section that does not fit.
std::string region_list(std::span<const Region> regions) {
  std::string text = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i) text += ", ";
    text += fmt::format("({}, {})", regions[i].first, regions[i].second);
  }
  return text + "]";
}

// std::map iterates in key order, so the same symbols give the same text whatever order the
// objects came in.
std::string symbol_map(const std::map<std::string, std::uint32_t>& symbols) {
  std::string text = "{";
  bool first = true;
  for (const auto& [name, address] : symbols) {
    if (!first) text += ", ";
    first = false;
    text += fmt::format("{}: {}", tarn_support::quoted(name), address);
  }
  return text + "}";
}

// Sections the linker may place: allocated PROGBITS that is executable or
// not thread-local, and NOBITS that is not thread-local.
bool is_placeable(const ElfObject::SectionHeader& header) {
  if (header.type == SHT_PROGBITS)
    return (header.flags & SHF_ALLOC) && ((header.flags & SHF_EXECINSTR) || !(header.flags & SHF_TLS));
  if (header.type == SHT_NOBITS) return !(header.flags & SHF_TLS);
  // Other section types stay out of the image even when reachable, for instance SHT_NOTE or
  // SHT_INIT_ARRAY. A relocation against a symbol in one of them then ends in the discarded
  // section error.
  return false;
}

ElfError invalid_section_index() { return ElfError::object("invalid ELF section index"); }
ElfError unreadable_symbol_name() { return ElfError::object("invalid ELF symbol name"); }

// Where each object's sections were placed: index into the placement list.
class PlacementIndex {
 public:
  // One row per object with one slot per section, so a lookup costs two index steps. The rows are
  // sized here, and set() relies on both of its indices being in range.
  explicit PlacementIndex(std::span<const ElfObject> objects) {
    for (const ElfObject& object : objects) table_.emplace_back(object.section_count(), no_placement);
  }
  void set(std::size_t object_index, std::size_t section_index, std::size_t placement) {
    table_[object_index][section_index] = placement;
  }
  std::size_t find(std::size_t object_index, std::size_t section_index) const {
    // The section index may come straight from a symbol, so a value past the row is answered like
    // an unplaced section. The object index comes from the callers' own loops and is not checked.
    const auto& row = table_[object_index];
    return section_index < row.size() ? row[section_index] : no_placement;
  }

 private:
  std::vector<std::vector<std::size_t>> table_;
};

struct Placement {
  std::vector<PlacedSection> sections;
  std::uint64_t image_size = 0;
};

// Walks sections in input order and keeps two positions: `current`, an address inside the active
// region, and `cursor`, an offset in the image. Take regions (0x100, 0x110) and (0x200, 0x300) and
// sections of 6, 4 and 8 bytes, each aligned to 4. They land at 0x100, 0x108 and 0x200 with
// offsets 0, 8 and 12, and image_size is 20. The regions must be sorted and not empty, since
// regions[0] is read at once.
std::expected<Placement, ElfError> place_sections(std::span<ElfObject> objects, const SectionSet& kept,
                                                  std::span<const Region> regions, PlacementIndex& index) {
  Placement result;
  std::size_t region = 0;
  std::uint32_t current = regions[0].first;
  std::uint64_t cursor = 0;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    ElfObject& object = objects[object_index];
    for (std::size_t section_index = 1; section_index < object.section_count(); ++section_index) {
      const ElfObject::SectionHeader& header = object.header(section_index);
      // Empty sections get no placement either, so the passes below treat them like discarded
      // ones.
      if (!kept.contains(object_index, section_index) || !is_placeable(header) || header.size == 0) continue;
      // ELF allows an alignment of 0 to mean none, but align() rejects 0 as not being a power of
      // two, so it is raised to 1.
      std::uint64_t alignment = std::max<std::uint64_t>(header.addralign, 1);
      // The loop overwrites both variables, so the starting point is saved in order to compute the
      // padding once a place is found.
      const std::size_t remembered_region = region;
      const std::uint32_t remembered_address = current;
      for (;;) {
        auto candidate = align_address(std::max(current, regions[region].first), alignment);
        if (!candidate) return std::unexpected(candidate.error());
        current = *candidate;
        if (header.size > 0xFFFFFFFFu) return std::unexpected(ElfError::link("section size exceeds address space"));
        // The region end is exclusive, so a section may finish exactly on it. The sum is formed in
        // 64 bits because an address plus a size can exceed 32 bits.
        if (std::uint64_t{*candidate} + header.size <= regions[region].second) {
          // Padding takes up image bytes only if the section stays in the region where the search
          // began. After a move to a later region the address jump would count the gap, so the
          // cursor is left as it is.
          if (region == remembered_region) cursor += *candidate - remembered_address;
          index.set(object_index, section_index, result.sections.size());
          result.sections.push_back({object_index, section_index, *candidate, cursor, header.size});
          cursor += header.size;
          current = static_cast<std::uint32_t>(*candidate + header.size);
          break;
        }
        // The search never goes back: once a section has moved on, the unused tail of the earlier
        // region stays empty, even for smaller sections that follow.
        if (++region == regions.size()) {
          std::uint64_t total = 0;
          for (const Region& r : regions) total += r.second - r.first;
          auto name = object.section_name(section_index);
          return std::unexpected(ElfError::link(fmt::format(
              "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} "
              "image bytes already placed)",
              name ? *name : "?", header.size, alignment, region_list(regions), total, cursor)));
        }
        current = regions[region].first;
      }
    }
  }
  result.image_size = cursor;
  return result;
}

std::expected<std::vector<std::uint8_t>, ElfError> build_image(std::span<ElfObject> objects,
                                                               const Placement& placement) {
  // Fetch (and decompress) everything first, so that a hostile size claim
  // fails before the image buffer is allocated.
  std::vector<std::span<const std::uint8_t>> contents(placement.sections.size());
  for (std::size_t i = 0; i < placement.sections.size(); ++i) {
    const PlacedSection& placed = placement.sections[i];
    ElfObject& object = objects[placed.object_index];
    // NOBITS sections have no bytes in the file. Their span stays empty and the copy loop passes
    // over them, leaving the zeros that resize() wrote; alignment padding gets its zeros the same
    // way.
    if (object.header(placed.section_index).type == SHT_NOBITS) continue;
    auto data = object.section_contents(placed.section_index);
    if (!data) return std::unexpected(data.error());
    // Placement reserved exactly placed.size bytes. Longer contents would run into the next
    // section in the copy below, and shorter ones would leave part of the section zero.
    if (data->size() != placed.size) return std::unexpected(ElfError::link("section data size mismatch"));
    contents[i] = *data;
  }
  std::vector<std::uint8_t> image;
  try {
    image.resize(placement.image_size);
  } catch (const std::exception&) {
    // resize() can throw std::bad_alloc or std::length_error. Both become an ElfError, so that
    // callers deal with one kind of failure.
    return std::unexpected(ElfError::io(ENOMEM));
  }
  for (std::size_t i = 0; i < placement.sections.size(); ++i) {
    if (!contents[i].empty())
      std::copy(contents[i].begin(), contents[i].end(), image.begin() + placement.sections[i].offset);
  }
  return image;
}

// Builds the name to address map used for undefined references, for the entry point and for the
// result. Symbols whose section was not placed are left out without an error; the failure comes
// later, and only if something needs the address.
std::expected<std::map<std::string, std::uint32_t>, ElfError> resolve_symbols(
    std::span<const ElfObject> objects, std::span<const PlacedSection> placements, const PlacementIndex& index,
    const LinkOptions& options) {
  std::map<std::string, std::uint32_t> symbols;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const ElfObject& object = objects[object_index];
    for (std::size_t symbol_index = 1; symbol_index < object.symbol_count(); ++symbol_index) {
      auto symbol = object.symbol(symbol_index);
      if (!symbol) return std::unexpected(symbol.error());
      bool absolute = symbol->is_absolute();
      if (!absolute && !symbol->is_definition()) continue;
      if (!symbol->name || symbol->name->empty()) continue;
      std::uint64_t address;
      if (absolute) {
        // Local absolute symbols are left out of the map. Relocations in their own object still
        // reach them, because relocate() reads the value from the symbol itself.
        if (symbol->binding == STB_LOCAL) continue;
        if (symbol->value > 0xFFFFFFFFu) return std::unexpected(ElfError::link("absolute symbol value overflow"));
        address = symbol->value;
      } else {
        if (!symbol->section) continue;
        std::size_t placed = index.find(object_index, *symbol->section);
        if (placed == no_placement) continue;
        // The value of a section symbol is relative to the section: 0x24 in a section placed at
        // 0x1000 gives 0x1024. The 64-bit sum lets the next line detect an address past 32 bits.
        address = std::uint64_t{placements[placed].address} + (symbol->value & 0xFFFFFFFFu);
        if (address > 0xFFFFFFFFu) return std::unexpected(ElfError::link("symbol address overflow"));
      }
      // emplace() leaves an existing entry alone and reports false, which turns a second
      // definition of a name into an error instead of letting the last one win.
      if (!symbols.emplace(std::string(*symbol->name), static_cast<std::uint32_t>(address)).second)
        return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *symbol->name)));
    }
  }
  // Assignment, unlike the emplace() above, replaces an entry, so an external overrides a
  // definition of the same name without a duplicate error. References from the object that defines
  // the symbol do not use the map and keep their own target.
  for (const auto& [name, address] : options.externals) symbols[name] = address;
  return symbols;
}

// Computes symbol address plus addend for each record and hands it to apply_relocation along with
// the position in the image. It must run after build_image, because it patches the copied bytes,
// and after resolve_symbols, which supplies the undefined names.
std::expected<void, ElfError> relocate(std::span<const ElfObject> objects, std::span<const PlacedSection> placements,
                                       const PlacementIndex& index, const std::map<std::string, std::uint32_t>& symbols,
                                       std::uint32_t image_base, std::vector<std::uint8_t>& image) {
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const ElfObject& object = objects[object_index];
    for (std::size_t section_index = 1; section_index < object.section_count(); ++section_index) {
      std::size_t here = index.find(object_index, section_index);
      if (here == no_placement) continue;
      const PlacedSection& section = placements[here];
      auto applied = object.for_each_relocation(
          section_index, [&](const ElfRelocation& record) -> std::expected<void, ElfError> {
            // Symbol 0 means no symbol. reachable_sections passes over such records, so they are
            // refused only here, when their section has really been placed.
            if (record.symbol == 0) return std::unexpected(ElfError::link("unsupported relocation target Absolute"));
            auto symbol = object.symbol(record.symbol, false);
            if (!symbol) return std::unexpected(symbol.error());
            // This local hides the log target constant of the same name for the rest of the
            // lambda.
            std::int64_t target;
            // Only undefined symbols are looked up by name. A defined one is resolved through its
            // own object's section, so an equal name elsewhere cannot redirect it.
            if (symbol->is_undefined()) {
              // The first fetch passes false and its name is not used; the symbol is fetched again
              // before the name is read.
              symbol = object.symbol(record.symbol);
              if (!symbol) return std::unexpected(symbol.error());
              if (!symbol->name) return std::unexpected(unreadable_symbol_name());
              auto found = symbols.find(std::string(*symbol->name));
              if (found == symbols.end())
                return std::unexpected(ElfError::link(fmt::format("undefined symbol {}", *symbol->name)));
              target = found->second;
            } else if (symbol->is_absolute()) {
              if (symbol->value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(ElfError::link("relocation value overflow"));
              target = static_cast<std::int64_t>(symbol->value);
            } else {
              if (!symbol->section) return std::unexpected(ElfError::link("relocation symbol has no section"));
              std::size_t placed = index.find(object_index, *symbol->section);
              if (placed == no_placement)
                return std::unexpected(ElfError::link("symbol refers to discarded section"));
              // The limit leaves room for the largest 32-bit address, so the signed addition below
              // cannot overflow.
              if (symbol->value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - 0xFFFFFFFFll))
                return std::unexpected(ElfError::link("relocation value overflow"));
              target = static_cast<std::int64_t>(placements[placed].address) + static_cast<std::int64_t>(symbol->value);
            }
            std::int64_t value;
            // Addends are signed, so a small address with a negative addend may drop below zero:
            // 0x10 plus -0x20 gives -0x10. That has to be refused before the cast to unsigned,
            // which would turn it into a huge value.
            if (__builtin_add_overflow(target, record.addend, &value))
              return std::unexpected(ElfError::link("relocation value overflow"));
            if (value < 0) return std::unexpected(ElfError::link("negative relocation value"));
            std::uint64_t location;
            // The record's offset counts from the start of its section. Adding the section's image
            // offset, not its address, gives the index into `image`.
            if (__builtin_add_overflow(section.offset, record.offset, &location))
              return std::unexpected(ElfError::link("relocation offset overflow"));
            return apply_relocation(image, location, record.type, static_cast<std::uint64_t>(value), image_base);
          });
      if (!applied) return applied;
    }
  }
  return {};
}

// Merges neighbours that continue both in address and in image offset. Sections at 0x100 (6 bytes)
// and 0x106 form one segment; if alignment moves the second to 0x108, a new segment starts and the
// two padding bytes belong to neither.
std::vector<LinkedSegment> segments_of(std::span<const PlacedSection> placements) {
  std::vector<LinkedSegment> segments;
  for (const PlacedSection& placed : placements) {
    if (!segments.empty()) {
      LinkedSegment& last = segments.back();
      if (std::uint64_t{last.address} + last.size == placed.address && last.offset + last.size == placed.offset) {
        last.size += placed.size;
        continue;
      }
    }
    segments.push_back({placed.address, placed.offset, placed.size});
  }
  return segments;
}

}  // namespace

SectionSet::SectionSet(std::span<const ElfObject> objects) {
  for (const ElfObject& object : objects) kept_.emplace_back(object.section_count(), false);
}

// Out-of-range indices count as not kept, which lets callers ask about a section index taken from
// a symbol before it has been validated.
bool SectionSet::contains(std::size_t object_index, std::size_t section_index) const {
  return object_index < kept_.size() && section_index < kept_[object_index].size() && kept_[object_index][section_index];
}

// Returns true only for a section that was not in the set, so count_ counts distinct sections.
// Indices must be in range here, since at() throws otherwise.
bool SectionSet::insert(std::size_t object_index, std::size_t section_index) {
  if (contains(object_index, section_index)) return false;
  kept_.at(object_index).at(section_index) = true;
  ++count_;
  return true;
}

// Rounds up by adding alignment - 1 and clearing the low bits: 0x1003 with alignment 0x10 becomes
// 0x1012 and then 0x1010. The mask works only for powers of two; 0 has no bit set and is refused
// as well.
std::expected<std::uint64_t, ElfError> align(std::uint64_t value, std::uint64_t alignment) {
  if (!std::has_single_bit(alignment)) return std::unexpected(ElfError::link("non-power-of-two section alignment"));
  std::uint64_t rounded;
  if (__builtin_add_overflow(value, alignment - 1, &rounded))
    return std::unexpected(ElfError::link("aligned address overflow"));
  return rounded & ~(alignment - 1);
}

std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::uint64_t alignment) {
  auto rounded = align(address, alignment);
  if (!rounded) return std::unexpected(rounded.error());
  // Rounding can leave the 32-bit range without overflowing 64 bits: 0xFFFFFFF9 aligned to 0x10
  // gives 0x100000000.
  if (*rounded > 0xFFFFFFFFu) return std::unexpected(ElfError::link("aligned address overflow"));
  return static_cast<std::uint32_t>(*rounded);
}

// Scans the list from the front, so each call costs time in proportion to its length. The passes
// of link() ask PlacementIndex instead.
std::expected<PlacedSection, ElfError> placement(std::span<const PlacedSection> placements, std::size_t object_index,
                                                 std::size_t section_index) {
  for (const PlacedSection& placed : placements)
    if (placed.object_index == object_index && placed.section_index == section_index) return placed;
  return std::unexpected(ElfError::link("symbol refers to discarded section"));
}

// Collects the sections needed by the roots, using a stack of (object, section) pairs. A root must
// be a non-local definition in one of the objects; an external of that name does not satisfy it.
std::expected<SectionSet, ElfError> reachable_sections(std::span<const ElfObject> objects,
                                                       std::span<const std::string> root_symbols) {
  // Global (non-local) definitions that lie in a section, by name.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> definitions;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const ElfObject& object = objects[object_index];
    for (std::size_t symbol_index = 1; symbol_index < object.symbol_count(); ++symbol_index) {
      auto symbol = object.symbol(symbol_index);
      if (!symbol) return std::unexpected(symbol.error());
      if (!symbol->is_definition() || symbol->binding == STB_LOCAL || !symbol->name || !symbol->section) continue;
      if (!definitions.emplace(std::string(*symbol->name), std::pair(object_index, std::size_t{*symbol->section})).second)
        return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *symbol->name)));
    }
  }

  std::vector<std::pair<std::size_t, std::size_t>> pending;
  for (const std::string& root : root_symbols) {
    auto found = definitions.find(root);
    if (found == definitions.end()) return std::unexpected(ElfError::link("missing retained symbol " + root));
    pending.push_back(found->second);
  }

  SectionSet kept(objects);
  while (!pending.empty()) {
    auto [object_index, section_index] = pending.back();
    pending.pop_back();
    // Sections are marked when popped, not when pushed, so one pair may wait on the stack several
    // times. This test makes the repeats harmless and ends the walk when sections refer to each
    // other in a cycle.
    if (kept.contains(object_index, section_index)) continue;
    const ElfObject& object = objects[object_index];
    // A symbol can name a section that does not exist. It has to be refused before insert(), whose
    // at() would throw.
    if (section_index >= object.section_count()) return std::unexpected(invalid_section_index());
    kept.insert(object_index, section_index);
    auto walked = object.for_each_relocation(section_index, [&](const ElfRelocation& record) -> std::expected<void, ElfError> {
      if (record.symbol == 0) return {};
      auto symbol = object.symbol(record.symbol, false);
      if (!symbol) return std::unexpected(symbol.error());
      // A symbol with a section leads to that section of the same object, whatever its name. Only
      // symbols without one are followed by name into other objects.
      if (symbol->section) {
        pending.emplace_back(object_index, *symbol->section);
        return {};
      }
      symbol = object.symbol(record.symbol);
      if (!symbol) return std::unexpected(symbol.error());
      if (!symbol->name) return std::unexpected(unreadable_symbol_name());
      // A name without a definition is no error at this point, because it may be an external;
      // relocate() reports it if the address is still unknown then.
      if (auto found = definitions.find(std::string(*symbol->name)); found != definitions.end())
        pending.push_back(found->second);
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  return kept;
}

std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> inputs,
                                          const LinkOptions& options) {
  // The level is tested first because the region text would otherwise be built on each link, even
  // with debug output off.
  if (tarn_log::enabled(tarn_log::Level::Debug, target))
    tarn_log::emit(tarn_log::Level::Debug, target, "linking tile image",
                   {tarn_log::display("objects", inputs.size()),
                    tarn_log::display("relocation_base", "0x" + tarn_support::hex(options.image_base)),
                    tarn_log::display("regions", region_list(options.regions)),
                    tarn_log::display("entry", options.entry_symbol)});

  std::vector<ElfObject> objects;
  objects.reserve(inputs.size());
  for (const auto& input : inputs) {
    auto parsed = ElfObject::parse(input);
    if (!parsed) return std::unexpected(parsed.error());
    objects.push_back(std::move(*parsed));
  }

  std::vector<std::string> roots;
  // The entry symbol is a root like the retained ones, so leaving it undefined already fails in
  // reachable_sections.
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
  auto kept = reachable_sections(objects, roots);
  if (!kept) return std::unexpected(kept.error());
  tarn_log::emit(tarn_log::Level::Debug, target, "retained reachable sections",
                 {tarn_log::display("sections", kept->size())});

  std::vector<Region> regions = options.regions;
  // Without regions the image may fill everything from image_base up to, but not including,
  // 0xFFFFFFFF. This also ensures the non-empty list that place_sections needs.
  if (regions.empty()) regions.emplace_back(options.image_base, 0xFFFFFFFFu);
  std::sort(regions.begin(), regions.end());
  // Empty and reversed regions are refused, including the default one when image_base is
  // 0xFFFFFFFF.
  for (const Region& region : regions)
    if (region.first >= region.second) return std::unexpected(ElfError::link("invalid executable region"));

  // Created with each slot unplaced and filled by place_sections; the later passes only read it.
  PlacementIndex index(objects);
  auto placed = place_sections(objects, *kept, regions, index);
  if (!placed) return std::unexpected(placed.error());
  auto image = build_image(objects, *placed);
  if (!image) return std::unexpected(image.error());

  auto symbols = resolve_symbols(objects, placed->sections, index, options);
  if (!symbols) return std::unexpected(symbols.error());
  if (tarn_log::enabled(tarn_log::Level::Debug, target))
    tarn_log::emit(tarn_log::Level::Debug, target, "resolved linked symbols",
                   {tarn_log::display("symbols", symbol_map(*symbols))});

  if (auto relocated = relocate(objects, placed->sections, index, *symbols, options.image_base, *image); !relocated)
    return std::unexpected(relocated.error());

  auto entry = symbols->find(options.entry_symbol);
  // Reachability proved that the entry is defined, not that its section was placed. A definition
  // in a section type the linker does not place gets this far without an address, unless an
  // external supplies one.
  if (entry == symbols->end())
    return std::unexpected(ElfError::link("missing entry symbol " + options.entry_symbol));

  LinkedImage result;
  result.base = options.image_base;
  result.entry = entry->second;
  result.segments = segments_of(placed->sections);
  result.bytes = std::move(*image);
  result.symbols = std::move(*symbols);
  // The sizes come from `result`, since the image and the symbol map have been moved out of their
  // locals.
  tarn_log::emit(tarn_log::Level::Debug, target, "tile image linked",
                 {tarn_log::display("bytes", result.bytes.size()), tarn_log::display("symbols", result.symbols.size()),
                  tarn_log::display("entry", "0x" + tarn_support::hex(result.entry))});
  return result;
}

}  // namespace tarn_elf
