// The one JSON writer of every document the tool writes: values go straight
// into a string the caller owns (and may drain between values, so that a
// large document goes to its file in pieces), compact or pretty.
//
// Layouts: compact has no spaces or line breaks; pretty is two-space
// indentation with one member or element per line, `"key": value`, and
// empty containers as {} and []. A compact array may also put each element
// on a line of its own (the trace export's events, one per line).
//
// Strings, keys included, follow one rule: a backslash before '"' and '\',
// the short escapes \b \f \n \r \t, \u00xx (lowercase hexadecimal) for the
// other control characters below 0x20 and, by default, \uxxxx for the C1
// and bidirectional controls (tarn_support::is_c1_or_bidi_control), which
// would otherwise reach a terminal or an editor from a document printed or
// opened there; everything else as it is in UTF-8. Each maximal ill-formed
// subpart of bad UTF-8 becomes U+FFFD, as everywhere else in the tool
// (utf8.h), so writing a document never fails. A script-safe writer (the
// viewer page's embedded document) also writes '<', '>' and '&' as \u003c,
// \u003e and \u0026, and keeps the C1 and bidirectional controls as they
// are, since the page shows them its own way.
//
// Numbers: integers in decimal; doubles in the form the JSON library prints
// them (round-trip digits, a whole value keeps ".0", exponent notation from
// 1e16 and below 1e-4, non-finite values as null). Writers with a number
// form of their own (the trace export's times) lay the text out themselves
// through `laid_out`.
//
// The writer keeps only its nesting depth and whether the next value needs a
// comma; it does not check the document's shape (a key outside an object
// gives bad JSON, not an error).
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_support {

enum class JsonLayout : std::uint8_t { Compact, Pretty };

// How strings are escaped beyond what JSON requires. Every option keeps
// the decoded text the same.
struct JsonStringRule {
  // '<', '>' and '&' as \u003c, \u003e and \u0026, so that no text can end
  // the script element of an HTML page that holds the document.
  bool script_safe = false;
  // C1 and bidirectional controls as \u0080 ... \u009f, \u061c, \u200e,
  // \u200f, \u202a ... \u202e and \u2066 ... \u2069.
  bool escape_c1_and_bidi = true;
};

struct JsonOptions {
  JsonLayout layout = JsonLayout::Compact;
  JsonStringRule strings;
};

// Whether the elements of one array start a line of their own in a compact
// document (in a pretty one they always do). Honoured for arrays at the
// first 63 levels of nesting.
enum class JsonLines : std::uint8_t { AsLayout, OnePerLine };

// Appends `text` as a JSON string under `rule` (quotes included).
void append_json_string(std::string& out, std::string_view text, JsonStringRule rule = {});

// The room `write_json_double` needs.
inline constexpr std::size_t json_double_room = 32;
// Writes the JSON library's text of `value` ("null" when it is not finite)
// at `out` and returns the end.
char* write_json_double(char* out, double value);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonOptions options = {})
      : out_(&out), rule_(options.strings), pretty_(options.layout == JsonLayout::Pretty) {}

  void begin_object() { open('{', JsonLines::AsLayout); }
  void end_object() { close('}'); }
  void begin_array(JsonLines lines = JsonLines::AsLayout) { open('[', lines); }
  void end_array() { close(']'); }

  // Goes on inside a container that another writer opened, in the text
  // before this writer's (a document made in pieces): as after begin_object
  // or begin_array and as many values as `has_members` says, nothing
  // written.
  void continue_object(bool has_members) { enter(JsonLines::AsLayout, has_members); }
  void continue_array(bool has_elements, JsonLines lines = JsonLines::AsLayout) { enter(lines, has_elements); }

  // The next member's key; its value follows.
  void key(std::string_view name) {
    separate();
    append_json_string(*out_, name, rule_);
    if (pretty_)
      out_->append(": ", 2);
    else
      out_->push_back(':');
    state_ = State::AfterKey;
  }

  void string(std::string_view text) {
    separate();
    append_json_string(*out_, text, rule_);
    state_ = State::Next;
  }

  template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
  void number(Integer value) {
    separate();
    char text[integer_room<Integer>];
    out_->append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
    state_ = State::Next;
  }

  void number(double value);

  void boolean(bool value) {
    separate();
    out_->append(value ? "true" : "false");
    state_ = State::Next;
  }

  void null() {
    separate();
    out_->append("null", 4);
    state_ = State::Next;
  }

  // One value of any of the kinds above; an empty optional is null.
  void value(std::string_view text) { string(text); }
  void value(const char* text) { string(text); }
  void value(bool flag) { boolean(flag); }
  void value(double number_value) { number(number_value); }
  void value(std::nullptr_t) { null(); }
  template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
  void value(Integer integer) {
    number(integer);
  }
  template <class T>
  void value(const std::optional<T>& optional) {
    if (optional)
      value(*optional);
    else
      null();
  }

  // A member: the key, then the value.
  template <class T>
  void field(std::string_view name, const T& member) {
    key(name);
    value(member);
  }

  // An array of the values of `range`, in its order.
  template <class Range>
  void array_of(const Range& range) {
    begin_array();
    for (const auto& element : range) value(element);
    end_array();
  }

  // An array of the elements of `range`, each written by
  // `write_element(writer, element)`.
  template <class Range, class WriteElement>
  void array_of(const Range& range, WriteElement&& write_element) {
    begin_array();
    for (const auto& element : range) write_element(*this, element);
    end_array();
  }

  // An object of the (name, value) pairs of `pairs` (a map), in its order.
  template <class Pairs>
  void object_of(const Pairs& pairs) {
    begin_object();
    for (const auto& [name, member] : pairs) field(name, member);
    end_object();
  }

  // A short array of integers, laid out in one step in a compact document
  // (the viewer's positional arrays, one per sample of a large report).
  template <std::integral Integer, std::size_t count>
  void integers(const std::array<Integer, count>& values) {
    if (pretty_) {
      array_of(values);
      return;
    }
    laid_out(count * (integer_room<Integer> + 1) + 2, [&values](char* at) {
      *at++ = '[';
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) *at++ = ',';
        at = std::to_chars(at, at + integer_room<Integer>, values[i]).ptr;
      }
      *at++ = ']';
      return at;
    });
  }

  // A value whose text the caller lays out itself: `layout(at)` writes at
  // most `room` bytes at `at` and returns their end. The writer puts the
  // separator before it. The caller answers for the text being JSON.
  template <class Layout>
  void laid_out(std::size_t room, Layout&& layout) {
    const std::size_t size = out_->size();
    const std::size_t separator_room = 2 + (pretty_ ? 2 * depth_ : 0);
    out_->resize_and_overwrite(size + separator_room + room, [&](char* data, std::size_t) {
      return static_cast<std::size_t>(layout(put_separator(data + size)) - data);
    });
    state_ = State::Next;
  }

 private:
  // What comes before the next value: nothing (after a key, or at the
  // start of the document), a line break in a container that breaks lines
  // (its first value), or a comma and that line break (any later value).
  enum class State : std::uint8_t { AfterKey, First, Next };

  template <class Integer>
  static constexpr std::size_t integer_room = std::numeric_limits<Integer>::digits10 + 2;

  bool lines_at(std::size_t depth) const { return depth < 64 && ((line_levels_ >> depth) & 1) != 0; }

  void separate() {
    if (state_ == State::AfterKey) return;
    if (state_ == State::Next) out_->push_back(',');
    if (breaks_) new_line();
  }

  char* put_separator(char* at) const {
    if (state_ == State::AfterKey) return at;
    if (state_ == State::Next) *at++ = ',';
    if (breaks_) {
      *at++ = '\n';
      if (pretty_) {
        std::memset(at, ' ', 2 * depth_);
        at += 2 * depth_;
      }
    }
    return at;
  }

  void new_line() {
    out_->push_back('\n');
    if (pretty_) out_->append(2 * depth_, ' ');
  }

  void open(char bracket, JsonLines lines) {
    separate();
    out_->push_back(bracket);
    enter(lines, false);
  }

  void enter(JsonLines lines, bool has_values) {
    ++depth_;
    if (lines == JsonLines::OnePerLine && depth_ < 64) line_levels_ |= std::uint64_t{1} << depth_;
    breaks_ = pretty_ || lines_at(depth_);
    state_ = has_values ? State::Next : State::First;
  }

  void close(char bracket) {
    const bool had_values = state_ == State::Next;
    const bool broke = breaks_;
    if (depth_ < 64) line_levels_ &= ~(std::uint64_t{1} << depth_);
    --depth_;
    breaks_ = pretty_ || lines_at(depth_);
    if (had_values && broke) new_line();
    out_->push_back(bracket);
    state_ = State::Next;
  }

  std::string* out_;
  JsonStringRule rule_;
  bool pretty_;
  bool breaks_ = false;  // the innermost container puts its values on lines of their own
  State state_ = State::AfterKey;
  std::size_t depth_ = 0;
  std::uint64_t line_levels_ = 0;  // bit d: the container at depth d is a OnePerLine array
};

}  // namespace tarn_support
