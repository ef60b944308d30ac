// check_signatures through the in-process caller, with the engine over this
// build's libpdfium.so and the user's NSS database in a private HOME.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/commands/signature_commands.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/startup/engine_startup.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/signatures/test_writer.hpp"
#include "tests/support/large_pdf.hpp"

namespace vl {
namespace {

using testing::add_signature_field;
using testing::form_pdf;
using testing::openssl_cms;
using testing::Placeholder;
using testing::ScratchDir;
using testing::sign_placeholder;

TEST(CheckSignaturesCommand, ReportsOwnMarkAndDisplayedBox) {
  if (!test::real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  ScratchDir home;
  setenv("HOME", home.path().c_str(), 1);
  const std::string db = "sql:" + home.path() + "/.pki/nssdb";
  ASSERT_TRUE(home.run("mkdir -p .pki/nssdb && chmod 700 .pki .pki/nssdb && certutil -N -d " + db +
                       " --empty-password"));
  // The user's own identity, and a stranger's.
  for (const char* name : {"me", "other"}) {
    const std::string n = name;
    ASSERT_TRUE(home.run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n +
                         ".pem -subj '/CN=" + n + "' -days 30 -addext keyUsage=critical,digitalSignature"));
  }
  ASSERT_TRUE(home.run("openssl pkcs12 -export -inkey me.key -in me.pem -name me -passout pass:p -out me.p12 && "
                       "pk12util -i me.p12 -d " + db + " -W p"));

  Placeholder where;
  Bytes mine = add_signature_field(form_pdf(), {}, where);
  mine = sign_placeholder(std::move(mine), where, openssl_cms(home, "me"));
  testing::NewSignature second;
  second.field = "Signature2";
  mine = add_signature_field(std::move(mine), second, where);
  mine = sign_placeholder(std::move(mine), where, openssl_cms(home, "other"));
  home.write("signed.pdf", mine);
  home.write("plain.pdf", form_pdf());

  const std::vector<std::string> args{"vellora"};
  StartedApp app = start_before_window(args, std::chrono::steady_clock::now(),
                                       std::vector<std::filesystem::path>{VL_BINARY_DIR});
  CommandTable table = all_commands();
  InProcessCaller caller(*app.state, table);
  auto open = [&](const std::string& name) {
    const Reply opened = caller.call("open_document", {{"path", home.file(name)}, {"password", nullptr}});
    EXPECT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
    return opened.json()["doc_id"].get<std::uint32_t>();
  };

  // Not open yet: refused before the file is read.
  const Reply refused = caller.call("check_signatures", {{"path", home.file("signed.pdf")}, {"doc", 1}});
  ASSERT_EQ(refused.kind(), Reply::Kind::error);
  EXPECT_EQ(refused.error(), (CommandError{ErrorCode::invalid_request, "only an open document can be checked"}));
  EXPECT_EQ(caller.call("check_signatures", {{"path", home.file("signed.pdf")}}).kind(), Reply::Kind::refusal);

  const std::uint32_t plain = open("plain.pdf");
  const Reply none = caller.call("check_signatures", {{"path", home.file("plain.pdf")}, {"doc", plain}});
  ASSERT_EQ(none.kind(), Reply::Kind::json) << none.body();
  EXPECT_EQ(none.json(), Json::array());

  const std::uint32_t doc = open("signed.pdf");
  const Reply checked = caller.call("check_signatures", {{"path", home.file("signed.pdf")}, {"doc", doc}});
  ASSERT_EQ(checked.kind(), Reply::Kind::json) << checked.body();
  const Json reports = checked.json();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["field"], "Signature1");
  EXPECT_EQ(reports[0]["own"], true);
  EXPECT_EQ(reports[1]["own"], false);
  EXPECT_EQ(reports[0]["verdict"], "unknown_signer");  // self-signed, not in the trust store
  EXPECT_EQ(reports[0]["changes"], "signatures_only");
  // Rect [20 20 120 60] on a page 400 points high, in the view frame.
  EXPECT_EQ(reports[0]["rect"], Json::array({20.0, 20.0, 120.0, 60.0}));
  EXPECT_EQ(reports[0]["display_rect"], Json::array({20.0, 340.0, 120.0, 380.0}));

  // Closed: the file is judged as it reads, and no box is placed.
  caller.call("close_document", {{"doc", doc}});
  const Reply closed = caller.call("check_signatures", {{"path", home.file("signed.pdf")}, {"doc", doc}});
  ASSERT_EQ(closed.kind(), Reply::Kind::json) << closed.body();
  ASSERT_EQ(closed.json().size(), 2u);
  for (const Json& r : closed.json()) {
    EXPECT_EQ(r["display_rect"], nullptr);
    EXPECT_NE(r["rect"], nullptr);
  }
  EXPECT_EQ(closed.json()[1]["changes"], "none");

  // A comment after the signed range: the last signature no longer covers
  // the whole file, and the comment changes nothing.
  home.write("commented.pdf", testing::appended(mine, "%comment\n"));
  const std::uint32_t commented = open("commented.pdf");
  const Reply tail = caller.call("check_signatures", {{"path", home.file("commented.pdf")}, {"doc", commented}});
  ASSERT_EQ(tail.kind(), Reply::Kind::json) << tail.body();
  ASSERT_EQ(tail.json().size(), 2u);
  EXPECT_EQ(tail.json()[1]["covers_whole_file"], false);
  EXPECT_EQ(tail.json()[1]["changes"], "signatures_only");
  EXPECT_EQ(tail.json()[1]["verdict"], "unknown_signer");

  // Another file renamed over the path while the tab shows the first: the
  // check does not judge bytes the tab does not show.
  const std::uint32_t shown = open("signed.pdf");
  home.write("forged.pdf", testing::appended(mine, "%another file\n"));
  ASSERT_EQ(::rename(home.file("forged.pdf").c_str(), home.file("signed.pdf").c_str()), 0);
  const Reply replaced = caller.call("check_signatures", {{"path", home.file("signed.pdf")}, {"doc", shown}});
  ASSERT_EQ(replaced.kind(), Reply::Kind::error) << replaced.body();
  EXPECT_EQ(replaced.error(), (CommandError{ErrorCode::file_unreadable, file_changed_text}));
  caller.call("close_document", {{"doc", shown}});
  home.write("signed.pdf", mine);

  // The user's ID removed from the database: no longer their own.
  ASSERT_TRUE(home.run("certutil -F -d " + db + " -n me"));
  const Reply later = caller.call("check_signatures", {{"path", home.file("signed.pdf")}, {"doc", open("signed.pdf")}});
  ASSERT_EQ(later.kind(), Reply::Kind::json) << later.body();
  ASSERT_EQ(later.json().size(), 2u);
  for (const Json& r : later.json()) EXPECT_EQ(r["own"], false);

  // The form's /DA turned white after signing, judged by the engine's
  // drawing: nothing where the field shows no value, a change where the
  // field's value is drawn from it.
  for (const bool valued : {false, true}) {
    SCOPED_TRACE(valued ? "a value drawn from the form's /DA" : "no value drawn");
    Bytes plain = form_pdf();
    if (valued) {
      std::string text = testing::text_of(plain);
      text.replace(text.find("/T (Name)"), 9, "/T (Name) /V (Pay 100 EUR)");
      // The page and field objects stand after the catalog; the table is
      // written again for the longer field.
      auto store = pdf::parse_document(testing::bytes_of(text), {});
      ASSERT_TRUE(store);
      auto rewritten = pdf::write_document(*store);
      ASSERT_TRUE(rewritten);
      plain = *rewritten;
    }
    Placeholder at;
    Bytes signed_form = add_signature_field(plain, {}, at);
    signed_form = sign_placeholder(std::move(signed_form), at, openssl_cms(home, "other"));
    const Bytes white = testing::append_update(signed_form, [](const pdf::ObjectStore& store, std::uint32_t) {
      const pdf::ObjectRef root = testing::ref_of(store.trailer.get("Root"));
      pdf::PdfDict catalog = *store.object_dict(root);
      const pdf::PdfValue* held = catalog.get("AcroForm");
      pdf::PdfDict form = *store.resolve_dict(*held);
      form.set("DA", pdf::PdfValue::string("/Helv 0 Tf 1 g"));
      if (held->as_ref()) return std::vector<pdf::AppendedObject>{{*held->as_ref(), pdf::PdfValue(form)}};
      catalog.set("AcroForm", pdf::PdfValue(form));
      return std::vector<pdf::AppendedObject>{{root, pdf::PdfValue(catalog)}};
    });
    home.write("white.pdf", white);
    const Reply judged = caller.call("check_signatures", {{"path", home.file("white.pdf")}, {"doc", open("white.pdf")}});
    ASSERT_EQ(judged.kind(), Reply::Kind::json) << judged.body();
    ASSERT_EQ(judged.json().size(), 1u);
    EXPECT_EQ(judged.json()[0]["changes"], valued ? "other" : "signatures_only");
  }
}

// What a child's check of `path` holds at its peak beyond what it started
// with, and its verdict: "verdict changes growth-KiB", or the error.
std::string checked_in_child(const ScratchDir& dir, const std::string& path) {
  const std::string answer = dir.file("answer.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", dir.path().c_str(), 1);
    Result<std::vector<SignatureReport>> checked;
    const long growth = testing::peak_growth_kib([&] { checked = check_signatures_work(path, nullptr, 0); });
    std::ofstream out(answer);
    if (!checked)
      out << "error " << checked.error().detail;
    else if (checked->size() != 1)
      out << "reports " << checked->size();
    else
      out << (*checked)[0].verdict << ' ' << (*checked)[0].changes << ' ' << growth;
    out.close();
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(answer);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 1.1 GiB, all but 18 KB of it one stream of zeros (a hole on disk), signed
// over the whole by openssl: the check hashes the ranges in pieces and
// leaves the stream's data unread, so a child holds a few MiB more at its
// peak (it took the file's size and more when the file was read whole), and
// no size is refused. A byte changed in the middle of the stream breaks the
// signature: the hash does read what it covers.
TEST(CheckSignaturesCommand, ALargeSignedFileIsCheckedInBoundedMemory) {
  ScratchDir dir;
  ASSERT_TRUE(dir.run("openssl req -x509 -newkey rsa:2048 -nodes -keyout me.key -out me.pem -subj '/CN=me' "
                      "-days 30 -addext keyUsage=critical,digitalSignature"));
  constexpr std::uint64_t kStream = 1100ull << 20;
  const std::string path = dir.file("large.pdf");
  testing::SparsePdfWriter file(path);
  file.object("<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] /SigFlags 3 >> >>");
  file.object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  file.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 4 0 R /Annots [5 0 R] >>");
  const std::uint64_t data = file.zeros("", kStream);
  file.object("<< /FT /Sig /T (Signature1) /Type /Annot /Subtype /Widget /Rect [20 20 120 60] /P 3 0 R /F 4 /V 6 0 R >>");
  const std::string sig = "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange " +
                          std::string(testing::kRangePlaceholder) + " /Contents <" + std::string(16384, '0') + "> >>";
  const std::uint64_t at = file.object(sig);
  const std::uint64_t size = file.finish();
  const std::uint64_t b1 = at + sig.find("/Contents <") + 10, b2 = b1 + 16384 + 2;
  char line[64];
  std::snprintf(line, sizeof line, "[0 %010llu %010llu %010llu]", static_cast<unsigned long long>(b1),
                static_cast<unsigned long long>(b2), static_cast<unsigned long long>(size - b2));
  ASSERT_EQ(std::string_view(line).size(), testing::kRangePlaceholder.size());
  file.write_at(at + sig.find(testing::kRangePlaceholder), line);
  ASSERT_TRUE(dir.run("(head -c " + std::to_string(b1) + " large.pdf; tail -c +" + std::to_string(b2 + 1) +
                      " large.pdf) | openssl cms -sign -binary -md sha256 -signer me.pem -inkey me.key "
                      "-outform DER -out cms.der"));
  std::string hex;
  for (std::uint8_t b : dir.read("cms.der")) {
    std::snprintf(line, sizeof line, "%02x", b);
    hex += line;
  }
  ASSERT_LE(hex.size(), 16384u);
  file.write_at(b1 + 1, hex);

  // Self-signed, so an unknown signer; nothing after the signed revision.
  std::istringstream answer(checked_in_child(dir, path));
  std::string verdict, changes;
  long growth_kib = -1;
  answer >> verdict >> changes >> growth_kib;
  EXPECT_EQ(verdict + " " + changes, "unknown_signer none") << answer.str();
  EXPECT_GE(growth_kib, 0);
  EXPECT_LT(growth_kib, 64 * 1024) << "KiB held beyond the start";

  file.write_at(data + kStream / 2, "x");
  std::istringstream broken(checked_in_child(dir, path));
  broken >> verdict >> changes;
  EXPECT_EQ(verdict, "invalid") << broken.str();
}

}  // namespace
}  // namespace vl
