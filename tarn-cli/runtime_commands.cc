// load and host-run: put an application on the device through the runtime,
// and (host-run) drive named host-exchange calls with files as their input
// and output.
//
// Files that cannot be read or written are reported with the bare
// operating-system error. Driver failures inside the runtime come as
// RuntimeError ("driver error: ..."), those of the host session as the
// DriverError itself.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <unordered_map>
#include <vector>

#include "handlers.h"
#include "tarn_package.h"
#include "tarn_runtime.h"

namespace tarn_stack {

namespace {

using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, tarn_support::Error> read_whole(const Path& path) {
  auto bytes = tarn_support::read_file_bytes(path);
  if (!bytes) return std::unexpected(tarn_support::os_error(bytes.error()));
  return std::move(*bytes);
}

std::expected<void, tarn_support::Error> write_whole(const Path& path, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(tarn_support::os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return std::unexpected(tarn_support::os_error(saved));
    }
    done += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0) return std::unexpected(tarn_support::os_error(errno));
  return {};
}

std::expected<tarn_package::Application, tarn_support::Error> read_package(const Path& path) {
  auto file = tarn_package::OwnedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto application = tarn_package::Application::read(std::move(*file));
  if (!application) return std::unexpected(tarn_support::as_error(application.error()));
  return std::move(*application);
}

// Opens the runtime and loads the application: the steps load and host-run
// share, in their order.
std::expected<tarn_runtime::Runtime, tarn_support::Error> open_and_load(const tarn_package::Application& application,
                                                                         const Path& configuration_path,
                                                                         const std::string& device,
                                                                         const Path& bootloader_path,
                                                                         std::uint32_t final_mark) {
  auto configuration = read_whole(configuration_path);
  if (!configuration) return std::unexpected(configuration.error());
  auto runtime = tarn_runtime::Runtime::open(device, *configuration);
  if (!runtime) return std::unexpected(tarn_support::as_error(runtime.error()));
  auto bootloader = read_whole(bootloader_path);
  if (!bootloader) return std::unexpected(bootloader.error());
  if (auto loaded = runtime->load(application, *bootloader, final_mark); !loaded)
    return std::unexpected(tarn_support::as_error(loaded.error()));
  return std::move(*runtime);
}

}  // namespace

HandlerResult run_load(Load command) {
  auto application = read_package(command.package);
  if (!application) return std::unexpected(application.error());
  auto runtime = open_and_load(*application, command.configuration, command.device, command.bootloader,
                               command.final_mark);
  if (!runtime) return std::unexpected(runtime.error());
  print_line(fmt::format("tiles={} load=PASS", application->tiles.size()));
  return {};
}

HandlerResult run_host_run(HostRun command) {
  auto application = read_package(command.package);
  if (!application) return std::unexpected(application.error());
  auto runtime = open_and_load(*application, command.configuration, command.device, command.bootloader,
                               application->host_exchange.startup_mark);
  if (!runtime) return std::unexpected(runtime.error());

  // A name given twice keeps its last path.
  std::unordered_map<std::string, Path> inputs, outputs;
  for (auto& [name, path] : command.input) inputs[name] = path;
  for (auto& [name, path] : command.output) outputs[name] = path;

  auto session = runtime->host_session(*application);
  if (!session) return std::unexpected(tarn_support::as_error(session.error()));
  if (auto started = session->start(); !started) return std::unexpected(tarn_support::as_error(started.error()));

  for (const std::string& name : command.calls) {
    Bytes input;
    if (auto it = inputs.find(name); it != inputs.end()) {
      auto read = read_whole(it->second);
      if (!read) return std::unexpected(read.error());
      input = std::move(*read);
    }
    auto output = session->invoke(name, input);
    if (!output) return std::unexpected(tarn_support::as_error(output.error()));
    if (output->empty()) continue;
    auto it = outputs.find(name);
    if (it == outputs.end())
      return std::unexpected(tarn_support::Error(fmt::format("call {} produced output without --output {}=PATH",
                                                             tarn_support::quoted(name), name)));
    if (auto written = write_whole(it->second, *output); !written) return std::unexpected(written.error());
  }
  print_line(fmt::format("calls={} hostRun=PASS", command.calls.size()));
  return {};
}

}  // namespace tarn_stack
