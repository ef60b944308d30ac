// What a later revision may add to a signed file, made here in the shapes an
// attacker, a careless writer or another signing product leaves: a field
// that only looks signed (with and without a key of the attacker's own), the
// document information moved, comments and a wrong /Prev after the last
// revision, a signer that writes its digest as an RSA-with-digest
// identifier, an annotation on a file certified at level 3 (a change, as on
// any other). Judged by pdfsig and `openssl cms -verify` where they judge,
// and by the change rules where they are silent. Files with bytes before their header are signed by us and
// must read cleanly for qpdf, mutool and pdfsig.
#include <gtest/gtest.h>

#include "core/signatures/signatures.hpp"
#include "tests/sign/signing_pki.hpp"
#include "tests/signatures/test_writer.hpp"
#include "tests/signatures/verdicts.hpp"

namespace vl {
namespace {

using testing::add_signature_field;
using testing::append_update;
using testing::bytes_of;
using testing::Expected;
using testing::NewSignature;
using testing::Placeholder;
using testing::SigningPki;

using testing::appended;
using testing::text_of;

// Replaces the first `from` at or after `after` with `to` (of the same size
// when offsets must hold).
void replace_once(Bytes& file, const std::string& from, const std::string& to, std::size_t after = 0) {
  const std::string text = text_of(file);
  const std::size_t at = text.find(from, after);
  ASSERT_NE(at, std::string::npos) << from;
  file.erase(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + from.size()));
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), to.begin(), to.end());
}

// The one-page form with `junk` bytes before its header; its offsets count
// from the header, as the writers that wrap files leave them.
Bytes late_header(std::size_t junk) {
  std::string prefix = "X-Mailer-Wrapper: ";
  while (prefix.size() + 1 < junk) prefix += static_cast<char>('a' + prefix.size() % 26);
  prefix.resize(junk - 1);
  prefix += '\n';
  Bytes file = bytes_of(prefix);
  const Bytes form = testing::form_pdf();
  file.insert(file.end(), form.begin(), form.end());
  return file;
}

// One update whose trailer names `info` (a new information dictionary).
Bytes info_moved(const Bytes& file) {
  pdf::ObjectStore store = testing::parsed(file);
  const std::uint32_t next = pdf::next_object_number(store);
  pdf::PdfDict info;
  info.set("Title", pdf::PdfValue::string("Pay 100000 EUR"));
  store.trailer.set("Info", pdf::ObjectRef{next, 0});
  Bytes out = file;
  auto written = pdf::write_incremental_update(out, store, {{{next, 0}, pdf::PdfValue(info)}}, false, next + 1);
  EXPECT_TRUE(written);
  return out;
}

// A text annotation appended to the first page's Annots.
Bytes annotated(const Bytes& file) {
  return append_update(file, [](const pdf::ObjectStore& store, std::uint32_t next) {
    const pdf::ObjectRef page = store.page_list().at(0);
    pdf::PdfDict note;
    note.set("Type", pdf::PdfValue::name("Annot"));
    note.set("Subtype", pdf::PdfValue::name("Text"));
    note.set("Rect", pdf::PdfArray{pdf::PdfValue::integer(200), pdf::PdfValue::integer(300),
                                   pdf::PdfValue::integer(220), pdf::PdfValue::integer(320)});
    note.set("Contents", pdf::PdfValue::string("Checked"));
    pdf::PdfDict page_dict = *store.object_dict(page);
    pdf::PdfArray annots = *page_dict.get("Annots")->as_array();
    annots.push_back(pdf::ObjectRef{next, 0});
    page_dict.set("Annots", annots);
    return std::vector<pdf::AppendedObject>{{page, pdf::PdfValue(page_dict)}, {{next, 0}, pdf::PdfValue(note)}};
  });
}

class LaterRevisions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new SigningPki();
    ASSERT_TRUE(pki_->dir.run("openssl req -x509 -newkey rsa:2048 -nodes -keyout attacker.key -out attacker.pem "
                              "-subj '/CN=Attacker' -days 30 -addext keyUsage=critical,digitalSignature"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static Bytes signed_by(Bytes file, const std::string& signer, NewSignature field = {},
                         const std::function<void(Bytes&)>& before_signing = {},
                         const std::function<Bytes(Bytes, const Bytes&)>& cms_edit = {}) {
    Placeholder where;
    file = add_signature_field(std::move(file), field, where);
    if (before_signing) before_signing(file);
    auto make = testing::openssl_cms(pki_->dir, signer, signer == "good" ? "root.pem" : "");
    return testing::sign_placeholder(std::move(file), where, [&](const Bytes& data) {
      Bytes cms = make(data);
      return cms_edit ? cms_edit(std::move(cms), data) : cms;
    });
  }
  // A field whose /V has a byte range and contents of zeros: no key needed.
  static Bytes forged(Bytes file) {
    Placeholder where;
    NewSignature field;
    field.field = "Forged";
    file = add_signature_field(std::move(file), field, where);
    std::string range = "[0 10 20 30]";
    range.resize(testing::kRangePlaceholder.size(), ' ');
    std::copy(range.begin(), range.end(), file.begin() + static_cast<std::ptrdiff_t>(where.byte_range));
    return file;
  }
  static Bytes countersigned(const Bytes& file) {
    auto out = sign_pdf(file, kBox, {}, pki_->inputs("rsa"));
    EXPECT_TRUE(out) << out.error().detail;
    return out ? out->bytes : Bytes{};
  }
  static VerifyInputs inputs() { return VerifyInputs{pki_->trust(), pki_->inputs("good").now, {}, {}}; }

  static SigningPki* pki_;
  static constexpr SignPlacement kBox{{150, 300, 280, 360}, 0, 0, 1};
};
SigningPki* LaterRevisions::pki_ = nullptr;

// The digest identifier of the signer info (the second in the CMS; the
// first stands in digestAlgorithms, a third in the signed algorithm
// protection), and with `both` the first too, written as
// sha256WithRSAEncryption, as several signing products do. Both identifiers
// are eleven bytes long. pdfsig reads the signer info's alone, openssl only
// a pair that agrees.
Bytes rsa_named_digest(Bytes cms, bool both) {
  const std::string sha256("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
  const std::string with_rsa("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B", 11);
  std::string text = text_of(cms);
  const std::size_t first = text.find(sha256);
  const std::size_t second = first == std::string::npos ? first : text.find(sha256, first + 1);
  EXPECT_NE(second, std::string::npos);
  if (second == std::string::npos) return cms;
  text.replace(second, sha256.size(), with_rsa);
  if (both) text.replace(first, sha256.size(), with_rsa);
  return bytes_of(text);
}

TEST_F(LaterRevisions, ShapesJudgedByPeersAndTheChangeRules) {
  const Bytes plain = signed_by(testing::form_pdf(), "good");
  NewSignature level2, level3;
  level2.docmdp = 2;
  level3.docmdp = 3;
  const Bytes certified2 = signed_by(testing::form_pdf(), "good", level2);
  const Bytes certified3 = signed_by(testing::form_pdf(), "good", level3);

  NewSignature attacker_field;
  attacker_field.field = "Attacker";
  const Bytes attacker_signed = signed_by(plain, "attacker", attacker_field);
  // The earlier signature's range and contents copied into a later field:
  // its message checks out, but it covers nothing the later revision added.
  const Bytes copied = [&] {
    Placeholder where;
    NewSignature field;
    field.field = "Copy";
    Bytes file = add_signature_field(plain, field, where);
    const std::string text = text_of(file);
    const std::size_t range_at = text.find("/ByteRange [0 ") + 11;
    std::copy(file.begin() + static_cast<std::ptrdiff_t>(range_at),
              file.begin() + static_cast<std::ptrdiff_t>(range_at + testing::kRangePlaceholder.size()),
              file.begin() + static_cast<std::ptrdiff_t>(where.byte_range));
    const std::size_t contents_at = text.find("/Contents <") + 10;
    std::copy(file.begin() + static_cast<std::ptrdiff_t>(contents_at),
              file.begin() + static_cast<std::ptrdiff_t>(contents_at + 16386),
              file.begin() + static_cast<std::ptrdiff_t>(where.contents));
    return file;
  }();

  const Bytes junk10 = countersigned(late_header(10));
  const Bytes junk656 = countersigned(signed_by(late_header(656), "good"));

  NewSignature second;
  second.field = "Signature2";
  // The second revision's trailer says /Prev 0, as a time-stamping update did.
  const Bytes prev_zero = signed_by(plain, "good", second, [](Bytes& file) {
    const std::string text = text_of(file);
    const std::size_t trailer = text.rfind("trailer");
    const std::size_t prev = text.find("/Prev ", trailer) + 6;
    const std::size_t end = text.find_first_not_of("0123456789", prev);
    replace_once(file, text.substr(prev - 6, end - prev + 6), "/Prev 0", trailer);
  });

  const Bytes rsa_digest = signed_by(testing::form_pdf(), "good", {}, {}, [](Bytes cms, const Bytes&) {
    return rsa_named_digest(std::move(cms), false);
  });
  const Bytes rsa_digests = signed_by(testing::form_pdf(), "good", {}, {}, [](Bytes cms, const Bytes& data) {
    cms = rsa_named_digest(std::move(cms), true);
    pki_->dir.write("rsa-named.der", cms);
    pki_->dir.write("rsa-named.bin", data);
    return cms;
  });
  EXPECT_TRUE(pki_->dir.run("openssl cms -verify -binary -inform DER -in rsa-named.der -content rsa-named.bin "
                            "-CAfile root.pem -purpose any -out /dev/null"));
  // A digest the program does not take stays unread, as before.
  const Bytes sha3_digest = signed_by(testing::form_pdf(), "good", {}, {}, [](Bytes, const Bytes& data) {
    pki_->dir.write("sha3.bin", data);
    EXPECT_TRUE(pki_->dir.run("openssl cms -sign -binary -md sha3-256 -in sha3.bin -signer rsa.pem -inkey rsa.key "
                              "-certfile root.pem -outform DER -out sha3.der"));
    return pki_->dir.read("sha3.der");
  });
  const Bytes with_info = signed_by(info_moved(testing::form_pdf()), "good");

  struct Case {
    const char* name;
    Bytes file;
    std::vector<Expected> ours;  // per report, in report order
    int pdfsig_valid;            // "Signature is Valid." lines; -1 not judged
    int pdfsig_whole;            // last listed: 1 whole file, 0 not, -1 not judged
  } cases[] = {
      {"forged field", forged(plain), {{"changed", "other"}, {"invalid", "other"}}, 1, -1},
      {"forged field, certified 2", forged(certified2), {{"changed", "other"}, {"invalid", "other"}}, 1, -1},
      {"forged field, certified 3", forged(certified3), {{"changed", "other"}, {"invalid", "other"}}, 1, -1},
      {"a real signature of the attacker's own key", attacker_signed,
       {{"valid", "signatures_only"}, {"unknown_signer", "none"}}, 2, 1},
      {"the earlier signature copied into a later field", copied, {{"changed", "other"}, {"changed", "other"}}, 2, 0},
      {"10 bytes before the header, signed by us", junk10, {{"valid", "none"}}, 1, 1},
      {"656 bytes before the header, countersigned by us", junk656,
       {{"valid", "signatures_only"}, {"valid", "none"}}, 2, 1},
      {"Info moved to a new object", info_moved(with_info), {{"changed", "other"}}, 1, 0},
      {"Info added", info_moved(plain), {{"changed", "other"}}, 1, 0},
      // Bytes after the signed range other than white space are later
      // bytes, judged as a revision: a comment or an end marker adds nothing.
      {"comment after the last revision", appended(plain, "%comment\n"), {{"valid", "signatures_only"}}, 1, -1},
      {"second end marker", appended(plain, "%%EOF\n"), {{"valid", "signatures_only"}}, 1, -1},
      {"countersigned, then an end marker", appended(countersigned(plain), "%%EOF\n"),
       {{"valid", "signatures_only"}, {"valid", "signatures_only"}}, 2, -1},
      {"later signature with /Prev 0", prev_zero, {{"valid", "signatures_only"}, {"valid", "none"}}, 2, -1},
      {"digest named as sha256WithRSAEncryption", rsa_digest, {{"valid", "none"}}, 1, 1},
      // openssl verifies it (above); pdfsig does not read digestAlgorithms so.
      {"both digests named as sha256WithRSAEncryption", rsa_digests, {{"valid", "none"}}, -1, -1},
      {"SHA3-256 digest", sha3_digest, {{"invalid", "none"}}, -1, -1},
      // Level 3 lets a user annotate, but an added annotation is still a
      // change: it may cover the certified text.
      {"annotation added, certified 3", annotated(certified3), {{"changed", "other"}}, 1, 0},
      {"annotation added, certified 2", annotated(certified2), {{"changed", "other"}}, 1, 0},
      {"annotation added, not certified", annotated(plain), {{"changed", "other"}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::verified_as(c.name, c.file, inputs(), c.ours));
    const testing::PdfsigVerdict sig = testing::pdfsig_verdict(pki_->dir, pki_->nssdir(), c.file);
    if (c.pdfsig_valid >= 0) { EXPECT_EQ(sig.valid, static_cast<std::size_t>(c.pdfsig_valid)) << sig.text; }
    if (c.pdfsig_whole >= 0) { EXPECT_EQ(sig.listed && sig.last_whole, c.pdfsig_whole == 1) << sig.text; }
  }

  // Our updates to files with bytes before the header read cleanly for
  // qpdf; mutool, which repairs any file with bytes before its header,
  // finds every signature field in its repair.
  for (const auto& [file, fields] : {std::pair{&junk10, 2}, std::pair{&junk656, 3}}) {
    pki_->dir.write("late.pdf", *file);
    EXPECT_EQ(pki_->dir.status("qpdf --check late.pdf > qpdf.txt 2>&1"), 0) << text_of(pki_->dir.read("qpdf.txt"));
    EXPECT_EQ(text_of(pki_->dir.read("qpdf.txt")).find("WARNING"), std::string::npos)
        << text_of(pki_->dir.read("qpdf.txt"));
    pki_->dir.status("mutool show late.pdf Root/AcroForm/Fields > mutool.txt 2>/dev/null");
    const std::string mutool = text_of(pki_->dir.read("mutool.txt"));
    std::size_t refs = 0;
    for (auto at = mutool.find(" R"); at != std::string::npos; at = mutool.find(" R", at + 1)) ++refs;
    EXPECT_EQ(refs, static_cast<std::size_t>(fields)) << mutool;
  }
}

}  // namespace
}  // namespace vl
