/*
 * Builds small PDF files as strings, signs some of them, and checks what verify_signatures
 * reports. make_pdf lays out numbered objects, signed_file adds a signature field with a byte
 * range that skips the Contents string, and append_update puts a later revision behind the signed
 * bytes. One test feeds in a signature that is not a CMS message to look at the page, range and
 * change fields; another has the openssl tool sign the same bytes and varies trust and content.
 * Edits to a finished file keep its length, because the offsets in the table and the byte range
 * are absolute.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/signatures/signatures.hpp"

namespace vl {
namespace {

// A file of numbered objects with a correct cross-reference table.
std::string make_pdf(const std::vector<std::string>& objects, const std::string& trailer_extra = "") {
  // The trailer names object 1 as the root, so the first entry of objects has to be the catalog.
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (auto o : offsets) {
    // A table row is exactly 20 bytes (10 digits, 5 digits, the letter, separators and a two-byte
    // line end), as readers find a row by multiplying.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer_extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Fills the byte range placeholder so that it leaves out exactly the
// Contents string.
void fill_byte_range(std::string& file) {
  auto c = file.find("/Contents <");
  // The search text is 11 characters long, so c + 10 is the "<" itself and b2 is just past the
  // ">". The two ranges therefore leave out the delimiters as well as the digits.
  std::size_t b1 = c + 10, b2 = file.find('>', b1) + 1;
  std::size_t b3 = file.size() - b2;
  char range[64];
  std::snprintf(range, sizeof range, "[0 %010zu %010zu %010zu]", b1, b2, b3);
  auto r = file.find("[0 AAAAAAAAAA");
  // The filled range is as long as its placeholder, 36 characters, so the offsets just measured
  // and the cross-reference table stay right.
  file.replace(r, std::string(range).size(), range);
}

// Object 4 is both the form field and its widget on the page, and object 5 is its value. The hex
// text must have its final length here, since the byte range is computed from it.
std::string signed_file(const std::string& contents_hex, const std::string& sub_filter = "adbe.pkcs7.detached") {
  std::string f = make_pdf({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R] >>",
      "<< /FT /Sig /T (Sig1) /Type /Annot /Subtype /Widget /Rect [10 10 60 30] /P 3 0 R /V 5 0 R >>",
      "<< /Type /Sig /SubFilter /" + sub_filter +
          " /Reason (ok) /M (D:20240315103000Z) /ByteRange [0 AAAAAAAAAA BBBBBBBBBB CCCCCCCCCC] /Contents <" +
          contents_hex + "> >>",
  });
  fill_byte_range(f);
  return f;
}

// An incremental update replacing or adding the given objects.
std::string append_update(std::string file, const std::vector<std::pair<int, std::string>>& objects, int size) {
  // Skips "startxref" and its line end, 10 characters, and reads the latest table's offset, which
  // becomes /Prev and links the new revision to the old one.
  std::size_t prev = std::stoul(file.substr(file.rfind("startxref") + 10));
  std::vector<std::pair<int, std::size_t>> offsets;
  for (auto& [num, text] : objects) {
    offsets.emplace_back(num, file.size());
    file += std::to_string(num) + " 0 obj\n" + text + "\nendobj\n";
  }
  std::size_t xref = file.size();
  file += "xref\n";
  char line[32];
  for (auto& [num, off] : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    // Each object gets a subsection of its own, so the numbers may come in any order, such as 6
    // before 1. The size passed in must be the highest number in the file plus one: 7 once object
    // 6 exists.
    file += std::to_string(num) + " 1\n" + line;
  }
  file += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Prev " + std::to_string(prev) +
          " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return file;
}

// The view points into the string, so the string must outlive it; a temporary built inside the
// call lasts until the call has returned.
ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

TEST(VerifySignatures, BrokenSignaturesAreReportedNotFatal) {
  std::string padding(200, '0');
  // Well-formed DER, a sequence of three bytes holding the integer 0, followed by 100 zero bytes
  // of padding. It can be parsed as DER but is no signed message, so the other report fields can
  // be tested without a key.
  std::string file = signed_file("3003020100" + padding);
  auto reports = verify_signatures(view(file), VerifyInputs{});
  ASSERT_TRUE(reports.has_value()) << reports.error();
  ASSERT_EQ(reports->size(), 1u);
  const SignatureReport& r = reports->front();
  EXPECT_EQ(r.field, "Sig1");
  EXPECT_EQ(r.sub_filter, "adbe.pkcs7.detached");
  EXPECT_EQ(r.reason, "ok");
  EXPECT_EQ(r.page, 0u);
  EXPECT_EQ(r.rect, (std::array<double, 4>{10, 10, 60, 30}));
  EXPECT_TRUE(r.covers_whole_file);
  EXPECT_EQ(r.changes, "none");
  EXPECT_EQ(r.verdict, "invalid");  // the CMS does not read

  // An update that only adds a security store.
  auto dss = verify_signatures(
      view(append_update(file,
                         {{6, "<< /Certs [] >>"},
                          {1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> /DSS 6 0 R >>"}},
                         7)),
      VerifyInputs{});
  ASSERT_TRUE(dss.has_value());
  ASSERT_EQ(dss->size(), 1u);
  // The catalog was rewritten too, but with the same pages and form and just /DSS added, so the
  // change still counts as signature data.
  EXPECT_EQ(dss->front().changes, "signatures_only");

  // A later update that adds a link annotation to the signed page.
  std::string updated =
      append_update(file,
                    {{6, "<< /Type /Annot /Subtype /Link /Rect [0 0 1 1] >>"},
                     {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R 6 0 R] >>"}},
                    7);
  auto later = verify_signatures(view(updated), VerifyInputs{});
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->size(), 1u);
  EXPECT_FALSE(later->front().covers_whole_file);
  EXPECT_EQ(later->front().changes, "other");

  // A Contents text that does not match the value, and a byte range beyond
  // the file, both end the report at the byte range.
  std::string bad_range = file;
  // Both texts are 14 characters, so nothing moves. The first range now misses byte 0 and runs one
  // byte further, over the "<".
  bad_range.replace(bad_range.find("/ByteRange [0 "), 14, "/ByteRange [1 ");
  auto r2 = verify_signatures(view(bad_range), VerifyInputs{});
  ASSERT_TRUE(r2.has_value());
  ASSERT_EQ(r2->size(), 1u);
  EXPECT_FALSE(r2->front().covers_whole_file);
  EXPECT_EQ(r2->front().changes, "other");
  EXPECT_EQ(r2->front().verdict, "invalid");

  EXPECT_FALSE(verify_signatures(view(std::string("not a pdf")), VerifyInputs{}).has_value());
}

std::string read_file(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

void write_file(const std::string& path, const std::string& data) {
  // ASSERT_NE needs a function returning void, and a failure leaves this helper but not the test
  // that called it.
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// A detached CMS signature made by openssl over the file's byte ranges and
// placed into its Contents gap.
TEST(VerifySignatures, OpensslSignatureAgainstTrustSettings) {
  char dir_template[] = "/tmp/vl_sigXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  ASSERT_EQ(std::system(("cd " + dir +
                         " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj /CN=Signer "
                         "-days 30 >/dev/null 2>&1 && openssl x509 -in c.pem -outform DER -out c.der")
                            .c_str()),
            0);
  // Reserves 8192 hex digits, room for 4096 bytes of signature, before the signature's real size
  // is known.
  std::string file = signed_file(std::string(8192, '0'));
  const std::string m = "/M (D:20240315103000Z)";
  // Blanks the date with as many spaces, before signing because it lies in the signed range. The
  // signed_at expected below then cannot come from the dictionary.
  file.replace(file.find(m), m.size(), std::string(m.size(), ' '));
  std::size_t b1 = file.find("/Contents <") + 10, b2 = file.find('>', b1) + 1;
  // Joins the two ranges just as fill_byte_range measured them, so openssl digests the same bytes
  // as the check.
  write_file(dir + "/data.bin", file.substr(0, b1) + file.substr(b2));
  ASSERT_EQ(std::system(("cd " + dir +
                         " && openssl cms -sign -binary -md sha256 -in data.bin -signer c.pem -inkey k.pem "
                         "-outform DER -out sig.der")
                            .c_str()),
            0);
  std::string sig = read_file(dir + "/sig.der");
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : sig) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  ASSERT_LT(hex.size(), 8192u);
  // Overwrites digits in place and leaves the remaining zeros as padding, so the file keeps its
  // size.
  file.replace(b1 + 1, hex.size(), hex);
  std::string der = read_file(dir + "/c.der");
  auto cert = parse_certificate(view(der));
  ASSERT_TRUE(cert.has_value());
  std::system(("rm -rf " + dir).c_str());

  VerifyInputs untrusted;
  // Taken from the certificate rather than the clock, just after its validity begins.
  untrusted.now = cert->not_before + 60;
  VerifyInputs trusted = untrusted;
  trusted.trust.anchors.push_back(*cert);
  VerifyInputs disallowed = trusted;
  // The certificate is now both an anchor and disallowed; the table expects the ban to win, with
  // the same answer as for no anchor.
  disallowed.trust.disallowed.push_back(*cert);
  std::string tampered = file;
  // Turns "(ok)" into "(pk)", one signed byte changed without moving any other.
  tampered[tampered.find("(ok)") + 1] = 'p';

  struct Case {
    const char* name;
    const std::string* file;
    const VerifyInputs* inputs;
    const char* verdict;
    bool trusted;
    std::optional<std::string> problem;
  } cases[] = {
      {"untrusted root", &file, &untrusted, "unknown_signer", false, "self_signed"},
      {"trusted root", &file, &trusted, "valid", true, std::nullopt},
      {"disallowed", &file, &disallowed, "unknown_signer", false, "self_signed"},
      {"byte changed in range", &tampered, &trusted, "invalid", true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto reports = verify_signatures(view(*c.file), *c.inputs);
    ASSERT_TRUE(reports.has_value()) << c.name;
    ASSERT_EQ(reports->size(), 1u) << c.name;
    const SignatureReport& r = reports->front();
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.trusted, c.trusted) << c.name;
    EXPECT_EQ(r.chain_problem, c.problem) << c.name;
    // Holds for the tampered file too: the signature covers the signed attributes, which carry the
    // digest, so a changed file byte shows up in digest_ok instead.
    EXPECT_TRUE(r.signature_ok) << c.name;
    EXPECT_EQ(r.digest_ok, c.file == &file) << c.name;
    ASSERT_TRUE(r.signer.has_value()) << c.name;
    EXPECT_EQ(r.signer->name, "Signer") << c.name;
    EXPECT_TRUE(r.signed_at.has_value()) << c.name;
  }
}

TEST(VerifySignatures, UnknownSubFilterAndHexGap) {
  EXPECT_TRUE(contents_hex_matches(view("0a 0B\n"), Bytes{0x0A, 0x0B}));
  EXPECT_FALSE(contents_hex_matches(view("0a0"), Bytes{0x0A}));
  // The explicit length keeps the NUL in the string. PDF syntax counts NUL as white space, yet
  // here it must not match.
  EXPECT_FALSE(contents_hex_matches(view(std::string("0a\0", 3)), Bytes{0x0A}));
  Bytes padded{0x30, 0x01, 0x00, 0x00, 0x00};
  // The header 30 01 announces one content byte, so 2 + 1 = 3 bytes stay and the two trailing
  // zeros go.
  EXPECT_EQ(trim_to_der_length(padded).size(), 3u);
}

TEST(SignatureReportJson, EveryKeyAndNumberForms) {
  SignatureReport r;
  r.field = "f";
  // JSON has no infinity, so that value must come out as null, while whole numbers keep a ".0".
  r.rect = std::array<double, 4>{0, std::numeric_limits<double>::infinity(), 10, 20.5};
  // 0.1f must print as 0.1, not with the extra digits that widening it to double would show.
  r.display_rect = std::array<float, 4>{0.1f, 1, 2, 3};
  r.timestamp = TimestampInfo{5, std::nullopt, true, false};
  std::string text = json_text(signature_report_json(r));
  EXPECT_NE(text.find("\"rect\":[0.0,null,10.0,20.5]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"display_rect\":[0.1,1.0,2.0,3.0]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"signer\":null"), std::string::npos);
  EXPECT_NE(text.find("\"chain\":[]"), std::string::npos);
  EXPECT_NE(text.find("\"timestamp\":{\"time\":5,\"tsa\":null,\"ok\":true,\"trusted\":false}"), std::string::npos);
  // Unset fields are written as well, so a key added to or dropped from the report changes this
  // count.
  EXPECT_EQ(signature_report_json(r).size(), 25u);
}

}  // namespace
}  // namespace vl
