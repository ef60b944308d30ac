/*
 * Pins down how signature data is read out of a PDF's objects: which form fields are collected as
 * signatures, how text strings and dates decode, which permission level a signature grants and
 * which streams a security store yields. Most tests build a small ObjectStore in memory from PDF
 * source text, so a case needs neither a whole file nor a cross-reference table. The field tests
 * also need the trailer's Root to name object 1, because the walk over the form starts from the
 * catalog.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/signatures/signatures.hpp"

namespace vl {
using namespace vl::pdf;
namespace {

// Text that does not parse fails the test without stopping it, and the caller goes on with a
// default PdfValue.
PdfValue val(std::string_view text) {
  auto v = parse_value(pdf::as_bytes(text));
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : PdfValue();
}

// A store whose objects are given as "num text" pairs; object 1 is the
// catalog.
ObjectStore store_of(std::initializer_list<std::pair<std::uint32_t, std::string_view>> objects) {
  ObjectStore store;
  for (auto& [num, text] : objects) store.set(ObjectRef{num, 0}, val(text));
  store.trailer.set("Root", PdfValue(ObjectRef{1, 0}));
  return store;
}

std::vector<std::string> names(const std::vector<SignatureField>& fields) {
  std::vector<std::string> out;
  for (auto& f : fields) out.push_back(f.name);
  return out;
}

TEST(SignatureFields, NamesTypesAndWidgets) {
  auto store = store_of({
      {1, "<< /AcroForm << /Fields [2 0 R 6 0 R 9 0 R] >> >>"},
      {2, "<< /T (doc) /Kids [3 0 R] >>"},
      {3, "<< /T (form) /Kids [4 0 R 5 0 R] >>"},
      {4, "<< /T (sig) /FT /Sig /V 20 0 R /Rect [100 200 50 400] >>"},
      {5, "<< /T /name /FT /Sig /V << /Type /Sig >> /Rect [0 0 0 0] >>"},  // T not a string
      // A parent of type Sig with two kid fields; the parent is not collected.
      {6, "<< /T (p) /FT /Sig /Kids [7 0 R 8 0 R 2 0 R] >>"},
      {7, "<< /T () /V 20 0 R /Kids [10 0 R 11 0 R] >>"},
      {8, "<< /T (b) /FT /Tx /V 20 0 R /Rect [0 0 1 1] >>"},  // not a signature
      {9, "<< /T (empty) /FT /Sig /Rect [0 0 1 1] >>"},          // no V
      {10, "<< /Rect [1 2 3 4 5] >>"},
      {11, "<< /Rect [9 9 19 19] >>"},
      {20, "<< /Type /Sig /Filter /Adobe.PPKLite >>"},
  });
  auto fields = document_signature_fields(store);
  // Object 5's T is a name object and object 7's is empty, so neither adds a part to the name.
  // Object 7 takes its type Sig from object 6, while object 8 overrides it with Tx. Object 6 also
  // lists object 2 again, which must not yield the doc fields twice.
  EXPECT_EQ(names(fields), (std::vector<std::string>{"doc.form.sig", "doc.form", "p"}));
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_TRUE(fields[0].rect_ok);
  // The corners in the file are [100 200 50 400]; the x values are swapped so that the smaller
  // comes first.
  EXPECT_EQ(fields[0].rect, (PdfRect{50, 200, 100, 400}));
  EXPECT_EQ(fields[0].widget, (ObjectRef{4, 0}));
  EXPECT_TRUE(fields[0].signature.name_is("Filter", "Adobe.PPKLite"));
  // A rectangle without area counts as none.
  EXPECT_FALSE(fields[1].rect_ok);
  EXPECT_EQ(fields[1].rect, (PdfRect{0, 0, 0, 0}));
  // The widget comes from the first kid, whose five numbers give no rectangle.
  EXPECT_EQ(fields[2].widget, (ObjectRef{10, 0}));
  EXPECT_FALSE(fields[2].rect_ok);
}

TEST(SignatureFields, DepthAndCycles) {
  // A chain of fields 2..N, each the only kid of the one before; the last is
  // a signature. Levels start at 0 for the Fields entry.
  auto chain = [](unsigned depth) {
    ObjectStore store;
    store.set({1, 0}, val("<< /AcroForm << /Fields [2 0 R] >> >>"));
    store.trailer.set("Root", PdfValue(ObjectRef{1, 0}));
    // Each link also lists object 2 as a kid, which closes a cycle the walk has to survive.
    for (unsigned level = 0; level < depth; ++level)
      store.set({2 + level, 0}, val("<< /T (f) /Kids [" + std::to_string(3 + level) + " 0 R 2 0 R] >>"));
    store.set({2 + depth, 0}, val("<< /T (s) /FT /Sig /V << >> >>"));
    return store;
  };
  // With depth 32 the signature is object 34 at level 32, the deepest level still read; one level
  // more and it is not found.
  EXPECT_EQ(document_signature_fields(chain(32)).size(), 1u);
  EXPECT_EQ(document_signature_fields(chain(33)).size(), 0u);

  // At most 100 records.
  ObjectStore many;
  std::string fields = "<< /AcroForm << /Fields [";
  for (int i = 0; i < 150; ++i) fields += "<< /T (x) /FT /Sig /V << >> >> ";
  many.set({1, 0}, val(fields + "] >> >>"));
  many.trailer.set("Root", PdfValue(ObjectRef{1, 0}));
  EXPECT_EQ(document_signature_fields(many).size(), 100u);
}

TEST(SignatureFields, DecodeText) {
  using namespace std::string_literals;
  // The s suffix or an explicit length keeps the zero bytes inside the strings. The pair D83D DE00
  // joins to U+1F600, while a lone D800 becomes U+FFFD.
  struct Case { std::string in, out; } cases[] = {
      {"\xFE\xFF\x00H\x00i"s, "Hi"},
      {std::string("\xFE\xFF\xD8\x00", 4), "\xEF\xBF\xBD"},
      {"\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
      {"\xE9", "\xC3\xA9"},
      {"\xEF\xBB\xBFhi", "hi"},
      {"\xEF\xBB\xBF\xFFx", "\xEF\xBF\xBDx"},
  };
  for (auto& c : cases) EXPECT_EQ(decode_pdf_text(c.in), c.out);
}

TEST(SignatureFields, MdpPermissions) {
  auto store = store_of({{5, "<< /P 7 >>"}});
  // DocMDP without a P means level 2, and a P of 7 comes back unclamped. A FieldMDP entry is
  // passed over, but an unresolvable first entry gives no level even with DocMDP after it.
  struct Case { const char* sig; std::optional<std::int64_t> level; } cases[] = {
      {"<< /Type /Sig >>", std::nullopt},
      {"<< /Reference [<< /TransformMethod /DocMDP >>] >>", 2},
      {"<< /Reference [<< /TransformMethod /DocMDP /TransformParams << >> >>] >>", 2},
      {"<< /Reference [<< /TransformMethod /DocMDP /TransformParams << /P 1 >> >>] >>", 1},
      {"<< /Reference [<< /TransformMethod /DocMDP /TransformParams 5 0 R >>] >>", 7},
      {"<< /Reference [<< /TransformMethod /FieldMDP >>] >>", std::nullopt},
      {"<< /Reference [<< /TransformMethod /FieldMDP >> << /TransformMethod /DocMDP "
       "/TransformParams << /P 3 >> >>] >>", 3},
      {"<< /Reference [99 0 R << /TransformMethod /DocMDP >>] >>", std::nullopt},
  };
  for (auto& c : cases) {
    PdfValue sig = val(c.sig);
    EXPECT_EQ(read_mdp_permissions(store, *sig.as_dict()), c.level) << c.sig;
  }
}

TEST(SignatureFields, DssStreams) {
  ObjectStore store;
  store.set({2, 0}, PdfValue(make_stream(PdfDict{}, Bytes{1, 2, 3})));
  store.set({3, 0}, val("<< >>"));
  PdfDict dss = *val("<< /Certs [2 0 R 3 0 R 9 0 R 2 0 R] /CRLs 3 0 R >>").as_dict();
  // Objects 3 (no stream) and 9 (absent) are skipped, while the repeated reference to 2 yields its
  // data twice.
  EXPECT_EQ(read_dss_streams(store, dss, "Certs"), (std::vector<Bytes>{{1, 2, 3}, {1, 2, 3}}));
  EXPECT_TRUE(read_dss_streams(store, dss, "CRLs").empty());
  EXPECT_TRUE(read_dss_streams(store, dss, "OCSPs").empty());

  // Data a check's parse left out is read from the file, where the store's
  // offsets (counted from the header, two bytes in) put it; past the file's
  // end it is not.
  Bytes file(9000);
  // Neighbouring bytes differ, so a read that is two bytes off cannot compare equal.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  PdfStream left_out;
  left_out.data_offset = 100;
  left_out.left_out = 5000;
  PdfStream beyond = left_out;
  beyond.data_offset = 4000;
  store.set({4, 0}, PdfValue(left_out));
  store.set({5, 0}, PdfValue(beyond));
  store.offset_base = 2;
  PdfDict read = *val("<< /Certs [4 0 R] /CRLs [5 0 R] >>").as_dict();
  EXPECT_EQ(read_dss_streams(store, read, "Certs", file), (std::vector<Bytes>{Bytes(file.begin() + 102, file.begin() + 5102)}));
  // 4000 + 2 + 5000 is 9002, past the 9000 bytes; without the base it would just fit. The stream
  // keeps its place as an empty entry.
  EXPECT_EQ(read_dss_streams(store, read, "CRLs", file), (std::vector<Bytes>{Bytes{}}));
}

TEST(SignatureFields, PdfDates) {
  // An offset is subtracted to reach UTC, so 10:30 at +01'00' is 09:30. In D:2024-01-01 the part
  // after the year reads as an offset of -01:01, giving 01:01 UTC on 1 January. Month 13 and hour
  // 25 are refused, yet 31 February becomes 2 March.
  struct Case { const char* text; std::optional<std::int64_t> unix; } cases[] = {
      {"D:20240315103000+01'00'", 1710495000},
      {"D:2024", 1704067200},
      {"D:20241301", std::nullopt},
      {"D:202403151030Z", 1710498600},
      {"2024", 1704067200},
      {"D:abc", std::nullopt},
      {"D:2024-01-01", 1704070860},
      {"D:20240231", 1709337600},  // 31 February counts on into March
      {"D:20240101250000", std::nullopt},
      {"D:20240101000000-05'30'", 1704087000},
  };
  for (auto& c : cases) EXPECT_EQ(parse_pdf_date(c.text), c.unix) << c.text;
}

}  // namespace
}  // namespace vl
