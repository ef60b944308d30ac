// The check's reading of a file: its structure in one view, the data of a
// large stream left in the file and digested from there, a string that
// merely holds the stream keywords read in whole, and a file changed
// underneath noticed (a touch that changed nothing is no change).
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

// A one-page PDF whose page content is an 8 MiB stream, preceded by an
// object whose 200 KB string holds "stream", an end of line and, far
// after, "endstream".
struct Fixture {
  Bytes bytes;
  std::uint64_t data_at = 0, data_end = 0;
};

Fixture make_file() {
  constexpr std::size_t kData = 8u << 20;
  Fixture f;
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::uint64_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R /Note 5 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 4 0 R >>");
  offsets.push_back(out.size());
  out += "4 0 obj\n<< /Length " + std::to_string(kData) + " >>\nstream\n";
  f.data_at = out.size();
  for (std::size_t i = 0; i < kData; i += 8) {
    const std::uint64_t v = (i + 1) * 0x9E3779B97F4A7C15ull;
    out.append(reinterpret_cast<const char*>(&v), 8);
  }
  f.data_end = out.size();
  out += "\nendstream\nendobj\n";
  object("(a note: stream\n" + std::string(200000, 'a') + " endstream)");
  const std::uint64_t xref = out.size();
  out += "xref\n0 6\n0000000000 65535 f \n";
  char line[32];
  for (std::uint64_t o : offsets) {
    std::snprintf(line, sizeof line, "%010llu 00000 n \n", static_cast<unsigned long long>(o));
    out += line;
  }
  out += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  f.bytes.assign(out.begin(), out.end());
  return f;
}

class FileBytesTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/vl-file-bytes-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    path_ = name;
    ASSERT_EQ(::write(fd, fixture_.bytes.data(), fixture_.bytes.size()), static_cast<ssize_t>(fixture_.bytes.size()));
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
    auto bytes = FileBytes::open(fd);
    EXPECT_TRUE(bytes);
    return std::move(*bytes);
  }

  Fixture fixture_ = make_file();
  std::string path_;
};

TEST_F(FileBytesTest, HoldsTheStructureAndDigestsTheDataFromTheFile) {
  FileBytes bytes = open();
  const ByteView view = bytes.view();
  ASSERT_EQ(view.size(), fixture_.bytes.size());
  EXPECT_GT(bytes.left_out_bytes(), 7u << 20);
  // Every byte outside the stream's data is the file's, the note's string
  // (left out by the keywords at first) too.
  auto same = [&](std::uint64_t from, std::uint64_t to) {
    return std::memcmp(view.data() + from, fixture_.bytes.data() + from, to - from) == 0;
  };
  EXPECT_TRUE(same(0, fixture_.data_at + 4096));
  EXPECT_TRUE(same(fixture_.data_end - 4096, view.size()));
  // The signed ranges of a signature over all but a gap in the data.
  const std::uint64_t gap = fixture_.data_at + (3u << 20);
  const ByteView r1 = view.first(gap), r2 = view.subspan(gap + 1000);
  const ByteView f(fixture_.bytes);
  EXPECT_EQ(bytes.digest(DigestAlgorithm::Sha256, {r1, r2}),
            digest_parts(DigestAlgorithm::Sha256, {f.first(gap), f.subspan(gap + 1000)}));
  EXPECT_FALSE(bytes.changed());
}

TEST_F(FileBytesTest, AChangedFileIsNoticedAndATouchedOneIsNot) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path, const Fixture& f);
    bool changed;
  };
  const Case cases[] = {
      {"cut short", [](const std::string& path, const Fixture&) { ASSERT_EQ(::truncate(path.c_str(), 13u << 20 >> 2), 0); },
       true},
      {"64 KiB of zeros written in the stream's data",
       [](const std::string& path, const Fixture& f) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         const Bytes zeros(65536);
         ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(f.data_at + (4u << 20))), 65536);
         ::close(fd);
       },
       true},
      {"the same, the modification time put back",
       [](const std::string& path, const Fixture& f) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         const Bytes zeros(65536);
         ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(f.data_at + (4u << 20))), 65536);
         const timespec old[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::futimens(fd, old), 0);
         ::close(fd);
       },
       true},
      {"touched",
       [](const std::string& path, const Fixture&) {
         const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), now, 0), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    FileBytes bytes = open();
    const ByteView view = bytes.view();
    c.change(path_, fixture_);
    // The whole file digested after the change: read from the file where
    // the view leaves it out, and the change seen.
    const Bytes digest = bytes.digest(DigestAlgorithm::Sha256, {view});
    EXPECT_EQ(bytes.changed(), c.changed);
    if (!c.changed) {
      EXPECT_EQ(digest, digest_parts(DigestAlgorithm::Sha256, {ByteView(fixture_.bytes)}));
    }
  }
}

}  // namespace
}  // namespace vl
