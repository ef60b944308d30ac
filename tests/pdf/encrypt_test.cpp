// AES-256 protection, judged by qpdf and pdftotext.
#include <gtest/gtest.h>

#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

using test::quote;
using test::run;
using test::text;

// Input for most of the tests here. It must be present on the machine: if it is missing, the qpdf
// run in load_sample or QpdfRevisions fails, and the test with it.
const char* sample = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";

ObjectStore load_sample(const test::TempDir& dir, const std::string& qpdf_args = "") {
  auto in = dir / "in.pdf";
  EXPECT_EQ(run("qpdf " + qpdf_args + " " + quote(sample) + " " + quote(in)).status, 0);
  auto store = parse_document(test::read_file(in));
  EXPECT_TRUE(store);
  return store ? std::move(*store) : ObjectStore{};
}

// Writes the store to dir under the given name and returns the path. If write_document fails, the
// error detail is reported and an empty file is written, so the tools run afterwards fail too.
std::filesystem::path write_out(const test::TempDir& dir, const ObjectStore& store, const std::string& name) {
  auto written = write_document(store);
  EXPECT_TRUE(written) << written.error().detail;
  auto out = dir / name;
  test::write_file(out, written ? *written : Bytes{});
  return out;
}

TEST(EncryptDocument, OwnerAndUserPasswordWithPermissions) {
  test::TempDir dir;
  auto store = load_sample(dir, "--object-streams=generate");
  std::string expected_text = run("pdftotext -q " + quote(dir / "in.pdf") + " -").output;
  // The version is lowered and the ID dropped so that encrypt_document has to raise the one to 1.7
  // and make the other itself.
  store.version = "1.4";
  store.trailer.remove("ID");
  // The two escaped bytes are one accented letter in UTF-8. With the space, they check that a
  // password outside ASCII reaches qpdf and pdftotext unchanged through the quoted command line.
  const std::string password = "s\xC3\xA9same 1";
  ASSERT_TRUE(encrypt_document(store, password, password, 3900));
  EXPECT_EQ(store.version, "1.7");
  auto id = store.trailer.get("ID");
  ASSERT_TRUE(id && id->as_array() && id->as_array()->size() == 2);
  EXPECT_EQ((*id->as_array())[0], (*id->as_array())[1]);
  EXPECT_EQ((*id->as_array())[0].as_string()->bytes.size(), 16u);
  auto enc = store.resolve_dict(*store.trailer.get("Encrypt"));
  ASSERT_TRUE(enc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *enc) keys.push_back(k);
  // The vectors are compared element by element, so this fixes the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"Filter", "V", "R", "EncryptMetadata", "O", "U", "P", "CF", "StmF",
                                            "StrF", "OE", "UE", "Perms"}));
  // The 3900 passed in is 0xF3C. Setting the other high bits, 0xFFFFF0C0, and leaving the lowest
  // two clear gives 0xFFFFFFFC, which is -4 as a signed 32-bit number.
  EXPECT_EQ(enc->get_int("P"), -4);

  // Encrypted stores are written without object streams.
  auto out = write_out(dir, store, "enc.pdf");
  // qpdf prints this phrase for an entry that lies in an object stream. The source was made with
  // object streams, so its absence shows that the writer did not carry them over.
  EXPECT_EQ(run("qpdf --show-xref " + quote(out)).output.find("compressed; stream"), std::string::npos);
  auto show = run("qpdf --show-encryption --password=" + quote(password) + " " + quote(out));
  EXPECT_NE(show.output.find("R = 6"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("P = -4"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("stream encryption method: AESv3"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("string encryption method: AESv3"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("Supplied password is owner password"), std::string::npos) << show.output;

  auto plain = dir / "plain.pdf";
  auto decrypt = run("qpdf --decrypt --password=" + quote(password) + " " + quote(out) + " " + quote(plain));
  EXPECT_EQ(decrypt.status, 0) << decrypt.output;
  auto check = run("qpdf --check " + quote(plain));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
  EXPECT_EQ(run("pdftotext -q -upw " + quote(password) + " " + quote(out) + " -").output, expected_text);
  // Without the password nothing opens.
  EXPECT_NE(run("qpdf --check " + quote(out)).status, 0);
}

TEST(EncryptDocument, EmptyUserPasswordOpensWithoutOne) {
  test::TempDir dir;
  auto store = load_sample(dir);
  auto id_before = *store.trailer.get("ID");
  // Permission 4 sets a single bit: 0xFFFFF0C0 with 4 added is 0xFFFFF0C4, the -3900 that qpdf
  // reports below. With different passwords, opening with the empty one must count as the user's.
  ASSERT_TRUE(encrypt_document(store, "", "0123456789abcdef0123456789abcdef0123456789abcdef", 4));
  EXPECT_EQ(*store.trailer.get("ID"), id_before);  // a two-element ID is kept
  EXPECT_EQ(store.version, "1.7");
  auto out = write_out(dir, store, "enc.pdf");
  auto show = run("qpdf --show-encryption " + quote(out));
  EXPECT_NE(show.output.find("R = 6"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("P = -3900"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("Supplied password is user password"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("modify anything: not allowed"), std::string::npos) << show.output;
  auto check = run("qpdf --check " + quote(out));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_FALSE(run("pdftotext -q " + quote(out) + " -").output.empty());
}

TEST(EncryptDocument, KeepsSignatureContentsAndHigherVersion) {
  ObjectStore store;
  store.version = "2.0";
  store.trailer.set("Root", PdfValue(ObjectRef{1, 0}));
  PdfDict sig;
  // A dictionary with ByteRange and Contents is taken as a signature: its Contents must stay as it
  // is, while its other strings, such as Name, are encrypted.
  sig.set("ByteRange", PdfValue(PdfArray{PdfValue::integer(0)}));
  sig.set("Contents", PdfValue::string("cms", true));
  sig.set("Name", PdfValue::string("signer"));
  store.objects[{1, 0}] = PdfValue(sig);
  PdfDict identity;
  // A Crypt filter with no parameters means Identity in PDF, so this stream's data must come
  // through unencrypted.
  identity.set("Filter", PdfValue::name("Crypt"));
  store.objects[{2, 0}] = PdfValue(make_stream(identity, test::bytes("clear")));
  store.trailer.set("ID", PdfValue(PdfArray{PdfValue::string("only one")}));
  ASSERT_TRUE(encrypt_document(store, "pw", "pw", 3900));
  EXPECT_EQ(store.version, "2.0");
  const PdfArray& id = *store.trailer.get_array("ID");
  ASSERT_EQ(id.size(), 2u);  // a one-element ID is replaced
  EXPECT_EQ(id[0], id[1]);
  EXPECT_EQ(id[0].as_string()->bytes.size(), 16u);
  const PdfDict& d = *store.object_dict({1, 0});
  EXPECT_EQ(d.get("Contents")->as_string()->bytes, "cms");
  // The six bytes of "signer" are padded to 16, and the 16-byte IV goes in front.
  EXPECT_EQ(d.get("Name")->as_string()->bytes.size(), 32u);  // IV and one block
  EXPECT_EQ(text(store.find({2, 0})->as_stream()->data), "clear");
  // Objects 1 and 2 were there before; the encryption dictionary is added as object 3.
  EXPECT_EQ(store.max_object_number(), 3u);
  EXPECT_FALSE(encrypt_document(store, "pw", "pw", 3900));  // already encrypted
}

}  // namespace
}  // namespace vl::pdf

namespace vl::pdf {
namespace {

// Files protected by qpdf with each revision open with the user and with the
// owner password and write back as plain files with the same text.
// A damaged encrypted file (found by mutation) whose streams are read
// before the trailer naming /Encrypt: the signature check's read, which
// leaves data over 4 KiB in the file, threw out of the parse when the
// decryption was set up. Such data is read in and decrypted, as a read
// leaving nothing out decrypts it.
TEST(DecryptDocument, DataLeftOutBeforeTheEncryptEntryIsDecryptedAsRead) {
  const Bytes file = test::read_file(std::filesystem::path(VL_SOURCE_DIR) / "fuzz/corpus/pdfium_shown" /
                                     "an_encrypted_file_whose_streams_are_read_before_its_Encrypt_entry.pdf");
  ASSERT_FALSE(file.empty());
  ParseOptions leaving_out;
  leaving_out.leave_out_data_over = 4096;
  // Starts as a failure so that the result can be declared outside ASSERT_NO_THROW and still be
  // used after it.
  PdfResult<ObjectStore> left = pdf_fail("not read");
  ASSERT_NO_THROW(left = parse_document(file, leaving_out));
  auto whole = parse_document(file);
  ASSERT_TRUE(whole && left);
  ASSERT_TRUE(whole->encryption);
  int streams = 0;
  for (const auto& [ref, value] : whole->objects) {
    const PdfStream* s = value.as_stream();
    const PdfValue* other = left->find(ref);
    ASSERT_TRUE(other) << ref.num;
    // Streams that are not held in the second store are passed over. The count checked after the
    // loop keeps the test from passing with nothing compared.
    if (!s || !other->as_stream() || !other->as_stream()->held()) continue;
    EXPECT_TRUE(std::ranges::equal(s->bytes(), other->as_stream()->bytes())) << ref.num;
    ++streams;
  }
  EXPECT_GT(streams, 0);
}

TEST(DecryptDocument, QpdfRevisions) {
  test::TempDir dir;
  auto plain = dir / "plain.pdf";
  ASSERT_EQ(run("qpdf --object-streams=disable " + quote(sample) + " " + quote(plain)).status, 0);
  std::string expected_text = run("pdftotext -q " + quote(plain) + " -").output;
  struct Case {
    const char* name;
    // What follows the two passwords on the qpdf command line. The "--" ends the encryption
    // options, so "128 --use-aes=y -- --object-streams=generate" sets the key length and cipher
    // first, then a general output option.
    const char* args;
    int revision;
  } cases[] = {
      {"r2", "40 --", 2},
      {"r3", "128 --use-aes=n --", 3},
      {"r4-aes", "128 --use-aes=y --", 4},
      {"r4-aes-objstm", "128 --use-aes=y -- --object-streams=generate", 4},
      {"r6", "256 --", 6},
      {"r6-objstm", "256 -- --object-streams=generate", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = dir / (std::string(c.name) + ".pdf");
    ASSERT_EQ(run("qpdf --allow-weak-crypto --encrypt user owner " + std::string(c.args) + " " + quote(plain) + " " + quote(enc)).status, 0);
    Bytes bytes = test::read_file(enc);
    for (const char* password : {"user", "owner"}) {
      ParseOptions options;
      options.password = password;
      auto store = parse_document(bytes, options);
      ASSERT_TRUE(store) << store.error().detail;
      ASSERT_TRUE(store->encryption);
      EXPECT_EQ(store->encryption->revision, c.revision);
      EXPECT_EQ(store->encryption->owner, std::string(password) == "owner");
      // Parsing removes the entry once the objects are decrypted, so write_out gives a plain file
      // and pdftotext needs no password below.
      EXPECT_FALSE(store->trailer.has("Encrypt"));
      auto out = write_out(dir, *store, std::string(c.name) + "-" + password + "-out.pdf");
      EXPECT_EQ(run("pdftotext -q " + quote(out) + " -").output, expected_text);
    }
    auto none = parse_document(bytes);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode::password_required);
    // Turning the error into text for the user must keep its code, so that callers can still tell
    // that a password is needed.
    EXPECT_EQ(parse_error_text(none.error()).code, ErrorCode::password_required);
    ParseOptions wrong;
    wrong.password = "wrong";
    ASSERT_FALSE(parse_document(bytes, wrong));
  }
}

TEST(DecryptDocument, OurProtectionReadsBackToTheSameObjects) {
  test::TempDir dir;
  auto original = load_sample(dir);
  // encrypt_document changes the store in place, so a copy is encrypted and the original is kept
  // for the comparison.
  ObjectStore store = original;
  ASSERT_TRUE(encrypt_document(store, "", "owner secret", 3900));
  auto written = write_document(store);
  ASSERT_TRUE(written);
  auto back = parse_document(*written);  // empty user password
  ASSERT_TRUE(back) << back.error().detail;
  ASSERT_TRUE(back->encryption);
  EXPECT_EQ(back->encryption->permissions, -4);
  // Encrypting adds an object for the encryption dictionary. Equal sizes mean that it is not left
  // among the objects read back.
  ASSERT_EQ(back->objects.size(), original.objects.size());
  for (auto& [ref, value] : original.objects) {
    const PdfValue* other = back->find(ref);
    ASSERT_TRUE(other) << ref.num;
    // For two streams only the data is compared, not the dictionaries. Everything else is compared
    // as written bytes, which also catches a stream that came back as another kind of object.
    if (value.as_stream() && other->as_stream()) {
      EXPECT_EQ(value.as_stream()->data, other->as_stream()->data) << ref.num;
    } else {
      Bytes a, b;
      write_object(value, a);
      write_object(*other, b);
      EXPECT_EQ(a, b) << ref.num;
    }
  }
  ParseOptions owner;
  owner.password = "owner secret";
  auto as_owner = parse_document(*written, owner);
  ASSERT_TRUE(as_owner);
  EXPECT_TRUE(as_owner->encryption->owner);
}

}  // namespace
}  // namespace vl::pdf
