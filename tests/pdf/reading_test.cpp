// One exact reading: the shapes other readers agree on are read as they read
// them (qpdf's raw stream data is the judge), whatever end of line, /Length
// or reference form a writer chose, and encryption entries held as objects.
#include <gtest/gtest.h>

#include "core/pdf/byte_source.hpp"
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

// A /Length object whose number is glued to "endobj" (a writer that left
// out the blank) is that number, as MuPDF reads it: the stream's data is
// what it says (qpdf reads a word and takes the data up to "endstream",
// the end of line before it too).
TEST(Reading, ANumberGluedToEndobjIsThatNumber) {
  test::TempDir dir;
  const std::string data = "BT /F1 12 Tf 20 50 Td (Alpha) Tj ET\n";
  std::vector<std::pair<int, std::string>> objects = {
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>"},
      {4, "<< /Length 5 0 R >>\nstream\n" + data + "\nendstream"},
      {5, std::to_string(data.size()) + "endobj"},
  };
  const std::string bytes = shapes::classic(objects, "/Root 1 0 R").bytes;
  const auto path = dir / "glued.pdf";
  test::write_file(path, test::bytes(bytes));
  auto store = parse_document(test::bytes(bytes));
  ASSERT_TRUE(store) << store.error().detail;
  const PdfValue* length = store->find(ObjectRef{5, 0});
  ASSERT_TRUE(length && length->as_int());
  EXPECT_EQ(*length->as_int(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(model_stream(*store, 4), data);
  EXPECT_EQ(mutool_raw_stream(path, 4), data);
}

// The keyword written twice: the data after the second, which ends where
// /Length says, is the stream's (qpdf and MuPDF take the second word as
// data and read on to "endstream", which an encrypted stream cannot
// survive). Where /Length does not end there, the first keyword holds.
TEST(Reading, AStreamKeywordWrittenTwiceIsReadPast) {
  const std::string data = "BT /F1 12 Tf 20 50 Td (Alpha) Tj ET";
  for (const auto& [between, length, read] :
       std::vector<std::tuple<std::string, std::size_t, std::string>>{
           {"stream\n", data.size(), data},
           {"stream  \r\n", data.size(), data},
           {"stream\n", data.size() + 7, "stream\n" + data},
           {"streams\n", data.size(), "streams\n" + data}}) {
    SCOPED_TRACE(between + std::to_string(length));
    const std::string bytes =
        shapes::classic({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                         {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                         {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>"},
                         {4, "<< /Length " + std::to_string(length) + " >> stream\n" + between + data + "\nendstream"}},
                        "/Root 1 0 R")
            .bytes;
    auto store = parse_document(test::bytes(bytes));
    ASSERT_TRUE(store) << store.error().detail;
    EXPECT_EQ(model_stream(*store, 4), read);
  }
}

// Table entries read the same whatever form a writer gave them: the
// 20-byte form with either end of line, and forms only the lexer reads
// (short numbers, a tab, a sign, a comment); an entry that is no entry
// (a word after "n", entries run together, a generation past 65535)
// leaves the table to be mended, as it always did.
TEST(Reading, TableEntriesReadTheSameInEveryForm) {
  const std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>",
                                           "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>", "(four)"};
  struct Case {
    const char* what;
    const char* row;  // printf form of offset, generation, kind
    bool reads;
  };
  const Case cases[] = {
      {"20 bytes, space LF", "%010zu %05d %c \n", true},
      {"20 bytes, CR LF", "%010zu %05d %c\r\n", true},
      {"LF alone", "%010zu %05d %c\n", true},
      {"short numbers", "%zu %d %c\n", true},
      {"a tab between", "%010zu\t%05d %c \n", true},
      {"a sign", "+%09zu %05d %c \n", true},
      {"a comment after", "%010zu %05d %c %% note\n", true},
      {"a word after the kind", "%010zu %05d %cx\n", false},
      {"entries run together", "%010zu %05d %c", false},
      {"a generation past 65535", "%010zu 9%04d %c \n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = "%PDF-1.7\n";
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      at.push_back(file.size());
      file += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const std::size_t xref = file.size();
    auto row = [&](std::size_t offset, int gen, char kind) {
      char text[64];
      snprintf(text, sizeof text, c.row, offset, gen, kind);
      return std::string(text);
    };
    file += "xref\n0 5\n" + row(0, 65535, 'f');
    for (std::size_t offset : at) file += row(offset, 0, 'n');
    file += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";

    auto index = read_xref_index(test::bytes(file));
    ASSERT_EQ(index.has_value(), c.reads);
    auto store = parse_document(test::bytes(file));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->recovered, !c.reads);
    EXPECT_EQ(store->page_list(), (std::vector<ObjectRef>{ObjectRef{3, 0}}));
    if (!c.reads) continue;
    ASSERT_EQ(index->objects.size(), at.size());
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(index->objects.at(static_cast<std::uint32_t>(i + 1)).offset, at[i]);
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


// A stream is file structure only where cross-reference data names it: a
// form or page content whose dictionary says /ObjStm or /XRef is content,
// read, decrypted and written as other readers read it (qpdf's decoded data
// the judge), by the whole parse and the lazily read store alike, while the
// object stream and cross-reference stream the file names stay structure.
// Encrypted copies are qpdf's, which encrypts such streams as content (and
// mutool decrypts them so; qpdf itself then reads a stream saying /XRef
// undecrypted), so their data is judged by the plain file's.
TEST(Reading, StreamsNoCrossReferenceDataNamesAreContent) {
  test::TempDir dir;
  struct Case {
    std::string what;
    std::string bytes;
    int stream;
    std::string password;
    std::string plain;
  };
  std::vector<Case> cases;
  int made = 0;
  for (const shapes::Shape& s : shapes::typed_stream_shapes()) {
    cases.push_back({s.what, s.bytes, s.stream, "", s.bytes});
    const auto plain = dir / ("typed-" + std::to_string(made++) + ".pdf");
    test::write_file(plain, test::bytes(s.bytes));
    for (const char* args : {"--encrypt u o 256 --", "--allow-weak-crypto --encrypt u o 128 --use-aes=n --"}) {
      const auto encrypted = dir / ("typed-" + std::to_string(made++) + ".pdf");
      ASSERT_EQ(run(std::string("qpdf ") + args + " " + quote(plain) + " " + quote(encrypted)).status, 0);
      cases.push_back({std::string(s.what) + ", " + args, test::text(test::read_file(encrypted)), s.stream, "u", s.bytes});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "typed.pdf";
    test::write_file(path, test::bytes(c.bytes));
    ParseOptions options;
    if (!c.password.empty()) options.password = c.password;
    auto whole = parse_document(test::bytes(c.bytes), options);
    ASSERT_TRUE(whole) << whole.error().detail;
    // The stream in question as the page names it (qpdf numbers the objects
    // of its copies anew): the form drawn (5) or the content (4).
    ASSERT_EQ(whole->page_list().size(), 1u);
    const PdfDict* page = whole->object_dict(whole->page_list()[0]);
    const PdfValue* named = c.stream == 4 ? page->get("Contents") : page->get_dict("Resources")->get_dict("XObject")->get("Im1");
    ASSERT_TRUE(named && named->as_ref());
    const std::uint32_t num = named->as_ref()->num;
    const auto plain = dir / "typed-plain.pdf";
    test::write_file(plain, test::bytes(c.plain));
    const std::string expected =
        run("qpdf --show-object=" + std::to_string(c.stream) + " --filtered-stream-data " + quote(plain)).output;
    ASSERT_FALSE(expected.empty());
    auto image = SparseImage::on_demand(std::make_shared<test::BytesSource>(test::bytes(c.bytes)));
    ASSERT_TRUE(image);
    auto lazy = parse_sparse_image(std::make_shared<SparseImage>(std::move(*image)), options);
    ASSERT_TRUE(lazy) << lazy.error().detail;
    const bool names_structure = c.bytes.find("/Type /XRef /Size 10 /W [1 4 2] /Root") != std::string::npos;
    for (const ObjectStore* store : {&*whole, &*lazy}) {
      const PdfValue* value = store->find(ObjectRef{num, 0});
      ASSERT_TRUE(value && value->as_stream());
      auto decoded = decode_stream(*value->as_stream(), 1 << 20);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(test::text(*decoded), expected);
      // What the file names as structure is none of the document's objects.
      if (names_structure) {
        EXPECT_EQ(store->find(ObjectRef{8, 0}), nullptr);
        EXPECT_EQ(store->find(ObjectRef{9, 0}), nullptr);
        EXPECT_NE(store->find(ObjectRef{6, 0}), nullptr);
      }
      EXPECT_FALSE(store->recovered);
    }
    // Written again (object streams and a cross-reference stream of the
    // writer's own), the stream is still there for qpdf.
    auto written = write_document(*whole);
    ASSERT_TRUE(written) << written.error().detail;
    const auto out = dir / "typed-written.pdf";
    test::write_file(out, *written);
    EXPECT_EQ(run("qpdf --show-object=" + std::to_string(num) + " --filtered-stream-data " + quote(out)).output,
              expected);
    EXPECT_NE(run("qpdf --check " + quote(out) + " 2>&1").output.find("No syntax or stream encoding errors"),
              std::string::npos);
  }
}

// An entry naming as an object stream what cannot be one (no /N and
// /First): the page's content, the page itself or a plain object. That
// object stays one of the document, read as qpdf reads it, and the member
// the entry names is none (qpdf reads it as null); the real object stream
// and the cross-reference stream stay structure. So read by the whole
// parse and the lazily read store alike (read_order_test compares every
// object of these files read in every order), and written as qpdf reads it.
// Taken as structure, the content was left out and every save refused.
TEST(Reading, WhatCannotBeAnObjectStreamStaysAnObjectWhereEntriesNameIt) {
  test::TempDir dir;
  for (const int container : {4, 3, 7, 0}) {
    SCOPED_TRACE("object stream named: " + std::to_string(container));
    const std::string bytes = shapes::with_container_named(container);
    const auto path = dir / "named.pdf";
    test::write_file(path, test::bytes(bytes));
    const std::string content = run("qpdf --show-object=4 --filtered-stream-data " + quote(path)).output;
    ASSERT_NE(content.find("(Alpha) Tj"), std::string::npos);
    EXPECT_EQ(run("(pdftotext " + quote(path) + " - 2>/dev/null)").output, "Alpha\n\n\f");
    auto whole = parse_document(test::bytes(bytes));
    ASSERT_TRUE(whole) << whole.error().detail;
    auto image = SparseImage::on_demand(std::make_shared<test::BytesSource>(test::bytes(bytes)));
    ASSERT_TRUE(image);
    auto lazy = parse_sparse_image(std::make_shared<SparseImage>(std::move(*image)));
    ASSERT_TRUE(lazy) << lazy.error().detail;
    for (const ObjectStore* store : {&*whole, &*lazy}) {
      SCOPED_TRACE(store == &*whole ? "whole" : "lazy");
      ASSERT_EQ(store->page_list().size(), 1u);
      const PdfValue* contents = store->object_dict(store->page_list()[0])->get("Contents");
      ASSERT_TRUE(contents && contents->as_ref());
      const PdfValue* value = store->find(*contents->as_ref());
      ASSERT_TRUE(value && value->as_stream());
      auto decoded = decode_stream(*value->as_stream(), 1 << 20);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(test::text(*decoded), content);
      for (std::uint32_t num = 1; num <= 10; ++num) {
        SCOPED_TRACE(num);
        // 8 and 10 are the file's structure, 9 is in no stream.
        const bool object = num != 8 && num != 9 && num != 10;
        EXPECT_EQ(store->find(ObjectRef{num, 0}) != nullptr, object);
      }
    }
    for (const ObjectStore* store : {&*whole, &*lazy}) {
      auto written = write_document(*store);
      ASSERT_TRUE(written) << written.error().detail;
      const auto out = dir / "named-written.pdf";
      test::write_file(out, *written);
      EXPECT_NE(run("qpdf --check " + quote(out) + " 2>&1").output.find("No syntax or stream encoding errors"),
                std::string::npos);
      EXPECT_EQ(run("(pdftotext " + quote(out) + " - 2>/dev/null)").output, "Alpha\n\n\f");
    }
  }
}

}  // namespace
}  // namespace vl::pdf
