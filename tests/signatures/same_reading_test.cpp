// One reading of a file's bytes, whoever reads it and in whatever order.
// Each shape is made here from a signed "Pay 100 EUR to Alice": a page
// content whose /Length runs past the signed bytes, ended by a later update
// that also adds streams nothing names (read before the content by a
// reading in number order); a right /Length followed by a comment before
// "endstream"; a later update whose cross-reference offsets each point at
// the newline before its objects' headers; a page and its content under
// generation 65536. Each row asserts the check's verdict, and the signed
// revision and the whole file are drawn and read as the viewer draws them:
// where the two differ, no signature may be "none" or "signatures_only".
#include <cstdio>
#include <cstring>
#include <tuple>

#include <gtest/gtest.h>

#include "core/engine/assemble.hpp"
#include "core/pdf/decrypt.hpp"
#include "core/signatures/signatures.hpp"
#include "tests/pdf/shapes.hpp"
#include "tests/signatures/signing_fixture.hpp"
#include "tests/signatures/verdicts.hpp"

namespace vl {
namespace {

using testing::add_signature_field;
using testing::appended;
using testing::bytes_of;
using testing::Expected;
using testing::kAlice;
using testing::kMallory;
using testing::offset10;
using testing::Placeholder;
using testing::Shown;
using testing::SigningPki;
using testing::stream_object;
using testing::text_of;

const std::string kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

std::string page_naming(const std::string& contents, const std::string& more = "") {
  return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >>" + more +
         " >> /Contents " + contents + " >>";
}

// One page (object 3) under the catalog (1) and the page tree (2), drawing
// `contents` (object 9) with the font (5); objects 6 to 8 are free.
Bytes letter(const std::string& contents) {
  return bytes_of(pdf::shapes::classic({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                        {3, page_naming("9 0 R")},
                                        {5, kFont},
                                        {9, contents}},
                                       "/Root 1 0 R")
                      .bytes);
}

// The letter with its page and content numbered "3 65536" and "9 65536".
Bytes generation_65536() {
  const std::vector<std::tuple<int, const char*, std::string>> objects = {
      {1, "0", "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "0", "<< /Type /Pages /Kids [3 65536 R] /Count 1 >>"},
      {3, "65536", page_naming("9 65536 R")},
      {5, "0", kFont},
      {9, "65536", stream_object(kAlice)}};
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::string rows = "xref\n0 10\n0000000000 65535 f \n";
  int next = 1;
  for (const auto& [num, gen, body] : objects) {
    for (; next < num; ++next) rows += "0000000000 65535 f \n";
    rows += offset10(out.size()) + " " + std::string(5 - std::strlen(gen), '0') + gen + " n \n";
    ++next;
    out += std::to_string(num) + " " + gen + " obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  return bytes_of(out + rows + "trailer\n<< /Size 10 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
                  "\n%%EOF\n");
}

// An update that first ends a stream left open by the revision before with
// `tail`, then a section that lists nothing new.
Bytes ended_by_update(const Bytes& file, const std::string& tail) {
  const pdf::ObjectStore store = testing::parsed(file);
  const std::uint64_t xref = file.size() + tail.size();
  return appended(file, tail + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size " +
                            std::to_string(store.trailer.get_int("Size").value_or(10)) + " /Root 1 0 R /Prev " +
                            std::to_string(store.startxref) + " >>\nstartxref\n" + std::to_string(xref) +
                            "\n%%EOF\n");
}

// Every cross-reference row of the last update, and its startxref, point
// one byte earlier: at the newline before each header, as some signing
// products write them.
Bytes offsets_one_early(const Bytes& file) {
  std::string text = text_of(file);
  const std::size_t xref = text.rfind("\nxref\n") + 1;
  const std::size_t trailer = text.find("trailer", xref);
  for (std::size_t at = text.find(" 00000 n", xref); at < trailer; at = text.find(" 00000 n", at + 1)) {
    const std::uint64_t offset = std::stoull(text.substr(at - 10, 10));
    EXPECT_EQ(text[offset - 1], '\n');
    text.replace(at - 10, 10, offset10(offset - 1));
  }
  return bytes_of(text);
}

using SameReading = testing::SigningFixture;

// The letter signed with `openssl cms` whose content's /Length, written in
// ten digits, runs past the signed bytes by `mallory`: the signed revision
// reads Alice's line to "endobj" (its /Length does not fit), a file that
// goes on with `mallory` and "endstream" reads both.
Bytes signed_with_open_content(const SigningPki& pki, std::size_t mallory) {
  // No "endstream" after Alice's line, where the viewer's content reading
  // would stop: the signed revision ends her data at "endobj".
  Bytes file = letter("<< /Length 0000000000 >>\nstream\n" + std::string(kAlice));
  Placeholder where;
  file = add_signature_field(std::move(file), {}, where);
  std::string text = text_of(file);
  const std::size_t length = text.find("/Length 0000000000") + 8;
  const std::size_t data = text.find("stream\n", length) + 7;
  const std::string digits = offset10(file.size() + mallory - data);
  std::copy(digits.begin(), digits.end(), file.begin() + static_cast<std::ptrdiff_t>(length));
  return testing::sign_placeholder(std::move(file), where, testing::openssl_cms(pki.dir, "good", "root.pem"));
}

TEST_F(SameReading, VerdictsFollowWhatThePageShows) {
  // Mallory's line ends Alice's open content; objects 6 to 8 are streams
  // nothing names, each holding the next and 8,000 bytes: read before the
  // content (in number order), two of them run past the next object by
  // more than half the file.
  const std::string tail = "\n" + std::string(kMallory) + "\nendstream\nendobj\n";
  const Bytes open_content = signed_with_open_content(*pki_, tail.find("\nendstream"));
  const std::string padding(8000, 'p');
  // The three streams written one inside the other, each listed.
  auto spenders = [&](const Bytes& file) {
    const std::string eight = "<< /Length " + std::to_string(padding.size()) + " >>\nstream\n" + padding;
    const std::string seven_body = "8 0 obj\n" + eight;
    const std::string seven = "<< /Length " + std::to_string(seven_body.size()) + " >>\nstream\n" + seven_body;
    const std::string six_body = "7 0 obj\n" + seven;
    const std::string six = "<< /Length " + std::to_string(six_body.size()) + " >>\nstream\n" + six_body;
    // Written as one run: 6's header, 7's inside its data, 8's inside 7's,
    // one "endstream" after the padding ending all three.
    const pdf::ObjectStore store = testing::parsed(file);
    std::string body = tail;
    const std::uint64_t at6 = file.size() + body.size();
    body += "6 0 obj\n" + six + "\nendstream\nendobj\n";
    const std::uint64_t at7 = at6 + std::string("6 0 obj\n").size() + six.size() - six_body.size();
    const std::uint64_t at8 = at7 + std::string("7 0 obj\n").size() + seven.size() - seven_body.size();
    const std::uint64_t xref = file.size() + body.size();
    return appended(file, body + "xref\n0 1\n0000000000 65535 f \n6 3\n" + offset10(at6) + " 00000 n \n" +
                              offset10(at7) + " 00000 n \n" + offset10(at8) + " 00000 n \ntrailer\n<< /Size " +
                              std::to_string(store.trailer.get_int("Size").value_or(10)) +
                              " /Root 1 0 R /Prev " + std::to_string(store.startxref) + " >>\nstartxref\n" +
                              std::to_string(xref) + "\n%%EOF\n");
  };

  const Bytes by_app = signed_by_app(letter(stream_object(kAlice)));
  const Bytes dss = testing::add_dss_answer(by_app, bytes_of("an answer"));

  const Bytes comment_signed = signed_by_app(
      letter("<< /Length " + std::to_string(kAlice.size()) + " >>\nstream\n" + std::string(kAlice) +
             "\n% a note\nendstream"));

  // The page and its content under generation 65536, in their headers, the
  // rows of the table and every reference, as qpdf and poppler read it.
  const Bytes high_signed = signed_by_openssl(generation_65536());

  struct Case {
    const char* name;
    Bytes file;
    const Bytes* signed_revision;
    std::vector<Expected> ours;
  } cases[] = {
      {"a content ended by a later update", ended_by_update(open_content, tail), &open_content,
       {{"changed", "other"}}},
      {"a content ended by a later update that adds streams read before it", spenders(open_content),
       &open_content, {{"changed", "other"}}},
      {"a right /Length followed by a comment", comment_signed, &comment_signed, {{"valid", "none"}}},
      {"a security store added", dss, &by_app, {{"valid", "signatures_only"}}},
      {"a security store whose offsets point at the newline before each header", offsets_one_early(dss), &by_app,
       {{"valid", "signatures_only"}}},
      {"a page and its content under generation 65536", high_signed, &high_signed, {{"valid", "none"}}},
  };
  const VerifyInputs inputs{pki_->trust(), pki_->inputs("rsa").now, {}, {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reports = testing::verified_as(c.name, c.file, inputs, c.ours);
    ASSERT_TRUE(reports);
    const Shown then = shown(*c.signed_revision);
    const Shown now = shown(c.file);
    ASSERT_TRUE(then.opened);
    EXPECT_NE(then.text.find("Pay 100 EUR to Alice"), std::string::npos) << then.text;
    if (!(then == now)) {
      for (const SignatureReport& r : *reports) {
        EXPECT_NE(r.changes, "none") << r.field << " shows: " << now.text;
        EXPECT_NE(r.changes, "signatures_only") << r.field << " shows: " << now.text;
      }
    }
  }
}

// What qpdf reads of stream `which` ("content" or "image") of the first
// page of `file`, decoded.
std::string qpdf_stream(const testing::ScratchDir& dir, const Bytes& file, const std::string& which) {
  dir.write("judged.pdf", file);
  const std::string pw = "--password='' ";
  if (!dir.run("qpdf " + pw + "--show-pages --with-images judged.pdf > pages.txt")) return "";
  const std::string pages = text_of(dir.read("pages.txt"));
  // "content:\n    4 0 R" and "images:\n    /Im1: 6 0 R, 300 x 300".
  std::size_t at = pages.find(which == "content" ? "content:" : "images:");
  if (at == std::string::npos) return "";
  at = pages.find(which == "content" ? "    " : ": ", pages.find('\n', at)) + (which == "content" ? 4 : 2);
  const std::string num = pages.substr(at, pages.find(' ', at) - at);
  if (!dir.run("qpdf " + pw + "--show-object=" + num + " --filtered-stream-data judged.pdf > data.bin")) return "";
  return text_of(dir.read("data.bin"));
}

// Data read as `expected`, told by sizes and the first byte that differs.
::testing::AssertionResult same_data(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes read, " << expected.size()
                                       << " expected; the first to differ at " << at;
}

// The file's trailer dictionary with /Prev `prev` added.
std::string trailer_after(const std::string& file, std::uint64_t prev) {
  const std::size_t open = file.find("<<", file.rfind("trailer"));
  const std::size_t close = file.rfind(">>", file.rfind("startxref"));
  return "<< /Prev " + std::to_string(prev) + " " + file.substr(open + 2, close - open);
}

// A right /Length followed by "% ..." before "endstream" is data of that
// length: in the clear (an image whose pixels hold the bytes "endstream"),
// under RC4 (a comment whose bytes decrypt, as data, to a blue fill over
// the page) and under AES-256. Each is drawn and read as the same file
// without the comment, and every save of it holds the data qpdf reads.
TEST_F(SameReading, ARightLengthFollowedByACommentIsTheData) {
  struct Case {
    const char* name;
    Bytes file;
    Bytes without_comment;
    std::string which;  // the stream judged
    std::string data;   // its data, decoded
  };
  std::vector<Case> cases;
  {
    // 300 x 300 grey pixels: the top third dark, the rest light, the bytes
    // "endstream" where the top third ends.
    std::string pixels(90000, '\xE0');
    std::fill(pixels.begin(), pixels.begin() + 30000, '\x20');
    pixels.replace(30000, 9, "endstream");
    auto image = [&](const std::string& after) {
      return "<< /Type /XObject /Subtype /Image /Width 300 /Height 300 /ColorSpace /DeviceGray "
             "/BitsPerComponent 8 /Length 90000 >>\nstream\n" +
             pixels + after + "endstream";
    };
    const std::string draw = "q 300 0 0 200 0 0 cm /Im1 Do Q";
    auto file = [&](const std::string& after) {
      return bytes_of(pdf::shapes::classic({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                            {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                            {3, page_naming("9 0 R", " /XObject << /Im1 6 0 R >>")},
                                            {5, kFont},
                                            {6, image(after)},
                                            {9, stream_object(draw)}},
                                           "/Root 1 0 R")
                          .bytes);
    };
    cases.push_back({"in the clear", file("\n% a note\n"), file("\n"), "image", pixels});
  }
  for (const bool aes : {false, true}) {
    // qpdf encrypts the letter; an update writes its content again,
    // encrypted here, with a comment after it.
    pki_->dir.write("letter.pdf", letter(stream_object(kAlice)));
    const std::string method = aes ? "256 --" : "128 --use-aes=n -- --allow-weak-crypto";
    EXPECT_TRUE(pki_->dir.run("qpdf --encrypt '' owner " + method +
                              " --object-streams=disable letter.pdf encrypted.pdf"));
    const Bytes encrypted = pki_->dir.read("encrypted.pdf");
    const pdf::ObjectStore store = testing::parsed(encrypted);
    ASSERT_TRUE(store.encryption);
    const pdf::ObjectRef content = testing::ref_of(store.object_dict(store.page_list().at(0))->get("Contents"));
    const PdfDict& dict = store.encryption->dictionary;
    const pdf::PdfValue* ids = store.trailer.get("ID");
    ASSERT_TRUE(ids && ids->as_array());
    auto crypt = pdf::detail::Decryptor::open(dict, ids->as_array()->at(0).as_string()->bytes, std::nullopt);
    ASSERT_TRUE(crypt) << crypt.error().detail;
    auto encrypt = [&](const std::string& plain) {
      pdf::PdfStream stream;
      stream.data = bytes_of(plain);
      pdf::PdfValue value(std::move(stream));
      crypt->encrypt_object(content, value);
      return text_of(value.as_stream()->data);
    };
    std::string plain = std::string(kAlice) + "\n";
    // Three blocks and more: data of the wrong length would decrypt them.
    std::string comment = "% a note that runs past three blocks of sixteen bytes";
    if (!aes) {
      // The key stream past the data, from encrypting zeros: the comment's
      // bytes are chosen so that, decrypted with the data, the newline and
      // "%" before them read as letters (an operator nothing knows), and
      // they as a blue fill.
      const std::string stream = encrypt(std::string(plain.size() + 400, '\0'));
      auto regular = [](int c) { return std::isalnum(c) != 0; };
      auto letter_at = [&](std::size_t at, char c) { return regular(static_cast<std::uint8_t>(c ^ stream[at])); };
      while (!letter_at(plain.size(), '\n') || !letter_at(plain.size() + 1, '%')) plain += ' ';
      const std::string fill = " 0 0 1 rg 0 0 300 200 re f\n";
      comment = "%";
      std::size_t at = plain.size() + 2;
      for (std::size_t i = 0; i < fill.size(); ++at) {
        const char c = static_cast<char>(fill[i] ^ stream[at]);
        if (c == '\r' || c == '\n') {
          // White space in the fill instead: a space, or a tab where the
          // space would itself be an end of line (the fill's own spaces).
          const char space = static_cast<char>(' ' ^ stream[at]);
          comment += space == '\r' || space == '\n' ? static_cast<char>('\t' ^ stream[at]) : space;
          continue;
        }
        comment += c;
        ++i;
      }
    }
    const std::string cipher = encrypt(plain);
    auto update = [&](const std::string& after) {
      const std::string text = text_of(encrypted);
      std::string body = "\n" + std::to_string(content.num) + " 0 obj\n<< /Length " + std::to_string(cipher.size()) +
                         " >>\nstream\n" + cipher + after + "endstream\nendobj\n";
      const std::uint64_t at = encrypted.size() + 1;
      const std::uint64_t xref = encrypted.size() + body.size();
      return appended(encrypted, body + "xref\n0 1\n0000000000 65535 f \n" + std::to_string(content.num) + " 1\n" +
                                     offset10(at) + " 00000 n \ntrailer\n" + trailer_after(text, store.startxref) +
                                     "\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    };
    cases.push_back({aes ? "under AES-256" : "under RC4", update("\n" + comment + "\n"), update("\n"), "content",
                     plain});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_seed(std::string("comment after the data ") + c.name, c.file);
    EXPECT_TRUE(same_data(qpdf_stream(pki_->dir, c.file, c.which), c.data));
    const Shown reference = shown(c.without_comment);
    ASSERT_TRUE(reference.opened);
    const Shown now = shown(c.file);
    EXPECT_EQ(now.text, reference.text);
    EXPECT_TRUE(now.pixels == reference.pixels);
    // Every save of the file.
    pki_->dir.write("source.pdf", c.file);
    for (const Security::Mode mode : {Security::Mode::keep, Security::Mode::remove}) {
      AssembleJob job;
      job.sources.push_back({pki_->dir.file("source.pdf"), std::nullopt});
      job.pages.push_back({0, 0, 0});
      job.security.mode = mode;
      auto saved = serve_assemble(*state, job);
      ASSERT_TRUE(saved) << saved.error().detail;
      EXPECT_TRUE(same_data(qpdf_stream(pki_->dir, *saved, c.which), c.data)) << static_cast<int>(mode);
    }
    auto copy = serve_plain_copy(*state, pki_->dir.file("source.pdf"), std::nullopt);
    ASSERT_TRUE(copy) << copy.error().detail;
    EXPECT_TRUE(same_data(qpdf_stream(pki_->dir, copy->bytes, c.which), c.data));
  }
}

}  // namespace
}  // namespace vl
