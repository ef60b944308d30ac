// A store read from a sparse image of its file: the structure in memory, the
// data of large streams left in the file. Each shape is read both ways and
// must give the same objects, the same stream bytes and the same written
// file; a file that stops reading while it is written makes the write fail.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "core/pdf/byte_source.hpp"
#include "tests/pdf/helpers.hpp"
#include "tests/pdf/shapes.hpp"

namespace vl::pdf {
namespace {

using test::bytes;
using test::quote;
using test::run;

// The file in memory, with reads counted and, once `failing` is set, failed.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (failing || offset > data_.size() || out.size() > data_.size() - offset) return false;
    std::memcpy(out.data(), data_.data() + offset, out.size());
    read_bytes += out.size();
    std::lock_guard lock(mutex_);
    reads_.emplace_back(offset, offset + out.size());
    return true;
  }
  // Whether any byte of [from, to) was read.
  bool read_any(std::uint64_t from, std::uint64_t to) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(reads_, [&](const auto& r) { return r.first < to && from < r.second; });
  }
  mutable std::atomic<bool> failing = false;
  mutable std::atomic<std::uint64_t> read_bytes = 0;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> reads_;  // [from, to) of each read
  std::string data_;
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// A one-page file drawing a 512 x 400 grey image of `data` (object 5).
std::string image_page(const std::string& data, const std::string& length = "") {
  const std::string image = "<< /Type /XObject /Subtype /Image /Width 512 /Height 400 /ColorSpace /DeviceGray "
                            "/BitsPerComponent 8 /Length " +
                            (length.empty() ? std::to_string(data.size()) : length) + " >>\nstream\n" + data +
                            "\nendstream";
  return shapes::classic(shapes::page_with_image(image), "/Root 1 0 R").bytes;
}

struct SparseShape {
  const char* what;
  std::string bytes;
  std::string password;
  bool leaves_data_in_file;  // some stream's data stays in the file
  bool parsed_whole = false;  // cross-reference data to mend: not read lazily
  bool leaves_between_in_file = false;  // bytes between objects stay there
};

// The image page with `text` written after object `after` ("endobj" and
// its end of line), its offsets counted with it.
std::string with_text_after(const std::string& pixels, int after, const std::string& text) {
  const std::string image = "<< /Type /XObject /Subtype /Image /Width 512 /Height 400 /ColorSpace /DeviceGray "
                            "/BitsPerComponent 8 /Length " + std::to_string(pixels.size()) + " >>\nstream\n" +
                            pixels + "\nendstream";
  auto bodies = shapes::page_with_image(image);
  for (auto& [num, body] : bodies)
    if (num == after) body += "\nendobj\n" + text;  // the generator's own "endobj" follows, stray
  return shapes::classic(bodies, "/Root 1 0 R").bytes;
}

std::string filled(std::size_t n, std::string_view alphabet, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = alphabet[gen() % alphabet.size()];
  return out;
}

std::vector<SparseShape> sparse_shapes(const test::TempDir& dir) {
  const std::string pixels = random_bytes(512 * 400, 7);
  const std::string plain = image_page(pixels);
  std::vector<SparseShape> out;
  out.push_back({"plain", plain, "", true});
  test::write_file(dir.path() / "plain.pdf", bytes(plain));
  auto through_qpdf = [&](const char* what, const std::string& args, const std::string& password, bool sparse) {
    const auto to = dir.path() / "qpdf.pdf";
    const auto r = run("qpdf " + args + " " + quote(dir.path() / "plain.pdf") + " " + quote(to));
    ASSERT_TRUE(r.status == 0 || r.status == 3) << what << ": " << r.output;
    out.push_back({what, test::text(test::read_file(to)), password, sparse});
  };
  through_qpdf("object streams", "--object-streams=generate", "", true);
  // An encrypted file's large data stays there too, decrypted as it is read.
  through_qpdf("AES-256", "--encrypt u o 256 --", "u", true);
  through_qpdf("AES-128", "--encrypt u o 128 --use-aes=y --", "u", true);
  through_qpdf("RC4-128", "--allow-weak-crypto --encrypt u o 128 --use-aes=n --", "u", true);

  // Data holding an object header is never left out.
  std::string with_header = pixels;
  std::memcpy(with_header.data() + 100000, "\n7 0 obj\n", 9);
  out.push_back({"data holding an object header", image_page(with_header), "", false});
  // Damage the parse mends: a /Length ten bytes short, a lost startxref.
  out.push_back({"a /Length ten bytes short", image_page(pixels, std::to_string(pixels.size() - 10)), "", false});
  std::string lost = plain;
  lost.replace(lost.rfind("startxref\n") + 10, 1, "9");
  out.push_back({"a startxref naming nothing", lost, "", false, true});
  // Offsets counted from a header after 600 bytes of something else.
  out.push_back({"bytes before the header", std::string(600, 'x') + "\n" + plain, "", true});
  // An update replacing the image: the first one's data belongs to no
  // object the store keeps, and is read in like any other byte.
  {
    std::string updated = plain;
    const std::string second = random_bytes(512 * 400, 8);
    const std::size_t at = updated.size();
    updated += "5 0 obj\n<< /Type /XObject /Subtype /Image /Width 512 /Height 400 /ColorSpace /DeviceGray "
               "/BitsPerComponent 8 /Length " +
               std::to_string(second.size()) + " >>\nstream\n" + second + "\nendstream\nendobj\n";
    const std::size_t xref = updated.size();
    char row[32];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", at);
    const std::size_t prev = std::stoul(plain.substr(plain.rfind("startxref\n") + 10));
    updated += "xref\n5 1\n" + std::string(row) + "trailer\n<< /Size 7 /Root 1 0 R /Prev " + std::to_string(prev) +
               " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    out.push_back({"an update replacing the image", updated, "", true});
  }
  // Bytes between objects that no parse reads stay in the file; where an
  // object runs into them (a string holding "endobj"), they are read in.
  constexpr std::size_t kBulk = 1u << 20;
  out.push_back({"a comment between objects", with_text_after(pixels, 1, "%" + std::string(kBulk, 'c') + "\n"), "",
                 true, false, true});
  out.push_back({"white space between objects", with_text_after(pixels, 2, filled(kBulk, " \r\n\t\f", 3)), "",
                 true, false, true});
  {
    std::string binary(256 - 128, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(128 + i);
    out.push_back({"bytes nothing refers to", with_text_after(pixels, 3, filled(kBulk, binary, 4) + "\n"), "", true,
                   false, true});
  }
  {
    const std::string string_object = "<< /Type /Catalog /Pages 2 0 R /Note (endobj" + std::string(kBulk, ' ') + "x) >>";
    auto bodies = shapes::page_with_image("<< /Length 4 >>\nstream\nabcd\nendstream");
    bodies[0].second = string_object;
    out.push_back({"a string holding endobj and white space", shapes::classic(bodies, "/Root 1 0 R").bytes, "", false});
  }
  out.push_back({"a comment after the end", plain + "%" + std::string(kBulk, 'c') + "\n", "", true});
  out.push_back({"bytes after the end", plain + filled(kBulk, "\x80\x81\xfe", 5), "", true});
  return out;
}

ParseOptions options_for(const SparseShape& shape) {
  ParseOptions options;
  if (!shape.password.empty()) options.password = shape.password;
  return options;
}

Bytes written(const ObjectStore& store) {
  VectorSink sink;
  auto ok = write_document_to(store, sink);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().detail);
  return std::move(sink.bytes);
}

// Every object of the store read from a sparse image (`sparse`) as the
// whole parse reads it, stream data read back from the file equal to the
// whole parse's; counts the streams whose data stays in the file and their
// bytes.
void expect_same_store(const ObjectStore& whole, const ObjectStore& sparse, std::size_t& left_in_file,
                       std::uint64_t& left_bytes) {
  ASSERT_EQ(sparse.objects.size(), whole.objects.size());
  for (const auto& [ref, value] : whole.objects) {
    const PdfValue* other = sparse.find(ref);
    ASSERT_TRUE(other) << ref.num;
    const PdfStream* s = value.as_stream();
    if (!s) {
      EXPECT_EQ(*other, value) << ref.num;
      continue;
    }
    const PdfStream* t = other->as_stream();
    ASSERT_TRUE(t) << ref.num;
    EXPECT_EQ(t->dict, s->dict) << ref.num;
    auto data = t->read_data();
    ASSERT_TRUE(data) << ref.num;
    EXPECT_TRUE(std::ranges::equal(*data, s->bytes())) << ref.num;
    if (!t->held()) {
      ++left_in_file;
      left_bytes += t->left_out;
      // Nothing takes the bytes not read for the stream's own.
      EXPECT_THROW((void)t->bytes(), StreamDataNotHeld);
      auto decoded = decode_stream(*t, 64u << 20);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, *decode_stream(*s, 64u << 20));
    }
  }
}

TEST(SparseReading, StoresReadAsTheWholeFileReads) {
  test::TempDir dir;
  for (const SparseShape& shape : sparse_shapes(dir)) {
    SCOPED_TRACE(shape.what);
    const Bytes file = bytes(shape.bytes);
    auto whole = parse_document(file, options_for(shape));
    ASSERT_TRUE(whole) << whole.error().detail;
    auto source = std::make_shared<MemorySource>(shape.bytes);
    auto image = SparseImage::read(source);
    ASSERT_TRUE(image);
    auto shared = std::make_shared<SparseImage>(std::move(*image));
    auto parsed = parse_sparse_image(shared, options_for(shape));
    ASSERT_TRUE(parsed) << parsed.error().detail;
    const std::uint64_t read_to_parse = source->read_bytes;
    // Read as a shared store is read: lazily, where the file needs no
    // mending.
    const ObjectStore* sparse = &*parsed;
    EXPECT_EQ(sparse->objects.lazy(), !shape.parsed_whole);
    EXPECT_EQ(sparse->ends_cleanly, whole->ends_cleanly);
    // A lazily read store notes what it mends as each object is read, not
    // at open.
    if (!sparse->objects.lazy()) {
      EXPECT_EQ(sparse->recovered, whole->recovered);
    }
    std::uint64_t between = 0;
    for (const SparseImage::Extent& e : shared->left_out())
      if (e.between_objects) between += e.length;
    EXPECT_EQ(between > 0, shape.leaves_between_in_file) << between;

    std::size_t left_in_file = 0;
    std::uint64_t left_bytes = 0;
    expect_same_store(*whole, *sparse, left_in_file, left_bytes);
    if (HasFatalFailure()) return;
    EXPECT_EQ(left_in_file > 0, shape.leaves_data_in_file);
    // Read once to find the streams, then all but what stays in the file
    // (each stream's first and last few KiB are read, and the first pass
    // reads 64 bytes again at each MiB).
    EXPECT_LE(read_to_parse, 2 * shape.bytes.size() - left_bytes - between + left_in_file * (16u << 10) +
                                 (shape.bytes.size() / (1u << 20) + 1) * 64);
    // The same file written, the data copied from the source; encrypted
    // files as their own protection keeps them.
    if (shape.password.empty()) {
      const Bytes out = written(*sparse);
      EXPECT_EQ(out, written(*whole));
      test::write_file(dir.path() / "out.pdf", out);
      const auto check = run("qpdf --check " + quote(dir.path() / "out.pdf"));
      EXPECT_EQ(check.status, 0) << check.output;
    }
  }
}

// A one-page file whose image (object 5) has `data`, the /Length
// `length` (its size when empty) and `eol` before "endstream"; `more`
// objects from 7 on.
std::string big_image_page(const std::string& data, const std::string& length = "", const std::string& eol = "\n",
                           const std::vector<std::string>& more = {}, const std::string& catalog_extra = "") {
  auto bodies = shapes::page_with_image("<< /Type /XObject /Subtype /Image /Width 2048 /Height " +
                                        std::to_string(data.size() / 2048) +
                                        " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                                        (length.empty() ? std::to_string(data.size()) : length) + " >>\nstream\n" +
                                        data + eol + "endstream");
  bodies[0].second = "<< /Type /Catalog /Pages 2 0 R" + catalog_extra + " >>";
  for (std::size_t i = 0; i < more.size(); ++i) bodies.emplace_back(static_cast<int>(7 + i), more[i]);
  return shapes::classic(bodies, "/Root 1 0 R").bytes;
}

// The viewer's image skips the data of a large stream by its /Length where
// "endstream" follows there: that data is never read at open, and the store
// still reads as the whole file reads, whatever the data holds (an object
// header, "xref", "endstream" itself) and whatever the file needs mended.
// Any other /Length, or a dictionary the window does not hold from its
// object header on, has the data read and searched as before.
TEST(SparseReading, LargeDataSkippedByItsLengthReadsAsTheWholeFile) {
  constexpr std::size_t kData = 3u << 20;
  const std::string data = random_bytes(kData, 11);
  struct Case {
    const char* what;
    std::string file;
    int skipped;        // large streams whose data is left out unread (0: searched)
    bool parsed_whole;  // not read lazily
  };
  std::vector<Case> cases;
  cases.push_back({"a direct /Length, LF", big_image_page(data), 1, false});
  cases.push_back({"a direct /Length, CR LF", big_image_page(data, "", "\r\n"), 1, false});
  cases.push_back({"a direct /Length, CR", big_image_page(data, "", "\r"), 1, false});
  cases.push_back({"endstream without an end of line", big_image_page(data, "", ""), 1, false});
  cases.push_back({"a /Length ten bytes short", big_image_page(data, std::to_string(kData - 10)), 0, false});
  cases.push_back({"a /Length ten bytes long", big_image_page(data, std::to_string(kData + 10)), 0, false});
  cases.push_back({"a /Length past the end", big_image_page(data, std::to_string(kData * 4)), 0, false});
  cases.push_back({"a negative /Length", big_image_page(data, "-5"), 0, false});
  cases.push_back({"an indirect /Length", big_image_page(data, "7 0 R", "\n", {std::to_string(kData)}), 0, false});
  cases.push_back({"a real /Length", big_image_page(data, std::to_string(kData) + ".0"), 0, false});
  {
    std::string early = data;
    early.replace(kData / 2, 11, "\nendstream\n");
    cases.push_back({"data holding endstream before its end", big_image_page(early), 1, false});
  }
  std::string structure = data;
  const std::string inside = "\n7 0 obj\n<< /Inside true >>\nendobj\n";
  const std::size_t inside_at = kData / 3;
  structure.replace(inside_at, inside.size(), inside);
  structure.replace(kData / 2, 10, "\nxref\n0 1\n");
  {
    const std::string sound = big_image_page(structure, "", "\n", {"<< /Outside true >>"});
    cases.push_back({"data holding an object and xref", sound, 1, false});
    std::string lost = sound;
    lost.replace(lost.rfind("startxref\n") + 10, 1, "9");
    cases.push_back({"data holding an object and xref, startxref lost", lost, 1, true});
    // The cross-reference table places object 7 inside the data.
    const std::size_t listed = sound.find("7 0 obj\n<< /Outside");
    const std::size_t placed = sound.find(inside) + 1;
    char row[32], moved[32];
    std::snprintf(row, sizeof row, "%010zu 00000 n", listed);
    std::snprintf(moved, sizeof moved, "%010zu 00000 n", placed);
    std::string into = sound;
    const std::size_t at = into.rfind(row);
    ASSERT_NE(at, std::string::npos);
    into.replace(at, std::strlen(moved), moved);
    // Its header lies in bytes left out, so the store is parsed whole,
    // which reads them in (the image searched throughout kept the data).
    cases.push_back({"an object the table places inside the data", into, 1, true});
  }
  {
    // Object 5's header 100 bytes before the first MiB ends, its "stream"
    // after it: the second window begins after the header.
    const std::size_t header = big_image_page(data).find("5 0 obj");
    const std::size_t pad = (1u << 20) - 100 - header - std::strlen(" /Pad ()");
    const std::string split = big_image_page(data, "", "\n", {}, " /Pad (" + std::string(pad, 'p') + ")");
    ASSERT_EQ(split.find("5 0 obj"), (1u << 20) - 100);
    cases.push_back({"a dictionary across the first window's end", split, 0, false});
  }
  {
    const std::string second = random_bytes(kData, 12);
    cases.push_back({"two large streams back to back",
                     big_image_page(data, "", "\n",
                                    {"<< /Length " + std::to_string(second.size()) + " >>\nstream\n" + second +
                                     "\nendstream"}),
                     2, false});
  }

  {
    // Skipped inside the window the search reads after the first.
    const std::string small = random_bytes(256u << 10, 13);
    cases.push_back({"a 256 KiB stream after a large one",
                     big_image_page(data, "", "\n",
                                    {"<< /Length " + std::to_string(small.size()) + " >>\nstream\n" + small +
                                     "\r\nendstream"}),
                     1, false});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = bytes(c.file);
    auto whole = parse_document(file);
    ASSERT_TRUE(whole) << whole.error().detail;
    auto source = std::make_shared<MemorySource>(c.file);
    auto image = SparseImage::read(source, 64u << 10, nullptr, {}, true);
    ASSERT_TRUE(image);
    const std::uint64_t read_by_image = source->read_bytes;
    std::uint64_t left = 0;
    for (const SparseImage::Extent& e : image->left_out()) left += e.length;
    if (c.skipped) {
      // Past the window in which its data begins, nothing of a large
      // stream's data is read.
      int unread = 0;
      for (const SparseImage::Extent& e : image->left_out())
        if (!e.between_objects && e.length > (2u << 20) && !source->read_any(e.offset + (1u << 20), e.end())) ++unread;
      EXPECT_EQ(unread, c.skipped);
    } else {
      // Every byte to search the file, then all but what is left out.
      EXPECT_GE(read_by_image, 2 * c.file.size() - left);
    }
    auto shared = std::make_shared<SparseImage>(std::move(*image));
    auto parsed = parse_sparse_image(shared);
    ASSERT_TRUE(parsed) << parsed.error().detail;
    EXPECT_EQ(parsed->objects.lazy(), !c.parsed_whole);
    EXPECT_EQ(parsed->ends_cleanly, whole->ends_cleanly);
    if (!parsed->objects.lazy()) {
      EXPECT_EQ(parsed->recovered, whole->recovered);
    }
    std::size_t left_in_file = 0;
    std::uint64_t left_bytes = 0;
    expect_same_store(*whole, *parsed, left_in_file, left_bytes);
    if (HasFatalFailure()) return;
    EXPECT_EQ(written(*parsed), written(*whole));
  }
}

// A file that stops reading while it is written (cut short, changed, a
// reader that fails) ends the write with an error and no more than the bytes
// before the stream; decoding fails the same way.
TEST(SparseReading, ASourceThatFailsMidSaveFailsTheSave) {
  const std::string file = image_page(random_bytes(512 * 400, 9));
  auto source = std::make_shared<MemorySource>(file);
  auto image = SparseImage::read(source);
  ASSERT_TRUE(image);
  auto store = parse_sparse_image(std::make_shared<SparseImage>(std::move(*image)));
  ASSERT_TRUE(store);
  const PdfStream* big = store->find({5, 0})->as_stream();
  ASSERT_TRUE(big && !big->held());
  source->failing = true;
  VectorSink sink;
  auto ok = write_document_to(*store, sink);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().code, ErrorCode::file_unreadable);
  EXPECT_LT(sink.bytes.size(), 512u * 400);
  EXPECT_FALSE(decode_stream(*big, 1u << 20));
  ObjectStore copy = *store;
  EXPECT_FALSE(read_in_left_out(copy));
  // Read again, the same store writes.
  source->failing = false;
  EXPECT_TRUE(write_document_to(*store, sink));
}

}  // namespace
}  // namespace vl::pdf
