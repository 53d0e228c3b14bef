// The samples table written as whole b-tree pages into the database file,
// after SQLite has made and closed it.
//
// SQLite takes a row at a time through its virtual machine: a uniqueness
// seek, a record, a b-tree insert, about 300 ns a row here and most of a
// large export's time. The export's rows come sorted by the table's key and
// unique, so the tree can be laid out whole instead, as a bulk load does:
// full leaves in key order, each interior level made of the keys between
// the pages below it, the top page written over the table's root page. The
// file stays an ordinary SQLite database: what is written is the file
// format SQLite documents, and tests read it back through SQLite, checked
// with its integrity check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "export_internal/sample_rows.h"
#include "export_internal/sqlite_statements.h"

namespace tarn_profile::export_internal {

// Fills the empty samples table whose root is page `root_page` of the
// closed database `database` with `rows`, which must be in key order
// (step_id, tile_index, index_in_tile) and unique. The table is the export's
// WITHOUT ROWID samples table; its records hold the key columns first, then
// offset_cycles and duration_cycles. The database must be one SQLite made
// without auto-vacuum, in schema format 4, whose root page is an empty
// index leaf; anything else is refused and the file left as it was. A path
// that is not a regular file (/dev/null) is left alone.
SqliteResult write_sample_pages(const std::filesystem::path& database, std::uint32_t root_page,
                                std::span<const SampleRow> rows);

// The pages of a tree: which rows each page holds, leaves first, then each
// interior level up to the root (the last page). Exposed for tests.
struct PagePlan {
  struct Page {
    std::uint32_t number = 0;
    // A leaf holds rows [first, last). An interior page holds the cells
    // (children[i], keys[i]) for i in [first, last) of its level and
    // children[last] as its right-most child.
    std::size_t first = 0, last = 0;
  };
  struct Level {
    std::vector<std::uint32_t> children;  // the pages of the level below, in order
    std::vector<std::size_t> keys;        // the row between children[i] and children[i + 1]
    std::vector<Page> pages;
  };
  std::vector<Page> leaves;
  std::vector<std::size_t> leaf_keys;  // the row between leaves[i] and leaves[i + 1]
  std::vector<Level> interior;
  std::uint32_t page_count = 0;  // the database's pages once written
};

// The size of each row's record in bytes (at most 46).
std::vector<std::uint8_t> record_sizes(std::span<const SampleRow> rows);

// Plans the tree of rows with records of `record_sizes` in pages of
// `usable_size` bytes (the page size less reserved bytes). The top page is
// `root_page`; new pages are numbered after `page_count`, skipping the page
// that holds the byte at offset 2^30 (SQLite locks that byte and never keeps
// data on its page), which `page_size` places.
PagePlan plan_pages(std::span<const std::uint8_t> record_sizes, std::uint32_t page_size, std::uint32_t usable_size,
                    std::uint32_t page_count, std::uint32_t root_page);

}  // namespace tarn_profile::export_internal
