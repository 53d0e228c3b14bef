// tarn_runtime: one open device, ready to run applications.
//
// `Runtime::open` blocks every blockable signal for the rest of the process,
// opens and initialises the device and replays a configuration image; the
// Runtime then owns the Device until it is dropped. `load` runs the loader
// and applies the package's device configuration writes afterwards;
// `host_session` starts nothing by itself: the caller starts the session.
//
// Every failure is a driver failure, reported as RuntimeError::Driver with
// the DriverError as its cause. The runtime logs nothing of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tarn_driver.h"
#include "tarn_package.h"

namespace tarn_runtime {

enum class RuntimeErrorKind { Driver };

struct RuntimeError {
  RuntimeErrorKind kind = RuntimeErrorKind::Driver;
  tarn_driver::DriverError driver;
  std::shared_ptr<const tarn_support::Error> cause;  // the driver error, with its own causes

  // Every DriverError becomes RuntimeError::Driver where a runtime
  // operation passes one on.
  RuntimeError(tarn_driver::DriverError error);  // NOLINT(google-explicit-constructor)

  std::string display() const;
};

template <class T = void>
using RuntimeResult = std::expected<T, RuntimeError>;

class Runtime {
 public:
  static RuntimeResult<Runtime> open(std::string_view device_path, std::span<const std::uint8_t> configuration);

  RuntimeResult<> load(const tarn_package::Application& application, std::span<const std::uint8_t> bootloader,
                       std::uint32_t final_mark) const;
  // The same without validating the application again.
  RuntimeResult<> load(const tarn_package::ValidatedApplication& application,
                       std::span<const std::uint8_t> bootloader, std::uint32_t final_mark) const;

  // An unstarted session over this runtime's device; it must not outlive
  // the Runtime.
  RuntimeResult<tarn_driver::HostSession> host_session(const tarn_package::Application& application) const;

  const tarn_driver::Device& device() const { return *device_; }

 private:
  explicit Runtime(tarn_driver::Device device) : device_(std::make_unique<tarn_driver::Device>(std::move(device))) {}

  // Held on the heap so that sessions keep a stable reference while the
  // Runtime value itself moves.
  std::unique_ptr<tarn_driver::Device> device_;
};

}  // namespace tarn_runtime
