/*
 * Tests the notices code from file to widget: which paths are accepted, how bytes become text,
 * where lines break, and how the view and its model follow a new width. File cases work on real
 * entries in a temporary directory removed at the end of the test; the cleaning and wrapping
 * tables need no files. The view test shows a real widget, so it depends on a running Qt GUI
 * application.
 */
#include "gui/licenses/licenses.h"

#include <QAbstractItemModel>
#include <QListView>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tessolink::gui::licenses {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for the lifetime of one test and deletes it with everything inside.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tl-licenses-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so it needs a writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name, const std::string& bytes) const {
    const std::string p = (path_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(ReadNotices, AcceptsOnlyRegularFilesWithinTheCap) {
  TempDir d;
  const std::string exact(kMaxNoticesBytes, 'a');
  const std::string valid = d.file("valid.md", "# Notices\r\nzlib\tfree\n");
  const std::string atCap = d.file("cap.md", exact);
  const std::string overCap = d.file("over.md", exact + "a");
  const std::string link = d.path("link.md");
  // The link leads to an acceptable file, so only its being a link can cause the refusal.
  ASSERT_EQ(::symlink(valid.c_str(), link.c_str()), 0);
  const std::string fifo = d.path("fifo.md");
  // Nobody opens the other end, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = d.path("dir.md");
  fs::create_directory(dir);

  auto text = readNotices(valid);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, QString("# Notices\nzlib    free\n"));

  text = readNotices(atCap);
  ASSERT_TRUE(text.has_value());
  // The content is ASCII, so characters and bytes are equal in number.
  EXPECT_EQ(text->size(), qsizetype(kMaxNoticesBytes));

  struct Case {
    const char* what;
    std::string path;
  };
  const Case refused[] = {
      {"one byte over the cap", overCap}, {"symbolic link to a valid file", link},
      {"FIFO (must not hang)", fifo},     {"directory", dir},
      {"missing", d.path("missing.md")},  {"empty path", ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(readNotices(c.path).has_value()) << c.what;
}

// Some literals are split in two, as in "\x7f" "b", because a hex escape would otherwise take the
// following letter as another digit.
TEST(CleanNotices, DropsControlsExpandsTabsAndMarksBadBytes) {
  struct Case {
    std::string in;
    QString want;
  };
  const Case cases[] = {
      {"a\r\nb\n", "a\nb\n"},
      {"\tx", "    x"},
      {"a\x01\x1f\x7f" "b", "ab"},
      {"c\xc2\x85" "d", "cd"},                           // U+0085, a C1 control
      {"x\xff" "y", QString("x\uFFFDy")},                // a byte never valid in UTF-8
      {"\xc0\xaf", QString("\uFFFD\uFFFD")},             // an overlong "/" is two bad bytes
      {"\xed\xa0\x80", QString("\uFFFD\uFFFD\uFFFD")},   // an encoded surrogate
      {"\xe2\x82", QString("\uFFFD\uFFFD")},             // cut short at the end
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", QString::fromUtf8("\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80")},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanNotices(c.in), c.want) << c.in;
}

// At 20 columns only spaces at positions 11 to 20 count. A space at position 5 is ignored, so the
// line is cut hard after 20 characters; one at position 12 is used. Where four spaces fill
// positions 16 to 19, the cut falls at 19 and three of them stay on the first line.
TEST(WrapLines, BreaksAtTheRightmostSpaceInTheRightHalfOrCutsHard) {
  const QString thirty(30, 'a');
  struct Case {
    const char* what;
    QString text;
    int cols;
    QStringList want;
  };
  const Case cases[] = {
      {"no space: hard cut", thirty, 20, {QString(20, 'a'), QString(10, 'a')}},
      {"space at or before half the width does not count", "aaaaa" + QString(" ") + QString(24, 'b'), 20,
       {"aaaaa " + QString(14, 'b'), QString(10, 'b')}},
      {"space in the right half", "aaaaaaaaaaaa bbbbbbbbbbbbbbb", 20, {"aaaaaaaaaaaa", "bbbbbbbbbbbbbbb"}},
      {"space exactly at the width", QString(20, 'a') + " b", 20, {QString(20, 'a'), "b"}},
      {"continuation loses its leading spaces", QString(16, 'a') + "    " + QString(8, 'b'), 20,
       {QString(16, 'a') + "   ", QString(8, 'b')}},
      {"source line keeps leading spaces, loses trailing ones", "  x  ", 20, {"  x"}},
      {"empty lines stay", "a\n\nb\n", 20, {"a", "", "b", ""}},
      {"code points, not UTF-16 units", QString::fromUtf8("\xf0\x9f\x98\x80").repeated(17), 16,
       {QString::fromUtf8("\xf0\x9f\x98\x80").repeated(16), QString::fromUtf8("\xf0\x9f\x98\x80")}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapLines(c.text, c.cols), c.want) << c.what;
}

TEST(NoticesView, WrapsAt80ThenFollowsItsWidthDownTo16Columns) {
  const QString text = QString(100, 'x') + "\nshort";
  // The view has no parent, so the test owns it.
  std::unique_ptr<NoticesView> v(newNoticesView(text));
  EXPECT_EQ(v->Columns(), 80);
  EXPECT_EQ(v->Lines(), (QStringList{QString(80, 'x'), QString(20, 'x'), "short"}));
  // The model stays the same object over every rewrap; only its rows change.
  QAbstractItemModel* m = v->List()->model();
  ASSERT_EQ(m->rowCount(), 3);
  EXPECT_EQ(m->data(m->index(2, 0)).toString(), "short");

  v->rewrap(3);
  EXPECT_EQ(v->Columns(), kMinColumns);
  EXPECT_EQ(m->rowCount(), 8);  // 100 = 6 × 16 + 4, then "short"

  v->resize(40, 300);  // narrower than the padding: still 16
  // Qt holds back the resize event of a hidden widget until it is shown, so the view reacts to the
  // width of 40 here.
  v->show();
  EXPECT_EQ(v->Columns(), kMinColumns);
  v->resize(1200, 300);
  // The exact count depends on the font, so only a lower bound is checked.
  EXPECT_GT(v->Columns(), 80);
  EXPECT_EQ(m->rowCount(), v->Lines().size());
  EXPECT_EQ(v->minimumSizeHint(), QSize(120, 160));
}

}  // namespace
}  // namespace tessolink::gui::licenses
