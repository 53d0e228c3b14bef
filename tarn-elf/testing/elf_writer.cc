// The test object writer: lays out contents, tables and headers byte by byte
// so that tests control every field, including wrong ones.
#include "elf_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace tarn_elf_testing {
namespace {

// Turns queued sections, symbols and segments into one ELF32 byte string. The add methods append
// to the writer's lists, and build walks those lists front to back, taking each file offset from
// the current length of the output. Output holds the bytes and the byte order, while StringTable
// hands out the name offsets that headers and symbols store. Section headers collect in a list and
// go out last; fields whose values come too late for the forward pass are left zero and patched
// through put_at. The patch helpers work on finished bytes.
class Output {
 public:
  explicit Output(bool big_endian) : big_endian_(big_endian) {}

  void u8(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void u16(std::uint16_t value) { put(value, 2); }
  void u32(std::uint32_t value) { put(value, 4); }
  void raw(std::string_view data) { bytes_.append(data); }
  // Alignments 0 and 1 add nothing, which also keeps the modulo from dividing by zero. At size 5,
  // an alignment of 4 adds three zero bytes.
  void pad_to(std::size_t alignment) {
    if (alignment > 1)
      while (bytes_.size() % alignment) bytes_.push_back('\0');
  }
  std::size_t size() const { return bytes_.size(); }
  std::string& bytes() { return bytes_; }
  // Overwrites bytes that must already exist; it neither grows the string nor checks the range.
  // For 0x1234 at width 2, big-endian shifts by 8 then 0 and writes 12 34, little-endian writes 34
  // 12.
  void put_at(std::size_t offset, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
      int shift = big_endian_ ? 8 * (width - 1 - i) : 8 * i;
      bytes_[offset + i] = static_cast<char>((value >> shift) & 0xFF);
    }
  }

 private:
  void put(std::uint32_t value, int width) {
    bytes_.append(width, '\0');
    put_at(bytes_.size() - width, value, width);
  }
  bool big_endian_;
  std::string bytes_;
};

struct StringTable {
  // Offset 0 has to read as the empty string, since unnamed entries store 0.
  std::string bytes = std::string(1, '\0');
  // Repeated names are stored again, not shared. In a fresh table "f" gets offset 1 and the next
  // name offset 3, after the terminator.
  std::uint32_t add(const std::string& text) {
    if (text.empty()) return 0;
    auto offset = static_cast<std::uint32_t>(bytes.size());
    bytes += text;
    bytes += '\0';
    return offset;
  }
};

// Fields stand in Elf32_Shdr order, because build fills some headers by position.
struct Header {
  std::uint32_t name, type, flags, address, offset, size, link, info, alignment, entry_size;
};

}  // namespace

std::uint32_t ObjectWriter::add_section(WantedSection section) {
  sections_.push_back({std::move(section), false});
  // The size after the push is the header index, because build puts the null header at 0.
  return static_cast<std::uint32_t>(sections_.size());
}

std::uint32_t ObjectWriter::add_text(std::string name, std::string data, std::uint32_t alignment) {
  return add_section({.name = std::move(name), .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_EXECINSTR,
                      .alignment = alignment, .data = std::move(data)});
}

std::uint32_t ObjectWriter::add_data(std::string name, std::string data, std::uint32_t alignment) {
  return add_section({.name = std::move(name), .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_WRITE,
                      .alignment = alignment, .data = std::move(data)});
}

std::uint32_t ObjectWriter::add_bss(std::string name, std::uint32_t size, std::uint32_t alignment) {
  return add_section({.name = std::move(name), .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE,
                      .alignment = alignment, .nobits_size = size});
}

std::uint32_t ObjectWriter::add_symbol(WantedSymbol symbol) {
  symbols_.push_back(std::move(symbol));
  return static_cast<std::uint32_t>(symbols_.size());
}

std::uint32_t ObjectWriter::add_relocations(std::uint32_t target, std::vector<WantedRelocation> records,
                                            bool with_addends, std::optional<std::uint32_t> link) {
  // Records are encoded here, not in build, so byte_order must be set before this call; a later
  // change would leave them in the old order.
  Output out(byte_order == ELFDATA2MSB);
  for (const WantedRelocation& record : records) {
    out.u32(record.offset);
    // Symbol 1 with type 7 gives 0x107. Symbol bits above the low 24 are shifted out.
    out.u32((record.symbol << 8) | (record.type & 0xFF));
    if (with_addends) out.u32(static_cast<std::uint32_t>(record.addend));
  }
  // A target that is 0 or not yet added gives the bare name ".rel" or ".rela"; sh_info still
  // receives the number as given.
  std::string target_name = target >= 1 && target <= sections_.size() ? sections_[target - 1].wanted.name : "";
  WantedSection wanted{.name = (with_addends ? ".rela" : ".rel") + target_name,
                   .type = static_cast<std::uint32_t>(with_addends ? SHT_RELA : SHT_REL),
                   .alignment = 4,
                   .link = link.value_or(0),
                   .info = target,
                   .entry_size = with_addends ? 12u : 8u,
                   .data = std::move(out.bytes())};
  // Without an explicit link only a flag is kept, since sections added later still move the symbol
  // table's index. Build fills in the final one.
  sections_.push_back({std::move(wanted), !link.has_value()});
  return static_cast<std::uint32_t>(sections_.size());
}

void ObjectWriter::add_segment(WantedSegment segment) { segments_.push_back(std::move(segment)); }

// A relocation section with an explicit link does not by itself call for a symbol table.
bool ObjectWriter::has_symbol_table() const {
  if (force_symbol_table || !symbols_.empty()) return true;
  for (const Pending& section : sections_)
    if (section.links_symbol_table) return true;
  return false;
}

// The value grows with each section added, so ask for it after the last one.
std::uint32_t ObjectWriter::symbol_table_index() const { return static_cast<std::uint32_t>(sections_.size() + 1); }

std::uint32_t ObjectWriter::section_name_table_index() const {
  return static_cast<std::uint32_t>(sections_.size() + 1 + (has_symbol_table() ? 2 : 0));
}

// Changes only local data, so the same writer can be built again, also after further additions.
std::string ObjectWriter::build() const {
  bool big_endian = byte_order == ELFDATA2MSB;
  Output out(big_endian);
  bool symbols_present = has_symbol_table();
  std::uint32_t symtab_index = symbol_table_index();

  // Header, patched at the end with the table offsets.
  out.raw(std::string_view("\x7f" "ELF", 4));
  out.u8(elf_class);
  out.u8(byte_order);
  out.u8(EV_CURRENT);
  // Seven identification bytes are out already: four of magic, then class, byte order and version.
  out.raw(std::string(EI_NIDENT - 7, '\0'));
  out.u16(file_type);
  out.u16(machine);
  out.u32(EV_CURRENT);
  out.u32(entry);
  out.u32(0);  // e_phoff
  out.u32(0);  // e_shoff
  out.u32(0);  // e_flags
  out.u16(sizeof(Elf32_Ehdr));
  out.u16(segments_.empty() ? 0 : sizeof(Elf32_Phdr));
  out.u16(static_cast<std::uint16_t>(segments_.size()));
  out.u16(sizeof(Elf32_Shdr));
  out.u16(0);  // e_shnum
  out.u16(0);  // e_shstrndx

  std::size_t phdr_offset = out.size();
  // Room is reserved now because the segments' offsets are known only after the section contents
  // are written.
  out.raw(std::string(segments_.size() * sizeof(Elf32_Phdr), '\0'));

  StringTable section_names;
  std::vector<Header> headers;
  headers.push_back({});  // the null header
  for (const Pending& pending : sections_) {
    const WantedSection& wanted = pending.wanted;
    std::string contents = wanted.data;
    std::uint32_t flags = wanted.flags;
    if (wanted.compressed) {
      // The compression header uses the object's own byte order and records the uncompressed size
      // and alignment.
      Output chdr(big_endian);
      chdr.u32(ELFCOMPRESS_ZLIB);
      chdr.u32(static_cast<std::uint32_t>(wanted.data.size()));
      chdr.u32(wanted.alignment);
      contents = chdr.bytes() + zlib_compress(wanted.data);
      flags |= SHF_COMPRESSED;
    }
    Header header{};
    // The argument of value_or is evaluated either way, so the name enters the string table even
    // when its offset is overridden.
    header.name = wanted.name_offset_override.value_or(section_names.add(wanted.name));
    header.type = wanted.type;
    header.flags = flags;
    header.address = wanted.address;
    header.link = pending.links_symbol_table ? symtab_index : wanted.link;
    header.info = wanted.info;
    header.alignment = wanted.alignment;
    header.entry_size = wanted.entry_size;
    if (wanted.type == SHT_NOBITS) {
      header.offset = static_cast<std::uint32_t>(out.size());
      header.size = wanted.nobits_size;
    } else {
      // Padding stops at 16 so that a huge alignment such as 2^31 does not inflate the file; the
      // header still carries the requested value.
      out.pad_to(std::min<std::uint32_t>(std::max<std::uint32_t>(wanted.alignment, 1), 16));
      header.offset = static_cast<std::uint32_t>(out.size());
      header.size = static_cast<std::uint32_t>(contents.size());
      out.raw(contents);
    }
    // Overrides come after the contents are placed, so they alter only the header and leave the
    // layout of what follows alone.
    if (wanted.size_override) header.size = *wanted.size_override;
    if (wanted.offset_override) header.offset = *wanted.offset_override;
    headers.push_back(header);
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> segment_places;  // offset, size
  for (const WantedSegment& segment : segments_) {
    out.pad_to(4);
    segment_places.emplace_back(static_cast<std::uint32_t>(out.size()), static_cast<std::uint32_t>(segment.data.size()));
    out.raw(segment.data);
  }

  if (symbols_present) {
    StringTable names;
    Output table(big_endian);
    table.raw(std::string(sizeof(Elf32_Sym), '\0'));
    // This becomes sh_info, the index of the first non-local symbol, or one past the last symbol
    // if all are local. Symbols are not sorted: local, global, local gives 2.
    std::uint32_t first_global = static_cast<std::uint32_t>(symbols_.size() + 1);
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      const WantedSymbol& symbol = symbols_[i];
      if (symbol.binding != STB_LOCAL && first_global > i + 1) first_global = static_cast<std::uint32_t>(i + 1);
      table.u32(symbol.name_offset_override.value_or(names.add(symbol.name)));
      table.u32(symbol.value);
      table.u32(symbol.size);
      // A global function (binding 1, type 2) gives 0x12.
      table.u8(static_cast<std::uint8_t>((symbol.binding << 4) | (symbol.type & 0xF)));
      table.u8(symbol.other);
      table.u16(symbol.section);
    }
    out.pad_to(4);
    // The string table's header must directly follow this one, as sh_link is set to symtab_index +
    // 1.
    headers.push_back({section_names.add(".symtab"), SHT_SYMTAB, 0, 0, static_cast<std::uint32_t>(out.size()),
                       static_cast<std::uint32_t>(table.size()), symtab_index + 1, first_global, 4,
                       sizeof(Elf32_Sym)});
    out.raw(table.bytes());
    headers.push_back({section_names.add(".strtab"), SHT_STRTAB, 0, 0, static_cast<std::uint32_t>(out.size()),
                       static_cast<std::uint32_t>(names.bytes.size()), 0, 0, 1, 0});
    out.raw(names.bytes);
  }
  // The table must hold its own name before its size is taken, and no name may be added
  // afterwards.
  std::uint32_t shstrtab_name = section_names.add(".shstrtab");
  headers.push_back({shstrtab_name, SHT_STRTAB, 0, 0, static_cast<std::uint32_t>(out.size()),
                     static_cast<std::uint32_t>(section_names.bytes.size()), 0, 0, 1, 0});
  out.raw(section_names.bytes);

  out.pad_to(4);
  std::size_t shdr_offset = out.size();
  for (const Header& header : headers) {
    out.u32(header.name);
    out.u32(header.type);
    out.u32(header.flags);
    out.u32(header.address);
    out.u32(header.offset);
    out.u32(header.size);
    out.u32(header.link);
    out.u32(header.info);
    out.u32(header.alignment);
    out.u32(header.entry_size);
  }

  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const WantedSegment& segment = segments_[i];
    std::size_t at = phdr_offset + i * sizeof(Elf32_Phdr);
    // An overridden file size does not carry over to the memory size, which falls back to the real
    // data length.
    std::uint32_t file_size = segment.file_size_override.value_or(segment_places[i].second);
    out.put_at(at + 0, segment.type, 4);
    out.put_at(at + 4, segment.offset_override.value_or(segment_places[i].first), 4);
    out.put_at(at + 8, segment.address, 4);
    out.put_at(at + 12, segment.address, 4);
    out.put_at(at + 16, file_size, 4);
    out.put_at(at + 20, segment.memory_size.value_or(segment_places[i].second), 4);
    out.put_at(at + 24, segment.flags, 4);
    out.put_at(at + 28, segment.alignment, 4);
  }
  // Offsets 28, 32, 48 and 50 are e_phoff, e_shoff, e_shnum and e_shstrndx. Without segments
  // e_phoff stays 0.
  if (!segments_.empty()) out.put_at(28, static_cast<std::uint32_t>(phdr_offset), 4);
  out.put_at(32, static_cast<std::uint32_t>(shdr_offset), 4);
  out.put_at(48, static_cast<std::uint32_t>(headers.size()), 2);
  // The name table's header was pushed last, so its index is the count less one.
  out.put_at(50, static_cast<std::uint32_t>(headers.size() - 1), 2);
  return std::move(out.bytes());
}

// The patch helpers use at(), so an offset past the end throws std::out_of_range instead of
// growing the object.
void patch_u8(std::string& bytes, std::size_t offset, std::uint8_t value) {
  bytes.at(offset) = static_cast<char>(value);
}

void patch_u16(std::string& bytes, std::size_t offset, std::uint16_t value) {
  for (int i = 0; i < 2; ++i) bytes.at(offset + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void patch_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads e_shoff from offset 32 and adds 40 bytes per index: with a table at 100, index 2 gives
// 180. The index is not checked against the section count.
std::size_t section_header_offset(std::string_view bytes, std::uint32_t index) {
  if (bytes.size() < sizeof(Elf32_Ehdr)) throw std::out_of_range("not an ELF32 object");
  std::uint32_t shoff = 0;
  for (int i = 0; i < 4; ++i) shoff |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[32 + i])) << (8 * i);
  return shoff + static_cast<std::size_t>(index) * sizeof(Elf32_Shdr);
}

std::string zlib_compress(std::string_view data) {
  // The buffer starts at zlib's worst-case size; compress2 then stores the real length in size,
  // and the string is cut to it.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  out.resize(size);
  return out;
}

// Little-endian whatever a writer's byte_order says.
std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  patch_u32(out, 0, value);
  return out;
}

}  // namespace tarn_elf_testing
