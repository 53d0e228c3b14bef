// release_at_exit: a released value is moved in, stays alive, and is never
// destroyed, not even by the static destructors at the process's exit.
#include "release.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace tarn_support {
namespace {

TEST(ReleaseAtExit, KeepsTheMovedValueAlive) {
  auto shared = std::make_shared<int>(7);
  std::vector<std::shared_ptr<int>> holder{shared};
  release_at_exit(std::move(holder));
  EXPECT_TRUE(holder.empty()) << "the value is moved in, not copied";  // NOLINT: checking the move
  EXPECT_EQ(shared.use_count(), 2) << "the released copy is still alive";
}

// A value whose destructor would end the process with status 3.
struct MustNotBeDestroyed {
  bool armed = true;
  MustNotBeDestroyed() = default;
  MustNotBeDestroyed(MustNotBeDestroyed&& other) noexcept { other.armed = false; }
  ~MustNotBeDestroyed() {
    if (armed) _exit(3);
  }
};

TEST(ReleaseAtExitDeathTest, NeverDestroyedEvenAtExit) {
  EXPECT_EXIT(
      {
        release_at_exit(MustNotBeDestroyed{});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn_support
