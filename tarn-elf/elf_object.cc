// Parsing of device objects: raw header checks, the libelf handle, and the
// links between the symbol table, its string table and the relocation
// sections. See elf_object.h for why the checks are done here.
#include "elf_object.h"

#include <gelf.h>
#include <libelf.h>
#include <zlib.h>

#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace tarn_elf {
namespace {

ElfError reader_error(int code) {
  const char* text = code ? elf_errmsg(code) : nullptr;
  return ElfError::object(text ? text : "unknown ELF reader error");
}

// libelf keeps its last error until it is read; reading it clears it.
ElfError reader_error() { return reader_error(elf_errno()); }

// The data of a section, or nothing when it legitimately has none (empty
// or SHT_NOBITS sections); a failure is the reader's error.
std::expected<Elf_Data*, ElfError> section_data(Elf* elf, std::size_t index, bool raw) {
  elf_errno();  // forget errors of earlier calls, such as an unreadable name
  Elf_Scn* scn = elf_getscn(elf, index);
  if (!scn) return std::unexpected(reader_error());
  Elf_Data* data = raw ? elf_rawdata(scn, nullptr) : elf_getdata(scn, nullptr);
  if (!data) {
    if (int code = elf_errno(); code != 0) return std::unexpected(reader_error(code));
  }
  return data;
}

void init_libelf() {
  static std::once_flag once;
  std::call_once(once, [] { elf_version(EV_CURRENT); });
}

// Reads integers of the file's byte order from the raw buffer; every read
// is checked against the buffer's length by the caller.
struct RawReader {
  const std::uint8_t* data;
  std::size_t size;
  bool big_endian;

  std::uint64_t read(std::size_t offset, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      std::size_t k = big_endian ? i : width - 1 - i;
      value = (value << 8) | data[offset + k];
    }
    return value;
  }
};

// A table of `count` entries of `entry_size` bytes at `offset` lies inside a
// buffer of `size` bytes.
bool table_fits(std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size, std::uint64_t size) {
  if (offset > size) return false;
  // count < 2^32 and entry_size < 2^16, so the product cannot overflow.
  return count * entry_size <= size - offset;
}

// The checks libelf does not make (or makes only partly) on the ELF header:
// header size, section and program header tables inside the buffer with
// the entry sizes the class implies.
std::expected<void, ElfError> check_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    return std::unexpected(ElfError::object("not an ELF file"));
  std::uint8_t elf_class = bytes[EI_CLASS];
  std::uint8_t encoding = bytes[EI_DATA];
  if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64)
    return std::unexpected(ElfError::object("invalid ELF class"));
  if (encoding != ELFDATA2LSB && encoding != ELFDATA2MSB)
    return std::unexpected(ElfError::object("invalid ELF data encoding"));
  bool wide = elf_class == ELFCLASS64;
  std::size_t header_size = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (bytes.size() < header_size) return std::unexpected(ElfError::object("truncated ELF header"));
  RawReader raw{bytes.data(), bytes.size(), encoding == ELFDATA2MSB};

  // Field offsets of the two header layouts.
  std::size_t address = wide ? 8 : 4;
  std::size_t phoff_at = 24 + address;
  std::size_t shoff_at = phoff_at + address;
  std::size_t rest = shoff_at + address + 4 + 2;  // after e_flags and e_ehsize
  std::uint64_t phoff = raw.read(phoff_at, address);
  std::uint64_t shoff = raw.read(shoff_at, address);
  std::uint64_t phentsize = raw.read(rest, 2);
  std::uint64_t phnum = raw.read(rest + 2, 2);
  std::uint64_t shentsize = raw.read(rest + 4, 2);
  std::uint64_t shnum = raw.read(rest + 6, 2);
  std::size_t section_header_size = wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  std::size_t program_header_size = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);

  if (shoff != 0) {
    if (shentsize != section_header_size)
      return std::unexpected(ElfError::object("invalid ELF section header entry size"));
    if (!table_fits(shoff, 1, section_header_size, bytes.size()))
      return std::unexpected(ElfError::object("invalid ELF section header offset"));
    std::uint64_t first_sh_size = raw.read(shoff + (wide ? 32 : 20), address);
    std::uint64_t first_sh_info = raw.read(shoff + (wide ? 44 : 28), 4);
    if (shnum == 0) {
      // Extended numbering: the count is in the null header's sh_size.
      if (first_sh_size > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(ElfError::object("invalid ELF section header count"));
      shnum = first_sh_size;
    }
    if (!table_fits(shoff, shnum, section_header_size, bytes.size()))
      return std::unexpected(ElfError::object("invalid ELF section header offset or count"));
    if (phnum == PN_XNUM) phnum = first_sh_info;
  } else if (shnum != 0) {
    return std::unexpected(ElfError::object("invalid ELF section header offset"));
  }
  if (phoff != 0 && phnum != 0) {
    if (phentsize != program_header_size)
      return std::unexpected(ElfError::object("invalid ELF program header entry size"));
    if (!table_fits(phoff, phnum, program_header_size, bytes.size()))
      return std::unexpected(ElfError::object("invalid ELF program header offset or count"));
  }
  return {};
}

bool is_relocation_type(std::uint32_t type) { return type == SHT_REL || type == SHT_RELA; }

}  // namespace

bool ElfSymbol::is_undefined() const { return shndx == SHN_UNDEF; }

bool ElfSymbol::is_absolute() const { return shndx == SHN_ABS && type != STT_FILE; }

bool ElfSymbol::is_definition() const {
  if (shndx == SHN_UNDEF || (shndx >= SHN_LORESERVE && shndx != SHN_XINDEX)) return false;
  switch (type) {
    case STT_OBJECT:
    case STT_FUNC: return true;
    case STT_NOTYPE:
      if (binding != STB_LOCAL) return true;
      return !(name && name->starts_with('$'));
    default: return false;
  }
}

struct ElfObject::Reader {
  // libelf may convert headers and data in place, and reads typed tables
  // directly when they are aligned: it gets an aligned private copy.
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  Elf* elf = nullptr;
  // Checked once while parsing; owned by the handle.
  Elf_Data* symbols = nullptr;
  Elf_Data* extended_indices = nullptr;
  // Fetched by relocation_count before any record is read.
  std::vector<Elf_Data*> relocation_data;

  ~Reader() {
    if (elf) elf_end(elf);
  }
};

ElfObject::ElfObject() : reader_(std::make_unique<Reader>()) {}
ElfObject::ElfObject(ElfObject&&) noexcept = default;
ElfObject& ElfObject::operator=(ElfObject&&) noexcept = default;
ElfObject::~ElfObject() = default;

std::expected<ElfObject, ElfError> ElfObject::parse(std::span<const std::uint8_t> bytes) {
  if (auto checked = check_header(bytes); !checked) return std::unexpected(checked.error());
  init_libelf();

  ElfObject object;
  Reader& reader = *object.reader_;
  reader.bytes = std::make_unique<char[]>(bytes.size());
  reader.size = bytes.size();
  std::memcpy(reader.bytes.get(), bytes.data(), bytes.size());
  reader.elf = elf_memory(reader.bytes.get(), bytes.size());
  if (!reader.elf) return std::unexpected(reader_error());
  if (elf_kind(reader.elf) != ELF_K_ELF) return std::unexpected(ElfError::object("not an ELF file"));

  GElf_Ehdr ehdr;
  if (!gelf_getehdr(reader.elf, &ehdr)) return std::unexpected(reader_error());
  std::size_t count = 0;
  if (elf_getshdrnum(reader.elf, &count) != 0) return std::unexpected(reader_error());
  if (count > 0 && elf_getshdrstrndx(reader.elf, &object.shstrndx_) != 0) return std::unexpected(reader_error());
  if (object.shstrndx_ >= count && object.shstrndx_ != 0)
    return std::unexpected(ElfError::object("invalid ELF section name string table index"));

  object.headers_.resize(count);
  for (std::size_t index = 0; index < count; ++index) {
    Elf_Scn* scn = elf_getscn(reader.elf, index);
    GElf_Shdr shdr;
    if (!scn || !gelf_getshdr(scn, &shdr)) return std::unexpected(reader_error());
    object.headers_[index] = SectionHeader{shdr.sh_name,   shdr.sh_type, shdr.sh_flags, shdr.sh_offset,
                                           shdr.sh_size,   shdr.sh_link, shdr.sh_info, shdr.sh_addralign};
  }
  if (object.shstrndx_ != 0) {
    if (auto data = section_data(reader.elf, object.shstrndx_, true); !data) return std::unexpected(data.error());
  }

  // The static symbol table is the first SHT_SYMTAB section; its string
  // table and extended index table must be readable.
  for (std::size_t index = 1; index < count; ++index) {
    if (object.headers_[index].type == SHT_SYMTAB) {
      object.symtab_ = index;
      break;
    }
  }
  if (object.symtab_ != 0) {
    const SectionHeader& symtab = object.headers_[object.symtab_];
    auto data = section_data(reader.elf, object.symtab_, false);
    if (!data) return std::unexpected(data.error());
    std::size_t entry = gelf_fsize(reader.elf, ELF_T_SYM, 1, EV_CURRENT);
    object.symbol_count_ = *data && entry ? (*data)->d_size / entry : 0;
    reader.symbols = *data;
    if (symtab.link == 0 || symtab.link >= count || object.headers_[symtab.link].type != SHT_STRTAB)
      return std::unexpected(ElfError::object("invalid ELF symbol string table"));
    object.strtab_ = symtab.link;
    if (auto strings = section_data(reader.elf, object.strtab_, true); !strings)
      return std::unexpected(strings.error());
    for (std::size_t index = 1; index < count; ++index) {
      if (object.headers_[index].type == SHT_SYMTAB_SHNDX && object.headers_[index].link == object.symtab_) {
        auto table = section_data(reader.elf, index, false);
        if (!table) return std::unexpected(table.error());
        object.shndx_table_ = index;
        reader.extended_indices = *table;
        break;
      }
    }
  }

  // Relocation sections that use this symbol table apply to the section
  // their sh_info names. One naming a relocation section (itself included)
  // or a section past the table is malformed.
  object.relocations_of_.resize(count);
  reader.relocation_data.assign(count, nullptr);
  for (std::size_t index = 1; index < count; ++index) {
    const SectionHeader& header = object.headers_[index];
    if (!is_relocation_type(header.type) || header.link != object.symtab_ || header.info == 0) continue;
    if (header.info >= count) return std::unexpected(ElfError::object("invalid ELF sh_info for relocation section"));
    if (is_relocation_type(object.headers_[header.info].type))
      return std::unexpected(ElfError::object("unsupported ELF sh_info for relocation section"));
    object.relocations_of_[header.info].push_back(static_cast<std::uint32_t>(index));
  }
  return object;
}

std::optional<std::string_view> ElfObject::section_name(std::size_t index) const {
  if (shstrndx_ == 0 || index >= headers_.size()) return std::nullopt;
  const char* name = elf_strptr(reader_->elf, shstrndx_, headers_[index].name);
  if (!name) return std::nullopt;
  std::string_view text(name);
  if (!tarn_support::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::expected<std::span<const std::uint8_t>, ElfError> ElfObject::section_contents(std::size_t index) {
  if (index >= headers_.size()) return std::unexpected(ElfError::object("invalid ELF section index"));
  const SectionHeader& header = headers_[index];
  if (header.type == SHT_NOBITS) return std::span<const std::uint8_t>();
  auto fetched = tarn_elf::section_data(reader_->elf, index, true);
  if (!fetched) return std::unexpected(fetched.error());
  Elf_Data* data = *fetched;
  if (!data) return std::span<const std::uint8_t>();
  std::span<const std::uint8_t> raw(static_cast<const std::uint8_t*>(data->d_buf), data->d_buf ? data->d_size : 0);
  if (!(header.flags & SHF_COMPRESSED)) return raw;

  // Compressed: a class-sized compression header, then a zlib stream.
  bool wide = gelf_getclass(reader_->elf) == ELFCLASS64;
  std::size_t chdr_size = wide ? sizeof(Elf64_Chdr) : sizeof(Elf32_Chdr);
  if (raw.size() < chdr_size) return std::unexpected(ElfError::object("invalid ELF compressed section header"));
  RawReader reader{raw.data(), raw.size(), reader_->bytes[EI_DATA] == ELFDATA2MSB};
  std::uint64_t type = reader.read(0, 4);
  std::uint64_t size = reader.read(wide ? 8 : 4, wide ? 8 : 4);
  if (type != ELFCOMPRESS_ZLIB)
    return std::unexpected(ElfError::object(fmt::format("unsupported ELF compression type {}", type)));
  std::span<const std::uint8_t> stream = raw.subspan(chdr_size);
  // zlib's deflate expands at most about 1032:1; a larger claimed size is
  // a lie that must not turn into a huge allocation.
  if (size > stream.size() * 1032 + 64) return std::unexpected(ElfError::object("invalid zlib compressed data"));
  auto out = std::make_unique<std::vector<std::uint8_t>>(size);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::unexpected(ElfError::object("cannot initialise zlib"));
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  int status = inflate(&z, Z_FINISH);
  std::size_t produced = z.total_out;
  inflateEnd(&z);
  if (status != Z_STREAM_END || produced != size)
    return std::unexpected(ElfError::object("invalid zlib compressed data"));
  std::span<const std::uint8_t> result(out->data(), out->size());
  decompressed_.push_back(std::move(out));
  return result;
}

std::expected<ElfSymbol, ElfError> ElfObject::symbol(std::size_t index, bool with_name) const {
  if (symtab_ == 0 || index >= symbol_count_) return std::unexpected(ElfError::object("invalid ELF symbol index"));
  Elf_Data* symbols = reader_->symbols;
  Elf_Data* shndx = reader_->extended_indices;
  GElf_Sym sym;
  Elf32_Word extended = 0;
  if (!symbols || !gelf_getsymshndx(symbols, shndx, static_cast<int>(index), &sym, &extended))
    return std::unexpected(reader_error());
  ElfSymbol symbol;
  if (with_name) {
    if (const char* name = elf_strptr(reader_->elf, strtab_, sym.st_name)) {
      std::string_view text(name);
      if (tarn_support::is_valid_utf8(text)) symbol.name = text;
    }
  }
  symbol.binding = GELF_ST_BIND(sym.st_info);
  symbol.type = GELF_ST_TYPE(sym.st_info);
  symbol.shndx = sym.st_shndx;
  symbol.value = sym.st_value;
  if (sym.st_shndx == SHN_XINDEX) {
    if (shndx) symbol.section = extended;
  } else if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE) {
    symbol.section = sym.st_shndx;
  }
  return symbol;
}

std::expected<std::vector<ElfLoadSegment>, ElfError> ElfObject::load_segments() const {
  // The program header table was checked against the buffer while parsing.
  std::size_t count = 0;
  if (elf_getphdrnum(reader_->elf, &count) != 0) return std::unexpected(reader_error());
  std::vector<ElfLoadSegment> segments;
  for (std::size_t index = 0; index < count; ++index) {
    GElf_Phdr header;
    if (!gelf_getphdr(reader_->elf, static_cast<int>(index), &header)) return std::unexpected(reader_error());
    if (header.p_type != PT_LOAD) continue;
    segments.push_back({header.p_vaddr, header.p_memsz, header.p_offset, header.p_filesz});
  }
  return segments;
}

std::expected<std::span<const std::uint8_t>, ElfError> ElfObject::segment_contents(const ElfLoadSegment& segment) const {
  if (segment.file_offset > reader_->size || segment.file_size > reader_->size - segment.file_offset)
    return std::unexpected(ElfError::object("ELF segment lies outside the file"));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(reader_->bytes.get());
  return std::span<const std::uint8_t>(bytes + segment.file_offset, segment.file_size);
}

std::span<const std::uint32_t> ElfObject::relocation_sections(std::size_t index) const {
  if (index >= relocations_of_.size()) return {};
  return relocations_of_[index];
}

std::expected<std::size_t, ElfError> ElfObject::relocation_count(std::uint32_t section) const {
  auto fetched = section_data(reader_->elf, section, false);
  if (!fetched) return std::unexpected(fetched.error());
  Elf_Data* data = *fetched;
  reader_->relocation_data[section] = data;
  if (!data) return 0;
  Elf_Type type = headers_[section].type == SHT_RELA ? ELF_T_RELA : ELF_T_REL;
  std::size_t entry = gelf_fsize(reader_->elf, type, 1, EV_CURRENT);
  return entry ? data->d_size / entry : 0;
}

std::expected<ElfRelocation, ElfError> ElfObject::relocation(std::uint32_t section, std::size_t record) const {
  Elf_Data* data = reader_->relocation_data[section];
  if (!data) return std::unexpected(ElfError::object("invalid ELF relocation index"));
  ElfRelocation relocation;
  if (headers_[section].type == SHT_RELA) {
    GElf_Rela rela;
    if (!gelf_getrela(data, static_cast<int>(record), &rela)) return std::unexpected(reader_error());
    relocation.offset = rela.r_offset;
    relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(rela.r_info));
    relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(rela.r_info));
    relocation.addend = rela.r_addend;
  } else {
    GElf_Rel rel;
    if (!gelf_getrel(data, static_cast<int>(record), &rel)) return std::unexpected(reader_error());
    relocation.offset = rel.r_offset;
    relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(rel.r_info));
    relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(rel.r_info));
  }
  return relocation;
}

}  // namespace tarn_elf
