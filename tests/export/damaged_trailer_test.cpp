// Trailers and page trees other readers read past, through the commands a
// user's actions run (open, export, compression):
// - a protected file (RC4, AES-128, AES-256 with a user password, made by
//   qpdf from our base and from Ghostscript's copy of it) with a stray token
//   in its trailer, or a stray name after its "<<" that costs the trailer
//   its /Root: opened without a password, it asks for one, and no save of
//   it is made; given the password, it opens wherever qpdf opens it, and
//   every save is protected.
// - a page tree naming a page with another generation beside the page
//   itself: the wrong one is null, as qpdf and poppler read it, so each
//   page is shown once and every save keeps all of them.
// - a kid naming no page (a name, a number, null, no object) that the
//   root's /Count counts: a blank page in its place, as qpdf lists it and
//   poppler counts it, in the window and in every save.
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "tests/export/export_fixture.hpp"

namespace vl::test {
namespace {

std::string ref(int n) { return std::to_string(n) + " 0 R"; }

// Page content with room for compression to gain.
std::string content_of(const std::string& word) {
  std::string padding;
  for (int i = 0; i < 60; ++i) padding += "% padding, so that compression has something to gain\n";
  return padding + "BT /F1 24 Tf 20 150 Td (" + word + ") Tj ET\n";
}

// Two pages, Alpha and Bravo; page 1 holds a text field.
std::string form_base() {
  PdfWriter w;
  const int catalog = w.reserve(), pages = w.reserve(), font = w.reserve(), field = w.reserve();
  w.set(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const char* words[] = {"Alpha", "Bravo"};
  std::string kids;
  for (int k = 0; k < 2; ++k) {
    const int content = w.add_stream("", content_of(words[k]));
    const int page = w.reserve();
    w.set(page, "<< /Type /Page /Parent " + ref(pages) + " /MediaBox [0 0 200 200] /Resources << /Font << /F1 " +
                    ref(font) + " >> >> /Contents " + ref(content) + (k == 0 ? " /Annots [" + ref(field) + "]" : "") +
                    " >>");
    if (k == 0)
      w.set(field, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Zulu) /Rect [20 60 180 80] /P " + ref(page) +
                       " >>");
    kids += ref(page) + " ";
  }
  w.set(pages, "<< /Type /Pages /Kids [" + kids + "] /Count 2 >>");
  w.set(catalog, "<< /Type /Catalog /Pages " + ref(pages) + " /AcroForm << /Fields [" + ref(field) + "] >> >>");
  return w.finish(catalog);
}

std::multiset<std::string> words_of(const std::string& text) {
  std::multiset<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += c;
    } else if (!word.empty()) {
      out.insert(word);
      word.clear();
    }
  }
  return out;
}

// What poppler reads of a file: its words, or nothing where it cannot read it.
std::multiset<std::string> poppler_words(const fs::path& file, const std::string& password) {
  int status = 0;
  return words_of(run_command("pdftotext -q " + (password.empty() ? "" : "-upw " + shell_quote(password) + " ") +
                                  q(file) + " - 2>/dev/null",
                              &status));
}

int qpdf_pages(const fs::path& file, const std::string& password) {
  int status = 0;
  const std::string out = run_command(
      "qpdf --show-npages " + (password.empty() ? "" : shell_quote("--password=" + password) + " ") + q(file) + " 2>/dev/null",
      &status);
  return WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3 ? std::atoi(out.c_str()) : -1;
}

struct Stray {
  std::string what;
  std::string text;
  const char* where;  // "first": after "<<"; "middle": before /ID; "last": before ">>"
};

std::vector<Stray> strays() {
  std::vector<Stray> out;
  for (const char* token : {"xref", "[", "<<", "startxref", "12", "(str)", "true", "/Nm"})
    for (const char* where : {"first", "middle", "last"})
      out.push_back({std::string(token) + ", " + where, std::string(" ") + token + " ", where});
  // The trailer's first key taken as the value of a stray name, and its
  // /Root with it.
  out.push_back({"/Junk after <<", " /Junk", "first"});
  return out;
}

// The file's last trailer with `stray` put in; an empty string where the
// file has no such trailer.
std::string with_stray(std::string bytes, const Stray& stray) {
  const std::size_t trailer = bytes.rfind("trailer");
  const std::size_t open = bytes.find("<<", trailer), close = bytes.rfind(">>", bytes.find("startxref", trailer));
  if (trailer == std::string::npos || open == std::string::npos || close == std::string::npos) return {};
  const std::string where = stray.where;
  const std::size_t at = where == "first" ? open + 2 : where == "last" ? close : bytes.find("/ID", open);
  if (at == std::string::npos || at > close) return {};
  return bytes.insert(at, stray.text);
}

struct Protection {
  const char* name;
  const char* qpdf;
};
const Protection kProtections[] = {
    {"rc4", "--allow-weak-crypto --encrypt user owner 128 --use-aes=n --"},
    {"aes-128", "--allow-weak-crypto --encrypt user owner 128 --use-aes=y --"},
    {"aes-256", "--encrypt user owner 256 --"},
};

class DamagedTrailer : public Export {
 protected:
  Reply open(const fs::path& file, const std::string& password) {
    return caller->call("open_document",
                        {{"path", file.string()}, {"password", password.empty() ? Json() : Json(password)}});
  }
  // The save's output is protected: neither qpdf nor poppler reads it
  // without the password; with it, its pages hold the source's words.
  // The compression command's output, or an empty path where it answers
  // that it made nothing smaller; a refusal fails the test.
  fs::path compressed_or_none(const fs::path& file, const std::string& password) {
    const Reply reply = caller->call("compress_pdf", {{"task", ++compress_task},
                                                      {"path", file.string()},
                                                      {"level", "small"},
                                                      {"password", password.empty() ? Json() : Json(password)}});
    EXPECT_EQ(reply.kind(), Reply::Kind::json) << reply.body();
    if (reply.kind() != Reply::Kind::json || !reply.json()["smaller"].get<bool>()) return {};
    auto shared = app.state->prepared->share(compress_task);
    EXPECT_TRUE(shared.has_value());
    if (!shared) return {};
    const fs::path out = out_dir / "compressed.pdf";
    const std::vector<std::uint8_t> bytes = testing::bytes_of(**shared);
    std::ofstream(out, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out;
  }
  void expect_protected(const fs::path& out, int pages, const std::multiset<std::string>& words) {
    EXPECT_EQ(qpdf_pages(out, ""), -1) << "read without a password";
    EXPECT_TRUE(poppler_words(out, "").empty());
    EXPECT_EQ(qpdf_pages(out, "user"), pages);
    EXPECT_EQ(poppler_words(out, "user"), words);
  }
};

TEST_F(DamagedTrailer, AProtectedFileAsksForItsPasswordAndIsSavedProtectedWhateverItsTrailerHolds) {
  const fs::path ours = write_file("trailer-base.pdf", form_base());
  const fs::path theirs = out_dir / "trailer-gs.pdf";
  int status = 0;
  run_command("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=" + q(theirs) + " " + q(ours) + " 2>&1",
              &status);
  ASSERT_EQ(status, 0);
  const std::vector<Stray> cases = strays();
  int saved = 0, step = 0;
  for (const fs::path& base : {ours, theirs}) {
    for (const Protection& p : kProtections) {
      const fs::path locked = out_dir / (base.stem().string() + "-" + p.name + ".pdf");
      run_command("qpdf --static-id --static-aes-iv --compress-streams=n " + std::string(p.qpdf) + " " + q(base) + " " +
                      q(locked) + " 2>&1",
                  &status);
      ASSERT_EQ(status, 0) << p.name;
      const std::multiset<std::string> words = poppler_words(locked, "user");
      ASSERT_EQ(words, words_of("Alpha Bravo"));
      for (const Stray& stray : cases) {
        SCOPED_TRACE(base.stem().string() + ", " + p.name + ", " + stray.what);
        const std::string bytes = with_stray(read_file(locked), stray);
        ASSERT_FALSE(bytes.empty());
        const fs::path file = out_dir / "damaged-trailer.pdf";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

        // Without the password: asked for, and nothing written.
        const Reply plain = open(file, "");
        ASSERT_EQ(plain.kind(), Reply::Kind::error) << plain.body();
        EXPECT_EQ(plain.error().code, ErrorCode::password_required) << plain.error().detail;
        const std::size_t before = entries();
        const Reply exported = export_pdf(Json::array({source(file)}), Json::array({page(0, 0), page(0, 1)}),
                                          {{"mode", "keep"}}, "unprotected.pdf");
        ASSERT_EQ(exported.kind(), Reply::Kind::error) << exported.body();
        EXPECT_EQ(exported.error().code, ErrorCode::password_required);
        const Reply compressed =
            caller->call("compress_pdf", {{"task", ++compress_task}, {"path", file.string()}, {"level", "small"}, {"password", nullptr}});
        ASSERT_EQ(compressed.kind(), Reply::Kind::error) << compressed.body();
        EXPECT_EQ(compressed.error().code, ErrorCode::password_required);
        EXPECT_EQ(entries(), before);

        // With it: opened wherever qpdf reads the file with it (the rest
        // refused, never opened as plain), and saved protected, one save
        // path a case in turn.
        const bool qpdf_reads = qpdf_pages(file, "user") == 2;
        const Reply opened = open(file, "user");
        if (opened.kind() != Reply::Kind::json) {
          EXPECT_FALSE(qpdf_reads) << opened.body();
          ASSERT_EQ(opened.kind(), Reply::Kind::error);
          EXPECT_TRUE(opened.error().code == ErrorCode::password_required ||
                      opened.error().code == ErrorCode::not_pdf_or_damaged)
              << opened.body();
          continue;
        }
        EXPECT_EQ(opened.json()["page_count"], 2);
        caller->call("close_document", {{"doc", opened.json()["doc_id"]}});
        ++saved;
        switch (step++ % 3) {
          case 0: {
            const fs::path out = written(export_pdf(Json::array({source(file, "user")}),
                                                    Json::array({page(0, 0), page(0, 1)}), {{"mode", "keep"}}, "kept.pdf"));
            ASSERT_FALSE(out.empty());
            expect_protected(out, 2, words);
            fs::remove(out);
            break;
          }
          case 1: {
            const fs::path out = written(
                export_pdf(Json::array({source(file, "user")}), Json::array({page(0, 1)}), {{"mode", "keep"}}, "page.pdf"));
            ASSERT_FALSE(out.empty());
            expect_protected(out, 1, words_of("Bravo"));
            fs::remove(out);
            break;
          }
          default: {
            const fs::path out = compressed_or_none(file, "user");
            if (out.empty()) break;
            expect_protected(out, 2, words);
            fs::remove(out);
          }
        }
      }
    }
  }
  EXPECT_GT(saved, 100) << "most of these open with the password";
}

// A stray token inside the crypt filter (`/AuthEvent ? /DocOpen /CFM
// /AESV2`), so that the filter reads without a method: qpdf and poppler
// still ask for the password, and with it neither can use the file. Asked
// for without the password or with a wrong one; refused as damaged with
// the right one; never written, protected or not.
TEST_F(DamagedTrailer, ACryptFilterWithoutAMethodAsksForThePasswordThenIsRefused) {
  const fs::path base = write_file("cf-base.pdf", form_base());
  int status = 0;
  for (const Protection& p : kProtections) {
    if (std::string(p.name) == "rc4") continue;  // no crypt filter
    SCOPED_TRACE(p.name);
    const fs::path locked = out_dir / (std::string("cf-") + p.name + ".pdf");
    run_command("qpdf --static-id --static-aes-iv " + std::string(p.qpdf) + " " + q(base) + " " + q(locked) + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    std::string bytes = read_file(locked);
    const std::size_t at = bytes.find("/AuthEvent");
    ASSERT_NE(at, std::string::npos);
    bytes.insert(at + 10, " \x9c+\\ ");
    const fs::path file = write_file(std::string("cf-damaged-") + p.name + ".pdf", bytes);
    EXPECT_EQ(qpdf_pages(file, ""), -1) << "qpdf reads it without the password";
    EXPECT_TRUE(poppler_words(file, "user").empty()) << "poppler reads it";
    for (const char* password : {"", "wrong"}) {
      const Reply asked = open(file, password);
      ASSERT_EQ(asked.kind(), Reply::Kind::error) << asked.body();
      EXPECT_EQ(asked.error().code, ErrorCode::password_required) << password;
    }
    const Reply refused = open(file, "user");
    ASSERT_EQ(refused.kind(), Reply::Kind::error) << refused.body();
    EXPECT_EQ(refused.error().code, ErrorCode::not_pdf_or_damaged) << refused.error().detail;
    const std::size_t before = entries();
    const Reply exported = export_pdf(Json::array({source(file, "user")}), Json::array({page(0, 0), page(0, 1)}),
                                      {{"mode", "keep"}}, "cf.pdf");
    ASSERT_EQ(exported.kind(), Reply::Kind::error) << exported.body();
    EXPECT_EQ(exported.error().code, ErrorCode::not_pdf_or_damaged) << exported.error().detail;
    const Reply compressed = caller->call(
        "compress_pdf", {{"task", ++compress_task}, {"path", file.string()}, {"level", "small"}, {"password", "user"}});
    ASSERT_EQ(compressed.kind(), Reply::Kind::error) << compressed.body();
    EXPECT_EQ(compressed.error().code, ErrorCode::not_pdf_or_damaged) << compressed.error().detail;
    EXPECT_EQ(entries(), before);
  }
}

// `/Kids [5 65535 R 5 0 R 7 0 R 9 0 R 11 0 R] /Count 4`, in a file whose
// table holds and in one repaired by scanning (generations as written in
// "N G obj"): four pages, each once, as qpdf and poppler read them.
TEST_F(DamagedTrailer, AKidOfAnotherGenerationIsNoPage) {
  PdfWriter w;
  const int catalog = w.reserve(), pages = w.reserve(), font = w.reserve();
  w.set(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::vector<int> kids;
  for (const char* word : {"Alpha", "Bravo", "Charlie", "Delta"}) {
    const int content = w.add_stream("", content_of(word));
    kids.push_back(w.add("<< /Type /Page /Parent " + ref(pages) + " /MediaBox [0 0 200 200] /Resources << /Font << /F1 " +
                         ref(font) + " >> >> /Contents " + ref(content) + " >>"));
  }
  std::string list = std::to_string(kids[0]) + " 65535 R";
  for (int k : kids) list += " " + ref(k);
  w.set(pages, "<< /Type /Pages /Kids [" + list + "] /Count 4 >>");
  w.set(catalog, "<< /Type /Catalog /Pages " + ref(pages) + " >>");
  const std::string whole = w.finish(catalog);
  const std::string scanned = whole.substr(0, whole.rfind("xref")) + "trailer\n<< /Root " + ref(catalog) + " >>\n%%EOF\n";
  const std::vector<std::string> expected = {"Alpha", "Bravo", "Charlie", "Delta"};
  for (const auto& [what, bytes] : {std::pair{"table", whole}, std::pair{"scanned", scanned}}) {
    SCOPED_TRACE(what);
    const fs::path file = write_file(std::string("kids-") + what + ".pdf", bytes);
    ASSERT_EQ(qpdf_pages(file, ""), 4);
    ASSERT_EQ(poppler_words(file, ""), words_of("Alpha Bravo Charlie Delta"));
    const Reply opened = open(file, "");
    ASSERT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
    ASSERT_EQ(opened.json()["page_count"], 4);
    for (int p = 0; p < 4; ++p) {
      Reply text = caller->call("page_text", {{"doc", opened.json()["doc_id"]}, {"page", p}});
      ASSERT_EQ(text.kind(), Reply::Kind::json) << text.body();
      std::string shown;
      for (const Json& code : text.json()["codes"]) shown += static_cast<char>(code.get<std::uint32_t>());
      EXPECT_EQ(words_of(shown), words_of(expected[p])) << "page " << p + 1;
    }
    caller->call("close_document", {{"doc", opened.json()["doc_id"]}});
    const fs::path out = written(export_pdf(Json::array({source(file)}),
                                            Json::array({page(0, 0), page(0, 1), page(0, 2), page(0, 3)}),
                                            {{"mode", "remove"}}, "kids.pdf"));
    ASSERT_FALSE(out.empty());
    expect_qpdf_clean(out);
    EXPECT_EQ(qpdf_pages(out, ""), 4);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(page_text(out, p + 1), expected[p]);
    const fs::path small = Export::compressed(file);
    ASSERT_FALSE(small.empty());
    EXPECT_EQ(qpdf_pages(small, ""), 4);
    EXPECT_EQ(poppler_words(small, ""), words_of("Alpha Bravo Charlie Delta"));
  }
}

// Pages qpdf lists (every kid not a node is one) and poppler counts.
int qpdf_listed(const fs::path& file) {
  int status = 0;
  const std::string out = run_command("qpdf --json=2 --json-key=pages " + q(file) + " 2>/dev/null", &status);
  int n = 0;
  for (std::size_t at = out.find("\"pageposfrom1\""); at != std::string::npos; at = out.find("\"pageposfrom1\"", at + 1)) ++n;
  return n;
}
int poppler_pages(const fs::path& file) {
  int status = 0;
  const std::string out = run_command("pdfinfo " + q(file) + " 2>/dev/null", &status);
  const std::size_t at = out.find("\nPages:");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
}

// `/Kids [A K C] /Count 3` where K names no page: qpdf lists K as a page and
// poppler counts 3, so the window shows a blank page between Alpha and
// Charlie and a save keeps all three; with /Count 2, K is no page, as
// before (poppler counts 2, qpdf 3).
TEST_F(DamagedTrailer, AKidNamingNoPageIsABlankPageWhereTheRootCountsIt) {
  struct Kid {
    const char* what;
    const char* kid;     // the middle kid
    const char* object;  // object 9's value, or none
  };
  const Kid shapes[] = {
      {"a name", "9 0 R", "/Type"},          {"an integer", "9 0 R", "70000"},
      {"null", "9 0 R", "null"},             {"a string", "9 0 R", "(Page)"},
      {"no object", "40 0 R", nullptr},      {"past the table", "70000 15 R", nullptr},
      {"another generation", "5 1 R", nullptr},
  };
  for (const Kid& shape : shapes) {
    for (const int count : {3, 2}) {
      SCOPED_TRACE(std::string(shape.what) + ", /Count " + std::to_string(count));
      PdfWriter w;
      const int catalog = w.reserve(), pages = w.reserve(), font = w.reserve();
      w.set(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
      std::vector<int> kids;
      for (const char* word : {"Alpha", "Charlie"}) {
        const int content = w.add_stream("", content_of(word));
        kids.push_back(w.add("<< /Type /Page /Parent " + ref(pages) + " /MediaBox [0 0 200 200] /Resources << /Font << /F1 " +
                             ref(font) + " >> >> /Contents " + ref(content) + " >>"));
      }
      std::string middle = shape.kid;
      if (shape.object) middle = ref(w.add(shape.object));
      if (std::string(shape.what) == "another generation") middle = std::to_string(kids[1]) + " 1 R";
      w.set(pages, "<< /Type /Pages /Kids [" + ref(kids[0]) + " " + middle + " " + ref(kids[1]) + "] /Count " +
                       std::to_string(count) + " >>");
      w.set(catalog, "<< /Type /Catalog /Pages " + ref(pages) + " >>");
      const fs::path file = write_file("blank-kid.pdf", w.finish(catalog));
      ASSERT_EQ(qpdf_listed(file), 3);
      ASSERT_EQ(poppler_pages(file), count);
      const std::vector<std::string> expected =
          count == 3 ? std::vector<std::string>{"Alpha", "", "Charlie"} : std::vector<std::string>{"Alpha", "Charlie"};
      const Reply opened = open(file, "");
      ASSERT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
      ASSERT_EQ(opened.json()["page_count"], count);
      for (int p = 0; p < count; ++p) {
        Reply text = caller->call("page_text", {{"doc", opened.json()["doc_id"]}, {"page", p}});
        ASSERT_EQ(text.kind(), Reply::Kind::json) << text.body();
        std::string shown;
        for (const Json& code : text.json()["codes"]) shown += static_cast<char>(code.get<std::uint32_t>());
        EXPECT_EQ(words_of(shown), words_of(expected[static_cast<std::size_t>(p)])) << "page " << p + 1;
      }
      caller->call("close_document", {{"doc", opened.json()["doc_id"]}});
      Json all = Json::array();
      for (int p = 0; p < count; ++p) all.push_back(page(0, p));
      const fs::path out = written(export_pdf(Json::array({source(file)}), all, {{"mode", "remove"}}, "blank-kid-out.pdf"));
      ASSERT_FALSE(out.empty());
      expect_qpdf_clean(out);
      EXPECT_EQ(qpdf_listed(out), count);
      EXPECT_EQ(poppler_pages(out), count);
      for (int p = 0; p < count; ++p) EXPECT_EQ(page_text(out, p + 1), expected[static_cast<std::size_t>(p)]);
      fs::remove(out);
    }
  }
}

}  // namespace
}  // namespace vl::test
