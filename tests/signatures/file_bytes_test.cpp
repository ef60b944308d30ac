// The check's view of a file: the bytes it reads are the file's wherever
// they are read (again after being dropped), and a file changed underneath
// is noticed rather than read as if it were whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/signatures/signatures.hpp"

namespace vl {
namespace {

class FileBytesTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char name[] = "/tmp/vl-file-bytes-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    path_ = name;
    // 40 MiB of a pattern no two pieces share, so a piece put in the wrong
    // place shows.
    content_.resize(40u << 20);
    for (std::size_t i = 0; i < content_.size(); i += 8) {
      const std::uint64_t v = i * 0x9E3779B97F4A7C15ull;
      std::memcpy(content_.data() + i, &v, 8);
    }
    ASSERT_EQ(::write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    // Back-dated, so that a rewrite within the same clock tick still
    // changes the time.
    const timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::futimens(fd, old), 0);
    ::close(fd);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  FileBytes open() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto bytes = FileBytes::open(fd, GetParam());
    EXPECT_TRUE(bytes);
    return std::move(*bytes);
  }
  // The paged form is not on offer everywhere (a sandbox may forbid user
  // fault handling); the whole read stands in for it there.
  bool unavailable(const FileBytes& bytes) const { return GetParam() && !bytes.paged();
  }

  std::string path_;
  Bytes content_;
};

TEST_P(FileBytesTest, ReadsTheFileAnywhereAndAgainAfterPiecesAreDropped) {
  FileBytes bytes = open();
  if (unavailable(bytes)) GTEST_SKIP() << "no user fault handling here";
  const ByteView view = bytes.view();
  ASSERT_EQ(view.size(), content_.size());
  // Twice through, the second time back to front: beyond the 8 MiB held,
  // the first pieces are gone by then and are read again.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < view.size(); k += 4096) {
      const std::size_t i = pass == 0 ? k : view.size() - 4096 - k;
      ASSERT_EQ(std::memcmp(view.data() + i, content_.data() + i, 4096), 0) << "at " << i;
    }
  }
  // A read across a piece boundary.
  EXPECT_EQ(std::memcmp(view.data() + (1u << 20) - 3, content_.data() + (1u << 20) - 3, 6), 0);
  EXPECT_FALSE(bytes.changed());
  if (GetParam()) EXPECT_GT(bytes.pieces_read(), 40u);  // some were read twice
}

TEST_P(FileBytesTest, AFileChangedUnderneathIsNoticed) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
  };
  const Case cases[] = {
      {"cut to a third", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 13u << 20), 0); }},
      {"64 KiB of zeros written in place",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         const Bytes zeros(65536);
         ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 20u << 20), 65536);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FileBytes bytes = open();
    if (unavailable(bytes)) GTEST_SKIP() << "no user fault handling here";
    const ByteView view = bytes.view();
    EXPECT_EQ(view[0], content_[0]);
    c.change(path_);
    // Paged, the later piece is read after the change, and the change is
    // seen at that read; read whole, at the look after.
    volatile std::uint8_t later = view[(20u << 20) + 7];
    (void)later;
    EXPECT_TRUE(bytes.changed());
    TearDown();
  }
}

INSTANTIATE_TEST_SUITE_P(PagedAndWhole, FileBytesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "paged" : "whole"; });

}  // namespace
}  // namespace vl
