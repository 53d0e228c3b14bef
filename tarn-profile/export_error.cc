// ExportError: display texts and constructors. The texts are checked where
// the errors arise: export_folded_test.cc (a failed write) and
// export_internal/sqlite_statements_test.cc (SQLite's messages).
#include "export.h"

namespace tarn_profile {

std::string ExportError::display() const {
  switch (kind) {
    case Kind::Write: return "cannot write the export: " + message;
    case Kind::Database: return "SQLite error: " + message;
  }
  // Reached only when kind holds no listed enumerator; the message then goes out without a prefix.
  return message;
}

// Stores only the system's text for errnum, since display() adds the prefix; cause stays null.
ExportError ExportError::write(int errnum) {
  return ExportError{Kind::Write, tarn_support::os_error_text(errnum), nullptr};
}

ExportError ExportError::database(std::string message) {
  return ExportError{Kind::Database, std::move(message), nullptr};
}

}  // namespace tarn_profile
