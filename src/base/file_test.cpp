#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testutil.h"

namespace tessolink::base {
namespace {

using namespace testutil;

class MkdirAllTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// Whatever the umask takes away, what MkdirAll makes gets the asked modes; what was there keeps its own.
TEST_F(MkdirAllTest, CreatesWithTheAskedModesWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    const std::string top = fmt::format("{}/u{:o}", dir_, mask);
    mode_t old = ::umask(mask);
    Error same = MkdirAll(top + "/a/b/c/", 0750);
    Error split = MkdirAll(top + "/p/q/leaf", 0750, 0755);
    ::umask(old);
    ASSERT_FALSE(same) << same.text();
    ASSERT_FALSE(split) << split.text();
    EXPECT_EQ(Mode(top), 0750);
    for (const char* p : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(Mode(top + p), 0750) << p;
    for (const char* p : {"/p", "/p/q"}) EXPECT_EQ(Mode(top + p), 0755) << p;
    EXPECT_EQ(Mode(top + "/p/q/leaf"), 0750);
  }
  // An existing directory is never changed, neither as the target nor as a parent.
  ASSERT_EQ(::mkdir((dir_ + "/keep").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir_ + "/keep").c_str(), 0711), 0);
  EXPECT_FALSE(MkdirAll(dir_ + "/keep", 0755));
  EXPECT_FALSE(MkdirAll(dir_ + "/keep/sub", 0750, 0755));
  EXPECT_EQ(Mode(dir_ + "/keep"), 0711);
  EXPECT_EQ(Mode(dir_ + "/keep/sub"), 0750);
  // Through a link to a directory.
  ASSERT_EQ(::symlink("keep", (dir_ + "/l").c_str()), 0);
  EXPECT_FALSE(MkdirAll(dir_ + "/l/d", 0700));
  EXPECT_EQ(Mode(dir_ + "/keep/d"), 0700);
  EXPECT_EQ(Mode(dir_ + "/keep"), 0711);
}

TEST_F(MkdirAllTest, NamesThePathThatFailed) {
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(MkdirAll(dir_ + "/file", 0700).text(), "mkdir " + dir_ + "/file: not a directory");
  EXPECT_EQ(MkdirAll(dir_ + "/file/sub/deeper", 0700).text(), "mkdir " + dir_ + "/file: not a directory");
  base::Error err = MkdirAll(dir_ + "/file/sub", 0700);
  EXPECT_EQ(err.sysErrno(), ENOTDIR);
}

// A pipe stands in for a file whose size is not known up front: the cap is kept while reading.
TEST(ReadAtMost, KeepsTheCapWhileReading) {
  struct Case {
    size_t written, max;
    bool tooLarge;
  };
  for (const Case& c : {Case{0, 4, false}, Case{4, 4, false}, Case{5, 4, true}, Case{3000, 4096, false},
                        Case{4097, 4096, true}}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string data(c.written, 'x');
    ASSERT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(p[1]);
    auto got = ReadAtMost(p[0], c.max);
    ::close(p[0]);
    if (c.tooLarge) {
      ASSERT_FALSE(got) << c.written;
      EXPECT_TRUE(Is(got.error(), ErrTooLarge));
    } else {
      ASSERT_TRUE(got) << c.written;
      EXPECT_EQ(*got, data);
    }
  }
  auto bad = ReadAtMost(-1, 10);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Is(bad.error(), ErrTooLarge));
  EXPECT_EQ(bad.error().sysErrno(), EBADF);
}

}  // namespace
}  // namespace tessolink::base
