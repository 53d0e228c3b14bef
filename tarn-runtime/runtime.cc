/*
 * Brings a device up, loads applications onto it and creates host sessions, by chaining driver
 * calls that each stop at the first failure. The driver's error converts implicitly to
 * RuntimeError on the way out. Opening must succeed first, since loading and sessions both borrow
 * the device the Runtime holds. Both load overloads run the same template, which finishes with the
 * loader before it writes the package's configuration.
 */
#include "tarn_runtime.h"

namespace tarn_runtime {

// `cause` is built from the member `driver`, not from the parameter, which has already been moved
// from; this relies on `driver` being declared before `cause`.
RuntimeError::RuntimeError(tarn_driver::DriverError error)
    : driver(std::move(error)), cause(tarn_support::share(tarn_support::as_error(driver))) {}

std::string RuntimeError::display() const { return "driver error: " + driver.display(); }

RuntimeResult<Runtime> Runtime::open(std::string_view device_path, std::span<const std::uint8_t> configuration) {
  // Comes before the device is opened, and is not undone if a later step fails.
  if (auto ok = tarn_driver::block_device_interrupt_signals(); !ok) return std::unexpected(ok.error());
  auto device = tarn_driver::Device::open(device_path);
  if (!device) return std::unexpected(device.error());
  // From here a failure drops the device, which unmaps and closes it.
  if (auto ok = device->initialize(); !ok) return std::unexpected(ok.error());
  if (auto ok = device->replay_configuration(configuration); !ok) return std::unexpected(ok.error());
  return Runtime(std::move(*device));
}

namespace {

// These two overloads let the template below reach the configuration writes of either kind of
// application.
const tarn_package::Application& application_of(const tarn_package::Application& application) { return application; }
const tarn_package::Application& application_of(const tarn_package::ValidatedApplication& application) {
  return *application;
}

// The loader (which validates a plain Application and trusts a validated
// one), then the package's own configuration, after the tiles, never before.
template <class App>
RuntimeResult<> load_application(const tarn_driver::Device& device, const App& application,
                                 std::span<const std::uint8_t> bootloader, std::uint32_t final_mark) {
  {
    // The inner scope destroys the loader before the configuration writes start; a failed load
    // returns without making them.
    auto loader = tarn_driver::Loader::create(device, bootloader);
    if (!loader) return std::unexpected(loader.error());
    if (auto ok = loader->load(application, final_mark); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = device.write_config_list(application_of(application).device_config_writes); !ok)
    return std::unexpected(ok.error());
  return {};
}

}  // namespace

RuntimeResult<> Runtime::load(const tarn_package::Application& application, std::span<const std::uint8_t> bootloader,
                              std::uint32_t final_mark) const {
  return load_application(*device_, application, bootloader, final_mark);
}

RuntimeResult<> Runtime::load(const tarn_package::ValidatedApplication& application,
                              std::span<const std::uint8_t> bootloader, std::uint32_t final_mark) const {
  return load_application(*device_, application, bootloader, final_mark);
}

RuntimeResult<tarn_driver::HostSession> Runtime::host_session(const tarn_package::Application& application) const {
  auto session = tarn_driver::HostSession::create(*device_, application.host_exchange);
  if (!session) return std::unexpected(session.error());
  return std::move(*session);
}

}  // namespace tarn_runtime
