// The samples table's b-tree written page by page; see sample_pages.h.
//
// The layout is SQLite's documented file format: a WITHOUT ROWID table is an
// index b-tree whose entries are the rows' records. A leaf page (type 0x0a)
// is an 8-byte header, the cells' 2-byte offsets in key order, then the
// cells, each a payload-size varint and the record. An interior page (type
// 0x02) has a 12-byte header ending in its right-most child, and cells of a
// 4-byte left child before the record. In an index b-tree every entry is
// stored once: the record between two pages sits in their parent, not in a
// leaf. All leaves are at the same depth, as SQLite's own balancing keeps
// them.
#include "sample_pages.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "owned_file.h"

namespace tarn_profile::export_internal {
namespace {

constexpr std::uint64_t lock_byte_offset = 0x40000000;  // SQLite's lock byte; its page holds no data
constexpr std::size_t leaf_header_size = 8;
constexpr std::size_t interior_header_size = 12;
constexpr std::uint8_t leaf_page_type = 0x0a;
constexpr std::uint8_t interior_page_type = 0x02;
constexpr std::size_t record_header_size = 6;  // its own size and five one-byte serial types
// A record is at most 46 bytes, so its size is a one-byte varint.
constexpr std::size_t leaf_cell_overhead = 1 + 2;          // size varint, offset in the page
constexpr std::size_t interior_cell_overhead = 4 + 1 + 2;  // left child, size varint, offset

// The serial type of an integer (SQLite's smallest for the value, as it
// writes them in schema format 4) and its width in bytes.
struct IntegerField {
  std::uint8_t type;
  std::uint8_t width;
};

constexpr IntegerField integer_field(std::int64_t value) {
  if (value == 0) return {8, 0};
  if (value == 1) return {9, 0};
  if (value >= -128 && value <= 127) return {1, 1};
  if (value >= -32768 && value <= 32767) return {2, 2};
  if (value >= -8388608 && value <= 8388607) return {3, 3};
  if (value >= INT32_MIN && value <= INT32_MAX) return {4, 4};
  if (value >= -(std::int64_t{1} << 47) && value < (std::int64_t{1} << 47)) return {5, 6};
  return {6, 8};
}

// A row's columns in stored order: the key, then the other columns. The
// offset is a 64-bit unsigned number stored as SQLite's signed integer.
std::array<std::int64_t, 5> stored_columns(const SampleRow& row) {
  return {row.step_id, row.tile_index, row.index_in_tile, static_cast<std::int64_t>(row.offset_cycles),
          row.duration_cycles};
}

std::size_t record_size(const SampleRow& row) {
  std::size_t size = record_header_size;
  for (std::int64_t value : stored_columns(row)) size += integer_field(value).width;
  return size;
}

// Writes the record of `row` at `out`; returns its size.
std::size_t write_record(const SampleRow& row, std::uint8_t* out) {
  const auto columns = stored_columns(row);
  out[0] = record_header_size;
  std::uint8_t* body = out + record_header_size;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const IntegerField field = integer_field(columns[i]);
    out[1 + i] = field.type;
    const auto bits = static_cast<std::uint64_t>(columns[i]);
    for (int byte = field.width - 1; byte >= 0; --byte) *body++ = static_cast<std::uint8_t>(bits >> (8 * byte));
  }
  return static_cast<std::size_t>(body - out);
}

void put16(std::uint8_t* at, std::size_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}
std::uint32_t get16(const std::uint8_t* at) { return (std::uint32_t{at[0]} << 8) | at[1]; }
std::uint32_t get32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// Splits a level's entries into pages. An entry's cell takes `cell_size(i)`
// bytes of `room`. Each page takes entries while they fit; the entry that
// does not fit goes up to the parent as the key after the page, and the
// next page starts after it. `pages` receives [first, last) per page and
// `keys` the entries that went up. `count` entries of a leaf level are
// rows; those of an interior level are the keys between its children, and
// a page then also holds the child after its last cell.
template <typename CellSize>
void split_level(std::size_t count, std::size_t room, CellSize cell_size,
                 std::vector<PagePlan::Page>& pages, std::vector<std::size_t>& keys) {
  std::size_t first = 0;
  for (;;) {
    std::size_t used = 0, last = first;
    while (last < count && used + cell_size(last) <= room) used += cell_size(last++);
    if (last == count) {
      pages.push_back({0, first, last});
      return;
    }
    // Taking entry `last` up must leave something for the next page: a
    // leaf needs a row, an interior page a cell. Otherwise this page gives
    // up its last entry for the key.
    if (last + 1 == count) --last;
    pages.push_back({0, first, last});
    keys.push_back(last);
    first = last + 1;
  }
}

}  // namespace

std::vector<std::uint8_t> record_sizes(std::span<const SampleRow> rows) {
  std::vector<std::uint8_t> sizes(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) sizes[i] = static_cast<std::uint8_t>(record_size(rows[i]));
  return sizes;
}

PagePlan plan_pages(std::span<const std::uint8_t> record_sizes, std::uint32_t page_size, std::uint32_t usable_size,
                    std::uint32_t page_count, std::uint32_t root_page) {
  PagePlan plan;
  plan.page_count = page_count;
  if (record_sizes.empty()) return plan;
  const auto lock_page = static_cast<std::uint32_t>(lock_byte_offset / page_size + 1);
  const auto allocate = [&plan, lock_page] {
    if (++plan.page_count == lock_page) ++plan.page_count;
    return plan.page_count;
  };
  // A level of one page is the top: it goes into the root page.
  const auto number = [&](std::vector<PagePlan::Page>& pages) {
    if (pages.size() == 1) {
      pages[0].number = root_page;
      return;
    }
    for (auto& page : pages) page.number = allocate();
  };

  split_level(
      record_sizes.size(), usable_size - leaf_header_size,
      [&](std::size_t i) { return leaf_cell_overhead + record_sizes[i]; }, plan.leaves, plan.leaf_keys);
  number(plan.leaves);

  std::vector<std::uint32_t> children;
  for (const auto& leaf : plan.leaves) children.push_back(leaf.number);
  std::vector<std::size_t> keys = plan.leaf_keys;
  while (children.size() > 1) {
    PagePlan::Level& level = plan.interior.emplace_back();
    level.children = std::move(children);
    level.keys = std::move(keys);
    children.clear();
    keys.clear();
    std::vector<std::size_t> up;  // positions in level.keys
    split_level(
        level.keys.size(), usable_size - interior_header_size,
        [&](std::size_t i) { return interior_cell_overhead + record_sizes[level.keys[i]]; }, level.pages, up);
    number(level.pages);
    for (const auto& page : level.pages) children.push_back(page.number);
    for (std::size_t position : up) keys.push_back(level.keys[position]);
  }
  return plan;
}

namespace {

// The facts of the database file the pages depend on, from its header.
struct FileHeader {
  std::array<std::uint8_t, 100> bytes{};
  std::uint32_t page_size = 0;
  std::uint32_t usable_size = 0;
  std::uint32_t page_count = 0;
};

ExportError layout_error(const std::string& what) {
  return ExportError::database("unexpected database layout: " + what);
}

SqliteResult read_exactly(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(ExportError::write(errno));
    if (got == 0) return std::unexpected(layout_error("the file is shorter than its pages"));
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

SqliteResult write_exactly(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t put = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(ExportError::write(errno));
    data += put;
    size -= static_cast<std::size_t>(put);
    offset += static_cast<std::uint64_t>(put);
  }
  return {};
}

// The header of the file `fd`, whose size is `file_size`.
std::expected<FileHeader, ExportError> read_header(int fd, std::uint64_t file_size) {
  FileHeader header;
  if (auto done = read_exactly(fd, header.bytes.data(), header.bytes.size(), 0); !done)
    return std::unexpected(done.error());
  const std::uint8_t* bytes = header.bytes.data();
  if (std::memcmp(bytes, "SQLite format 3", 16) != 0) return std::unexpected(layout_error("not an SQLite database"));
  const std::uint32_t size_field = get16(bytes + 16);
  header.page_size = size_field == 1 ? 65536 : size_field;
  header.usable_size = header.page_size - bytes[20];
  if (header.page_size < 512 || (header.page_size & (header.page_size - 1)) != 0 || header.usable_size < 480)
    return std::unexpected(layout_error("page size"));
  if (get32(bytes + 44) != 4) return std::unexpected(layout_error("schema format"));
  if (get32(bytes + 52) != 0) return std::unexpected(layout_error("auto-vacuum"));
  header.page_count = static_cast<std::uint32_t>(file_size / header.page_size);
  // The header's page count is valid while its two change counters agree.
  if (get32(bytes + 24) != get32(bytes + 92) || get32(bytes + 28) != header.page_count ||
      file_size % header.page_size != 0)
    return std::unexpected(layout_error("page count"));
  return header;
}

std::uint64_t page_offset(const FileHeader& header, std::uint32_t number) {
  return std::uint64_t{number - 1} * header.page_size;
}

// Lays out a page (zeroed, page_size bytes) of `type` with `count` cells:
// their offsets in order after the page's header of `header_size` bytes,
// the cells from the end of the usable space down. `write_cell(i, out)`
// writes cell i at `out` (64 bytes of room) and returns its size.
template <typename WriteCell>
void fill_page(std::uint8_t* page, const FileHeader& header, std::uint8_t type, std::size_t header_size,
               std::size_t count, WriteCell write_cell) {
  std::size_t end = header.usable_size;
  std::uint8_t* pointer = page + header_size;
  std::array<std::uint8_t, 64> cell{};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = write_cell(i, cell.data());
    end -= size;
    std::memcpy(page + end, cell.data(), size);
    put16(pointer, end);
    pointer += 2;
  }
  page[0] = type;
  put16(page + 3, count);
  put16(page + 5, end & 0xffff);  // 65536, an empty page's, is written as 0
}

// A leaf of rows [first, last): each cell the record's size and the record.
void fill_leaf(std::uint8_t* page, const FileHeader& header, std::span<const SampleRow> rows,
               const PagePlan::Page& plan) {
  fill_page(page, header, leaf_page_type, leaf_header_size, plan.last - plan.first,
            [&](std::size_t i, std::uint8_t* cell) {
              const std::size_t size = write_record(rows[plan.first + i], cell + 1);
              cell[0] = static_cast<std::uint8_t>(size);
              return size + 1;
            });
}

// An interior page of `level`: each cell a left child, the record's size
// and the record; the right-most child in the header.
void fill_interior(std::uint8_t* page, const FileHeader& header, std::span<const SampleRow> rows,
                   const PagePlan::Level& level, const PagePlan::Page& plan) {
  fill_page(page, header, interior_page_type, interior_header_size, plan.last - plan.first,
            [&](std::size_t i, std::uint8_t* cell) {
              const std::size_t size = write_record(rows[level.keys[plan.first + i]], cell + 5);
              put32(cell, level.children[plan.first + i]);
              cell[4] = static_cast<std::uint8_t>(size);
              return size + 5;
            });
  put32(page + 8, level.children[plan.last]);
}

// Writes pages in runs of consecutive numbers, a buffer of runs at a time.
class PageWriter {
 public:
  PageWriter(int fd, const FileHeader& header) : fd_(fd), header_(header) {}

  // A zeroed page to fill, to be written as page `number`.
  std::expected<std::uint8_t*, ExportError> next(std::uint32_t number) {
    if (!buffer_.empty() && (number != first_ + pages_ || pages_ == batch_pages)) {
      if (auto done = flush(); !done) return std::unexpected(done.error());
    }
    if (pages_ == 0) {
      first_ = number;
      buffer_.assign(std::size_t{batch_pages} * header_.page_size, 0);
    }
    return buffer_.data() + std::size_t{pages_++} * header_.page_size;
  }

  SqliteResult flush() {
    if (pages_ == 0) return {};
    auto done = write_exactly(fd_, buffer_.data(), std::size_t{pages_} * header_.page_size,
                              page_offset(header_, first_));
    pages_ = 0;
    buffer_.clear();
    return done;
  }

 private:
  static constexpr std::uint32_t batch_pages = 64;
  int fd_;
  const FileHeader& header_;
  std::vector<std::uint8_t> buffer_;
  std::uint32_t first_ = 0, pages_ = 0;
};

}  // namespace

SqliteResult write_sample_pages(const std::filesystem::path& database, std::uint32_t root_page,
                                std::span<const SampleRow> rows) {
  tarn_support::OwnedFile file(::open(database.c_str(), O_RDWR | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(ExportError::write(errno));
  // An output that is not a regular file is written in place, and the one
  // SQLite can write to, /dev/null, keeps nothing to be filled.
  struct stat status{};
  if (::fstat(file.fd(), &status) != 0) return std::unexpected(ExportError::write(errno));
  if (!S_ISREG(status.st_mode)) return {};
  auto header = read_header(file.fd(), static_cast<std::uint64_t>(status.st_size));
  if (!header) return std::unexpected(header.error());
  if (root_page < 2 || root_page > header->page_count) return std::unexpected(layout_error("root page"));
  std::array<std::uint8_t, leaf_header_size> root{};
  if (auto done = read_exactly(file.fd(), root.data(), root.size(), page_offset(*header, root_page)); !done)
    return done;
  if (root[0] != leaf_page_type || get16(root.data() + 3) != 0)
    return std::unexpected(layout_error("the table is not empty"));
  if (rows.empty()) return {};

  const std::vector<std::uint8_t> sizes = record_sizes(rows);
  const PagePlan plan = plan_pages(sizes, header->page_size, header->usable_size, header->page_count, root_page);
  PageWriter writer(file.fd(), *header);
  for (const auto& leaf : plan.leaves) {
    auto page = writer.next(leaf.number);
    if (!page) return std::unexpected(page.error());
    fill_leaf(*page, *header, rows, leaf);
  }
  for (const auto& level : plan.interior)
    for (const auto& interior : level.pages) {
      auto page = writer.next(interior.number);
      if (!page) return std::unexpected(page.error());
      fill_interior(*page, *header, rows, level, interior);
    }
  if (auto done = writer.flush(); !done) return done;

  // The header: the new page count, valid under a new change counter, and
  // the library version that wrote it, as SQLite sets them on a commit.
  std::uint8_t* bytes = header->bytes.data();
  const std::uint32_t counter = get32(bytes + 24) + 1;
  put32(bytes + 24, counter);
  put32(bytes + 28, plan.page_count);
  put32(bytes + 92, counter);
  put32(bytes + 96, static_cast<std::uint32_t>(sqlite3_libversion_number()));
  if (::ftruncate(file.fd(), static_cast<off_t>(std::uint64_t{plan.page_count} * header->page_size)) != 0)
    return std::unexpected(ExportError::write(errno));
  if (auto done = write_exactly(file.fd(), bytes, header->bytes.size(), 0); !done) return done;
  if (const int failed = file.close(); failed != 0) return std::unexpected(ExportError::write(failed));
  return {};
}

}  // namespace tarn_profile::export_internal
