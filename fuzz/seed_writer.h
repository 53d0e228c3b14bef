// What the seed writers of the fuzz targets (fuzz/*_seeds.cc) share: saving
// a seed file, and the main of a writer of several kinds of seed, run as
// "WRITER KIND DIRECTORY" (tarn_fuzz_target appends the directory to its
// SEEDS command).
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarn_fuzz {

template <class Bytes>
void save_seed(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using SeedKind = std::pair<std::string_view, void (*)(const std::filesystem::path&)>;

// Creates DIRECTORY and calls the writer of KIND with it; 2 with a usage
// line for arguments that name no kind.
inline int seed_writer_main(int argc, char** argv, std::initializer_list<SeedKind> kinds) {
  std::string_view wanted = argc == 3 ? argv[1] : "";
  for (const auto& [kind, write] : kinds) {
    if (kind != wanted) continue;
    std::filesystem::path dir = argv[2];
    std::filesystem::create_directories(dir);
    write(dir);
    return 0;
  }
  std::string names;
  for (const auto& [kind, write] : kinds) names += (names.empty() ? "" : "|") + std::string(kind);
  std::fprintf(stderr, "usage: %s %s DIRECTORY\n", argc > 0 ? argv[0] : "seed writer", names.c_str());
  return 2;
}

}  // namespace tarn_fuzz
