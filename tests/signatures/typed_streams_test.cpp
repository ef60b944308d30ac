// What a signed page shows where its content stream calls itself file
// structure (/Type /ObjStm or /XRef) but no cross-reference data names it:
// every other reader draws it, so the viewer draws it and the check judges
// it as the content it is. The page paints Mallory's line, then such a
// stream paints it over with Alice's. And a page tree whose /Count names
// one of its two kids shows the signed page alone, as qpdf and mutool
// count it, never the second kid.
#include <gtest/gtest.h>

#include "core/signatures/signatures.hpp"
#include "tests/signatures/signing_fixture.hpp"
#include "tests/signatures/verdicts.hpp"

namespace vl {
namespace {

using testing::bytes_of;
using testing::Expected;
using testing::kAlice;
using testing::kMallory;
using testing::stream_object;
using testing::text_of;

using TypedStreams = testing::SigningFixture;

const std::string kPage =
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> >> /Contents ";
const std::string kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

std::string typed_stream(const std::string& type, std::string_view data) {
  return "<< /Type /" + type + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + std::string(data) +
         "\nendstream";
}

// Mallory's line (4), then stream 6 over it.
Bytes letter_over(const std::string& sixth) {
  return testing::classic_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                kPage + "[4 0 R 6 0 R] >>", stream_object(kMallory), kFont, sixth});
}

// Stream 6 written again by a later update.
Bytes sixth_rewritten(const Bytes& file, const std::string& body) {
  return testing::append_update(file, [&](const pdf::ObjectStore&, std::uint32_t) {
    return std::vector<pdf::AppendedObject>{
        {pdf::ObjectRef{6, 0}, pdf::RawBody{bytes_of(body), body.find("stream\n") + 7}}};
  });
}

TEST_F(TypedStreams, VerdictsJudgeWhatThePageShows) {
  const std::string alice_over = "1 1 1 rg 0 0 300 200 re f 0 0 0 rg " + std::string(kAlice);
  const Bytes object_stream = signed_by_app(letter_over(typed_stream("ObjStm", alice_over)));
  const Bytes xref_stream = signed_by_openssl(letter_over(typed_stream("XRef /W [1 2 1] /Size 7", alice_over)));
  // Page 3 (Alice's) and page 7 (Mallory's) under a root counting one.
  const Bytes counted = signed_by_app(testing::classic_file(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 1 >>",
       kPage + "4 0 R >>", stream_object(kAlice), kFont, stream_object(kMallory), kPage + "6 0 R >>"}));
  struct Case {
    const char* name;
    Bytes file;
    Expected ours;
    const char* shows;  // page 1 of 1 reads this line
  } cases[] = {
      {"a stream calling itself an object stream, signed by the app", object_stream, {"valid", "none"},
       "Pay 100 EUR to Alice"},
      {"a stream calling itself a cross-reference stream, signed with openssl", xref_stream, {"valid", "none"},
       "Pay 100 EUR to Alice"},
      {"that stream rewritten to paint Mallory's line",
       sixth_rewritten(object_stream, typed_stream("ObjStm", kMallory)), {"changed", "other"},
       "Pay 100000 EUR to Mallory"},
      {"that stream rewritten as it was, with another /Type",
       sixth_rewritten(xref_stream, typed_stream("ObjStm", alice_over)), {"changed", "other"}, "Pay 100 EUR to Alice"},
      {"a root counting one of two pages", counted, {"valid", "none"}, "Pay 100 EUR to Alice"},
  };
  const VerifyInputs inputs{pki_->trust(), pki_->inputs("rsa").now, {}, {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::verified_as(c.name, c.file, inputs, {c.ours}));
    // Shown: one page, whose last line drawn is the one expected, as mutool
    // reads the page and qpdf counts the pages.
    const testing::Shown now = shown(c.file);
    ASSERT_TRUE(now.opened);
    const std::size_t line = now.text.rfind("Pay ");
    ASSERT_NE(line, std::string::npos) << now.text;
    EXPECT_EQ(now.text.substr(line, std::string(c.shows).size()), c.shows) << now.text;
    pki_->dir.write("typed.pdf", c.file);
    auto info = serve_open(*state, pki_->dir.file("typed.pdf"), std::nullopt);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->page_count, 1u);
    serve_close(*state, info->doc_id);
    EXPECT_TRUE(pki_->dir.run("test \"$(qpdf --show-npages typed.pdf)\" = 1"));
    pki_->dir.status("mutool draw -q -F txt -o typed.txt typed.pdf 2>/dev/null");
    const std::string drawn = text_of(pki_->dir.read("typed.txt"));
    const std::size_t theirs = drawn.rfind("Pay ");
    ASSERT_NE(theirs, std::string::npos) << drawn;
    EXPECT_EQ(drawn.substr(theirs, std::string(c.shows).size()), c.shows) << drawn;
  }
}

}  // namespace
}  // namespace vl
