// The production factories' own rule: which dead-letter drivers exist.
#include "wiring/factories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ferrolt::wiring {
namespace {

TEST(ProdFactories, DeadLetterDrivers) {
  const std::string dir = ::testing::TempDir() + "wiring_dlq";
  struct Case {
    std::string driver;
    std::string want_error;  // empty: a file store over dir
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"file", ""},
      {"kafka", "unknown deadletter driver \"kafka\", want file"},
      {"File", "unknown deadletter driver \"File\", want file"},
      {"file ", "unknown deadletter driver \"file \", want file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("driver \"" + tc.driver + "\"");
    std::filesystem::remove_all(dir);
    auto store = prodFactories().NewDeadLetter({.Driver = tc.driver, .Path = dir});
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().Text(), tc.want_error);
      EXPECT_FALSE(std::filesystem::exists(dir)) << "a refused driver touched the disk";
      continue;
    }
    ASSERT_TRUE(store) << store.error().Text();
    // The directory comes with the first preparation for recording, so a
    // store opened only to be read leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_TRUE((*store)->Init(base::Background()));
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE((*store)->Close(base::Background()));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferrolt::wiring
