// sign_document end to end: a document opened by the real engine, an
// identity in an NSS database under a temporary HOME (every test case runs in
// a process of its own), the file replaced through the atomic write, and
// pdfsig as the judge.
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "app/certstore/certstore.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/signature_commands.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/startup/engine_startup.hpp"
#include "app/state/app_state.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/sign/signing_pki.hpp"
#include "tests/support/large_pdf.hpp"

namespace vl::test {
namespace {

namespace fs = std::filesystem;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes read_bytes(const fs::path& path) { return testing::ScratchDir::read_file(path.string()); }

class SignCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    const std::string db = "sql:" + home.path() + "/.pki/nssdb";
    ASSERT_TRUE(home.run("mkdir -p .pki/nssdb && chmod 700 .pki .pki/nssdb && certutil -N -d " + db +
                         " --empty-password"));
    ASSERT_TRUE(home.run("cd '" + pki.dir.path() + "' && openssl pkcs12 -export -inkey rsa.key -in rsa.pem -name signer "
                         "-passout pass:p12 -out rsa.p12 && pk12util -i rsa.p12 -d " + db + " -W p12 && "
                         "certutil -A -d " + db + " -n 'Test CA' -t C,C,C -i root.pem"));
    id = hex_upper(digest_parts(DigestAlgorithm::Sha1, {ByteView(pki.dir.read("rsa.der"))}));

    const std::vector<std::string> args{"vellora"};
    app = start_before_window(args, std::chrono::steady_clock::now(), std::vector<fs::path>{fs::path(VL_BINARY_DIR)});
    caller = std::make_unique<InProcessCaller>(*app.state, table);
    caller->timeout = std::chrono::seconds(120);
  }

  fs::path document(const std::string& name, int pages = 1) {
    SimpleDoc d;
    for (int i = 0; i < pages; ++i) d.add_page(text_line(72, 700, "Contract page " + std::to_string(i + 1), 14));
    return write_file(name, d.bytes());
  }
  Json open(const fs::path& path) {
    Reply r = caller->call("open_document", Json{{"path", path.string()}, {"password", nullptr}});
    EXPECT_EQ(r.kind(), Reply::Kind::json) << r.body();
    return r.kind() == Reply::Kind::json ? r.json() : Json();
  }
  Json args(const fs::path& path, const Json& info) {
    return Json{{"path", path.string()},
                {"doc", info["doc_id"]},
                {"page", 0},
                {"rect", Json::array({72, 100, 272.5, 150})},
                {"cert", id},
                {"options", Json::object()},
                {"dest", Json{{"kind", "original"}, {"path", path.string()}}}};
  }
  std::string pdfsig(const fs::path& path) {
    return run_command("pdfsig -nssdir " + pki.nssdir() + " " + shell_quote(path.string()));
  }

  // The signature covers the file and its own update, which ends where
  // the validation update begins (`original`: the size before signing);
  // that update gives the catalog a /DSS with the chain and an OCSP answer.
  // Read by qpdf and from the signed file's tail, not whole.
  void expect_validation_update(const fs::path& path, const std::string& sig, std::uint64_t original) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sig, m, std::regex(R"(Signed Ranges: \[0 - (\d+)\], \[(\d+) - (\d+)\])"))) << sig;
    const std::uint64_t signed_end = std::stoull(m[3]);
    const std::uint64_t size = fs::file_size(path);
    ASSERT_GT(signed_end, original);
    ASSERT_LT(signed_end, size);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(signed_end - 6));
    std::string tail(static_cast<std::size_t>(size - signed_end + 6), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EXPECT_TRUE(tail.starts_with("%%EOF\n")) << "the signed range ends its update";
    EXPECT_NE(tail.find("/Prev "), std::string::npos);
    const std::string q = shell_quote(path.string());
    const std::string catalog = run_command("qpdf --show-object=1 " + q);
    ASSERT_TRUE(std::regex_search(catalog, m, std::regex(R"(/DSS (\d+) 0 R)"))) << catalog;
    const std::string dss = run_command("qpdf --show-object=" + m[1].str() + " " + q);
    EXPECT_TRUE(std::regex_search(dss, std::regex(R"(/Certs \[ \d+ 0 R \d+ 0 R \])"))) << dss;
    EXPECT_TRUE(std::regex_search(dss, std::regex(R"(/OCSPs \[ \d+ 0 R \])"))) << dss;
  }

  testing::ScratchDir home;
  testing::SigningPki pki;
  std::string id;
  CommandTable table = all_commands();
  StartedApp app;
  std::unique_ptr<InProcessCaller> caller;
};

TEST_F(SignCommand, SignsTheOpenDocumentInPlace) {
  const fs::path path = document("contract.pdf", 2);
  const Bytes original = read_bytes(path);
  const Json info = open(path);
  Json a = args(path, info);
  a["page"] = 1;
  a["cert"] = [&] {
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }();
  a["options"] = Json::array({"Approved", nullptr, nullptr, false, 120});
  const Reply reply = caller->call("sign_document", a);
  ASSERT_EQ(reply.kind(), Reply::Kind::json) << reply.body();
  EXPECT_EQ(json_text(reply.json()), json_text(Json{{"path", path.string()}, {"notes", Json::array()}}));
  EXPECT_EQ(reply.json().begin().key(), "path");

  const Bytes signed_file = read_bytes(path);
  ASSERT_GT(signed_file.size(), original.size());
  EXPECT_TRUE(std::equal(original.begin(), original.end(), signed_file.begin()));
  const std::string text = text_of(signed_file);
  EXPECT_NE(text.find("+02'00')"), std::string::npos);
  const std::string sig = pdfsig(path);
  EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
  EXPECT_NE(sig.find("Certificate is Trusted."), std::string::npos) << sig;
  EXPECT_NE(sig.find("Zoë Signer"), std::string::npos) << sig;
  // The box drawn in the view frame (top-left origin) on page 2.
  const std::string region =
      run_command("pdftotext -f 2 -l 2 -x 72 -y 100 -W 201 -H 50 " + shell_quote(path.string()) + " -");
  EXPECT_NE(region.find("Digitally signed"), std::string::npos) << region;
  EXPECT_NE(region.find("Reason: Approved"), std::string::npos) << region;
  // The chain the database built went in whole: the root too.
  run_command("cd " + shell_quote(home.path()) + " && pdfsig -dump " + shell_quote(path.string()) + " >/dev/null");
  EXPECT_EQ(run_command("cd " + shell_quote(home.path()) + " && openssl pkcs7 -inform DER -in " +
                        shell_quote(path.filename().string() + ".sig0") + " -print_certs | grep -c '^subject='"),
            "2\n");
}

TEST_F(SignCommand, RefusalsWriteNothing) {
  const fs::path path = document("refused.pdf");
  const fs::path other = document("other.pdf");
  const fs::path closed = document("closed.pdf");
  const Json info = open(path);
  const Json other_info = open(other);
  const Bytes original = read_bytes(path);

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::optional<ErrorCode> code;  // nothing: a refusal of the command layer
    std::string detail;
  } cases[] = {
      {"not open", [&](Json& a) { a["path"] = closed.string(); }, ErrorCode::invalid_request,
       "only an open document can be saved over"},
      {"document of another file", [&](Json& a) { a["doc"] = other_info["doc_id"]; }, ErrorCode::invalid_request,
       "the document is not open from this file"},
      {"document not open", [&](Json& a) { a["doc"] = 999999; }, ErrorCode::document_not_open, ""},
      {"empty box", [&](Json& a) { a["rect"] = Json::array({72, 100, 72, 150}); }, ErrorCode::invalid_request,
       "signature box outside the page"},
      {"box off the page", [&](Json& a) { a["rect"] = Json::array({500, 100, 613, 150}); }, ErrorCode::invalid_request,
       "signature box outside the page"},
      {"no such page", [&](Json& a) { a["page"] = 1; }, ErrorCode::page_out_of_range, ""},
      {"38 digits", [&](Json& a) { a["cert"] = id.substr(2); }, ErrorCode::invalid_request, "certificate"},
      {"42 digits", [&](Json& a) { a["cert"] = id + "AB"; }, ErrorCode::invalid_request, "certificate"},
      {"odd digits", [&](Json& a) { a["cert"] = id.substr(1); }, ErrorCode::invalid_request, "certificate"},
      {"not hex", [&](Json& a) { a["cert"] = "G" + id.substr(1); }, ErrorCode::invalid_request, "certificate"},
      {"certificate gone", [&](Json& a) { a["cert"] = std::string(40, '0'); }, ErrorCode::sign_certificate,
       "the certificate is no longer there"},
      {"unknown place", [&](Json& a) { a["dest"] = Json{{"kind", "chosen"}, {"id", 77}}; }, ErrorCode::invalid_request,
       "unknown place"},
      {"ltv null", [&](Json& a) { a["options"] = Json{{"ltv", nullptr}}; }, std::nullopt, "expected a boolean"},
      {"six options", [&](Json& a) { a["options"] = Json::array({nullptr, nullptr, nullptr, false, 0, 1}); },
       std::nullopt, "struct SignOptions"},
      {"options not a record", [&](Json& a) { a["options"] = "x"; }, std::nullopt, "struct SignOptions"},
      {"three corners", [&](Json& a) { a["rect"] = Json::array({1, 2, 3}); }, std::nullopt, "rect"},
      {"fractional page", [&](Json& a) { a["page"] = 0.5; }, std::nullopt, "page"},
      {"reason with a tab", [&](Json& a) { a["options"] = Json{{"reason", "a\tb"}}; }, ErrorCode::invalid_request,
       "reason or location holds a control character"},
      {"offset past 32 bits", [&](Json& a) { a["options"] = Json{{"utc_offset_minutes", 2147483648LL}}; },
       std::nullopt, "i32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json a = args(path, info);
    c.change(a);
    const Reply reply = caller->call("sign_document", a);
    if (c.code) {
      ASSERT_EQ(reply.kind(), Reply::Kind::error) << reply.body();
      EXPECT_EQ(reply.error().code, *c.code) << reply.error().detail;
      if (!c.detail.empty()) {
        EXPECT_EQ(reply.error().detail, c.detail);
      }
    } else {
      ASSERT_EQ(reply.kind(), Reply::Kind::refusal) << reply.body();
      EXPECT_NE(reply.refusal_text().find(c.detail), std::string::npos) << reply.refusal_text();
      EXPECT_NE(reply.refusal_text().find("sign_document"), std::string::npos) << reply.refusal_text();
    }
    EXPECT_EQ(read_bytes(path), original);
  }

  // The file is read before the certificate is looked at: a call wrong in
  // both is told of the file.
  const fs::path gone = document("gone.pdf");
  const Json gone_info = open(gone);
  fs::remove(gone);
  for (const std::string& cert : {std::string("G") + id.substr(1), std::string(40, '0')}) {
    Json a = args(gone, gone_info);
    a["cert"] = cert;
    const Reply reply = caller->call("sign_document", a);
    ASSERT_EQ(reply.kind(), Reply::Kind::error) << reply.body();
    EXPECT_EQ(reply.error().code, ErrorCode::file_unreadable) << reply.error().detail;
    EXPECT_FALSE(fs::exists(gone));
  }

  // A file changed on disk after it was opened is not signed blind, and
  // that is said before a wrong certificate is.
  {
    std::ofstream append(path, std::ios::app | std::ios::binary);
    append << "\n% changed\n";
  }
  const Bytes changed = read_bytes(path);
  for (const std::string& cert : {id, std::string("G") + id.substr(1)}) {
    Json a = args(path, info);
    a["cert"] = cert;
    const Reply reply = caller->call("sign_document", a);
    ASSERT_EQ(reply.kind(), Reply::Kind::error) << reply.body();
    EXPECT_EQ(reply.error().detail, "the file has changed since it was opened");
    EXPECT_EQ(read_bytes(path), changed);
  }

  // Not a window: the shell refuses before the command runs.
  const Reply no_window = caller->call_as(Caller{}, "sign_document", json_text(args(path, info)));
  EXPECT_EQ(no_window.kind(), Reply::Kind::refusal);
}

TEST_F(SignCommand, WritesToAChosenPlace) {
  const fs::path path = document("source.pdf");
  const Json info = open(path);
  const fs::path folder = temp_dir() / "out";
  fs::create_directories(folder);
  const std::uint64_t place = app.state->paths.lock()->add_chosen_path(folder, true).id;
  Json a = args(path, info);
  a["dest"] = Json{{"kind", "chosen"}, {"id", place}, {"name", "signed copy.pdf"}};
  // Any offset of 32 bits is taken, the farthest too.
  a["options"] = Json{{"utc_offset_minutes", -2147483648LL}};
  const Bytes original = read_bytes(path);
  const Reply reply = caller->call("sign_document", a);
  ASSERT_EQ(reply.kind(), Reply::Kind::json) << reply.body();
  const fs::path written = reply.json()["path"].get<std::string>();
  EXPECT_EQ(written, folder / "signed copy.pdf");
  EXPECT_EQ(read_bytes(path), original);  // the open file stays as it was
  const std::string sig = pdfsig(written);
  EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(folder)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}

// Files of 900 MiB whose bulk is one page's content stream of zeros, one
// comment, white space (zero bytes, a hole on disk) or binary bytes nothing
// refers to: signed from the file as the check reads it, the process holds
// a few MiB more at its peak (the three last took the file's size and more:
// only stream data was left in the file), and so does the check of the
// signed file. pdfsig finds the signature over the whole file valid, qpdf
// finds the file sound and the page still says what it said. With
// long-term validation data (answered by the test CA's own server) the same
// holds (the whole file was read into memory, and copied for the second
// update), the signature covers the file and its own update exactly, and
// the update after it gives the catalog a /DSS with the chain and an OCSP
// answer.
TEST_F(SignCommand, LargeFilesAreSignedAndCheckedInBoundedMemory) {
  constexpr std::uint64_t kBulk = 900ull << 20;
  const std::string comment(1u << 20, 'c');
  std::string binary(1u << 20, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(0x80 | (i * 37 % 128));
  struct Case {
    const char* what;
    std::function<void(testing::SparsePdfWriter&)> bulk;  // after the page
    bool stream;                                           // the bulk is the page's content
    bool ltv = false;
  };
  const Case cases[] = {
      {"stream data", [&](testing::SparsePdfWriter& f) { f.zeros("", kBulk); }, true},
      {"a comment",
       [&](testing::SparsePdfWriter& f) {
         f.between("%");
         f.between(comment, kBulk >> 20);
         f.between("\n");
       },
       false},
      {"white space", [&](testing::SparsePdfWriter& f) { f.hole(kBulk); }, false},
      {"bytes nothing refers to", [&](testing::SparsePdfWriter& f) { f.between(binary, kBulk >> 20); }, false},
      {"stream data, validation data", [&](testing::SparsePdfWriter& f) { f.zeros("", kBulk); }, true, true},
      {"a comment, validation data",
       [&](testing::SparsePdfWriter& f) {
         f.between("%");
         f.between(comment, kBulk >> 20);
         f.between("\n");
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = temp_dir() / "large.pdf";
    std::uint64_t size = 0;
    {
      testing::SparsePdfWriter file(path);
      file.object("<< /Type /Catalog /Pages 2 0 R >>");
      file.object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
      file.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                  "/Resources << /Font << /F 5 0 R >> >> >>");
      c.bulk(file);
      if (!c.stream) file.stream("", "BT /F 24 Tf 100 600 Td (Bulky) Tj ET");
      file.object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
      size = file.finish();
    }
    ASSERT_GT(size, kBulk);
    const Json info = open(path);
    ASSERT_EQ(info["page_count"], 1);

    Reply reply;
    Json a = args(path, info);
    a["options"] = Json{{"ltv", c.ltv}};
    const std::size_t answers = pki.requests_to("/ocsp");
    const long growth = testing::peak_growth_kib([&] { reply = caller->call("sign_document", a); });
    ASSERT_EQ(reply.kind(), Reply::Kind::json) << reply.body();
    EXPECT_EQ(reply.json()["notes"], Json::array()) << reply.body();
    EXPECT_EQ(pki.requests_to("/ocsp") - answers, c.ltv ? 1u : 0u);
    EXPECT_LT(growth, 64 * 1024) << "KiB held beyond the start";
    EXPECT_GT(fs::file_size(path), size);
    const std::string sig = pdfsig(path);
    EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
    EXPECT_NE(sig.find(c.ltv ? "Not total document signed" : "Total document signed"), std::string::npos) << sig;
    if (c.ltv) expect_validation_update(path, sig, size);
    int status = 0;
    const std::string check = run_command("qpdf --check " + shell_quote(path.string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    if (!c.stream) {
      const std::string text = run_command("pdftotext -f 1 -l 1 " + shell_quote(path.string()) + " -");
      EXPECT_NE(text.find("Bulky"), std::string::npos) << text;
    }

    Result<std::vector<SignatureReport>> checked;
    const long check_growth = testing::peak_growth_kib([&] { checked = check_signatures_work(path, nullptr, 0); });
    ASSERT_TRUE(checked) << checked.error().detail;
    ASSERT_EQ(checked->size(), 1u);
    const SignatureReport& report = (*checked)[0];
    EXPECT_TRUE(report.digest_ok && report.signature_ok);
    EXPECT_EQ(report.covers_whole_file, !c.ltv);
    EXPECT_EQ(report.ltv, c.ltv);
    EXPECT_EQ(report.changes, c.ltv ? "signatures_only" : "none");
    EXPECT_LT(check_growth, 64 * 1024) << "KiB held beyond the start by the check";
    RecordProperty(std::string("growth_kib_") + c.what, std::to_string(growth) + " signing, " +
                                                            std::to_string(check_growth) + " checking");
    caller->call("close_document", Json{{"doc", info["doc_id"]}});
    fs::remove(path);
  }
}

}  // namespace
}  // namespace vl::test
