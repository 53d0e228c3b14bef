/*
 * Checks that pieces_in_order produces the same text with one thread or two, keeps within its
 * window, and ends early on a refusal or an exception. Each test builds a PieceWork from lambdas
 * and judges the run by what they record and by the returned count or the exception. The `make`
 * lambdas can run on both threads at once, so the counters they change are atomic; takes never
 * overlap, so `take` may append to plain containers.
 */
#include "ordered_pieces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarn_support {
namespace {

// Pieces of uneven cost, so that the two workers finish out of order.
void make_piece(std::size_t piece, std::string& text) {
  // Pieces 3, 10, 17 and so on take at least 300 microseconds, which lets the other worker get
  // ahead. Lengths differ too: piece 8 gives `8...` and a newline.
  if (piece % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(300));
  text.append(std::to_string(piece)).append(piece % 5, '.').push_back('\n');
}

std::string expected_output(std::size_t count) {
  std::string all;
  for (std::size_t piece = 0; piece < count; ++piece) make_piece(piece, all);
  return all;
}

TEST(PiecesInOrder, OutputIsThatOfOneThreadForAnyCountAndWindow) {
  for (bool two : {false, true}) {
    for (std::size_t count : {0uz, 1uz, 2uz, 5uz, 200uz}) {
      // With two threads a window of 1 is raised to 2, and counts of 0 and 1 are done on the
      // calling thread alone.
      for (std::size_t window : {1uz, 2uz, 6uz}) {
        SCOPED_TRACE(testing::Message() << "two=" << two << " count=" << count << " window=" << window);
        std::string output;
        std::atomic<int> by_worker[2] = {0, 0};
        std::atomic<bool> in_take = false;
        const PieceWork work{
            .make = [&](unsigned worker, std::size_t piece, std::string& text) {
              EXPECT_TRUE(text.empty());
              ++by_worker[worker];
              make_piece(piece, text);
            },
            .take = [&](std::string_view text) {
              // Takes come from either thread but never overlap.
              EXPECT_FALSE(in_take.exchange(true));
              if (text.size() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
              output.append(text);
              in_take = false;
              return true;
            }};
        EXPECT_EQ(pieces_in_order(count, two, work, window), count);
        EXPECT_EQ(output, expected_output(count));
        EXPECT_EQ(by_worker[0] + by_worker[1], static_cast<int>(count));
        if (!two) {
          EXPECT_EQ(by_worker[1].load(), 0);
        }
      }
    }
  }
}

TEST(PiecesInOrder, MakesNoMoreThanTheWindowAheadOfTheTaker) {
  std::atomic<std::size_t> taken = 0;
  std::atomic<std::size_t> furthest_ahead = 0;
  const PieceWork work{
      .make = [&](unsigned, std::size_t piece, std::string& text) {
        // `taken` rises inside `take`, before the ring moves `next_to_take_` on, so it is never
        // behind it and `ahead` is at most 3 for a window of 4. A piece is made before it is
        // taken, so the subtraction cannot wrap.
        const std::size_t ahead = piece - taken.load();
        // Raises the maximum: a failed exchange reloads `seen`, and the loop ends once this value
        // is stored or one at least as large is found.
        for (std::size_t seen = furthest_ahead.load(); ahead > seen && !furthest_ahead.compare_exchange_weak(seen, ahead);) {
        }
        text = "x";
      },
      .take = [&](std::string_view) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++taken;
        return true;
      }};
  EXPECT_EQ(pieces_in_order(100, true, work, 4), 100u);
  EXPECT_LT(furthest_ahead.load(), 4u);
}

TEST(PiecesInOrder, StopsWhenTheTakerRefuses) {
  for (bool two : {false, true}) {
    SCOPED_TRACE(two);
    std::vector<std::size_t> seen;
    const PieceWork work{.make = [](unsigned, std::size_t piece, std::string& text) { text = std::to_string(piece); },
                         .take = [&](std::string_view text) {
                           seen.push_back(std::stoul(std::string(text)));
                           // The tenth take returns false: it is recorded in `seen` but not
                           // counted, hence 9 returned and 10 seen.
                           return seen.size() < 10;
                         }};
    EXPECT_EQ(pieces_in_order(1000, two, work), 9u);
    ASSERT_EQ(seen.size(), 10u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
  }
}

TEST(PiecesInOrder, ExceptionsOfMakerOrTakerReachTheCaller) {
  for (bool two : {false, true}) {
    SCOPED_TRACE(two);
    const PieceWork bad_maker{.make = [](unsigned, std::size_t piece, std::string&) {
                                if (piece == 40) throw std::runtime_error("piece 40");
                              },
                              .take = [](std::string_view) { return true; }};
    EXPECT_THROW(pieces_in_order(100, two, bad_maker), std::runtime_error);
    const PieceWork bad_taker{.make = [](unsigned, std::size_t, std::string& text) { text = "x"; },
                              .take = [](std::string_view) -> bool { throw std::runtime_error("full disk"); }};
    EXPECT_THROW(pieces_in_order(100, two, bad_taker), std::runtime_error);
  }
}

}  // namespace
}  // namespace tarn_support
