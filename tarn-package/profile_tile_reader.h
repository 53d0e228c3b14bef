// Internal to the profile report reader: reading the samples of one tile,
// recognising each sample's step without decoding it again.
//
// A report repeats the same planned steps many times (one copy per sample
// in the file). Each sample's step is first compared, byte for byte over
// its whole encoded tree, with copies already seen: the step that followed
// the previous sample's step last time (tiles run the same plans), the step
// at the same position on an earlier tile, then any step with the same
// struct bytes (a StepCache finds them). Only a step not recognised is
// looked at field by field and interned by value: converted (UTF-8 and
// enums checked) into a new ProfileStep only when no equal one exists.
// Equal steps therefore become one object, and the memory of a report is a
// few words per sample plus its distinct steps.
#pragma once

#include <cstddef>
#include <memory>

#include "message_io.h"
#include "profile_report.h"

namespace tarn_package::detail {

// Reads tiles of a report by index. Every TileReader has its own message
// reader (with its own traversal budget) and its own step tables, so
// readers on different threads share nothing but the bytes.
class TileReader {
 public:
  explicit TileReader(const MessageBytes& bytes);
  ~TileReader();
  TileReader(const TileReader&) = delete;
  TileReader& operator=(const TileReader&) = delete;

  // Fills `tile` with tile `index` of the report. Throws ConversionFailure
  // for faults in the content, and the Cap'n Proto library's exceptions for
  // malformed messages.
  void read(std::size_t index, TileProfile& tile);

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace tarn_package::detail
