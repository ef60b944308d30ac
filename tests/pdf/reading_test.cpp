// One exact reading: the shapes other readers agree on are read as they read
// them (qpdf's raw stream data is the judge), whatever end of line, /Length
// or reference form a writer chose, and encryption entries held as objects.
#include <gtest/gtest.h>

#include "tests/pdf/helpers.hpp"
#include "tests/pdf/shapes.hpp"

namespace vl::pdf {
namespace {

using test::quote;
using test::run;

std::string qpdf_raw_stream(const std::filesystem::path& file, int num, const std::string& password = "") {
  auto r = run("(qpdf" + (password.empty() ? "" : " --password=" + password) + " --show-object=" + std::to_string(num) +
               " --raw-stream-data " + quote(file) + " 2>/dev/null)");
  return r.output;
}

std::string mutool_raw_stream(const std::filesystem::path& file, int num) {
  return run("(mutool show -be " + quote(file) + " " + std::to_string(num) + " 2>/dev/null)").output;
}

std::string model_stream(const ObjectStore& store, int num) {
  const PdfValue* v = store.find(ObjectRef{static_cast<std::uint32_t>(num), 0});
  const PdfStream* s = v ? v->as_stream() : nullptr;
  if (!s) return "<no stream>";
  return std::string(s->bytes().begin(), s->bytes().end());
}

TEST(Reading, StreamDataIsReadAsOtherReadersReadIt) {
  test::TempDir dir;
  for (const shapes::Shape& shape : shapes::stream_shapes()) {
    SCOPED_TRACE(shape.what);
    const auto path = dir / "stream.pdf";
    test::write_file(path, test::bytes(shape.bytes));
    auto store = parse_document(test::bytes(shape.bytes));
    ASSERT_TRUE(store) << store.error().detail;
    const std::string qpdf = qpdf_raw_stream(path, shape.stream);
    ASSERT_FALSE(qpdf.empty());
    EXPECT_EQ(model_stream(*store, shape.stream), qpdf);
    EXPECT_EQ(mutool_raw_stream(path, shape.stream), qpdf);  // the readers agree
    // The page's image decodes whole.
    const PdfValue* image = store->find(ObjectRef{static_cast<std::uint32_t>(shape.stream), 0});
    auto decoded = decode_stream(*image->as_stream(), 1 << 20);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 64u);
  }
}

TEST(Reading, EncryptionEntriesAreReadThroughReferences) {
  test::TempDir dir;
  const std::string source = shapes::stream_shapes()[0].bytes;
  test::write_file(dir / "plain.pdf", test::bytes(source));
  ASSERT_EQ(run("qpdf --encrypt u o 128 --use-aes=y -- --object-streams=disable " + quote(dir / "plain.pdf") + " " +
                quote(dir / "aes.pdf"))
                .status,
            0);
  const std::string encrypted = test::text(test::read_file(dir / "aes.pdf"));
  const std::pair<bool, bool> rows[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& [indirect_id, indirect_filters] : rows) {
    SCOPED_TRACE(indirect_id ? "/ID an object" : indirect_filters ? "/StmF and /StrF objects" : "/ID direct");
    const std::string shaped = shapes::with_indirect_encryption_entries(encrypted, indirect_id, indirect_filters);
    test::write_file(dir / "shaped.pdf", test::bytes(shaped));
    // Other readers take the file (qpdf only with a direct /ID).
    EXPECT_EQ(run("(pdftotext -upw u " + quote(dir / "shaped.pdf") + " - 2>/dev/null)").output, "Alpha\n\n\f");
    if (!indirect_id) {
      EXPECT_EQ(run("qpdf --check --password=u " + quote(dir / "shaped.pdf")).status, 0);
    }
    ParseOptions options;
    options.password = "u";
    auto store = parse_document(test::bytes(shaped), options);
    ASSERT_TRUE(store) << store.error().detail;
    ASSERT_TRUE(store->encryption);
    // Kept direct, so that a copy keeping the protection writes what it means.
    const PdfDict& dict = store->encryption->dictionary;
    ASSERT_NE(dict.get_dict("CF"), nullptr);
    ASSERT_NE(dict.get_dict("CF")->get_dict("StdCF"), nullptr);
    EXPECT_EQ(dict.get_int("Length"), 128);
    ASSERT_NE(dict.get_name("StmF"), nullptr);
    EXPECT_EQ(*dict.get_name("StmF"), "StdCF");
    ASSERT_NE(dict.get_name("StrF"), nullptr);
    EXPECT_EQ(*dict.get_name("StrF"), "StdCF");
    ASSERT_NE(store->trailer.get_array("ID"), nullptr);
    // AES, not RC4: the content and the image read as the unencrypted
    // source holds them.
    // (qpdf numbered the objects anew: they are found from the page.)
    const std::string plain = test::text(test::read_file(dir / "plain.pdf"));
    auto source = parse_document(test::bytes(plain));
    ASSERT_TRUE(source);
    ASSERT_EQ(store->page_list().size(), 1u);
    const PdfDict* page = store->object_dict(store->page_list()[0]);
    const ObjectRef contents = *page->get("Contents")->as_ref();
    const ObjectRef image =
        *store->resolve_dict(*store->resolve_dict(*page->get("Resources"))->get("XObject"))->get("Im1")->as_ref();
    auto decoded = decode_stream(*store->find(contents)->as_stream(), 1 << 20);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(test::text(*decoded), model_stream(*source, 4));
    EXPECT_EQ(model_stream(*store, static_cast<int>(image.num)), model_stream(*source, 5));
    if (!indirect_id) {
      EXPECT_EQ(model_stream(*store, static_cast<int>(image.num)),
                qpdf_raw_stream(dir / "shaped.pdf", static_cast<int>(image.num), "u"));
    }
  }
}

TEST(Reading, PageTreeKidsNamedWithAnotherGenerationAreThePages) {
  auto store = parse_document(test::bytes(shapes::kids_with_other_generation()));
  ASSERT_TRUE(store) << store.error().detail;
  const std::vector<ObjectRef> pages = store->page_list();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], (ObjectRef{3, 0}));
  EXPECT_EQ(pages[2], (ObjectRef{7, 0}));
  // A repair, and said so.
  EXPECT_TRUE(store->recovered);
  bool noted = false;
  for (const auto& r : store->repairs) noted = noted || r.what.find("page tree kid 3 1 R names object 3 0") != std::string::npos;
  EXPECT_TRUE(noted);
}

TEST(Reading, DamagedCrossReferenceDataKeepsWhatOtherReadersFind) {
  test::TempDir dir;
  for (const shapes::Shape& shape : shapes::damaged_shapes()) {
    SCOPED_TRACE(shape.what);
    const auto path = dir / "damaged.pdf";
    test::write_file(path, test::bytes(shape.bytes));
    auto store = parse_document(test::bytes(shape.bytes));
    ASSERT_TRUE(store) << store.error().detail;
    EXPECT_TRUE(store->recovered);
    ASSERT_EQ(store->page_list().size(), 1u);
    // As the viewer's repair reads it, and poppler's; qpdf's reconstruction
    // still trusts the damaged table's free entry (the only difference).
    EXPECT_EQ(model_stream(*store, shape.stream), mutool_raw_stream(path, shape.stream));
    const std::string qpdf = qpdf_raw_stream(path, shape.stream);
    if (qpdf != "null\n") {
      EXPECT_EQ(model_stream(*store, shape.stream), qpdf);
    }
    EXPECT_EQ(run("(pdfimages -list " + quote(path) + " 2>/dev/null | grep -c image)").output, "1\n");
  }
}

// A byte that is no hexadecimal digit in the second /ID string, in a
// cross-reference stream or a trailer: poppler and MuPDF skip it and decrypt
// the file. Read as an error, it took the dictionary it stood in, /Encrypt
// with it, and the file's streams stayed encrypted. The byte is skipped, and
// the repair says where.
TEST(Reading, AStrayByteInAnIdStringKeepsTheEncryption) {
  test::TempDir dir;
  const std::string source = shapes::stream_shapes()[0].bytes;
  test::write_file(dir / "plain.pdf", test::bytes(source));
  auto plain = parse_document(test::bytes(source));
  ASSERT_TRUE(plain);
  for (const char* layout : {"generate", "disable"}) {
    SCOPED_TRACE(layout);
    ASSERT_EQ(run("qpdf --encrypt u o 128 --use-aes=y -- --object-streams=" + std::string(layout) + " " +
                  quote(dir / "plain.pdf") + " " + quote(dir / "aes.pdf"))
                  .status,
              0);
    std::string damaged = test::text(test::read_file(dir / "aes.pdf"));
    const std::size_t id = damaged.rfind("/ID [<");
    ASSERT_NE(id, std::string::npos);
    const std::size_t bad = damaged.find("><", id) + 2 + 5;
    damaged[bad] = 'x';
    test::write_file(dir / "damaged.pdf", test::bytes(damaged));
    EXPECT_EQ(run("(pdftotext -upw u " + quote(dir / "damaged.pdf") + " - 2>/dev/null)").output, "Alpha\n\n\f");

    ParseOptions options;
    options.password = "u";
    auto store = parse_document(test::bytes(damaged), options);
    ASSERT_TRUE(store) << store.error().detail;
    ASSERT_TRUE(store->encryption);
    ASSERT_EQ(store->page_list().size(), 1u);
    const PdfDict* page = store->object_dict(store->page_list()[0]);
    auto decoded = decode_stream(*store->find(*page->get("Contents")->as_ref())->as_stream(), 1 << 20);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(test::text(*decoded), model_stream(*plain, 4));
    // The first string, which the key is made from, reads as written.
    const PdfArray* ids = store->trailer.get_array("ID");
    ASSERT_TRUE(ids && ids->size() == 2);
    EXPECT_EQ((*ids)[0].as_string()->bytes.size(), 16u);
    bool noted = false;
    for (const auto& r : store->repairs) noted |= r.offset == bad;
    EXPECT_TRUE(noted);
  }
}

}  // namespace
}  // namespace vl::pdf
