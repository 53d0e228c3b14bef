// Cutting the document into blocks: the text is passed on as it comes, and
// only when a piece would overfill the block is it cut at the last place a
// block may end before the limit (a search back over a few bytes, as
// samples are short).
#include "page_blocks.h"

#include <fmt/format.h>

#include <string>

namespace tarn_stack {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string block_id(std::size_t n) { return n <= 1 ? std::string("profile-data") : fmt::format("profile-data-{}", n); }

PageBlocks::PageBlocks(Sink sink, std::size_t most_bytes, std::size_t opened)
    : sink_(std::move(sink)), most_bytes_(most_bytes), used_(opened) {}

bool PageBlocks::cuts_after(std::string_view text, std::size_t length) const {
  const char end = length > 0 ? text[length - 1] : last_;
  const char before = length > 1 ? text[length - 2] : length == 1 ? last_ : before_last_;
  return end == '}' || (end == ']' && is_digit(before));
}

bool PageBlocks::emit(std::string_view text) {
  if (failed_) return false;
  if (text.empty()) return true;
  if (!sink_(text)) {
    failed_ = true;
    return false;
  }
  used_ += text.size();
  before_last_ = text.size() > 1 ? text[text.size() - 2] : last_;
  last_ = text.back();
  return true;
}

bool PageBlocks::next_block() {
  if (failed_) return false;
  ++blocks_;
  const std::string between =
      fmt::format("</script>\n<script type=\"application/x-tarn-profile\" id=\"{}\">", block_id(blocks_));
  if (!sink_(between)) {
    failed_ = true;
    return false;
  }
  used_ = 0;
  return true;
}

bool PageBlocks::write_whole(std::string_view text) {
  if (!emit(text)) return false;
  if (used_ > most_bytes_) oversize_ = true;
  return true;
}

bool PageBlocks::write_samples(std::string_view text) {
  while (!text.empty()) {
    const std::size_t room = used_ < most_bytes_ ? most_bytes_ - used_ : 0;
    if (text.size() <= room) return emit(text);
    // The last cut that fits; before the whole text only in a block that
    // already holds something.
    std::size_t take = std::string_view::npos;
    for (std::size_t length = room; length > 0; --length) {
      if (cuts_after(text, length)) {
        take = length;
        break;
      }
    }
    if (take == std::string_view::npos && used_ > 0 && cuts_after(text, 0)) take = 0;
    if (take == std::string_view::npos) {
      // Nothing fits: the block grows to the first cut after the limit.
      oversize_ = true;
      for (std::size_t length = room + 1; length <= text.size() && take == std::string_view::npos; ++length)
        if (cuts_after(text, length)) take = length;
      if (take == std::string_view::npos) return emit(text);
    }
    if (!emit(text.substr(0, take))) return false;
    text.remove_prefix(take);
    if (!text.empty() && !next_block()) return false;
  }
  return !failed_;
}

bool PageBlocks::write_end(std::string_view text) {
  if (used_ + text.size() > most_bytes_) {
    if (used_ > 0 && cuts_after(text, 0)) {
      if (!next_block()) return false;
    } else {
      oversize_ = true;
    }
  }
  return emit(text);
}

}  // namespace tarn_stack
