// Builds the CLI11 application for all twelve commands and turns what it
// parsed into one `Command`. Options are first captured as text and then
// converted by our own value parsers so that every number is read the same
// way and every error names the argument and the offending text.
#include "command_line.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace tarn_stack {
namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

std::expected<std::uint64_t, std::string> parse_digits(std::string_view digits, int base, std::uint64_t maximum) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string(kEmpty));
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::unexpected(std::string(kInvalidDigit));
    if (value > (maximum - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
      return std::unexpected(std::string(kTooLarge));
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// A usage error raised after CLI11 parsed: printed like CLI11's own.
struct UsageError {
  std::string message;
};

// Collects the conversions to run once CLI11 has parsed, each bound to the
// option text it reads.
class Conversions {
 public:
  void add(std::function<std::optional<UsageError>()> conversion) { conversions_.push_back(std::move(conversion)); }
  std::optional<UsageError> run() {
    for (auto& conversion : conversions_)
      if (auto error = conversion()) return error;
    return std::nullopt;
  }

 private:
  std::vector<std::function<std::optional<UsageError>()>> conversions_;
};

UsageError invalid_value(std::string_view text, std::string_view argument, std::string_view message) {
  return UsageError{fmt::format("invalid value '{}' for '{}': {}", text, argument, message)};
}

template <class T, class Parser>
void convert_one(Conversions& conversions, CLI::Option* option, std::string_view argument,
                 std::shared_ptr<std::string> text, T& out, Parser parser) {
  conversions.add([=, &out]() -> std::optional<UsageError> {
    if (option->count() == 0 && text->empty()) return std::nullopt;
    auto value = parser(*text);
    if (!value) return invalid_value(*text, argument, value.error());
    out = std::move(*value);
    return std::nullopt;
  });
}

template <class T, class Parser>
void convert_each(Conversions& conversions, std::string_view argument, std::shared_ptr<std::vector<std::string>> texts,
                  std::vector<T>& out, Parser parser) {
  conversions.add([=, &out]() -> std::optional<UsageError> {
    for (const std::string& text : *texts) {
      auto value = parser(text);
      if (!value) return invalid_value(text, argument, value.error());
      out.push_back(std::move(*value));
    }
    return std::nullopt;
  });
}

auto decimal_u32 = [](std::string_view text) -> std::expected<std::uint32_t, std::string> {
  auto value = parse_decimal(text, UINT32_MAX);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
};
auto decimal_u64 = [](std::string_view text) { return parse_decimal(text, UINT64_MAX); };
auto decimal_size = [](std::string_view text) -> std::expected<std::size_t, std::string> {
  auto value = parse_decimal(text, SIZE_MAX);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::size_t>(*value);
};

template <class E>
std::vector<std::pair<std::string, E>> choices(std::initializer_list<std::pair<std::string, E>> list) {
  return list;
}

// Registers an option with enumerated values; the conversion fills `out`.
template <class E>
CLI::Option* add_choice(CLI::App* app, Conversions& conversions, const std::string& flag, const std::string& value_name,
                        std::vector<std::pair<std::string, E>> names, std::function<void(E)> store) {
  auto text = std::make_shared<std::string>();
  std::string possible;
  for (const auto& [name, value] : names) possible += (possible.empty() ? "" : ", ") + name;
  CLI::Option* option = app->add_option(flag, *text)->type_name(value_name);
  option->description(fmt::format("[possible values: {}]", possible));
  conversions.add([=]() -> std::optional<UsageError> {
    if (option->count() == 0) return std::nullopt;
    for (const auto& [name, value] : names)
      if (name == *text) {
        store(value);
        return std::nullopt;
      }
    return invalid_value(*text, flag + " <" + value_name + ">", fmt::format("possible values: {}", possible));
  });
  return option;
}

// Every option keeps its text alive for the conversions that run after parsing.
std::shared_ptr<std::string> text_slot() { return std::make_shared<std::string>(); }
std::shared_ptr<std::vector<std::string>> list_slot() { return std::make_shared<std::vector<std::string>>(); }

struct Model {
  CLI::App app{"Low-level Kelvara TARN tools", "tarn-cli"};
  Conversions conversions;
  std::map<CLI::App*, std::function<Command()>> commands;
};

void add_kernel_compile(Model& model, KernelCompile& command) {
  CLI::App* sub = model.app.add_subcommand("kernel-compile", "");
  sub->add_option("source", command.source)->type_name("SOURCE")->required();
  auto name = text_slot();
  CLI::Option* name_option = sub->add_option("--name", *name)->type_name("NAME");
  sub->add_option("--sdk", command.sdk)->type_name("SDK")->required()->envname("VELMOR_SDK_ENABLED");
  sub->add_option("flags", command.flags)->type_name("FLAGS")->description("Compiler flags, after --");
  model.conversions.add([&command, name, name_option]() -> std::optional<UsageError> {
    if (name_option->count()) command.name = *name;
    return std::nullopt;
  });
  model.commands[sub] = [&command] { return Command(std::move(command)); };
}

void add_object_commands(Model& model, ObjectInspect& inspect, ObjectLink& link) {
  CLI::App* sub = model.app.add_subcommand("object-inspect", "");
  sub->add_option("object", inspect.object)->type_name("OBJECT")->required();
  model.commands[sub] = [&inspect] { return Command(std::move(inspect)); };

  sub = model.app.add_subcommand("object-link", "");
  sub->add_option("objects", link.objects)->type_name("OBJECTS")->required();
  sub->add_option("-o,--output", link.output)->type_name("OUTPUT")->required();
  auto base = text_slot();
  CLI::Option* base_option = sub->add_option("--base", *base)->type_name("BASE")->default_str("0x4c000");
  sub->add_option("--entry", link.entry)->type_name("ENTRY")->required();
  auto symbols = list_slot();
  sub->add_option("--symbol", *symbols)->type_name("SYMBOL")->allow_extra_args(false)->take_all();
  convert_one(model.conversions, base_option, "--base <BASE>", base, link.base, parse_u32);
  convert_each(model.conversions, "--symbol <SYMBOL>", symbols, link.symbol, parse_symbol);
  model.commands[sub] = [&link] { return Command(std::move(link)); };
}

void add_package_inspect(Model& model, PackageInspect& command) {
  CLI::App* sub = model.app.add_subcommand("package-inspect", "");
  sub->add_option("package", command.package)->type_name("PACKAGE")->required();
  sub->add_flag("--bindings", command.bindings);
  auto tile = text_slot();
  CLI::Option* tile_option = sub->add_option("--tile", *tile)->type_name("TILE");
  model.conversions.add([&command, tile, tile_option]() -> std::optional<UsageError> {
    if (!tile_option->count()) return std::nullopt;
    auto value = decimal_u32(*tile);
    if (!value) return invalid_value(*tile, "--tile <TILE>", value.error());
    command.tile = *value;
    return std::nullopt;
  });
  model.commands[sub] = [&command] { return Command(std::move(command)); };
}

void add_profile_commands(Model& model, ProfileInspect& inspect, ProfileExtract& extract, ProfileRender& render,
                          ProfileCalibrate& calibrate) {
  CLI::App* sub = model.app.add_subcommand("profile-inspect", "");
  sub->add_option("profile", inspect.profile)->type_name("PROFILE")->required();
  model.commands[sub] = [&inspect] { return Command(std::move(inspect)); };

  sub = model.app.add_subcommand("profile-extract", "");
  sub->add_option("package", extract.package)->type_name("PACKAGE")->required();
  sub->add_option("device_output", extract.device_output)->type_name("DEVICE_OUTPUT")->required();
  sub->add_option("-o,--output", extract.output)->type_name("OUTPUT")->required();
  auto clock = text_slot();
  CLI::Option* clock_option = sub->add_option("--clock-hz", *clock)->type_name("CLOCK_HZ")->default_str("1500000000");
  convert_one(model.conversions, clock_option, "--clock-hz <CLOCK_HZ>", clock, extract.clock_hz, decimal_u64);
  model.commands[sub] = [&extract] { return Command(std::move(extract)); };

  sub = model.app.add_subcommand("profile-render", "");
  sub->add_option("profile", render.profile)->type_name("PROFILE")->required();
  sub->add_option("-o,--output", render.output)->type_name("OUTPUT")->required();
  model.commands[sub] = [&render] { return Command(std::move(render)); };

  sub = model.app.add_subcommand("profile-calibrate",
                                 "Collate profiled local work into a machine-readable estimator database");
  sub->add_option("profiles", calibrate.profiles)->type_name("PROFILES")->required();
  sub->add_option("-o,--output", calibrate.output)->type_name("OUTPUT")->required();
  sub->add_option("--target", calibrate.target)->type_name("TARGET")->default_str("tarn21");
  sub->add_option("--build-id", calibrate.build_id, "Kernel/runtime build identity used to reject stale measurements")
      ->type_name("BUILD_ID")
      ->required();
  model.commands[sub] = [&calibrate] { return Command(std::move(calibrate)); };
}

void add_profile_query(Model& model, ProfileQuery& query) {
  CLI::App* sub = model.app.add_subcommand("profile-query", "");
  sub->add_option("profile", query.profile)->type_name("PROFILE")->required();
  add_choice<ProfileGroup>(sub, model.conversions, "--group-by", "GROUP_BY",
                           {{"kind", ProfileGroup::Kind},
                            {"kernel", ProfileGroup::Kernel},
                            {"operation", ProfileGroup::Operation},
                            {"phase", ProfileGroup::Phase},
                            {"tile", ProfileGroup::Tile}},
                           [&query](ProfileGroup value) { query.group_by = value; })
      ->default_str("kernel");
  add_choice<ProfileSort>(sub, model.conversions, "--sort-by", "SORT_BY",
                          {{"phase-cycles", ProfileSort::PhaseCycles},
                           {"work-cycles", ProfileSort::WorkCycles},
                           {"maximum-cycles", ProfileSort::MaximumCycles},
                           {"samples", ProfileSort::Samples},
                           {"name", ProfileSort::Name}},
                          [&query](ProfileSort value) { query.sort_by = value; })
      ->default_str("phase-cycles");
  add_choice<ProfileKind>(sub, model.conversions, "--kind", "KIND",
                          {{"compute", ProfileKind::Compute},
                           {"exchange", ProfileKind::Exchange},
                           {"synchronization", ProfileKind::Synchronization},
                           {"idle", ProfileKind::Idle}},
                          [&query](ProfileKind value) { query.kind = value; });
  auto kernel = text_slot(), operation = text_slot();
  CLI::Option* kernel_option = sub->add_option("--kernel", *kernel)->type_name("KERNEL");
  CLI::Option* operation_option = sub->add_option("--operation-contains", *operation)->type_name("OPERATION_CONTAINS");
  auto tiles = list_slot(), phases = list_slot();
  sub->add_option("--tile", *tiles)->type_name("TILE")->allow_extra_args(false)->take_all();
  sub->add_option("--phase", *phases)->type_name("PHASE")->allow_extra_args(false)->take_all();
  auto samples = text_slot(), at_offset = text_slot(), limit = text_slot();
  CLI::Option* samples_option = sub->add_option("--samples", *samples, "Include the longest matching individual samples")
                                    ->type_name("SAMPLES")
                                    ->default_str("0");
  CLI::Option* at_offset_option =
      sub->add_option("--at-offset", *at_offset, "Restrict matches to samples active at this normalized cycle offset")
          ->type_name("AT_OFFSET");
  CLI::Option* limit_option = sub->add_option("--limit", *limit)->type_name("LIMIT")->default_str("20");
  sub->add_flag("--json", query.json);
  model.conversions.add([=, &query]() -> std::optional<UsageError> {
    if (kernel_option->count()) query.kernel = *kernel;
    if (operation_option->count()) query.operation_contains = *operation;
    if (at_offset_option->count()) {
      auto value = decimal_u64(*at_offset);
      if (!value) return invalid_value(*at_offset, "--at-offset <AT_OFFSET>", value.error());
      query.at_offset = *value;
    }
    return std::nullopt;
  });
  convert_each(model.conversions, "--tile <TILE>", tiles, query.tile, decimal_u32);
  convert_each(model.conversions, "--phase <PHASE>", phases, query.phase, decimal_u32);
  convert_one(model.conversions, samples_option, "--samples <SAMPLES>", samples, query.samples, decimal_size);
  convert_one(model.conversions, limit_option, "--limit <LIMIT>", limit, query.limit, decimal_size);
  model.commands[sub] = [&query] { return Command(std::move(query)); };
}

void add_device_commands(Model& model, DeviceProbe& probe, Load& load, HostRun& run) {
  CLI::App* sub = model.app.add_subcommand("device-probe", "");
  sub->add_option("--device", probe.device)->type_name("DEVICE")->default_str("/dev/tarn0");
  model.commands[sub] = [&probe] { return Command(std::move(probe)); };

  sub = model.app.add_subcommand("load", "");
  sub->add_option("package", load.package)->type_name("PACKAGE")->required();
  sub->add_option("bootloader", load.bootloader)->type_name("BOOTLOADER")->required();
  sub->add_option("configuration", load.configuration)->type_name("CONFIGURATION")->required();
  auto mark = text_slot();
  CLI::Option* mark_option = sub->add_option("--final-mark", *mark)->type_name("FINAL_MARK")->default_str("0");
  sub->add_option("--device", load.device)->type_name("DEVICE")->default_str("/dev/tarn0");
  convert_one(model.conversions, mark_option, "--final-mark <FINAL_MARK>", mark, load.final_mark, decimal_u32);
  model.commands[sub] = [&load] { return Command(std::move(load)); };

  sub = model.app.add_subcommand("host-run", "");
  sub->add_option("package", run.package)->type_name("PACKAGE")->required();
  sub->add_option("bootloader", run.bootloader)->type_name("BOOTLOADER")->required();
  sub->add_option("configuration", run.configuration)->type_name("CONFIGURATION")->required();
  sub->add_option("--device", run.device)->type_name("DEVICE")->default_str("/dev/tarn0");
  auto inputs = list_slot(), outputs = list_slot();
  sub->add_option("--input", *inputs)->type_name("INPUT")->allow_extra_args(false)->take_all();
  sub->add_option("--output", *outputs)->type_name("OUTPUT")->allow_extra_args(false)->take_all();
  sub->add_option("calls", run.calls)->type_name("CALLS")->required();
  convert_each(model.conversions, "--input <INPUT>", inputs, run.input, parse_named_path);
  convert_each(model.conversions, "--output <OUTPUT>", outputs, run.output, parse_named_path);
  model.commands[sub] = [&run] { return Command(std::move(run)); };
}

int print_usage_error(const CLI::App& app, const std::string& message, const CLI::App* sub) {
  std::cerr << "error: " << message << "\n\n";
  const CLI::App& shown = sub ? *sub : app;
  std::cerr << "For more information, try '" << (sub ? "tarn-cli " + shown.get_name() + " " : "tarn-cli ")
            << "--help'.\n";
  return 2;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t maximum) {
  return parse_digits(text, 10, maximum);
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  std::expected<std::uint64_t, std::string> value = text.starts_with("0x") ? parse_digits(text.substr(2), 16, UINT32_MAX)
                                                                           : parse_digits(text, 10, UINT32_MAX);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::pair<std::string, std::uint32_t>, std::string> parse_symbol(std::string_view text) {
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::unexpected(std::string("expected NAME=ADDRESS"));
  auto address = parse_u32(text.substr(equals + 1));
  if (!address) return std::unexpected(address.error());
  return std::pair{std::string(text.substr(0, equals)), *address};
}

std::expected<std::pair<std::string, Path>, std::string> parse_named_path(std::string_view text) {
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::unexpected(std::string("expected NAME=PATH"));
  std::string_view name = text.substr(0, equals), path = text.substr(equals + 1);
  if (name.empty() || path.empty()) return std::unexpected(std::string("expected non-empty NAME=PATH"));
  return std::pair{std::string(name), Path(std::string(path))};
}

std::variant<Arguments, ParseExit> parse_command_line(int argc, char** argv) {
  auto model = std::make_unique<Model>();
  CLI::App& app = model->app;
  app.name("tarn-cli");
  app.set_version_flag("-V,--version", "tarn-cli 0.1.0");
  app.require_subcommand(1);
  app.fallthrough(false);

  KernelCompile kernel_compile;
  ObjectInspect object_inspect;
  ObjectLink object_link;
  PackageInspect package_inspect;
  ProfileInspect profile_inspect;
  ProfileExtract profile_extract;
  ProfileRender profile_render;
  ProfileCalibrate profile_calibrate;
  ProfileQuery profile_query;
  DeviceProbe device_probe;
  Load load;
  HostRun host_run;
  add_kernel_compile(*model, kernel_compile);
  add_object_commands(*model, object_inspect, object_link);
  add_package_inspect(*model, package_inspect);
  add_profile_commands(*model, profile_inspect, profile_extract, profile_render, profile_calibrate);
  add_profile_query(*model, profile_query);
  add_device_commands(*model, device_probe, load, host_run);

  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("command", help_topic)->type_name("COMMAND");

  if (argc <= 1) {
    std::cerr << app.help();
    return ParseExit{2};
  }

  // kernel-compile takes its compiler flags only after "--"; everything after
  // that separator is one flag each, whatever it looks like.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> trailing;
  bool has_separator = false;
  if (args.front() == "kernel-compile") {
    for (size_t i = 1; i < args.size(); ++i) {
      bool is_value = (args[i - 1] == "--name" || args[i - 1] == "--sdk") && i > 1;
      if (args[i] == "--" && !is_value) {
        trailing.assign(args.begin() + static_cast<long>(i) + 1, args.end());
        args.resize(i);
        has_separator = true;
        break;
      }
    }
  }
  if (!args.front().starts_with("-")) {
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == args.front();
    if (!known)
      return ParseExit{print_usage_error(app, fmt::format("unrecognized subcommand '{}'", args.front()), nullptr)};
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes a reversed vector

  const CLI::App* failing_sub = nullptr;
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* sub = nullptr;
    for (CLI::App* candidate : app.get_subcommands()) sub = candidate;
    std::cout << (sub ? sub->help() : app.help());
    return ParseExit{0};
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return ParseExit{0};
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n";
    return ParseExit{0};
  } catch (const CLI::ParseError& error) {
    for (CLI::App* candidate : app.get_subcommands()) failing_sub = candidate;
    return ParseExit{print_usage_error(app, error.what(), failing_sub)};
  }

  if (help->parsed()) {
    if (help_topic.empty()) {
      std::cout << app.help();
      return ParseExit{0};
    }
    try {
      std::cout << app.get_subcommand(help_topic)->help();
      return ParseExit{0};
    } catch (const CLI::OptionNotFound&) {
      return ParseExit{print_usage_error(app, fmt::format("unrecognized subcommand '{}'", help_topic), nullptr)};
    }
  }

  CLI::App* chosen = nullptr;
  for (CLI::App* candidate : app.get_subcommands()) chosen = candidate;
  if (!chosen) return ParseExit{print_usage_error(app, "a subcommand is required", nullptr)};
  if (has_separator) kernel_compile.flags = std::move(trailing);
  if (chosen->get_name() == "kernel-compile" && !kernel_compile.flags.empty() && !has_separator)
    return ParseExit{print_usage_error(app, fmt::format("unexpected argument '{}' found", kernel_compile.flags.front()),
                                       chosen)};
  if (auto error = model->conversions.run()) return ParseExit{print_usage_error(app, error->message, chosen)};
  return Arguments{model->commands.at(chosen)()};
}

}  // namespace tarn_stack
