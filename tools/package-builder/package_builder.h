// Writes application packages and profile reports from plain records, for
// tests, benchmarks and demos.
//
// The records are the product's own (tarn_package::Application,
// tarn_package::ProfileReport); the bytes are made with the Cap'n Proto
// builder and the product's schemas, so a package written here reads back
// equal to the records it was written from. Records may hold what the
// reader rejects, and the builder writes it faithfully:
//   - text that is not UTF-8 (std::string holds any bytes);
//   - enum numbers that name no enumerant, e.g.
//     `step.kind = static_cast<tarn_package::ProfileStepKind>(7)`;
//   - `invocations` of 0 (stored as 1, the field XOR its default 1).
// Oddities that a record cannot express are chosen in PackageOptions and
// ProfileOptions (header values, a null host exchange, calls written
// without the `invocations` field, ...).
//
// Usage:
//   tarn_package::Application app = tarn_package_builder::minimal_application();
//   app.inputs.push_back({.name = "x", .dtype = "f32", .shape = {4},
//                         .slices = {{.tile = 0, .tile_address = 0x4c100, .size = 16}}});
//   tarn_package_builder::write_package(dir / "app.tarn", app);
//   tarn_package_builder::write_package(dir / "v3.tarn", app, {.schema_version = 3});
//
// Failures to write a file throw std::system_error (these are test tools).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tarn_package.h"

namespace tarn_package_builder {

struct PackageOptions {
  // The root's compatibility fields; `target` is written as raw bytes.
  std::uint32_t schema_version = 4;
  std::string target = "tarn21";
  std::uint32_t tile_memory_base = 0x4c000;
  std::uint32_t tile_memory_size = 0x9c000;
  // Leave the root's host_exchange pointer null (the record's value is ignored).
  bool null_host_exchange = false;
  // Write every host_call with a one-word data section, too short to hold
  // `invocations` (the records' `invocations` values are ignored).
  bool calls_without_invocations = false;
};

// The framed message of a package holding `application`.
std::vector<std::uint8_t> package_bytes(const tarn_package::Application& application,
                                        const PackageOptions& options = {});

// Writes package_bytes(application, options) to `path` (created or truncated).
void write_package(const std::filesystem::path& path, const tarn_package::Application& application,
                   const PackageOptions& options = {});

struct ProfileOptions {
  std::uint32_t schema_version = 4;
  // Leave the root's tiles pointer null (the report's tiles are ignored).
  bool null_tiles = false;
};

// The framed message of a profile report. With default options these are
// exactly the bytes ProfileReport::write produces.
std::vector<std::uint8_t> profile_bytes(const tarn_package::ProfileReport& report, const ProfileOptions& options = {});

void write_profile(const std::filesystem::path& path, const tarn_package::ProfileReport& report,
                   const ProfileOptions& options = {});

// A small valid application: compiler "test-compiler", one tile (physical
// tile 0, entry 0x4c000, command 0x4c100, diagnostic 0x4c200) with one
// segment at 0x4c000 of memory_size 0x100 holding the 16 bytes 0..15, and
// nothing else.
tarn_package::Application minimal_application();

// A profiling step with the given local index and kind and plain texts;
// handy for building plans and reports.
tarn_package::ProfileStep make_step(std::uint32_t local_index, tarn_package::ProfileStepKind kind,
                                    std::string operation = "op", std::string kernel = "kernel");

// Writes raw bytes to `path` (for hand-made or patched messages).
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace tarn_package_builder
