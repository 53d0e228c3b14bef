// Profile analysis: queries over cycle profile reports (selection, grouping,
// interval-union statistics, percentiles, the longest samples), the
// exchange-activity summary, the calibration database of compute-kernel
// timings and the comparison of two reports, with the JSON forms of their
// results. Nothing here logs, reads or writes files.
#pragma once

#include "calibration.h"
#include "condensed_report.h"
#include "diff.h"
#include "json.h"
#include "query.h"
