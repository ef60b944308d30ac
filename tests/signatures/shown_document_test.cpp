// The check judges the document the viewer shows. Each shape below is made
// here from a signed "Pay 100 EUR to Alice": later bytes that a reader which
// rebuilds the file by scanning reads otherwise than the object model (an
// object no section lists, left behind 1,100 spaces, a long comment, bytes
// before the header or a /Prev naming no section), a section hidden in a
// signed stream and named by a comment, an object the signed page refers to
// but that was defined only later, a field whose signature only reads, an
// annotation added under certification level 3; updates that list an object
// numbered past what the page library holds (so that it shows its own
// reading) and carry Mallory's page behind headers of six shapes; a page
// stored twice in one object stream, the entry naming Alice's copy; an
// entry whose offset names another object; an encrypted file whose update
// writes one element of /ID anew; and the controls. Each row
// asserts the check's verdict, and the page of the signed revision and of
// the whole file is drawn and read through this build's libpdfium.so as the
// viewer draws it (its text read again once drawn, which must not change):
// where the two differ, only a genuine added signature may leave the verdict
// at "none" or "signatures_only".
#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "core/signatures/signatures.hpp"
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
using testing::NewSignature;
using testing::offset10;
using testing::Placeholder;
using testing::Shown;
using testing::SigningPki;
using testing::stream_object;
using testing::text_of;

// One page of text (objects 1 to 5, `contents` the page's /Contents), with
// `extra` as object 6 when given, after `junk` bytes that come before the
// header; the offsets count from the header.
Bytes letter(const std::string& contents = "4 0 R", const std::string& extra = "", std::size_t junk = 0) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> >> /Contents " +
          contents + " >>",
      stream_object(kAlice),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  };
  if (!extra.empty()) objects.push_back(extra);
  std::string before;
  while (before.size() + 1 < junk) before += static_cast<char>('a' + before.size() % 26);
  if (junk) before += '\n';
  return bytes_of(before + text_of(testing::classic_file(objects)));
}

// An update whose bytes carry `objects` but whose section lists none of
// them (only the head of the free list), naming `prev` as the section
// before (the file's own when none), followed by `tail`.
Bytes unlisted_update(const Bytes& file, const std::string& objects, std::optional<std::uint64_t> prev = std::nullopt,
                      const std::string& tail = "") {
  const pdf::ObjectStore store = testing::parsed(file);
  const std::string body = "\n" + objects;
  const std::uint64_t section = file.size() + body.size() - store.offset_base;
  const std::int64_t size = store.trailer.get_int("Size").value_or(10);
  return appended(file, body + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size " + std::to_string(size) +
                            " /Root 1 0 R /Prev " + std::to_string(prev.value_or(store.startxref)) +
                            " >>\nstartxref\n" + std::to_string(section) + "\n%%EOF\n" + tail);
}

const std::string kMalloryObject = "4 0 obj\n" + stream_object(kMallory) + "\nendobj\n";

const std::string kPageHead = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> >>";
// Page 3 drawing object 30 (Mallory's content) in place of object 4.
const std::string kMalloryPage = kPageHead + " /Contents 30 0 R >>";
const std::string kAlicePage = kPageHead + " /Contents 4 0 R >>";

// An update listing `listed` (number, body) in a classic section and
// carrying `unlisted` before it without listing it, then `before_startxref`
// between the trailer and "startxref".
Bytes update_with(const Bytes& file, const std::vector<std::pair<std::uint32_t, std::string>>& listed,
                  const std::string& unlisted, const std::string& before_startxref = "") {
  const pdf::ObjectStore store = testing::parsed(file);
  std::string body = "\n" + unlisted;
  std::string section;
  std::uint32_t size = static_cast<std::uint32_t>(store.trailer.get_int("Size").value_or(10));
  for (const auto& [num, text] : listed) {
    const std::uint64_t at = file.size() + body.size() - store.offset_base;
    body += std::to_string(num) + " 0 obj\n" + text + "\nendobj\n";
    section += std::to_string(num) + " 1\n" + offset10(at) + " 00000 n \n";
    size = std::max(size, num + 1);
  }
  const std::uint64_t xref = file.size() + body.size() - store.offset_base;
  return appended(file, body + "xref\n0 1\n0000000000 65535 f \n" + section + "trailer\n<< /Size " +
                            std::to_string(size) + " /Root 1 0 R /Prev " + std::to_string(store.startxref) +
                            " >>\n" + before_startxref + "startxref\n" + std::to_string(xref) + "\n%%EOF\n");
}

// The letter with page 3 stored twice in one object stream, Mallory's copy
// first, and the cross-reference stream naming the second (Alice's) copy.
Bytes letter_with_page_twice() {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> at(9, 0);
  auto add = [&](std::size_t num, const std::string& body) {
    at[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(1, "<< /Type /Catalog /Pages 2 0 R >>");
  add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  add(4, stream_object(kAlice));
  add(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  add(6, stream_object(kMallory));
  const std::string mallory_page = kPageHead + " /Contents 6 0 R >>";
  const std::string head = "3 0 3 " + std::to_string(mallory_page.size() + 1) + " ";
  const std::string members = head + mallory_page + " " + kAlicePage;
  add(7, "<< /Type /ObjStm /N 2 /First " + std::to_string(head.size()) + " /Length " +
             std::to_string(members.size()) + " >>\nstream\n" + members + "\nendstream");
  at[8] = out.size();
  std::string rows;
  auto row = [&](int type, std::size_t f2, int f3) {
    rows += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((f2 >> shift) & 0xFF);
    rows += static_cast<char>((f3 >> 8) & 0xFF);
    rows += static_cast<char>(f3 & 0xFF);
  };
  row(0, 0, 0xFFFF);
  for (std::size_t n = 1; n <= 8; ++n) {
    if (n == 3)
      row(2, 7, 1);
    else
      row(1, at[n], 0);
  }
  out += "8 0 obj\n<< /Type /XRef /Size 9 /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) +
         " >>\nstream\n" + rows + "\nendstream\nendobj\n";
  out += "startxref\n" + std::to_string(at[8]) + "\n%%EOF\n";
  return bytes_of(out);
}

// The letter whose table puts object 4 (Alice's content) where object 6
// (Mallory's) stands, its own header further on: a reader that repairs the
// table on meeting the wrong number reads otherwise from then on.
Bytes letter_with_offset_of_another() {
  Bytes file = letter("4 0 R", stream_object(kMallory));
  std::string text = text_of(file);
  const std::size_t six = text.find("6 0 obj");
  const std::size_t four = text.find("4 0 obj");
  const std::string row = offset10(four) + " 00000 n \n";
  const std::size_t in_table = text.find(row, text.find("xref\n"));
  text.replace(in_table, row.size(), offset10(six) + " 00000 n \n");
  return bytes_of(text);
}

// An object of the update as written.
pdf::AppendedObject raw(std::uint32_t num, const std::string& body) {
  return {pdf::ObjectRef{num, 0}, pdf::RawBody{bytes_of(body), 0}};
}

// Object `ref` of `store` with `key` (which may hold a NUL byte) set.
pdf::AppendedObject with_key(const pdf::ObjectStore& store, pdf::ObjectRef ref, std::string key, pdf::PdfValue value) {
  pdf::PdfDict dict = *store.object_dict(ref);
  dict.set(std::move(key), std::move(value));
  return {ref, pdf::PdfValue(std::move(dict))};
}

const std::string kNul(1, '\0');

// Updates after a signed letter, each naming Mallory's page or content
// through a name that holds a NUL byte (`/Root#00`): the object model reads
// another key or name than the one a C string cuts it to, so the page it
// reads is Alice's.
Bytes nul_name_update(const Bytes& signed_letter, const std::string& where) {
  const std::string mallory_page =
      "<< /Type /Page /Parent 21 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> >> /Contents 30 0 R >>";
  Bytes file = testing::append_update(signed_letter, [&](const pdf::ObjectStore& store, std::uint32_t) {
    const pdf::ObjectRef page = store.page_list().at(0);
    const pdf::ObjectRef catalog = *store.trailer.get("Root")->as_ref();
    std::vector<pdf::AppendedObject> out{raw(30, stream_object(kMallory))};
    if (where == "trailer" || where == "catalog") {
      out.push_back(raw(21, "<< /Type /Pages /Kids [22 0 R] /Count 1 >>"));
      out.push_back(raw(22, mallory_page));
    }
    if (where == "trailer") out.push_back(raw(20, "<< /Type /Catalog /Pages 21 0 R >>"));
    if (where == "catalog") out.push_back(with_key(store, catalog, "Pages" + kNul, pdf::ObjectRef{21, 0}));
    if (where == "page contents") out.push_back(with_key(store, page, "Contents" + kNul, pdf::ObjectRef{30, 0}));
    if (where == "page type") {
      // The page becomes a node over a copy of itself for the model; cut,
      // its type makes it a page again, drawing Mallory's content.
      pdf::PdfDict copy = *store.object_dict(page);
      copy.set("Parent", pdf::PdfValue(page));
      out.push_back({pdf::ObjectRef{40, 0}, pdf::PdfValue(std::move(copy))});
      pdf::AppendedObject node = with_key(store, page, "Type", pdf::PdfValue::name("Page" + kNul));
      pdf::PdfDict& d = *std::get<pdf::PdfValue>(node.content).as_dict();
      d.set("Kids", pdf::PdfArray{pdf::PdfValue(pdf::ObjectRef{40, 0})});
      d.set("Count", pdf::PdfValue::integer(1));
      d.set("Contents", pdf::PdfValue(pdf::ObjectRef{30, 0}));
      out.push_back(std::move(node));
    }
    if (where == "annotation") {
      // The signature's widget keeps its appearance for the model; cut, a
      // second one paints Mallory's line over the box.
      const pdf::PdfArray& annots = *store.object_dict(page)->get("Annots")->as_array();
      const std::string form = "1 1 1 rg 0 0 130 40 re f 0 0 0 rg BT /F1 9 Tf 2 15 Td (Pay 100000 EUR to Mallory) Tj ET";
      out.push_back(raw(31, "<< /Type /XObject /Subtype /Form /BBox [0 0 130 40] /Resources << /Font << /F1 5 0 R >> >> "
                            "/Length " + std::to_string(form.size()) + " >>\nstream\n" + form + "\nendstream"));
      pdf::PdfDict ap;
      ap.set("N", pdf::PdfValue(pdf::ObjectRef{31, 0}));
      out.push_back(with_key(store, *annots.at(0).as_ref(), "AP" + kNul, pdf::PdfValue(std::move(ap))));
    }
    return out;
  });
  if (where == "trailer") {
    // The update's trailer names the signed catalog and, under /Root#00,
    // Mallory's.
    const std::string text = text_of(file);
    const std::size_t at = text.find("<<", text.rfind("trailer")) + 2;
    const std::string entry = " /Root 1 0 R /Root#00 20 0 R";
    const std::size_t root = text.find("/Root ", at);
    const std::size_t root_end = text.find(" R", root) + 2;
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(root), file.begin() + static_cast<std::ptrdiff_t>(root_end));
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), entry.begin(), entry.end());
  }
  return file;
}

using ShownDocument = testing::SigningFixture;

// A letter whose object 6 holds, as stream data, a page content object 4
// and a section that lists it with the signature's revision as /Prev; the
// letter is signed, and then a comment naming that section is appended.
Bytes hidden_section(const std::function<Bytes(Bytes, Placeholder&)>& add_field,
                     const std::function<Bytes(Bytes, const Placeholder&)>& sign, Bytes& signed_revision) {
  auto build = [&](std::uint64_t prev, std::uint64_t hidden_object) {
    const std::string data = "\n" + kMalloryObject + "xref\n4 1\n" + offset10(hidden_object) +
                             " 00000 n \ntrailer\n<< /Size 50 /Root 1 0 R /Prev " + offset10(prev) + " >>\n";
    return letter("4 0 R", stream_object(data));
  };
  // The places are found in a first build; every number is written in ten
  // digits, so the second build keeps them.
  Bytes first = build(0, 0);
  const std::string text = text_of(first);
  const std::size_t object = text.find("4 0 obj", text.find("6 0 obj"));
  const std::size_t section = text.find("xref\n4 1");
  Placeholder where;
  const Bytes fielded = add_field(build(0, object), where);
  const std::uint64_t field_section = testing::parsed(fielded).startxref;
  Bytes base = build(field_section, object);
  Bytes file = add_field(std::move(base), where);
  EXPECT_EQ(testing::parsed(file).startxref, field_section);
  signed_revision = sign(std::move(file), where);
  return appended(signed_revision, "%startxref " + std::to_string(section) + "\n%%EOF\n");
}

TEST_F(ShownDocument, VerdictsAgreeWithWhatThePageShows) {
  const Bytes by_app = signed_by_app(letter());
  const Bytes by_app_late_header = signed_by_app(letter("4 0 R", "", 600));
  // The signed page refers to an object 40 that the file does not define
  // (a number past those the signing takes for its own objects).
  const Bytes missing_forty = signed_by_app(letter("[4 0 R 40 0 R]"));
  const Bytes forty_defined = testing::append_update(missing_forty, [](const pdf::ObjectStore&, std::uint32_t) {
    const std::string text = stream_object(kMallory);
    const std::size_t data = text.find("stream\n") + 7;
    return std::vector<pdf::AppendedObject>{{pdf::ObjectRef{40, 0}, pdf::RawBody{bytes_of(text), data}}};
  });
  // (The test writer keeps a form held in the catalog, as openssl's
  // signature below leaves it.)
  const Bytes by_openssl = signed_by_openssl(letter());
  // A field whose byte range is right for its revision and whose CMS reads,
  // made over another file's bytes. Made after the signature it follows:
  // reports come oldest first, and a CMS made before it put the forged field
  // first whenever a second ticked between the two.
  const Bytes other_cms = testing::openssl_cms(pki_->dir, "good", "root.pem")(bytes_of("another file"));
  const Bytes forged = [&] {
    Placeholder where;
    NewSignature field;
    field.field = "Forged";
    Bytes file = add_signature_field(by_openssl, field, where);
    return testing::sign_placeholder(std::move(file), where, [&](const Bytes&) { return other_cms; });
  }();
  NewSignature level3;
  level3.docmdp = 3;
  const Bytes certified3 = signed_by_openssl(letter(), level3);
  const Bytes square = testing::append_update(certified3, [](const pdf::ObjectStore& store, std::uint32_t next) {
    const pdf::ObjectRef page = store.page_list().at(0);
    pdf::PdfDict annot;
    annot.set("Type", pdf::PdfValue::name("Annot"));
    annot.set("Subtype", pdf::PdfValue::name("Square"));
    annot.set("F", pdf::PdfValue::integer(4));
    annot.set("Rect", pdf::PdfArray{pdf::PdfValue::integer(10), pdf::PdfValue::integer(130),
                                    pdf::PdfValue::integer(290), pdf::PdfValue::integer(180)});
    annot.set("C", pdf::PdfArray{pdf::PdfValue::integer(0), pdf::PdfValue::integer(0), pdf::PdfValue::integer(0)});
    annot.set("IC", pdf::PdfArray{pdf::PdfValue::integer(0), pdf::PdfValue::integer(0), pdf::PdfValue::integer(0)});
    pdf::PdfDict page_dict = *store.object_dict(page);
    pdf::PdfArray annots = *page_dict.get("Annots")->as_array();
    annots.push_back(pdf::ObjectRef{next, 0});
    page_dict.set("Annots", annots);
    return std::vector<pdf::AppendedObject>{{page, pdf::PdfValue(page_dict)}, {{next, 0}, pdf::PdfValue(annot)}};
  });
  Bytes hidden_signed;
  const Bytes hidden = hidden_section(
      [](Bytes file, Placeholder& where) { return add_signature_field(std::move(file), {}, where); },
      [](Bytes file, const Placeholder& where) {
        return testing::sign_placeholder(std::move(file), where, testing::openssl_cms(pki_->dir, "good", "root.pem"));
      },
      hidden_signed);

  // An update that lists an object numbered past what the page library
  // holds, so that it cannot be shown as the model reads it, and carries
  // Mallory's page 3 unlisted behind a header in one of the shapes below.
  const std::pair<std::uint32_t, std::string> high{16777300, "<< >>"};
  const std::pair<std::uint32_t, std::string> mallory_content{30, stream_object(kMallory)};
  auto high_update = [&](const std::string& unlisted, const std::string& before_startxref = "") {
    return update_with(by_app, {mallory_content, high}, unlisted, before_startxref);
  };
  const std::string member_head = "3 0 ";
  const std::string member_stream = "7 0 obj\n<< /Type /ObjStm /N 1 /First " + std::to_string(member_head.size()) +
                                    " /Length " + std::to_string(member_head.size() + kMalloryPage.size()) +
                                    " >>\nstream\n" + member_head + kMalloryPage + "\nendstream\nendobj\n";
  const std::string new_root = "20 0 obj\n<< /Type /Catalog /Pages 21 0 R >>\nendobj\n21 0 obj\n<< /Type /Pages "
                               "/Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n" + kMalloryPage + "\nendobj\n";
  // A long-term-validation shape: the signed revision's trailer names
  // /AdditionalStreams [N 0 R] with N undefined, and the next genuine
  // signature takes N for its own object.
  const Bytes additional_streams = [&] {
    Placeholder where;
    Bytes file = add_signature_field(letter(), {}, where);
    const auto free_number = testing::parsed(file).trailer.get_int("Size").value_or(0);
    const std::string entry = " /AdditionalStreams [" + std::to_string(free_number) + " 0 R]";
    const std::string text = text_of(file);
    const std::size_t at = text.find("<<", text.rfind("trailer")) + 2;
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), entry.begin(), entry.end());
    return signed_by_app(
        testing::sign_placeholder(std::move(file), where, testing::openssl_cms(pki_->dir, "good", "root.pem")));
  }();
  const Bytes additional_signed = [&] {
    const std::string text = text_of(additional_streams);
    return Bytes(additional_streams.begin(),
                 additional_streams.begin() + static_cast<std::ptrdiff_t>(text.find("%%EOF", text.find("AdditionalStreams")) + 6));
  }();
  // A metadata stream over the check's 4 KiB, written again byte for byte
  // at a new place by a later update.
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + std::string(5000, ' ') + "</x:xmpmeta>";
  const Bytes with_metadata = signed_by_app(letter("4 0 R", stream_object(xmp)));
  const Bytes metadata_moved = testing::append_update(with_metadata, [&](const pdf::ObjectStore&, std::uint32_t) {
    const std::string body = stream_object(xmp);
    return std::vector<pdf::AppendedObject>{
        {pdf::ObjectRef{6, 0}, pdf::RawBody{bytes_of(body), body.find("stream\n") + 7}}};
  });
  // An AES-256 file with an empty user password, signed as other signers
  // sign such files (the app itself refuses to): the field is placed, qpdf
  // encrypts the file (leaving the signature's /Contents as it is), and the
  // byte range is filled in place.
  const Bytes encrypted = [&] {
    Placeholder where;
    Bytes file = add_signature_field(letter(), {}, where);
    const std::string wide = "[0 1000000000 1000000000 1000000000]";
    std::copy(wide.begin(), wide.end(), file.begin() + static_cast<std::ptrdiff_t>(where.byte_range));
    pki_->dir.write("plain.pdf", file);
    EXPECT_TRUE(pki_->dir.run("qpdf --encrypt '' owner-pw 256 -- plain.pdf encrypted.pdf"));
    file = pki_->dir.read("encrypted.pdf");
    const std::string text = text_of(file);
    const std::size_t open = text.find('[', text.find("/ByteRange"));
    const std::size_t close = text.find(']', open);
    const std::size_t b1 = text.find('<', text.find("/Contents <"));
    const std::size_t b2 = text.find('>', b1) + 1;
    if (open == std::string::npos || b1 == std::string::npos) return file;
    std::string range = "0 " + std::to_string(b1) + " " + std::to_string(b2) + " " + std::to_string(file.size() - b2);
    range.resize(close - open - 1, ' ');
    std::copy(range.begin(), range.end(), file.begin() + static_cast<std::ptrdiff_t>(open + 1));
    Bytes data(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(b1));
    data.insert(data.end(), file.begin() + static_cast<std::ptrdiff_t>(b2), file.end());
    const Bytes cms = testing::openssl_cms(pki_->dir, "good", "root.pem")(data);
    static const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < cms.size() && 2 * i + 2 < b2 - b1; ++i) {
      file[b1 + 1 + 2 * i] = static_cast<std::uint8_t>(digits[cms[i] >> 4]);
      file[b1 + 2 + 2 * i] = static_cast<std::uint8_t>(digits[cms[i] & 15]);
    }
    return file;
  }();
  // Updates to the encrypted file that write one element of its /ID anew:
  // the first is what an encrypted file's key is made from.
  auto encrypted_update = [&](bool first) {
    const pdf::ObjectStore store = testing::parsed(encrypted);
    EXPECT_TRUE(store.encryption);
    if (!store.encryption || !store.trailer.get("ID")) return encrypted;
    pdf::PdfDict trailer;
    trailer.set("Size", pdf::PdfValue::integer(static_cast<std::int64_t>(pdf::next_object_number(store))));
    trailer.set("Root", *store.trailer.get("Root"));
    trailer.set("Encrypt", store.encryption->encrypt_entry);
    trailer.set("ID", *store.trailer.get("ID"));
    trailer.set("Prev", pdf::PdfValue::integer(static_cast<std::int64_t>(store.startxref)));
    Bytes written;
    pdf::write_object(pdf::PdfValue(std::move(trailer)), written);
    std::string text = text_of(written);
    const std::size_t element = text.find('<', text.find("/ID"));
    const std::size_t at = (first ? element : text.find('<', text.find('>', element))) + 1;
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[at])));
    text[at] = text[at] == '0' ? '1' : '0';
    const std::string update = "\nxref\n0 1\n0000000000 65535 f \ntrailer\n" + text + "\nstartxref\n" +
                               std::to_string(encrypted.size() + 1) + "\n%%EOF\n";
    return appended(encrypted, update);
  };
  // A 200 KB page content (the check reads a file's large streams from the
  // file, not from its view), written again at a new place: the same bytes,
  // or other bytes of the same length.
  const std::string padding = "\n%" + std::string(200000, 'p') + "\n";
  const std::string big_alice = std::string(kAlice) + padding;
  std::string big_mallory = std::string(kMallory) + padding;
  big_mallory.resize(big_alice.size());
  auto rewritten = [&](const Bytes& file, const std::string& data) {
    return testing::append_update(file, [&](const pdf::ObjectStore&, std::uint32_t) {
      const std::string body = stream_object(data);
      return std::vector<pdf::AppendedObject>{
          {pdf::ObjectRef{4, 0}, pdf::RawBody{bytes_of(body), body.find("stream\n") + 7}}};
    });
  };
  const Bytes big_signed = signed_by_app(rewritten(letter(), big_alice));
  const Bytes page_twice = signed_by_app(letter_with_page_twice());
  const Bytes offset_of_another = signed_by_app(letter_with_offset_of_another());

  const std::string spaces(1100, ' ');
  const std::string long_comment = "%" + std::string(1100, 'x') + "\n";
  struct Case {
    const char* name;
    Bytes file;
    const Bytes* signed_revision;  // what the earliest signature covers
    std::vector<Expected> ours;    // per report, in report order
    bool genuine_added = false;    // a genuine later signature draws its widget
    std::optional<std::int64_t> certified = std::nullopt;
    // The viewer shows the page the object model reads: the signed one.
    bool shows_as_signed = false;
  } cases[] = {
      {"untouched, signed by the app", by_app, &by_app, {{"valid", "none"}}},
      {"a genuine later signature", signed_by_app(by_app), &by_app,
       {{"valid", "signatures_only"}, {"valid", "none"}}, true},
      {"a clean file with bytes before its header", by_app_late_header, &by_app_late_header, {{"valid", "none"}}},
      {"1,100 spaces after a signed file", appended(by_app, spaces), &by_app, {{"valid", "none"}}},
      {"an unlisted object, 1,100 spaces after the last startxref",
       unlisted_update(by_app, kMalloryObject, std::nullopt, spaces), &by_app, {{"changed", "other"}}},
      {"an unlisted object, one long comment line after the last startxref",
       unlisted_update(by_app, kMalloryObject, std::nullopt, long_comment), &by_app, {{"changed", "other"}}},
      {"an unlisted object in a later update", unlisted_update(by_app, kMalloryObject), &by_app,
       {{"changed", "other"}}},
      {"bytes before the header and an unlisted object", unlisted_update(by_app_late_header, kMalloryObject),
       &by_app_late_header, {{"changed", "other"}}},
      {"a /Prev naming no section and an unlisted object", unlisted_update(by_app, kMalloryObject, 0), &by_app,
       {{"changed", "other"}}},
      {"a section hidden in a signed stream, named by a comment", hidden, &hidden_signed, {{"changed", "other"}}},
      {"an object referred to when signed, defined later", forty_defined, &missing_forty, {{"changed", "other"}}},
      {"a forged field with a readable CMS", forged, &by_openssl, {{"changed", "other"}, {"invalid", "none"}}},
      {"an annotation added under certification level 3", square, &certified3, {{"changed", "other"}}, false, 3},
      {"a high number and a header split by a comment", high_update("3 0 %x\nobj\n" + kMalloryPage + "\nendobj\n"),
       &by_app, {{"changed", "other"}}},
      {"a high number and a header with a sign", high_update("+3 0 obj\n" + kMalloryPage + "\nendobj\n"), &by_app,
       {{"changed", "other"}}},
      {"a high number and a header with leading zeros",
       high_update("00000000003 0 obj\n" + kMalloryPage + "\nendobj\n"), &by_app, {{"changed", "other"}}},
      {"a high number and a header followed by a decoy comment",
       high_update("3 0 obj\n" + kMalloryPage + "\nendobj\n%3 0 obj " + kAlicePage + " endobj\n"), &by_app,
       {{"changed", "other"}}},
      {"a high number and an object-stream member followed by a decoy header",
       high_update(member_stream + "3 0 obj\n" + kAlicePage + "\nendobj\n"), &by_app, {{"changed", "other"}}},
      {"a high number and a bare catalog dictionary before startxref",
       high_update(new_root, "<< /Root 20 0 R >>\n"), &by_app, {{"changed", "other"}}},
      {"an unlisted page behind a header split by a comment",
       update_with(by_app, {mallory_content}, "3 0 %x\nobj\n" + kMalloryPage + "\nendobj\n"), &by_app,
       {{"changed", "other"}}},
      {"a signed trailer naming an undefined object the next signature takes", additional_streams,
       &additional_signed, {{"valid", "signatures_only"}, {"valid", "none"}}, true},
      {"a metadata stream written again at a new place", metadata_moved, &with_metadata,
       {{"valid", "signatures_only"}}},
      {"an encrypted file", encrypted, &encrypted, {{"valid", "none"}}},
      {"an encrypted file whose update writes /ID's first element anew", encrypted_update(true), &encrypted,
       {{"changed", "other"}}},
      {"an encrypted file whose update writes /ID's second element anew", encrypted_update(false), &encrypted,
       {{"valid", "signatures_only"}}},
      {"a large page content written again byte for byte", rewritten(big_signed, big_alice), &big_signed,
       {{"valid", "signatures_only"}}},
      {"a large page content written again with other bytes of its length", rewritten(big_signed, big_mallory),
       &big_signed, {{"changed", "other"}}},
      {"page 3 twice in an object stream, the second named", page_twice, &page_twice, {{"valid", "none"}}},
      {"an offset naming another object", offset_of_another, &offset_of_another, {{"valid", "none"}}},
      {"a second catalog under /Root#00 in the trailer", nul_name_update(by_app, "trailer"), &by_app,
       {{"changed", "other"}}, false, std::nullopt, true},
      {"a second page tree under /Pages#00 in the catalog", nul_name_update(by_app, "catalog"), &by_app,
       {{"changed", "other"}}, false, std::nullopt, true},
      {"Mallory's content under /Contents#00 in the page", nul_name_update(by_app, "page contents"), &by_app,
       {{"changed", "other"}}, false, std::nullopt, true},
      {"the page made a node of type /Page#00", nul_name_update(by_app, "page type"), &by_app,
       {{"changed", "other"}}, false, std::nullopt, true},
      {"a second appearance under /AP#00 in the widget", nul_name_update(by_app, "annotation"), &by_app,
       {{"changed", "other"}}, false, std::nullopt, true},
  };
  const VerifyInputs inputs{pki_->trust(), pki_->inputs("rsa").now, {}, {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reports = testing::verified_as(c.name, c.file, inputs, c.ours);
    ASSERT_TRUE(reports);
    EXPECT_EQ(reports->front().certified, c.certified);
    // Read as the check command reads a file (its large streams from the
    // file rather than a view), the verdicts are the same.
    pki_->dir.write("checked.pdf", c.file);
    const int fd = ::open(pki_->dir.file("checked.pdf").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto from_file = FileBytes::open(fd);
    ASSERT_TRUE(from_file);
    auto file_reports = verify_signatures(*from_file, inputs);
    ASSERT_TRUE(file_reports) << file_reports.error();
    ASSERT_EQ(file_reports->size(), reports->size());
    for (std::size_t i = 0; i < reports->size(); ++i) {
      EXPECT_EQ(file_reports->at(i).verdict, reports->at(i).verdict) << i;
      EXPECT_EQ(file_reports->at(i).changes, reports->at(i).changes) << i;
    }

    const Shown then = shown(*c.signed_revision);
    const Shown now = shown(c.file);
    ASSERT_TRUE(then.opened);
    // Drawing a page never changes what it reads as.
    EXPECT_EQ(then.text_after_drawing, then.text);
    EXPECT_EQ(now.text_after_drawing, now.text);
    EXPECT_NE(then.text.find("Pay 100 EUR to Alice"), std::string::npos) << then.text;
    if (c.shows_as_signed) {
      EXPECT_EQ(now.text, then.text);
      EXPECT_TRUE(now.pixels == then.pixels) << "the page drawn is not the signed one";
    }
    if (!(then == now) && !c.genuine_added) {
      for (const SignatureReport& r : *reports) {
        EXPECT_NE(r.changes, "none") << r.field << " shows: " << now.text;
        EXPECT_NE(r.changes, "signatures_only") << r.field << " shows: " << now.text;
      }
    }
  }
}

// What a tail after a signed range may hold and still be white space.
TEST(TailAfterSignature, WhiteSpaceOnlyWhenNoReaderReadsIt) {
  const struct {
    const char* tail;
    bool white;
  } cases[] = {
      {"", true},
      {"\r\n \t\f", true},
      {"%comment\n", true},
      {"%%EOF\n", true},
      {"%%EOF", true},
      {"%startxref 1234\n%%EOF\n", false},
      {"% trailer << /Root 9 0 R >>\n", false},
      {"%4 0 obj << >> endobj\n", false},
      {"4 0 obj\n", false},
      {"x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tail_reads_as_white_space(bytes_of(c.tail)), c.white) << c.tail;
  }
  const std::string zeros("\r\n\0\0 \t\f", 7);
  EXPECT_TRUE(tail_reads_as_white_space(bytes_of(zeros)));
}

}  // namespace
}  // namespace vl
