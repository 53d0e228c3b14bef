// Handlers of the object-tool commands: object-inspect prints the summary of
// one device object as JSON, object-link links objects into a tile image
// file, kernel-compile compiles a kernel through the SDK toolchain and
// summarises the cached artifact.
#include <fmt/format.h>

#include "handlers.h"
#include "tarn_elf.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

// "read <path>" with the operating-system error as its cause.
std::expected<std::vector<std::uint8_t>, Error> read_input(const Path& path) {
  auto bytes = tarn_support::read_file_bytes(path);
  if (!bytes) return std::unexpected(tarn_support::with_context("read " + path.string(), tarn_support::os_error(bytes.error())));
  return std::move(*bytes);
}

// Creates or truncates `path` and writes `bytes`; the bare system error on
// failure.
std::expected<void, Error> write_whole_file(const Path& path, std::span<const std::uint8_t> bytes) {
  auto written = tarn_support::write_file_bytes(path, bytes);
  if (!written) return std::unexpected(tarn_support::os_error(written.error()));
  return {};
}

// `text` with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
      if (tarn_support::is_valid_utf8(text.substr(i, n))) {
        length = n;
        break;
      }
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out += text.substr(i, length);
      i += length;
    }
  }
  return out;
}

// The kernel name when --name is absent: the source's file name without its
// last extension; empty when the path has no file name (it ends in "..",
// is a root, or is "." alone).
std::string default_kernel_name(const Path& source) {
  std::vector<std::string> parts;
  for (const Path& component : source) {
    const std::string& text = component.native();
    if (text.empty() || (text == "." && !parts.empty())) continue;
    parts.push_back(text);
  }
  if (parts.empty()) return "";
  const std::string& last = parts.back();
  if (last == "." || last == ".." || last == "/") return "";
  return lossy_utf8(Path(last).stem().native());
}

}  // namespace

HandlerResult run_kernel_compile(KernelCompile command) {
  std::string name = command.name ? *command.name : default_kernel_name(command.source);
  tarn_elf::Toolchain toolchain = tarn_elf::Toolchain::from_sdk(command.sdk);
  auto artifact = toolchain.compile(command.source, name, command.flags);
  if (!artifact) return std::unexpected(tarn_support::as_error(artifact.error()));
  auto summary = artifact->inspect();
  if (!summary) return std::unexpected(tarn_support::as_error(summary.error()));
  print_line("object=" + artifact->object.string());
  print_line("metadata=" + artifact->metadata.string());
  auto digest = artifact->digest();
  if (!digest) return std::unexpected(tarn_support::as_error(digest.error()));
  print_line("sha256=" + tarn_elf::digest_hex(*digest));
  print_line(fmt::format("defined={}", fmt::join(summary->defined_symbols, ",")));
  print_line("relocations=" + tarn_support::list_form(summary->relocation_types));
  return {};
}

HandlerResult run_object_inspect(ObjectInspect command) {
  auto bytes = read_input(command.object);
  if (!bytes) return std::unexpected(bytes.error());
  auto summary = tarn_elf::inspect_object(*bytes);
  if (!summary) return std::unexpected(tarn_support::as_error(summary.error()));
  print_line(tarn_elf::summary_json(*summary));
  return {};
}

HandlerResult run_object_link(ObjectLink command) {
  std::vector<std::vector<std::uint8_t>> objects;
  for (const Path& path : command.objects) {
    auto bytes = read_input(path);
    if (!bytes) return std::unexpected(bytes.error());
    objects.push_back(std::move(*bytes));
  }
  tarn_elf::LinkOptions options;
  options.image_base = 0x4C000;
  options.regions = {{command.base, 0x80000}};
  options.entry_symbol = command.entry;
  for (auto& [name, address] : command.symbol) options.externals[name] = address;

  auto image = tarn_elf::link(objects, options);
  if (!image) return std::unexpected(tarn_support::as_error(image.error()));
  if (auto written = write_whole_file(command.output, image->bytes); !written) return std::unexpected(written.error());
  print_line(fmt::format("base=0x{} entry=0x{} bytes={} symbols={}", tarn_support::hex(image->base),
                         tarn_support::hex(image->entry), image->bytes.size(), image->symbols.size()));
  return {};
}

}  // namespace tarn_stack
