// The one reader of a document's file: when a file counts as changed (a
// touch that changed no byte read does not, a rewrite with its modification
// time put back does), and the image of a PDF file that leaves the data of
// large streams in the file without ever hiding an object or a section.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <thread>
#include <atomic>

#include <gtest/gtest.h>

#include "core/files/sparse_file.hpp"
#include "core/pdf/pdf.hpp"

namespace vl {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ScratchFile {
 public:
  ScratchFile() {
    char name[] = "/tmp/vl-sparse-file-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  ~ScratchFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

  void write(const Bytes& bytes) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  void write_at(std::uint64_t at, const Bytes& bytes) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  void set_modified(timespec t) const {
    const timespec times[2] = {{0, UTIME_OMIT}, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  timespec modified() const {
    struct stat st{};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_mtim;
  }

 private:
  std::string path_;
};

Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = (i + 1) * 0x9E3779B97F4A7C15ull;
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  return out;
}

std::unique_ptr<SparseFile> open(const ScratchFile& file, SparseFile::Appends appends) {
  auto opened = SparseFile::open(file.path(), appends);
  EXPECT_TRUE(opened);
  return opened ? std::move(*opened) : nullptr;
}

// Each change is made after the first MiB was read; only what changes a
// byte that was read, or the size, counts.
TEST(SparseFile, ChangedOnlyWhenTheSizeOrTheBytesReadDiffer) {
  constexpr std::size_t kSize = 3u << 20;
  struct Case {
    const char* name;
    SparseFile::Appends appends;
    void (*change)(const ScratchFile& file);
    bool changed;
  };
  const Case cases[] = {
      {"nothing", SparseFile::Appends::change, [](const ScratchFile&) {}, false},
      {"touched", SparseFile::Appends::change,
       [](const ScratchFile& f) { f.set_modified({2000000000, 0}); }, false},
      {"the same bytes written again", SparseFile::Appends::change,
       [](const ScratchFile& f) {
         const Bytes all = pattern(kSize);
         f.write_at(100, Bytes(all.begin() + 100, all.begin() + 200));
       },
       false},
      {"other bytes where nothing was read", SparseFile::Appends::change,
       [](const ScratchFile& f) { f.write_at(2u << 20, Bytes(64, 'x')); }, false},
      {"other bytes where it was read", SparseFile::Appends::change,
       [](const ScratchFile& f) { f.write_at(4096, Bytes(64, 'x')); }, true},
      {"other bytes read, the modification time put back", SparseFile::Appends::change,
       [](const ScratchFile& f) {
         const timespec before = f.modified();
         f.write_at(4096, Bytes(64, 'x'));
         f.set_modified(before);
       },
       true},
      {"cut short", SparseFile::Appends::read_on,
       [](const ScratchFile& f) { ASSERT_EQ(::truncate(f.path().c_str(), 1u << 20), 0); }, true},
      {"appended to, appends read on", SparseFile::Appends::read_on,
       [](const ScratchFile& f) {
         const int fd = ::open(f.path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "%%EOF\n", 6), 6);
         ::close(fd);
       },
       false},
      {"appended to", SparseFile::Appends::change,
       [](const ScratchFile& f) {
         const int fd = ::open(f.path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "%%EOF\n", 6), 6);
         ::close(fd);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file;
    file.write(pattern(kSize));
    // Back-dated, so that a write within the same clock tick still moves it.
    file.set_modified({1000, 0});
    auto reader = open(file, c.appends);
    ASSERT_TRUE(reader);
    Bytes first(1u << 20);
    ASSERT_TRUE(reader->read(first.data(), first.size(), 0));
    c.change(file);
    EXPECT_EQ(reader->changed(), c.changed);
    // A read after it answers the same, and a changed file stays changed.
    Bytes later(4096);
    const bool read = reader->read(later.data(), later.size(), 1u << 20);
    EXPECT_EQ(read, !c.changed);
    EXPECT_EQ(reader->changed(), c.changed);
    if (!c.changed && c.name != std::string("nothing")) {
      EXPECT_NE(reader->seen(), reader->opened_as()) << "the times seen move on";
    }
  }
}

// A piece read twice must come back the same, whatever the times say.
TEST(SparseFile, APieceReadAgainWithOtherBytesIsAChange) {
  ScratchFile file;
  file.write(pattern(1u << 16));
  auto reader = open(file, SparseFile::Appends::change);
  ASSERT_TRUE(reader);
  const timespec before = file.modified();
  Bytes a(4096), b(4096);
  ASSERT_TRUE(reader->read(a.data(), a.size(), 8192));
  file.write_at(8192, Bytes(16, 'y'));
  // Times put back and the change time left to the clock's granularity:
  // the bytes themselves tell.
  file.set_modified(before);
  EXPECT_FALSE(reader->read(b.data(), b.size(), 8192));
  EXPECT_TRUE(reader->changed());
}

// A small PDF-shaped file: a stream of `data` bytes between its keywords.
struct Shape {
  Bytes bytes;
  std::uint64_t data_at = 0, data_end = 0;
};

Shape stream_file(const Bytes& data, std::string_view eol = "\n", std::size_t pad_to = 0) {
  Shape out;
  std::string head = "%PDF-1.7\n1 0 obj\n<< /Length " + std::to_string(data.size()) + " >>\n";
  // Padding puts the keyword where a test wants it (across a piece boundary).
  if (pad_to > head.size()) head += std::string(pad_to - head.size(), ' ');
  head += "stream";
  head += eol;
  out.bytes.assign(head.begin(), head.end());
  out.data_at = out.bytes.size();
  out.bytes.insert(out.bytes.end(), data.begin(), data.end());
  out.data_end = out.bytes.size();
  const std::string tail = "\nendstream\nendobj\n2 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 2 0 R >>\n%%EOF\n";
  out.bytes.insert(out.bytes.end(), tail.begin(), tail.end());
  return out;
}

Bytes with_text(Bytes data, std::size_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
  return data;
}

// `text` written at `at` of the whole file.
Shape with_text(Shape shape, std::size_t at, std::string_view text) {
  shape.bytes = with_text(std::move(shape.bytes), at, text);
  return shape;
}

// Documents open and close on several threads while the stamps of their
// files are asked for all along: every answer is the file's own stamp (none
// of the files changes), and nothing is held once every document closed.
TEST(ShownFiles, StampsHoldWhileDocumentsOpenAndCloseOnManyThreads) {
  ShownFiles shown;
  std::vector<std::unique_ptr<ScratchFile>> files;
  std::vector<VersionStamp> written;
  for (int i = 0; i < 6; ++i) {
    files.push_back(std::make_unique<ScratchFile>());
    files.back()->write(Bytes(1000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
    struct stat st{};
    ASSERT_EQ(::stat(files.back()->path().c_str(), &st), 0);
    written.push_back({static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000,
                       static_cast<std::uint64_t>(st.st_size)});
  }
  std::atomic<int> openers_left{4};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<SparseFile>> held;
      unsigned seed = static_cast<unsigned>(t) * 7919u + 1;
      for (int round = 0; round < 400; ++round) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t i = (seed >> 8) % files.size();
        auto opened = SparseFile::open(files[i]->path());
        if (!opened) continue;
        std::shared_ptr<SparseFile> file = std::move(*opened);
        Bytes head(100);
        file->read(head.data(), head.size(), 0);
        shown.add(file, files[i]->path());
        held.push_back(std::move(file));
        // Closed at random, some while others are still asked about.
        if ((seed >> 16) % 3 == 0) held.erase(held.begin() + static_cast<std::ptrdiff_t>((seed >> 4) % held.size()));
      }
      --openers_left;
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      std::size_t i = 0;
      while (openers_left.load() > 0) {
        auto stamp = shown.stamp_at(files[i]->path());
        if (!stamp || *stamp != written[i]) ++wrong;
        i = (i + 1) % files.size();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(shown.stamp_at(files[i]->path()), written[i]);
}

TEST(FileImage, LeavesOutOnlyTheDataOfLargeStreams) {
  constexpr std::size_t kData = 5u << 20;
  struct Case {
    const char* name;
    Shape shape;
    bool left_out;
  };
  const Case cases[] = {
      {"LF", stream_file(pattern(kData)), true},
      {"CR LF", stream_file(pattern(kData), "\r\n"), true},
      {"the keyword across two pieces", stream_file(pattern(kData), "\n", (1u << 20) - 3), true},
      {"small", stream_file(pattern(32u << 10)), false},
      {"an object header in the data", stream_file(with_text(pattern(kData), 3u << 20, "\n12 0 obj\n")), false},
      {"an object header across two pieces", with_text(stream_file(pattern(kData)), (1u << 20) - 6, " 7 0 obj <<"),
       false},
      {"a cross-reference keyword in the data", stream_file(with_text(pattern(kData), 2u << 20, "\nxref\n0 1\n")),
       false},
      {"startxref in the data", stream_file(with_text(pattern(kData), 2u << 20, "startxref\n99\n")), false},
      // No stream data (the keyword lacks its end of line): what follows
      // the dictionary is the object's text, left out as a run is and
      // read from the file when wanted.
      {"no end of line after the keyword", stream_file(pattern(kData), " "), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file;
    file.write(c.shape.bytes);
    auto reader = open(file, SparseFile::Appends::change);
    ASSERT_TRUE(reader);
    auto image = FileImage::read(*reader);
    ASSERT_TRUE(image);
    const auto view = image->view();
    ASSERT_EQ(view.size(), c.shape.bytes.size());
    std::uint64_t left_out = 0, at = 0;
    for (const FileImage::Extent& e : image->left_out()) {
      EXPECT_EQ(std::memcmp(view.data() + at, c.shape.bytes.data() + at, e.offset - at), 0);
      at = e.end();
      // A run of the object's text (the padding before "stream"), 4 KiB
      // from either end of it.
      if (e.between_objects) {
        EXPECT_TRUE(c.name == std::string_view("the keyword across two pieces") ||
                    c.name == std::string_view("no end of line after the keyword"));
        EXPECT_GE(e.offset, 4096u);
        EXPECT_LE(e.end(), c.shape.bytes.size() - 4096);
        continue;
      }
      // Inside the data, a margin from either end, and the rest as in the file.
      EXPECT_GE(e.offset, c.shape.data_at + 4096);
      EXPECT_LE(e.end(), c.shape.data_end - 4096);
      left_out += e.length;
    }
    EXPECT_EQ(std::memcmp(view.data() + at, c.shape.bytes.data() + at, view.size() - at), 0);
    if (c.left_out)
      EXPECT_GT(left_out, kData - (16u << 10));
    else
      EXPECT_EQ(left_out, 0u);
    // Read back in on request.
    ASSERT_TRUE(image->restore_all());
    EXPECT_TRUE(image->left_out().empty());
    EXPECT_EQ(std::memcmp(view.data(), c.shape.bytes.data(), view.size()), 0);
  }
}

TEST(FileImage, RestoresPartOfWhatWasLeftOut) {
  const Shape shape = stream_file(pattern(4u << 20));
  ScratchFile file;
  file.write(shape.bytes);
  auto reader = open(file, SparseFile::Appends::change);
  auto image = FileImage::read(*reader);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->left_out().size(), 1u);
  const FileImage::Extent whole = image->left_out().front();
  const std::uint64_t from = whole.offset + 10000, to = from + 300000;
  ASSERT_TRUE(image->restore(from, to));
  ASSERT_EQ(image->left_out().size(), 2u);
  EXPECT_EQ(image->left_out()[0].end(), from);
  EXPECT_EQ(image->left_out()[1].offset, to);
  EXPECT_EQ(std::memcmp(image->view().data() + from, shape.bytes.data() + from, to - from), 0);
}

// The file as a document's store reads it: each read remembered and the
// file looked at after it, as the engine's reader does.
class RememberedSource : public pdf::ByteSource {
 public:
  explicit RememberedSource(SparseFile& file) : file_(&file) {}
  std::uint64_t size() const override { return file_->size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return file_->read(out.data(), out.size(), offset) && !file_->changed();
  }

 private:
  SparseFile* file_;
};

// A store whose image gives back every byte after each read reads them
// again from the file under the rule: a touch that changed no byte reads
// on; bytes written since fail the read (the object is missing, the file
// changed), never read as the new bytes.
TEST(FileImage, BytesGivenBackAreReadAgainUnderTheChangedFileRule) {
  constexpr int kFillers = 30000;
  std::string text = "%PDF-1.7\n";
  std::vector<std::size_t> at;
  auto add = [&](int num, const std::string& body) {
    at.push_back(text.size());
    text += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(1, "<< /Type /Catalog /Pages 2 0 R >>");
  add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  add(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
  for (int i = 0; i < kFillers; ++i) add(4 + i, "<< /Filler " + std::to_string(100000 + i) + " /Pad (padding) >>");
  const std::size_t xref = text.size();
  text += "xref\n0 " + std::to_string(at.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : at) {
    const std::string o = std::to_string(offset);
    text += std::string(10 - o.size(), '0') + o + " 00000 n \n";
  }
  text += "trailer\n<< /Size " + std::to_string(at.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
          std::to_string(xref) + "\n%%EOF\n";
  ScratchFile file;
  file.write(Bytes(text.begin(), text.end()));
  auto reader = open(file, SparseFile::Appends::change);
  ASSERT_TRUE(reader);
  auto made = pdf::SparseImage::on_demand(std::make_shared<RememberedSource>(*reader));
  ASSERT_TRUE(made);
  made->hold_at_most(0);
  auto image = std::make_shared<pdf::SparseImage>(std::move(*made));
  const auto opened = pdf::parse_sparse_image(image);
  ASSERT_TRUE(opened) << opened.error().detail;
  const pdf::ObjectStore* store = &*opened;
  ASSERT_TRUE(store->objects.lazy());
  auto filler = [&](int i) -> std::optional<std::int64_t> {
    const pdf::PdfValue* v = store->find(pdf::ObjectRef{static_cast<std::uint32_t>(4 + i), 0});
    return v && v->as_dict() ? v->as_dict()->get_int("Filler") : std::nullopt;
  };
  EXPECT_EQ(filler(10), 100010);
  EXPECT_EQ(filler(kFillers - 1), 100000 + kFillers - 1);
  EXPECT_EQ(image->bytes_held(), 0u);

  // Touched: the bytes read again are the ones read before.
  timespec later = file.modified();
  later.tv_sec += 5;
  file.set_modified(later);
  EXPECT_EQ(filler(11), 100011);
  EXPECT_FALSE(reader->changed());

  // Another filler's number written over, at the start of the file.
  file.write_at(at[3 + 20] + text.substr(at[3 + 20]).find("100020"), Bytes{'9', '9', '9', '9', '9', '9'});
  EXPECT_EQ(filler(20), std::nullopt);
  EXPECT_TRUE(store->cannot_read(pdf::ObjectRef{4 + 20, 0}));
  EXPECT_TRUE(reader->changed());
}

}  // namespace
}  // namespace vl
