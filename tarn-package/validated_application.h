// ValidatedApplication: an Application known to have passed
// Application::validate.
//
// Validation walks the whole package (every segment, binding and call). On
// the way from a package file to the loader the reader validates, so the
// loader need not do it again; this type carries that fact. Only
// validating makes one (`read`, which is Application::read, or `check`), and
// it gives read-only access, so what it holds cannot change afterwards.
#pragma once

#include <utility>

#include "application.h"
#include "owned_file.h"

namespace tarn_package {

class ValidatedApplication {
 public:
  // Exactly Application::read: the same checks, errors and log events.
  static PackageResult<ValidatedApplication> read(OwnedFile file);
  // Validates `application` and keeps it.
  static PackageResult<ValidatedApplication> check(Application application);

  const Application& operator*() const noexcept { return application_; }
  const Application* operator->() const noexcept { return &application_; }

  // Gives the application up; it is no longer known to be valid.
  Application release() && { return std::move(application_); }

 private:
  explicit ValidatedApplication(Application application) : application_(std::move(application)) {}

  Application application_;
};

}  // namespace tarn_package
