// Linking 200 objects of 50 code sections with 500 relocations each
// (5 million relocation records, a 20 MB image). Every section is reached
// through relocation edges: each record names either the next section's
// section symbol or the first function of the next object (an undefined
// reference resolved by name), so reachability, placement, contents,
// symbol resolution and patching all work on the whole input.
//
//   build/bench/link_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "elf_writer.h"
#include "tarn_elf.h"

namespace {

constexpr int object_count = 200;
constexpr int sections_per_object = 50;
constexpr int relocations_per_section = 500;

std::vector<std::vector<std::uint8_t>> make_objects() {
  std::vector<std::vector<std::uint8_t>> objects;
  for (int object = 0; object < object_count; ++object) {
    tarn_elf_testing::ObjectWriter writer;
    std::vector<std::uint32_t> sections;
    for (int section = 0; section < sections_per_object; ++section)
      sections.push_back(writer.add_text(fmt::format(".text.f{}", section),
                                         std::string(4 * relocations_per_section, '\0'), 16));
    std::vector<std::uint32_t> section_symbols;
    for (int section = 0; section < sections_per_object; ++section) {
      writer.add_symbol({.name = fmt::format("f_{}_{}", object, section), .type = STT_FUNC,
                         .section = static_cast<std::uint16_t>(sections[section])});
      section_symbols.push_back(writer.add_symbol(
          {.binding = STB_LOCAL, .type = STT_SECTION, .section = static_cast<std::uint16_t>(sections[section])}));
    }
    std::uint32_t next_object =
        writer.add_symbol({.name = fmt::format("f_{}_0", (object + 1) % object_count)});
    for (int section = 0; section < sections_per_object; ++section) {
      std::vector<tarn_elf_testing::WantedRelocation> records;
      std::uint32_t next_section = section_symbols[(section + 1) % sections_per_object];
      for (int i = 0; i < relocations_per_section; ++i)
        records.push_back({static_cast<std::uint32_t>(4 * i), 4, i % 2 ? next_object : next_section, 4 * i});
      writer.add_relocations(sections[section], records, true);
    }
    std::string bytes = writer.build();
    objects.emplace_back(bytes.begin(), bytes.end());
  }
  return objects;
}

void BM_Link200Objects(benchmark::State& state) {
  static const auto objects = make_objects();
  tarn_elf::LinkOptions options;
  options.image_base = 0x4C000;
  options.entry_symbol = "f_0_0";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto image = tarn_elf::link(objects, options);
    if (!image) {
      state.SkipWithError(image.error().display().c_str());
      return;
    }
    bytes = image->bytes.size();
    benchmark::DoNotOptimize(image->bytes.data());
  }
  state.counters["image_bytes"] = static_cast<double>(bytes);
  state.counters["relocations"] = static_cast<double>(object_count) * sections_per_object * relocations_per_section;
}
BENCHMARK(BM_Link200Objects)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
