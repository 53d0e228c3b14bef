// The object-tool commands: object-inspect prints the summary of one device
// object as JSON, object-link links objects into a tile image file,
// kernel-compile compiles a kernel through the SDK toolchain and summarises
// the cached artifact.
#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "tarn_elf.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

// "read <path>" with the operating-system error as its cause.
std::expected<Bytes, Error> read_object(const Path& path) {
  // The added context is what a user sees first in the report: "Error: read " and the path.
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(tarn_support::with_context("read " + path.string(), bytes.error()));
  return std::move(*bytes);
}

// The kernel name when --name is absent: the source's file name without its
// last extension; empty when the path has no file name (it ends in "..",
// is a root, or is "." alone).
std::string default_kernel_name(const Path& source) {
  std::vector<std::string> parts;
  for (const Path& component : source) {
    const std::string& text = component.native();
    // Empty and "." components are skipped so that "kernels/add.cpp/" and "kernels/add.cpp/."
    // still give "add". A leading "." is kept, which lets the path "." alone be recognised below.
    if (text.empty() || (text == "." && !parts.empty())) continue;
    parts.push_back(text);
  }
  if (parts.empty()) return "";
  const std::string& last = parts.back();
  if (last == "." || last == ".." || last == "/") return "";
  // Only the last extension goes: "add.v2.cpp" becomes "add.v2". File names on POSIX systems are
  // arbitrary bytes, hence the conversion to UTF-8.
  return tarn_support::lossy_utf8(Path(last).stem().native());
}

// Prints five lines in a fixed order, object, metadata, sha256, defined and relocations, which
// kernel_cache_test.cc checks by position.
HandlerResult run_kernel_compile(KernelCompile command) {
  std::string name = command.name ? *command.name : default_kernel_name(command.source);
  tarn_elf::Toolchain toolchain = tarn_elf::Toolchain::from_sdk(command.sdk);
  auto artifact = toolchain.compile(command.source, name, command.flags);
  if (!artifact) return std::unexpected(tarn_support::as_error(artifact.error()));
  // The object is summarised before the first line is printed, so one that cannot be read as an
  // object ends in an error without any result line.
  auto summary = artifact->inspect();
  if (!summary) return std::unexpected(tarn_support::as_error(summary.error()));
  print_line("object=" + artifact->object.string());
  print_line("metadata=" + artifact->metadata.string());
  auto digest = artifact->digest();
  if (!digest) return std::unexpected(tarn_support::as_error(digest.error()));
  print_line("sha256=" + tarn_elf::digest_hex(*digest));
  // Symbols are joined by commas without brackets, while relocation types use the list form, which
  // shows an empty list as "[]".
  print_line(fmt::format("defined={}", fmt::join(summary->defined_symbols, ",")));
  print_line("relocations=" + tarn_support::list_form(summary->relocation_types));
  return {};
}

// Prints the JSON summary and nothing else on standard output; its definition below declares this
// to main, which then moves the log lines to standard error.
HandlerResult run_object_inspect(ObjectInspect command) {
  auto bytes = read_object(command.object);
  if (!bytes) return std::unexpected(bytes.error());
  auto summary = tarn_elf::inspect_object(*bytes);
  if (!summary) return std::unexpected(tarn_support::as_error(summary.error()));
  print_line(tarn_elf::summary_json(*summary));
  return {};
}

// Reads every object, links them in memory and only then writes the output, so a missing input or
// a failed link leaves an existing output file as it was.
HandlerResult run_object_link(ObjectLink command) {
  // Checked before anything is read or written: an output path that is also an input would destroy
  // that object.
  if (auto refused = refuse_output_over_input(command.output, command.objects); !refused)
    return std::unexpected(refused.error());
  std::vector<Bytes> objects;
  for (const Path& path : command.objects) {
    auto bytes = read_object(path);
    if (!bytes) return std::unexpected(bytes.error());
    objects.push_back(std::move(*bytes));
  }
  tarn_elf::LinkOptions options;
  // The image base is fixed here; --base sets the first value of the region and leaves the other
  // numbers alone.
  options.image_base = 0x4C000;
  options.regions = {{command.base, 0x80000}};
  options.entry_symbol = command.entry;
  // Assigning by name means that a symbol given twice keeps the later address.
  for (auto& [name, address] : command.symbol) options.externals[name] = address;

  auto image = tarn_elf::link(objects, options);
  if (!image) return std::unexpected(tarn_support::as_error(image.error()));
  if (auto written = write_whole_file(command.output, image->bytes); !written) return std::unexpected(written.error());
  // hex() yields bare digits, so the prefix is written here. An 8-byte object with one symbol at
  // the default base prints "base=0x4c000 entry=0x4c000 bytes=8 symbols=1".
  print_line(fmt::format("base=0x{} entry=0x{} bytes={} symbols={}", tarn_support::hex(image->base),
                         tarn_support::hex(image->entry), image->bytes.size(), image->symbols.size()));
  return {};
}

}  // namespace

// constinit makes the compiler reject a definition that needs code at start-up, so no other static
// object can meet it half built. The lambdas capture nothing and act on the command record passed
// to them. Leaving out writes_document marks the output as text, and log lines then share standard
// output.
constinit const CommandDefinition<KernelCompile> KernelCompile::definition = {
    .name = "kernel-compile",
    .summary = "Compile a device kernel with the SDK, keeping the result in the kernel cache",
    .examples = "tarn-cli kernel-compile kernels/add.cpp --sdk /opt/sdk\n"
                "tarn-cli kernel-compile kernels/add.cpp --sdk /opt/sdk --name add -- -O3 -g",
    .add_arguments =
        [](ArgumentRegistry& arguments, KernelCompile& command) {
          arguments.positional("source", "SOURCE", command.source, "Kernel source file handed to the compiler");
          arguments.option("--name", "NAME", command.name,
                           "Kernel name; the file name of SOURCE without its extension when absent");
          // Required, but the environment variable can supply it in place of the option.
          arguments.option("--sdk", "SDK", command.sdk,
                           {.required = true,
                            .environment = "VELMOR_SDK_ENABLED",
                            .help = "SDK installation directory, which holds the compiler"});
          // In "-- -O3 -g" both words land in command.flags; the separator keeps them from being
          // parsed as options of this program.
          arguments.trailing("flags", "FLAGS", command.flags,
                             "Flags passed to the compiler unchanged; they come last, after --");
        },
    .run = run_kernel_compile,
};

// writes_document returns true whatever the arguments, since this command has no text form.
// Without it the "command completed" line would follow the JSON and make the output unparsable.
constinit const CommandDefinition<ObjectInspect> ObjectInspect::definition = {
    .name = "object-inspect",
    .summary = "Summarise a device ELF object as JSON",
    .examples = "tarn-cli object-inspect kernel.o",
    .add_arguments =
        [](ArgumentRegistry& arguments, ObjectInspect& command) {
          arguments.positional("object", "OBJECT", command.object, "Device ELF object to summarise");
        },
    .run = run_object_inspect,
    .writes_document = [](const ObjectInspect&) { return true; },
};

constinit const CommandDefinition<ObjectLink> ObjectLink::definition = {
    .name = "object-link",
    .summary = "Link device objects into a flat tile image",
    .examples = "tarn-cli object-link kernel.o -o tile.bin --entry main\n"
                "tarn-cli object-link a.o b.o -o tile.bin --base 0x4c010 --entry main --symbol table=0x60000",
    .add_arguments =
        [](ArgumentRegistry& arguments, ObjectLink& command) {
          // The order given on the command line is kept through reading and into the link.
          arguments.positional("objects", "OBJECTS", command.objects, "Device ELF objects, linked in this order");
          arguments.option("-o,--output", "OUTPUT", command.output,
                           {.required = true, .help = "File that receives the image bytes"});
          // default_text is what the help shows; the value used when the option is absent is the
          // one command.base already holds, so the two must be changed together.
          arguments.option("--base", "BASE", command.base,
                           {.default_text = "0x4c000",
                            .help = "Device address the image starts at (decimal or 0x hex)"},
                           parse_u32);
          arguments.option("--entry", "ENTRY", command.entry, {.required = true, .help = "Name of the entry symbol"});
          // Each use adds one pair: "table=0x60000" becomes the name table with the address
          // 0x60000, which run_object_link hands to the linker as an external symbol.
          arguments.repeated("--symbol", "SYMBOL", command.symbol,
                             "A symbol defined outside the objects, NAME=ADDRESS (repeatable)", parse_symbol);
        },
    .run = run_object_link,
};

}  // namespace tarn_stack
