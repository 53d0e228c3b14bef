// The .env parser: one pass over the text, line by line, with a small
// state machine for quotes and substitution; load_env_file walks up from
// the starting folder to the first .env it finds.
#include "env_file.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace tarn_stack {
namespace {

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

class Parser {
 public:
  Parser(std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& lookup)
      : text_(text), lookup_(lookup) {}

  std::vector<EnvAssignment> run() {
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
      if (!assignment()) break;
    }
    return std::move(result_);
  }

 private:
  void skip_blank() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r')) ++pos_;
  }
  void skip_line() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }
  bool at_line_end() const { return pos_ >= text_.size() || text_[pos_] == '\n'; }

  std::string read_name() {
    size_t start = pos_;
    if (pos_ < text_.size() && is_name_start(text_[pos_])) {
      ++pos_;
      while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  std::optional<std::string> value_of(const std::string& name) const {
    if (auto value = lookup_(name)) return value;
    if (auto it = assigned_.find(name); it != assigned_.end()) return it->second;
    return std::nullopt;
  }

  // Reads "$NAME" or "${NAME}" after the '$'; returns false when malformed.
  bool substitute(std::string& out) {
    if (pos_ < text_.size() && text_[pos_] == '{') {
      size_t close = text_.find('}', pos_);
      if (close == std::string_view::npos) return false;
      std::string name(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      out += value_of(name).value_or("");
      return true;
    }
    std::string name = read_name();
    if (name.empty()) {
      out += '$';
      return true;
    }
    out += value_of(name).value_or("");
    return true;
  }

  bool assignment() {
    std::string name = read_name();
    if (name == "export" && pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
      skip_blank();
      name = read_name();
    }
    if (name.empty()) return false;
    skip_blank();
    if (pos_ >= text_.size() || text_[pos_] != '=') return false;
    ++pos_;
    skip_blank();
    std::string value;
    if (pos_ < text_.size() && text_[pos_] == '\'') {
      size_t close = text_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return false;
      value = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else if (pos_ < text_.size() && text_[pos_] == '"') {
      ++pos_;
      bool closed = false;
      while (pos_ < text_.size()) {
        char c = text_[pos_++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && pos_ < text_.size()) {
          char next = text_[pos_++];
          switch (next) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case '"': case '\\': case '$': case '\'': value += next; break;
            default: value += '\\', value += next;
          }
        } else if (c == '$') {
          if (!substitute(value)) return false;
        } else {
          value += c;
        }
      }
      if (!closed) return false;
    } else {
      while (!at_line_end()) {
        char c = text_[pos_];
        if (c == '#' && (value.empty() || value.back() == ' ' || value.back() == '\t')) break;
        if (c == '"' || c == '\'') return false;
        ++pos_;
        if (c == '\\' && !at_line_end()) {
          value += text_[pos_++];
        } else if (c == '$') {
          if (!substitute(value)) return false;
        } else {
          value += c;
        }
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    }
    // Only whitespace or a comment may follow a value on its line.
    skip_blank();
    if (pos_ < text_.size() && text_[pos_] == '#') skip_line();
    if (!at_line_end()) return false;
    assigned_[name] = value;
    result_.push_back({std::move(name), std::move(value)});
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  const std::function<std::optional<std::string>(const std::string&)>& lookup_;
  std::map<std::string, std::string> assigned_;
  std::vector<EnvAssignment> result_;
};

}  // namespace

std::vector<EnvAssignment> parse_env_file(std::string_view text,
                                          const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  return Parser(text, lookup).run();
}

void load_env_file(const std::filesystem::path& start) {
  std::error_code error;
  std::filesystem::path directory = start;
  while (true) {
    std::filesystem::path candidate = directory / ".env";
    if (std::filesystem::is_regular_file(candidate, error)) {
      std::ifstream in(candidate, std::ios::binary);
      if (!in) return;
      std::ostringstream buffer;
      buffer << in.rdbuf();
      auto lookup = [](const std::string& name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name.c_str())) return std::string(value);
        return std::nullopt;
      };
      for (const EnvAssignment& assignment : parse_env_file(buffer.str(), lookup))
        setenv(assignment.name.c_str(), assignment.value.c_str(), /*overwrite=*/0);
      return;
    }
    if (!directory.has_parent_path() || directory.parent_path() == directory) return;
    directory = directory.parent_path();
  }
}

}  // namespace tarn_stack
