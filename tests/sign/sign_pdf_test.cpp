// The signing procedure judged by tools that are not ours: pdfsig (with an
// NSS folder trusting the test root), openssl cms -verify over the byte
// ranges, qpdf --check, pdftotext and mutool for the appearance; and by our
// own verifier, which must agree with them.
#include <regex>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/files/files.hpp"
#include "core/signatures/signatures.hpp"
#include "tests/engine/pdf_fixture.hpp"
#include "tests/pdf/helpers.hpp"
#include "tests/sign/signing_pki.hpp"
#include "tests/support/large_pdf.hpp"

namespace vl {
namespace {

using testing::SigningPki;

// Copies byte for byte, NUL bytes included, so a position found in the string is also an offset in
// the file. read_byte_range relies on this when it compares a text position with the numbers of
// the byte range.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Pages of plain text, with a classic table or (through qpdf) object
// streams and a cross-reference stream.
Bytes source_pdf(int pages, bool xref_stream = false, const std::string& catalog_extra = "") {
  test::SimpleDoc d;
  d.catalog_extra = catalog_extra;
  for (int i = 0; i < pages; ++i) d.add_page(test::text_line(72, 700, "Page " + std::to_string(i + 1) + " of the contract", 14));
  if (!xref_stream) return bytes_of(d.bytes());
  // The names depend on the page count alone, so a later call with the same count overwrites both
  // files. That does no harm because the packed file is read back into memory before this function
  // returns.
  const auto plain = test::write_file("plain-" + std::to_string(pages) + ".pdf", d.bytes());
  const auto packed = test::temp_dir() / ("packed-" + std::to_string(pages) + ".pdf");
  test::run_command("qpdf --object-streams=generate " + test::shell_quote(plain.string()) + " " +
                    test::shell_quote(packed.string()));
  return pdf::test::read_file(packed);
}

// One test PKI serves the whole suite. Its state, such as the count of requests to the time-stamp
// authority, carries over from test to test, so a test that counts requests has to take a
// difference. The fixture also wraps the outside tools that read a signed file from disk.
class SignPdf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new SigningPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A name used again replaces the earlier file, as "signed.pdf" does on each pass of a loop, so
  // the tools must run on the returned path before the next save.
  static std::string save(const std::string& name, const Bytes& file) {
    return test::write_file(name, text_of(file)).string();
  }
  // The test root is trusted through the NSS folder. Callers judge the printed report by counting
  // its phrases, not by the exit status.
  static std::string pdfsig(const std::string& path) {
    int status = 0;
    return test::run_command("pdfsig -nssdir " + pki_->nssdir() + " " + test::shell_quote(path), &status);
  }
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa". The phrases counted here cannot overlap themselves, so for them this is the
  // plain number of occurrences.
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static SigningPki* pki_;
};
SigningPki* SignPdf::pki_ = nullptr;

// A box 200 by 50 points on the first page. The page index counts from zero, and the last number
// is the page count the caller expects: it has to match the document, so this box fits one-page
// files only. The "page count differs" case below shows the refusal.
const SignPlacement kBox{{72, 72, 272, 122}, 0, 0, 1};

// Our verifier's revocation verdicts from the material the file carries.
RevocationCheck revocation_check() {
  // Gives one verdict per status, in the order revocation_status returned them. A status without a
  // case of its own becomes not_checked, so a new enumerator would read as "not checked" here,
  // never as "good".
  return [](const std::vector<Certificate>& chain, const std::vector<Bytes>& ocsps, const std::vector<Bytes>& crls,
            std::int64_t time) {
    std::vector<ChainRevocation> out;
    for (RevocationStatus s : revocation_status(chain, ocsps, crls, time)) {
      switch (s) {
        case RevocationStatus::good: out.push_back(ChainRevocation::good); break;
        case RevocationStatus::revoked: out.push_back(ChainRevocation::revoked); break;
        case RevocationStatus::revoked_later: out.push_back(ChainRevocation::revoked_later); break;
        default: out.push_back(ChainRevocation::not_checked); break;
      }
    }
    return out;
  };
}

// The signed bytes are [0, a) and [b, b + c); the gap between them is the /Contents string with
// its angle brackets. With a = 1000, b = 9000 and c = 500, '<' is at 1000, '>' at 8999, the gap
// holds 7998 hexadecimal digits, and the signed revision ends at 9500.
struct ByteRange {
  std::size_t a = 0, b = 0, c = 0;
};

// The byte range of the signature dictionary that begins at `from`, with
// the checks of its layout.
ByteRange read_byte_range(const Bytes& file, std::size_t from) {
  const std::string text = text_of(file);
  // Callers pass the length of the file before signing, so the search skips the byte range of a
  // signature that was already there.
  const std::size_t at = text.find("/ByteRange [0 ", from);
  EXPECT_NE(at, std::string::npos);
  std::smatch m;
  // 120 bytes are enough: "/ByteRange " takes 11, the array with its padding 51, and " /Contents
  // <" another 12, 74 in all. The short tail also keeps the regular expression from running over
  // the whole file.
  const std::string tail = text.substr(at, 120);
  // The greedy " *" takes the padding after the array but has to leave one space for group 5, so
  // group 5 starts at the last space before /Contents. Array and padding together have a fixed
  // width, whatever the number of digits in the three offsets.
  EXPECT_TRUE(std::regex_search(tail, m, std::regex(R"(^/ByteRange (\[0 (\d+) (\d+) (\d+)\]) *( /Contents <))")));
  if (m.empty()) return {};
  // 51 bytes from "[" to " /Contents <".
  EXPECT_EQ(static_cast<std::size_t>(m.position(5) - m.position(1)), 51u);
  ByteRange r{std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4])};
  EXPECT_EQ(file.at(r.a), '<');
  EXPECT_EQ(file.at(r.b - 1), '>');
  // Group 5 begins with a space and its '<' is 11 characters further on. With the array 11 bytes
  // into the match and 51 bytes wide, that puts '<' at `at` + 73, and the first number of the
  // range must say the same.
  EXPECT_EQ(r.a, at + static_cast<std::size_t>(m.position(5)) + 11);
  return r;
}

// openssl cms -verify over the signed bytes, trusting the test root.
int openssl_verify(const Bytes& file, const ByteRange& r, const SigningPki& pki) {
  // Joins the two signed pieces and leaves out the gap, which gives the detached content that the
  // CMS was made over.
  Bytes covered(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(r.a));
  covered.insert(covered.end(), file.begin() + static_cast<std::ptrdiff_t>(r.b),
                 file.begin() + static_cast<std::ptrdiff_t>(r.b + r.c));
  // The digits alone: one byte is dropped at each end of the gap for the angle brackets.
  const Bytes hex(file.begin() + static_cast<std::ptrdiff_t>(r.a + 1), file.begin() + static_cast<std::ptrdiff_t>(r.b - 1));
  const Bytes cms = testing::hex(text_of(hex));
  // The room for the CMS is larger than the CMS and is filled up with zeros. The length in the DER
  // header tells where the object ends, so openssl is given the object without the filling.
  const ByteView der = trim_to_der_length(cms);
  pki.dir.write("covered.bin", covered);
  pki.dir.write("cms.der", Bytes(der.begin(), der.end()));
  // Returns the exit status, 0 when the signature and its chain verify. -binary keeps openssl from
  // converting line ends in the content, which would change the digest; -purpose any drops the
  // check for an e-mail signing purpose.
  return pki.dir.status("openssl cms -verify -binary -inform DER -in cms.der -content covered.bin "
                        "-CAfile root.pem -purpose any -out /dev/null");
}

// Signs with two different signers, with and without a time stamp and validation data, over both
// kinds of cross-reference, then puts each result before openssl, qpdf, pdfsig and our own
// verifier. The layout is checked first, since openssl_verify cuts the file up by the byte range
// found there.
TEST_F(SignPdf, SignaturesPassEveryJudge) {
  struct Case {
    const char* signer;
    bool timestamp, ltv, xref_stream;
  } cases[] = {
      {"rsa", false, false, false},
      {"good", true, false, true},
      {"rsa", true, true, true},
      {"good", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signer) + (c.timestamp ? " +ts" : "") + (c.ltv ? " +ltv" : "") +
                 (c.xref_stream ? " xref-stream" : ""));
    const Bytes original = source_pdf(1, c.xref_stream);
    SignOptions options;
    // The spaces around the word must be gone from the file: the /Reason checked below is the
    // eight letters of "Approved" and nothing more.
    options.reason = "  Approved  ";
    // Five and a half hours behind UTC, expected below as -05'30'. Dividing with the sign left on
    // would give -5 and -30, so this value shows that the sign is written once, before the hours.
    options.utc_offset_minutes = -330;
    if (c.timestamp) options.timestamp_url = pki_->tsa_url();
    options.ltv = c.ltv;
    // Taken before signing because the authority is shared and its count keeps growing; only the
    // difference belongs to this case.
    const std::size_t stamps = pki_->requests_to("/tsa");
    auto out = sign_pdf(original, kBox, options, pki_->inputs(c.signer));
    ASSERT_TRUE(out) << out.error().detail;
    const Bytes& file = out->bytes;

    ASSERT_GT(file.size(), original.size());
    // Signing only appends, so the original is an exact prefix of the result. The size check
    // before this line must stay fatal: std::equal reads original.size() bytes from the new file
    // without knowing where it ends.
    EXPECT_TRUE(std::equal(original.begin(), original.end(), file.begin()));
    const ByteRange r = read_byte_range(file, original.size());
    // 2 x room digits: the CMS, then zeros.
    const std::size_t room = (r.b - r.a - 2) / 2;
    // The room is set by the total size of the chain's certificates plus a fixed allowance, which
    // is 32000 bytes larger with a time stamp. For a chain of 2000 bytes that is 8000 bytes, or
    // 16000 digits, without a time stamp and 40000 bytes with one.
    std::size_t chain = 0;
    for (const Certificate& cert : pki_->chain(c.signer)) chain += cert.der.size();
    EXPECT_EQ(room, chain + (c.timestamp ? 38000 : 6000));
    const std::string digits = text_of(Bytes(file.begin() + static_cast<std::ptrdiff_t>(r.a + 1),
                                              file.begin() + static_cast<std::ptrdiff_t>(r.b - 1)));
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The signature's own update ends where the range ends; LTV adds after it.
    const std::string head = text_of(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(r.b + r.c)));
    EXPECT_EQ(head.substr(head.size() - 6), "%%EOF\n");
    // Without validation data the signed range must reach the very end of the file; with it, bytes
    // must follow.
    EXPECT_EQ(c.ltv, r.b + r.c < file.size());
    // One request for a time-stamped signature and none otherwise, so an authority is not asked
    // twice for the same signing.
    EXPECT_EQ(pki_->requests_to("/tsa") - stamps, c.timestamp ? 1u : 0u);
    const std::string text = text_of(file);
    EXPECT_NE(text.find("/SubFilter /ETSI.CAdES.detached"), std::string::npos);
    EXPECT_NE(text.find("-05'30')"), std::string::npos);
    EXPECT_NE(text.find("/Reason <417070726f766564>"), std::string::npos);  // trimmed, hex form
    if (std::string(c.signer) == "rsa") {
      // Zoë Signer: FE FF and UTF-16BE (the object writer writes upper-case
      // hexadecimal digits).
      EXPECT_NE(text.find("/Name <feff005a006f00eb0020005300690067006e00650072>"), std::string::npos);
    }

    EXPECT_EQ(openssl_verify(file, r, *pki_), 0);
    const std::string path = save("signed.pdf", file);
    int status = 0;
    const std::string check = test::run_command("qpdf --check " + test::shell_quote(path), &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
    const std::string sig = pdfsig(path);
    EXPECT_EQ(count(sig, "Signature is Valid."), 1u) << sig;
    EXPECT_EQ(count(sig, "Certificate is Trusted."), 1u) << sig;
    // The LTV update comes after the signed range.
    EXPECT_NE(sig.find(c.ltv ? "Not total document signed" : "Total document signed"), std::string::npos) << sig;

    // Verifies at the same clock time the signing used, so the result does not depend on when the
    // test runs.
    VerifyInputs in{pki_->trust(), pki_->inputs(c.signer).now, {}, revocation_check()};
    auto reports = verify_signatures(file, in);
    ASSERT_TRUE(reports) << reports.error();
    ASSERT_EQ(reports->size(), 1u);
    const SignatureReport& report = reports->front();
    EXPECT_EQ(report.verdict, "valid");
    EXPECT_TRUE(report.digest_ok && report.signature_ok && report.trusted);
    EXPECT_EQ(report.sub_filter, "ETSI.CAdES.detached");
    EXPECT_EQ(report.reason, "Approved");
    EXPECT_EQ(report.page, 0u);
    EXPECT_EQ(report.timestamp.has_value(), c.timestamp);
    if (report.timestamp) {
      EXPECT_TRUE(report.timestamp->ok && report.timestamp->trusted);
    }
    EXPECT_EQ(report.ltv, c.ltv);
    // Without the long-term update the file carries no revocation material, so the callback can
    // only answer not_checked. The signature still counts as valid in that case.
    EXPECT_EQ(report.revocation, c.ltv ? "good" : "not_checked");
    // The time-stamp authority's certificate names no revocation service.
    for (const std::string& note : out->notes) EXPECT_NE(note.find("Test TSA"), std::string::npos) << note;
    // A note appears only when both options are on: the authority's certificate enters the file
    // with the time stamp, and its revocation is asked about only for validation data. The loop
    // above makes a note about the signer's own chain a failure.
    EXPECT_EQ(out->notes.empty(), !(c.ltv && c.timestamp));
  }
}

// A file left where it is (read as the check reads it: stream data and the
// bytes between objects stay in the file) signs to the very bytes the whole
// file in memory signs to: the signature's update and, over the file and
// that update read the same way, the long-term validation update. The
// material is gathered without the network so both gatherings agree; a
// revoked signer, asked about over the network, fails both alike.
TEST_F(SignPdf, AFileLeftWhereItIsSignsAsTheWholeFileDoes) {
  // One page whose bulk (300 KiB) is its content stream, a comment or
  // white space between objects.
  auto bulky = [](const std::string& name, const std::function<void(testing::SparsePdfWriter&)>& bulk) {
    // The three objects written here take numbers 1 to 3, and the page names 4 0 R as its content.
    // So `bulk` has to write one stream as its first object, with any filling placed before or
    // after it.
    const auto path = test::temp_dir() / name;
    {
      // The inner block ends the writer's life before the file is read back.
      testing::SparsePdfWriter f(path);
      f.object("<< /Type /Catalog /Pages 2 0 R >>");
      f.object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
      f.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
      bulk(f);
      f.finish();
    }
    return pdf::test::read_file(path);
  };
  const Bytes in_stream = bulky("bulk-stream.pdf", [](testing::SparsePdfWriter& f) { f.zeros("", 300 << 10); });
  const Bytes in_comment = bulky("bulk-comment.pdf", [](testing::SparsePdfWriter& f) {
    f.stream("", "BT /F1 12 Tf 72 700 Td (Bulky) Tj ET");
    // The percent sign opens a PDF comment that runs to the end of the line. The filling therefore
    // holds no line end, and the newline written last closes the comment before the rest of the
    // file.
    f.between("%");
    f.between(std::string(1024, 'c'), 300);
    f.between("\n");
  });
  const Bytes in_white_space = bulky("bulk-space.pdf", [](testing::SparsePdfWriter& f) {
    // A hole reads as zero bytes, and PDF counts the zero byte as white space. It comes before
    // object 4 here, while the comment in the previous file comes after it.
    f.hole(300 << 10);
    f.stream("", "BT /F1 12 Tf 72 700 Td (Bulky) Tj ET");
  });
  // A lambda called on the spot, since a fatal assertion cannot be used in a function that returns
  // a value. If signing fails, the failure is recorded and the case gets an empty file.
  const Bytes signed_once = [&] {
    auto out = sign_pdf(source_pdf(1), kBox, {}, pki_->inputs("good"));
    EXPECT_TRUE(out);
    return out ? out->bytes : Bytes{};
  }();
  // With the last byte gone, what is appended can no longer count on starting at a new line. Both
  // ways of signing have to deal with that in the same way.
  Bytes no_newline = source_pdf(1);
  no_newline.pop_back();

  SignInputs offline = pki_->inputs("rsa");
  offline.ltv_limits.max_exchanges = 0;
  SignOptions ltv;
  ltv.ltv = true;
  struct Case {
    const char* what;
    Bytes file;
    SignOptions options;
    SignInputs inputs;
    std::optional<ErrorCode> code;  // nothing: signs
  } cases[] = {
      {"table", source_pdf(1), ltv, offline, std::nullopt},
      {"cross-reference stream", source_pdf(1, true), ltv, offline, std::nullopt},
      {"stream data left in the file", in_stream, ltv, offline, std::nullopt},
      {"a comment left in the file", in_comment, ltv, offline, std::nullopt},
      {"white space left in the file", in_white_space, ltv, offline, std::nullopt},
      {"signed before", signed_once, ltv, offline, std::nullopt},
      {"no end of line at the end", no_newline, ltv, offline, std::nullopt},
      {"without validation data", source_pdf(1), {}, offline, std::nullopt},
      {"revoked signer", source_pdf(1), ltv, pki_->inputs("revoked"), ErrorCode::sign_revoked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = test::write_file("left-where-it-is.pdf", text_of(c.file));
    auto opened = open_regular_file(path.string());
    ASSERT_TRUE(opened);
    auto source = FileBytes::open(opened->fd);
    ASSERT_TRUE(source) << source.error().detail;
    // The case name takes part in the check: names that end in "left in the file" must leave bytes
    // out of memory, and the others must not. Renaming a case or adding one changes what is
    // expected here.
    EXPECT_EQ(source->left_out_bytes() > 0, std::string(c.what).ends_with("left in the file"));
    auto update = sign_pdf_update(*source, kBox, c.options, c.inputs);
    auto whole = sign_pdf(c.file, kBox, c.options, c.inputs);
    // The whole error is compared, detail included, so both ways of signing must refuse for the
    // same reason. There is no output to look at afterwards, hence the `continue`.
    if (c.code) {
      ASSERT_FALSE(update);
      ASSERT_FALSE(whole);
      EXPECT_EQ(update.error().code, *c.code) << update.error().detail;
      EXPECT_EQ(whole.error(), update.error());
      continue;
    }
    ASSERT_TRUE(update) << update.error().detail;
    ASSERT_TRUE(whole) << whole.error().detail;
    Bytes file;
    // Feeding the source's view back must give the complete file, with the bytes left on disk put
    // in their places. This has to come before validation_update, which takes the source over by
    // move.
    ASSERT_TRUE(source->feed(source->view(), [&](ByteView piece) { file.insert(file.end(), piece.begin(), piece.end()); }));
    EXPECT_FALSE(source->changed());
    EXPECT_EQ(file, c.file);
    // The result is put together in file order: original, signature update, validation update. The
    // last piece is empty when no validation data was asked for.
    file.insert(file.end(), update->update.begin(), update->update.end());
    auto validation = validation_update(std::move(*source), *update);
    ASSERT_TRUE(validation) << validation.error().detail;
    EXPECT_EQ(validation->empty(), !c.options.ltv);
    file.insert(file.end(), validation->begin(), validation->end());
    EXPECT_TRUE(file == whole->bytes) << "the two readings signed differently";
    EXPECT_EQ(update->notes, whole->notes);
    if (c.options.ltv) {
      // The validation update names the signature's section as /Prev.
      const ByteRange r = read_byte_range(file, c.file.size());
      EXPECT_EQ(r.b + r.c, c.file.size() + update->update.size());
      int status = 0;
      const std::string saved = save("left-signed.pdf", file);
      const std::string check = test::run_command("qpdf --check " + test::shell_quote(saved), &status);
      EXPECT_EQ(status, 0) << check;
      const std::string sig = pdfsig(saved);
      // Compared with the number of signatures listed, not with 1, because the "signed before"
      // case ends up with two.
      EXPECT_EQ(count(sig, "Signature is Valid."), count(sig, "Signature #")) << sig;
    }
  }

  // Rewritten in place while it is signed (the signer stands in for another
  // program writing the file): the validation update would be made over
  // other bytes than those signed, and the signing fails there.
  const auto path = test::write_file("rewritten.pdf", text_of(in_comment));
  auto opened = open_regular_file(path.string());
  ASSERT_TRUE(opened);
  auto source = FileBytes::open(opened->fd);
  ASSERT_TRUE(source);
  SignInputs rewriting = offline;
  // `real` is a copy of the working signer, so the replacement can call it without calling itself.
  rewriting.sign_digest = [&, real = offline.sign_digest](ByteView digest) {
    // Runs when the digest is already made, so the signature covers the old bytes. One byte at
    // offset 300 is overwritten and conv=notrunc keeps the length, so the file's size gives no
    // hint of the change.
    test::run_command("printf X | dd of=" + test::shell_quote(path.string()) +
                      " bs=1 seek=300 conv=notrunc status=none");
    return real(digest);
  };
  auto update = sign_pdf_update(*source, kBox, ltv, rewriting);
  ASSERT_TRUE(update) << update.error().detail;
  auto validation = validation_update(std::move(*source), *update);
  ASSERT_FALSE(validation);
  EXPECT_EQ(validation.error().code, ErrorCode::file_unreadable) << validation.error().detail;
}

// The second signature is a further update after the first one's bytes, so the first byte range
// still covers what it covered. Both kinds of cross-reference are tried, since each update has to
// link to the section before it.
TEST_F(SignPdf, SigningTwiceKeepsBothSignaturesValid) {
  for (bool xref_stream : {false, true}) {
    SCOPED_TRACE(xref_stream ? "xref stream" : "table");
    const Bytes original = source_pdf(2, xref_stream);
    auto first = sign_pdf(original, {{72, 72, 272, 122}, 0, 0, 2}, {}, pki_->inputs("rsa"));
    ASSERT_TRUE(first) << first.error().detail;
    // Page index 1 is the second page. The expected page count is still 2, because signing adds no
    // page.
    SignPlacement second_box{{300, 500, 500, 560}, 1, 0, 2};
    auto second = sign_pdf(first->bytes, second_box, {}, pki_->inputs("good"));
    ASSERT_TRUE(second) << second.error().detail;
    EXPECT_TRUE(std::equal(first->bytes.begin(), first->bytes.end(), second->bytes.begin()));
    const std::string text = text_of(second->bytes);
    // The field names differ in their last byte, 31 and 32 in hexadecimal, the digits 1 and 2. The
    // second signing must notice that the first name is taken.
    EXPECT_NE(text.find("/T <5369676e617475726531>"), std::string::npos);  // Signature1
    EXPECT_NE(text.find("/T <5369676e617475726532>"), std::string::npos);  // Signature2

    const std::string path = save("twice.pdf", second->bytes);
    int status = 0;
    const std::string check = test::run_command("qpdf --check " + test::shell_quote(path), &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
    const std::string sig = pdfsig(path);
    EXPECT_EQ(count(sig, "Signature is Valid."), 2u) << sig;
    EXPECT_EQ(count(sig, "Certificate is Trusted."), 2u) << sig;

    auto reports = verify_signatures(second->bytes, VerifyInputs{pki_->trust(), pki_->inputs("rsa").now, {}, {}});
    ASSERT_TRUE(reports) << reports.error();
    ASSERT_EQ(reports->size(), 2u);
    for (const SignatureReport& r : *reports) {
      EXPECT_EQ(r.verdict, "valid") << r.field;
      // The first signature no longer covers the whole file, so the verifier has to classify what
      // was added after it. A second signature must not fall into the class "other".
      EXPECT_NE(r.changes, "other") << r.field;
    }
  }
}

TEST_F(SignPdf, AppearanceShowsItsLinesInTheBox) {
  const Bytes original = source_pdf(2);
  SignOptions options;
  options.reason = "Budget approved";
  options.location = "Bergen";
  options.utc_offset_minutes = 60;
  const SignInputs inputs = pki_->inputs("good");
  // appearance_date is given a time already moved to the local zone: an offset of 60 minutes is
  // 3600 seconds.
  const std::int64_t local = inputs.now + 3600;
  // Page 2, a box 250 x 90 points at 100 points from the left and bottom.
  const SignPlacement box{{100, 100, 350, 190}, 1, 0, 2};
  auto out = sign_pdf(original, box, options, inputs);
  ASSERT_TRUE(out) << out.error().detail;
  const std::string path = save("appearance.pdf", out->bytes);

  const std::string expected[] = {"good", "Digitally signed", "Date: " + appearance_date(local, 60),
                                  "Reason: Budget approved", "Location: Bergen"};
  // The region of the box: y from the top of the 792-point page.
  const std::string region = test::run_command("pdftotext -f 2 -l 2 -x 100 -y 602 -W 250 -H 90 " +
                                               test::shell_quote(path) + " -");
  for (const std::string& line : expected) EXPECT_NE(region.find(line), std::string::npos) << line << "\n" << region;
  // The page's own text sits near 700 points, far above the box. Finding it here would mean that
  // the region is wrong and the matches above prove nothing.
  EXPECT_EQ(region.find("contract"), std::string::npos) << region;
  const std::string page1 = test::run_command("pdftotext -f 1 -l 1 " + test::shell_quote(path) + " -");
  EXPECT_EQ(page1.find("Digitally signed"), std::string::npos);
  // mutool draws the widget's appearance on the page it belongs to.
  const std::string drawn = test::run_command("mutool draw -q -F txt -o - " + test::shell_quote(path) + " 2");
  for (const std::string& line : expected) EXPECT_NE(drawn.find(line), std::string::npos) << line << "\n" << drawn;
  // And paints the blue border where the box is: a pixel on the left edge.
  const auto pnm = test::temp_dir() / "page2.pnm";
  // At 72 dots per inch one pixel is one point, so the image is 612 by 792 and PDF coordinates
  // serve as pixel positions once y is turned over.
  test::run_command("mutool draw -q -r 72 -c rgb -o " + test::shell_quote(pnm.string()) + " " + test::shell_quote(path) + " 2");
  const Bytes image = pdf::test::read_file(pnm);
  // P6 header: "P6\n612 792\n255\n".
  const std::size_t header = text_of(image).find("255\n") + 4;
  // Rows run from the top, with three bytes for each pixel. Pixel (100, 647) is number 647 * 612 +
  // 100 = 396064 and starts 1188192 bytes after the header.
  auto pixel = [&](int x, int y) {
    const std::size_t at = header + (static_cast<std::size_t>(y) * 612 + static_cast<std::size_t>(x)) * 3;
    return std::array<int, 3>{image.at(at), image.at(at + 1), image.at(at + 2)};
  };
  // All three lie at the middle height of the box, 145 points up: on its left edge, 3 points
  // inside the right edge, and 10 points to the left of the box. White at the last two shows that
  // the blue belongs to a border and not to a filled area.
  const auto edge = pixel(100, 792 - 145), inside = pixel(347, 792 - 145), outside = pixel(90, 792 - 145);
  EXPECT_LT(edge[0], edge[2]) << "border is blue";
  EXPECT_EQ(inside, (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(outside, (std::array<int, 3>{255, 255, 255}));
}

// Despite the name, several cases must sign. They stand next to a refusal and mark where the limit
// lies: the last valid second beside one second later, a box 2 points wide beside 1.999, 200
// letters beside 201.
TEST_F(SignPdf, RefusalsProduceNothing) {
  const Bytes plain = source_pdf(1);
  const Certificate good = pki_->chain("good")[0];
  auto certified = [&] {
    // DocMDP level 1 in the catalog's /Perms.
    return source_pdf(1, false, "/Perms << /DocMDP << /Type /Sig /Reference [<< /TransformMethod /DocMDP "
                                "/TransformParams << /P 1 /V /1.2 >> >>] >> >>");
  };
  // Level 2 allows form filling and signing, so unlike level 1 this document must still accept a
  // signature.
  auto level2 = [&] {
    return source_pdf(1, false, "/Perms << /DocMDP << /Reference [<< /TransformMethod /DocMDP "
                                "/TransformParams << /P 2 >> >>] >> >>");
  };
  // With an empty user password the file opens without asking for one, yet it must be refused just
  // like the file that needs a password.
  auto encrypted = [&](const std::string& user) {
    const auto in = test::write_file("to-encrypt.pdf", text_of(plain));
    const auto out = test::temp_dir() / "encrypted.pdf";
    test::run_command("qpdf --encrypt '" + user + "' owner-pw 256 -- " + test::shell_quote(in.string()) + " " +
                      test::shell_quote(out.string()));
    return pdf::test::read_file(out);
  };
  auto broken = [&](SignInputs in) {
    // Copied out before the member is replaced; the new signer keeps its own copy, since `in` is a
    // local parameter.
    DigestSigner real = in.sign_digest;
    // Signs a digest other than the one asked for.
    in.sign_digest = [real](ByteView digest) {
      Bytes other(digest.begin(), digest.end());
      // Flipping one bit gives a well-formed signature over the wrong digest. Only checking it
      // against the certificate can show the mismatch, which is what the expected message reports.
      other[0] ^= 1;
      return real(other);
    };
    return in;
  };
  auto at = [&](std::int64_t now) {
    SignInputs in = pki_->inputs("good");
    in.now = now;
    return in;
  };
  SignOptions with_reason;
  with_reason.reason = std::string(201, 'x');
  SignOptions two_hundred_e;
  std::string e200;
  // Each é is two bytes in UTF-8, so this reason is 400 bytes long but 200 letters. It has to be
  // accepted, which shows that the limit counts letters and not bytes.
  for (int i = 0; i < 200; ++i) e200 += "é";
  two_hundred_e.reason = e200;
  SignOptions tab;
  tab.location = "a\tb";
  SignOptions c1;
  // The control characters above ASCII run from U+0080 to U+009F. This one is inside that range,
  // while U+00A0 below is the first character after it and must be accepted.
  c1.reason = "a\xC2\x85";  // U+0085
  SignOptions nbsp;
  nbsp.reason = "a\xC2\xA0";  // U+00A0
  SignOptions bad_tsa;
  bad_tsa.timestamp_url = "http://127.0.0.1:1/tsa";
  Bytes damaged = plain;
  const std::string t = text_of(damaged);
  // "startxref" has nine letters, so +10 keeps the word and its line end and cuts off the offset
  // after it. The number put in its place points far beyond the end of this small file.
  damaged.resize(t.rfind("startxref") + 10);
  const std::string bad_offset = "99999999\n%%EOF\n";
  damaged.insert(damaged.end(), bad_offset.begin(), bad_offset.end());

  struct Case {
    const char* name;
    Bytes file;
    SignPlacement box;
    SignOptions options;
    SignInputs inputs;
    std::optional<ErrorCode> code;  // nothing: signs
    // An empty detail means that the text is not compared, only the error code.
    std::string detail;
  } cases[] = {
      {"broken signer", plain, kBox, {}, broken(pki_->inputs("good")), ErrorCode::sign_failed,
       "the signature made does not match the certificate"},
      {"broken RSA signer", plain, kBox, {}, broken(pki_->inputs("rsa")), ErrorCode::sign_failed,
       "the signature made does not match the certificate"},
      {"AES-256, empty user password", encrypted(""), kBox, {}, pki_->inputs("good"), ErrorCode::not_allowed,
       "protected documents cannot be signed"},
      {"AES-256, user password", encrypted("secret"), kBox, {}, pki_->inputs("good"), ErrorCode::not_allowed,
       "protected documents cannot be signed"},
      {"certified, no changes", certified(), kBox, {}, pki_->inputs("good"), ErrorCode::not_allowed,
       "the document is certified and allows no changes"},
      {"certified, form filling allowed", level2(), kBox, {}, pki_->inputs("good"), std::nullopt, ""},
      {"expired", plain, kBox, {}, at(good.not_after + 1), ErrorCode::sign_certificate,
       "the certificate is not valid now (expired or not yet valid)"},
      {"last valid second", plain, kBox, {}, at(good.not_after), std::nullopt, ""},
      {"not yet valid", plain, kBox, {}, at(good.not_before - 1), ErrorCode::sign_certificate,
       "the certificate is not valid now (expired or not yet valid)"},
      {"CA certificate", plain, kBox, {}, [&] { auto in = pki_->inputs("good"); in.chain = {pki_->chain("good")[1]}; return in; }(),
       ErrorCode::sign_certificate, "this certificate is not meant for signing documents"},
      {"no chain", plain, kBox, {}, [&] { auto in = pki_->inputs("good"); in.chain.clear(); return in; }(),
       ErrorCode::invalid_request, "no certificate"},
      {"reason of 201", plain, kBox, with_reason, pki_->inputs("good"), ErrorCode::invalid_request,
       "reason or location too long"},
      {"200 letters é", plain, kBox, two_hundred_e, pki_->inputs("good"), std::nullopt, ""},
      {"tab", plain, kBox, tab, pki_->inputs("good"), ErrorCode::invalid_request,
       "reason or location holds a control character"},
      {"U+0085", plain, kBox, c1, pki_->inputs("good"), ErrorCode::invalid_request,
       "reason or location holds a control character"},
      {"U+00A0", plain, kBox, nbsp, pki_->inputs("good"), std::nullopt, ""},
      {"box 2 x 2", plain, {{10, 10, 12, 12}, 0, 0, 1}, {}, pki_->inputs("good"), std::nullopt, ""},
      {"box 1.999 wide", plain, {{10, 10, 11.999, 12}, 0, 0, 1}, {}, pki_->inputs("good"), ErrorCode::invalid_request,
       "bad signature box"},
      {"NaN box", plain, {{std::nan(""), 10, 100, 100}, 0, 0, 1}, {}, pki_->inputs("good"), ErrorCode::invalid_request,
       "bad signature box"},
      {"page count differs", plain, {{72, 72, 272, 122}, 0, 0, 2}, {}, pki_->inputs("good"),
       ErrorCode::not_pdf_or_damaged, "the page list could not be read reliably"},
      {"no such page", plain, {{72, 72, 272, 122}, 1, 0, 1}, {}, pki_->inputs("good"), ErrorCode::page_out_of_range,
       "page"},
      {"damaged cross-reference", damaged, kBox, {}, pki_->inputs("good"), ErrorCode::not_pdf_or_damaged,
       "the file's structure is damaged"},
      {"not a PDF", bytes_of("hello"), kBox, {}, pki_->inputs("good"), ErrorCode::not_pdf_or_damaged, ""},
      {"time stamp fails", plain, kBox, bad_tsa, pki_->inputs("good"), ErrorCode::sign_timestamp, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = sign_pdf(c.file, c.box, c.options, c.inputs);
    if (!c.code) {
      EXPECT_TRUE(out) << out.error().detail;
      continue;
    }
    // Fatal, because the lines below read the error, which exists only when signing was refused.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, *c.code) << out.error().detail;
    if (!c.detail.empty()) {
      EXPECT_EQ(out.error().detail, c.detail);
    }
  }
}

}  // namespace
}  // namespace vl
