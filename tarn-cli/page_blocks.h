// The viewer page's document split into data blocks a browser can hold.
//
// The page reads each data block's text as one string, and a browser makes
// no string longer than 2^29 - 24 characters (the limit of the JavaScript
// engine of Chromium and node). A document whose one block would be longer
// goes into several blocks in a row: the first opens as the template's block
// does ("<script type="application/x-tarn-profile" id="profile-data">" and
// "\nconst DATA = "), each next one is the same element with the id
// "profile-data-2", "profile-data-3", ..., and the last one ends as the one
// block does (";\n"). The blocks' texts put together are the one block's
// text, so the document itself is the same.
//
// A block ends only where the page's scanner stands between two samples or
// two tiles: after the "]" that closes a sample or the "}" that closes a
// tile. The scanner then only has to look for the end of its text once per
// sample, and never glues a number together from two strings. The tables
// before the "tiles" array are parsed as one JSON text, so they stay in the
// first block whatever their size.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tarn_stack {

// The most bytes of text one data block holds: the longest string the
// browser makes, counted in bytes, which is never fewer than the characters
// the browser sees (the page is UTF-8, and a character of one UTF-16 unit
// takes at least one byte).
inline constexpr std::size_t most_block_bytes = (std::size_t{1} << 29) - 24;

// The id of the n-th data block (from 1): "profile-data", then
// "profile-data-2", ...
std::string block_id(std::size_t n);

class PageBlocks {
 public:
  // Receives the page's text in order; false stops the writing (a write
  // failure), and nothing more is passed on.
  using Sink = std::function<bool(std::string_view)>;

  // `opened` bytes of the first block's text are already written (the
  // template's "\nconst DATA = ").
  PageBlocks(Sink sink, std::size_t most_bytes, std::size_t opened);

  // Text that stays in the block being written: the tables, and the
  // opening of the "tiles" array.
  bool write_whole(std::string_view text);
  // Text of the "tiles" array, which may be cut into blocks where a sample
  // or a tile ends.
  bool write_samples(std::string_view text);
  // The last text of the last block (the document's closing brackets and
  // the ";\n" after them): it starts a new block when it would not fit
  // into this one and a block may end here.
  bool write_end(std::string_view text);

  std::size_t blocks() const { return blocks_; }
  // Whether some block holds more than the most bytes: the tables alone,
  // or text with nowhere to cut it, would not fit.
  bool oversize() const { return oversize_; }

 private:
  bool emit(std::string_view text);
  bool next_block();
  // Whether a block may end after the first `length` bytes of `text`.
  bool cuts_after(std::string_view text, std::size_t length) const;

  Sink sink_;
  std::size_t most_bytes_;
  std::size_t used_;  // bytes of the current block's text
  std::size_t blocks_ = 1;
  bool oversize_ = false;
  bool failed_ = false;
  // The last two bytes written, for the cut after a sample's "]".
  char last_ = 0;
  char before_last_ = 0;
};

}  // namespace tarn_stack
