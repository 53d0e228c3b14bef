// inspect_object: raw header checks first (so that foreign objects get a
// plain message rather than a reader error), then the parsed object's
// symbol table, relocation records and section names.
#include "inspect.h"

#include <elf.h>

#include <algorithm>

#include <fmt/format.h>

#include "elf_object.h"
#include "json_writer.h"

namespace tarn_elf {

// Reduces the bytes of one object to sorted name lists and relocation types, and prints that
// summary as JSON. Control runs through stages that each return at the first error, so a caller
// gets a whole ObjectSummary or an ElfError. The machine is compared before ElfObject::parse runs,
// and the loops that follow read only the parsed object. summary_json takes a finished summary and
// needs no object.
std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  // Twenty bytes is the shortest input for which the machine field at offsets 18 and 19 can be
  // read, and the length test comes first so that no index runs past the span.
  if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB)
    return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  std::uint16_t machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != vardell_machine)
    return std::unexpected(
        ElfError::link(fmt::format("ELF machine 0x{} is not Vardell", tarn_support::hex(machine))));

  auto parsed = ElfObject::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  ElfObject& object = *parsed;

  ObjectSummary summary;
  summary.architecture = "Vardell";
  for (std::size_t index = 1; index < object.symbol_count(); ++index) {
    auto symbol = object.symbol(index);
    if (!symbol) return std::unexpected(symbol.error());
    // An unreadable name drops the symbol instead of failing the call; a symbol that is neither
    // undefined nor a definition, such as an absolute one, joins neither list.
    if (!symbol->name || symbol->name->empty() || symbol->type == STT_FILE) continue;
    if (symbol->is_undefined())
      summary.undefined_symbols.emplace_back(*symbol->name);
    else if (symbol->is_definition())
      summary.defined_symbols.emplace_back(*symbol->name);
  }
  std::stable_sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::stable_sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  for (std::size_t index = 0; index < object.section_count(); ++index) {
    auto visited = object.for_each_relocation(index, [&](const ElfRelocation& relocation) -> std::expected<void, ElfError> {
      summary.relocation_types.push_back(relocation.type);
      return {};
    });
    if (!visited) return std::unexpected(visited.error());
  }
  // std::unique removes only neighbouring repeats, hence the sort: 3, 1, 3 becomes 1, 3, 3 and
  // then 1, 3.
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());

  for (std::size_t index = 1; index < object.section_count(); ++index) {
    if (auto name = object.section_name(index)) summary.sections.emplace_back(*name);
  }
  return summary;
}

std::string summary_json(const ObjectSummary& summary) {
  std::string out;
  tarn_support::JsonWriter json(out, {.layout = tarn_support::JsonLayout::Pretty});
  json.begin_object();
  json.field("architecture", summary.architecture);
  json.key("sections");
  json.array_of(summary.sections);
  json.key("defined_symbols");
  json.array_of(summary.defined_symbols);
  json.key("undefined_symbols");
  json.array_of(summary.undefined_symbols);
  json.key("relocation_types");
  json.array_of(summary.relocation_types);
  json.end_object();
  return out;
}

}  // namespace tarn_elf
