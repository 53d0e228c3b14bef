// The .env parser: one pass over the text, line by line, with a small
// state machine for quotes and substitution; every byte a value gains goes
// through one bounded append. load_env_file walks up from the starting
// folder to the first .env it finds.
#include "env_file.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

#include "tarn_support.h"

namespace tarn_stack {
namespace {

// The cast matters because the character tests are undefined for negative char values, which bytes
// above 127 can be. A digit or a dot may continue a name but not start one.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// One Parser serves one text: run moves the result out, and the lookup and limits are held by
// reference, so both must outlive it. pos_ is the next unread byte.
class Parser {
 public:
  Parser(std::string_view text, const EnvLookup& lookup, const EnvLimits& limits)
      : text_(text), lookup_(lookup), limits_(limits) {}

  EnvFileContents run() {
    while (pos_ < text_.size()) {
      skip_blank();
      if (pos_ >= text_.size()) break;
      if (text_[pos_] == '#') {
        skip_line();
        continue;
      }
      if (text_[pos_] == '\n') {
        ++pos_;
        continue;
      }
      // False means either a malformed line or a bound passed; only the second sets
      // stopped_at_bound. Assignments already recorded are kept in both cases.
      if (!assignment()) break;
    }
    return std::move(result_);
  }

  // Appends to the value being read unless that would pass a bound; then
  // records which one and returns false, which ends reading.
  bool append(std::string& value, std::string_view piece) {
    // Compares with the room left instead of adding sizes, which cannot wrap because value never
    // grows past value_bytes. With a bound of 16 and 15 bytes held, one more byte fits and the
    // next is refused.
    if (piece.size() > limits_.value_bytes - value.size()) {
      result_.stopped_at_bound = fmt::format("a value longer than {} bytes", limits_.value_bytes);
      return false;
    }
    // total_ already holds this line's name but not its value, so the value is subtracted
    // separately. With a bound of 40 and 35 bytes taken, five one-byte appends succeed and the
    // sixth stops reading.
    if (piece.size() > limits_.total_bytes - total_ - value.size()) return past_total();
    value += piece;
    return true;
  }
  bool past_total() {
    result_.stopped_at_bound = fmt::format("names and values longer than {} bytes in all", limits_.total_bytes);
    return false;
  }
  bool append(std::string& value, char c) { return append(value, std::string_view(&c, 1)); }

 private:
  void skip_blank() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r')) ++pos_;
  }
  void skip_line() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }
  bool at_line_end() const { return pos_ >= text_.size() || text_[pos_] == '\n'; }

  std::string read_name() {
    std::size_t start = pos_;
    if (pos_ < text_.size() && is_name_start(text_[pos_])) {
      ++pos_;
      while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  // The lookup comes first, so a variable from the environment wins over one assigned in the file,
  // matching load_env_file, which does not overwrite existing variables.
  std::optional<std::string> value_of(const std::string& name) const {
    if (auto value = lookup_(name)) return value;
    if (auto it = assigned_.find(name); it != assigned_.end()) return it->second;
    return std::nullopt;
  }

  // Reads "$NAME" or "${NAME}" after the '$'; returns false when malformed
  // or past a bound.
  bool substitute(std::string& out) {
    if (pos_ < text_.size() && text_[pos_] == '{') {
      std::size_t close = text_.find('}', pos_);
      if (close == std::string_view::npos) return false;
      // The text between the braces is used as the name without checking its characters. The
      // replacement is appended and not scanned again, so a '$' inside it stays literal.
      std::string name(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      return append(out, value_of(name).value_or(""));
    }
    // Dots count as name characters, so "$A.txt" looks up "A.txt"; braces are needed to end the
    // name sooner. When no name follows, as in "$5", the '$' is kept and reading goes on with the
    // 5.
    std::string name = read_name();
    if (name.empty()) return append(out, '$');
    return append(out, value_of(name).value_or(""));
  }

  bool assignment() {
    std::string name = read_name();
    // Only a blank after the word makes it a prefix; "export=1" assigns a variable called export.
    if (name == "export" && pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
      skip_blank();
      name = read_name();
    }
    if (name.empty()) return false;
    skip_blank();
    if (pos_ >= text_.size() || text_[pos_] != '=') return false;
    ++pos_;
    // The name counts towards the total before its value is read.
    if (name.size() > limits_.total_bytes - total_) return past_total();
    total_ += name.size();
    skip_blank();
    std::string value;
    if (pos_ < text_.size() && text_[pos_] == '\'') {
      // The search runs over the whole remaining text, so a single-quoted value may span lines.
      // Its content is appended in one piece, with no escapes or substitution.
      std::size_t close = text_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return false;
      if (!append(value, text_.substr(pos_ + 1, close - pos_ - 1))) return false;
      pos_ = close + 1;
    } else if (pos_ < text_.size() && text_[pos_] == '"') {
      ++pos_;
      // Tells a closing quote from the end of the text, since the loop ends on both; without it an
      // unterminated value would be accepted.
      bool closed = false;
      while (pos_ < text_.size()) {
        char c = text_[pos_++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && pos_ < text_.size()) {
          char next = text_[pos_++];
          bool fits = true;
          switch (next) {
            case 'n': fits = append(value, '\n'); break;
            case 't': fits = append(value, '\t'); break;
            case 'r': fits = append(value, '\r'); break;
            case '"': case '\\': case '$': case '\'': fits = append(value, next); break;
            // An unknown escape keeps its backslash, so "\d" stays two characters.
            default: fits = append(value, '\\') && append(value, next);
          }
          if (!fits) return false;
        } else if (c == '$') {
          if (!substitute(value)) return false;
        } else if (!append(value, c)) {
          return false;
        }
      }
      if (!closed) return false;
    } else {
      while (!at_line_end()) {
        char c = text_[pos_];
        // Looks at the value gained so far: "a#b" keeps its '#', while "plain value  # note" ends
        // before it.
        if (c == '#' && (value.empty() || value.back() == ' ' || value.back() == '\t')) break;
        // A bare quote inside an unquoted value makes the line malformed; an escaped one is taken
        // by the backslash branch below.
        if (c == '"' || c == '\'') return false;
        ++pos_;
        // The next byte is taken literally, so "\$E" gives "$E" without substitution. A backslash
        // that ends the line is kept as an ordinary character, because escaping the newline would
        // run into the next line.
        if (c == '\\' && !at_line_end()) {
          if (!append(value, text_[pos_++])) return false;
        } else if (c == '$') {
          if (!substitute(value)) return false;
        } else if (!append(value, c)) {
          return false;
        }
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    }
    // Only whitespace or a comment may follow a value on its line.
    skip_blank();
    if (pos_ < text_.size() && text_[pos_] == '#') skip_line();
    if (!at_line_end()) return false;
    // Added only once the line is accepted. While the value is being read, append counts its size
    // itself, so adding it sooner would count it twice.
    total_ += value.size();
    // Stored as a copy before the moves below empty both strings. A repeated name replaces the
    // earlier value for later references.
    assigned_[name] = value;
    result_.assignments.push_back({std::move(name), std::move(value)});
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  const EnvLookup& lookup_;
  const EnvLimits& limits_;
  std::size_t total_ = 0;  // bytes of the names and values taken so far
  std::map<std::string, std::string> assigned_;
  EnvFileContents result_;
};

}  // namespace

EnvFileContents parse_env_file(std::string_view text, const EnvLookup& lookup, const EnvLimits& limits) {
  // Past the file bound only whole lines count: the one the bound cuts and
  // everything after it are not read.
  bool cut = text.size() > limits.file_bytes;
  if (cut) {
    // With a bound of 200 and "A=1", a newline and then a 300-byte line, the last newline is at
    // index 3 and four bytes are parsed. With no newline inside the bound, nothing is parsed.
    std::size_t last_newline = text.substr(0, limits.file_bytes).rfind('\n');
    text = last_newline == std::string_view::npos ? std::string_view() : text.substr(0, last_newline + 1);
  }
  EnvFileContents contents = Parser(text, lookup, limits).run();
  if (cut && !contents.stopped_at_bound)
    contents.stopped_at_bound = fmt::format("a file longer than {} bytes", limits.file_bytes);
  return contents;
}

std::optional<LoadedEnvFile> load_env_file(const std::filesystem::path& start, const EnvLimits& limits) {
  std::error_code error;
  std::filesystem::path directory = start;
  while (true) {
    std::filesystem::path candidate = directory / ".env";
    // The error-code overload does not throw: a candidate that cannot be examined counts as absent
    // and the search moves to the parent.
    if (std::filesystem::is_regular_file(candidate, error)) {
      std::ifstream in(candidate, std::ios::binary);
      // The nearest file ends the search even when it cannot be opened; no parent is tried after
      // it.
      if (!in) return std::nullopt;
      // One byte past the bound tells the parser that the file goes on.
      std::string text(limits.file_bytes + 1, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      // A shorter file leaves padding behind the bytes read, which must go before parsing.
      text.resize(static_cast<std::size_t>(in.gcount()));
      // Sees the environment as it was before this file, because setenv runs only after parsing
      // has finished. References to the file's own variables are answered from assigned_.
      auto lookup = [](const std::string& name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name.c_str())) return std::string(value);
        return std::nullopt;
      };
      LoadedEnvFile loaded{candidate, parse_env_file(text, lookup, limits)};
      for (const EnvAssignment& assignment : loaded.contents.assignments)
        setenv(assignment.name.c_str(), assignment.value.c_str(), /*overwrite=*/0);
      return loaded;
    }
    // The root is its own parent, which the second test catches. A relative start ends at its
    // first component.
    if (!directory.has_parent_path() || directory.parent_path() == directory) return std::nullopt;
    directory = directory.parent_path();
  }
}

void warn_if_cut_short(const std::optional<LoadedEnvFile>& loaded) {
  if (!loaded || !loaded->contents.stopped_at_bound) return;
  tarn_log::emit(tarn_log::Level::Warn, "tarn_stack", "environment file read only in part",
                 {tarn_log::debug("path", loaded->path.string()),
                  tarn_log::display("assignments", loaded->contents.assignments.size()),
                  tarn_log::display("stopped_at", *loaded->contents.stopped_at_bound)});
}

}  // namespace tarn_stack
