// The application-package subsystem: the package model and its reader
// (application.h), validation, tile images and profile extraction (members
// of Application; tile_image.h lays out a tile it is given), an application
// known to be valid (validated_application.h), the profile report and its
// file format (profile_report.h), the step cache for passes over a report's
// samples (step_cache.h), which of the two formats a message holds
// (message_kind.h) and the subsystem's error (package_error.h). The
// readers take tarn-support's OwnedFile (owned_file.h). The Cap'n Proto
// plumbing and conversion rules in internal/ are the library's own; test
// helpers are in testing/.
#pragma once

#include "application.h"
#include "message_kind.h"
#include "owned_file.h"
#include "package_error.h"
#include "profile_report.h"
#include "step_cache.h"
#include "tile_image.h"
#include "validated_application.h"
