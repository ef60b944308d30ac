// Passwords beyond ASCII, both ways with qpdf: what check_password lets
// through, encryption takes; what another program protected, opens.
#include <gtest/gtest.h>
#include <unicode/uvernum.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/password.hpp"
#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

using test::quote;
using test::run;

const char* const plain_pdf =
    "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>\nendobj\n"
    "trailer\n<< /Root 1 0 R >>\n%%EOF\n";

struct Case {
  const char* what;
  std::string password;
  bool storable;      // check_password and encryption accept it
  std::string typed;  // what qpdf, which does no preparation, must be given for our file
};

const Case cases[] = {
    {"ASCII", "open sesame", true, "open sesame"},
    {"accented Latin", "s\u00E9same \u00FCber", true, "s\u00E9same \u00FCber"},
    {"CJK", "\u5BC6\u7801\u6D4B\u8BD5", true, "\u5BC6\u7801\u6D4B\u8BD5"},
    {"emoji", "key \U0001F511", false, ""},
    // SASLprep maps the non-breaking space to a space.
    {"non-breaking space", "a\u00A0b", true, "a b"},
};

TEST(Passwords, CheckAndEncryptionAgree) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = check_password(c.password);
    EXPECT_EQ(static_cast<bool>(checked), c.storable);
    ObjectStore store;
    store.trailer.set("Root", PdfValue(ObjectRef{1, 0}));
    store.objects[{1, 0}] = PdfValue(PdfDict());
    auto encrypted = encrypt_document(store, c.password, c.password, 0);
    EXPECT_EQ(static_cast<bool>(encrypted), c.storable);
    if (!c.storable) {
      EXPECT_EQ(checked.error(), encrypted.error());
      EXPECT_EQ(checked.error(), (CommandError{ErrorCode::invalid_request,
                                               "password contains characters that cannot be used in a password"}));
    }
  }
}

TEST(Passwords, BothWaysWithQpdf) {
  test::TempDir dir;
  auto plain = dir / "plain.pdf";
  test::write_file(plain, test::bytes(plain_pdf));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Protected by qpdf: opens with the password as typed.
    auto theirs = dir / "theirs.pdf";
    // Status 3: warnings, as the source has no cross-reference table.
    auto made = run("qpdf --encrypt " + quote(c.password) + " " + quote(c.password) + " 256 -- " + quote(plain) +
                    " " + quote(theirs));
    ASSERT_TRUE(made.status == 0 || made.status == 3) << made.output;
    ParseOptions options;
    options.password = c.password;
    auto opened = parse_document(test::read_file(theirs), options);
    ASSERT_TRUE(opened) << opened.error().detail;
    EXPECT_EQ(opened->page_list().size(), 1u);
    options.password = "wrong";
    EXPECT_EQ(parse_document(test::read_file(theirs), options).error().code, ErrorCode::password_required);
    if (!c.storable) continue;

    // Protected by us: qpdf opens it with the prepared password, and we
    // open it with the password as the user typed it.
    auto store = parse_document(test::read_file(plain));
    ASSERT_TRUE(store);
    ASSERT_TRUE(encrypt_document(*store, c.password, c.password, 0));
    auto written = write_document(*store);
    ASSERT_TRUE(written);
    auto ours = dir / "ours.pdf";
    test::write_file(ours, *written);
    auto check = run("qpdf --check --password=" + quote(c.typed) + " " + quote(ours));
    EXPECT_EQ(check.status, 0) << check.output;
    options.password = c.password;
    EXPECT_TRUE(parse_document(*written, options));
  }
}

// libcrypto and ICU are loaded when first needed. Run again with both
// hidden (empty files of their names first on the library path), each
// feature fails with its own error: a protected file is not taken for one
// given the wrong password, and nothing is written unprotected.
TEST(Passwords, WithoutTheirLibrariesEachFeatureSaysSo) {
  if (const char* file = std::getenv("VL_TEST_LIBRARIES_HIDDEN")) {
    auto prepared = prepare_password("p\u00E4ss", PasswordUse::open);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(),
              (CommandError{ErrorCode::internal, "SASLprep: libicuuc.so." U_ICU_VERSION_SHORT " cannot be loaded"}));
    ObjectStore store;
    store.trailer.set("Root", PdfValue(ObjectRef{1, 0}));
    store.objects[{1, 0}] = PdfValue(PdfDict());
    EXPECT_EQ(encrypt_document(store, "", "owner", 0).error(),
              (CommandError{ErrorCode::internal, "encrypt: libcrypto.so.3 cannot be loaded"}));
    EXPECT_FALSE(store.trailer.has("Encrypt"));
    ParseOptions options;
    options.password = "user";
    auto opened = parse_document(test::read_file(file), options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), (CommandError{ErrorCode::internal, "decrypt: libcrypto.so.3 cannot be loaded"}));
    return;
  }
  test::TempDir dir;
  std::filesystem::create_directory(dir / "hidden");
  for (const char* name : {"libcrypto.so.3", "libicuuc.so." U_ICU_VERSION_SHORT})
    test::write_file(dir / "hidden" / name, Bytes{});
  auto plain = dir / "plain.pdf";
  test::write_file(plain, test::bytes(plain_pdf));
  auto protected_file = dir / "protected.pdf";
  auto made = run("qpdf --encrypt user owner 128 --use-aes=y -- " + quote(plain) + " " + quote(protected_file));
  ASSERT_TRUE(made.status == 0 || made.status == 3) << made.output;
  auto child = run("VL_TEST_LIBRARIES_HIDDEN=" + quote(protected_file) + " LD_LIBRARY_PATH=" +
                   quote(dir / "hidden") + " /proc/" + std::to_string(getpid()) +
                   "/exe --gtest_filter=Passwords.WithoutTheirLibrariesEachFeatureSaysSo");
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace vl::pdf
