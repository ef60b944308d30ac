// A sample of the generated damage cases (tests/pdf/damage.hpp; the test
// suite reads 2,500 of them in process) saved every way through the
// commands a user runs: exported whole, page 1 extracted, cleaned,
// protected with a new password, compressed. A save that succeeds keeps
// every page, content, font's widths, image, form and annotation the
// model's reading of the source keeps (itself holding all qpdf's reading
// keeps), as qpdf reads the output, and the protection where it is kept;
// a save is refused only where qpdf's own reading of the source lacks
// something of the undamaged file.
#include "tests/export/export_fixture.hpp"
#include "tests/pdf/damage.hpp"

namespace vl::test {
namespace {

namespace damage = pdf::damage;

struct Way {
  const char* name;
  bool whole;             // every page, else page 1 alone
  const char* security;   // null: "keep" for a protected source, "remove" for another
  bool clean = false;
  bool compress = false;
};
const Way kWays[] = {
    {"export", true, nullptr},
    {"extract page 1", false, nullptr},
    {"clean", true, "remove", true},
    {"protect", true, "set"},
    {"compress", true, nullptr, false, true},
};

std::string lines(const std::vector<std::string>& l) {
  std::string out;
  for (const std::string& s : l) out += "  " + s + "\n";
  return out;
}

class GeneratedDamageSaves : public Export {};

TEST_F(GeneratedDamageSaves, EverySaveKeepsWhatQpdfReadsOrIsRefusedWhereQpdfLosesItToo) {
  // Six cases a base, spread over the in-process test's seeds.
  constexpr std::size_t kSample = 6, kSpread = 83;
  std::size_t saved = 0, refused = 0;
  for (std::size_t b = 0; b < std::size(damage::kBases); ++b) {
    const damage::Base& base = damage::kBases[b];
    const std::string bytes = damage::base_bytes(base, out_dir);
    ASSERT_FALSE(bytes.empty());
    const std::string password = base.encrypted ? "user" : "";
    const damage::Kept whole = damage::qpdf_kept(out_dir / (std::string(base.name) + ".pdf"), password);
    ASSERT_EQ(whole.pages.size(), 3u);
    // The sampled cases, and the shapes once saved lacking: a structure
    // word in the form's fields, in a page's box, before the trailer's
    // /Encrypt and in the encryption dictionary.
    std::vector<damage::Case> cases;
    for (std::size_t c = 0; c < kSample * kSpread; c += kSpread) {
      damage::Rng rng(b * 1'000'003 + c);
      cases.push_back(damage::damaged(bytes, rng));
      cases.back().what = "case " + std::to_string(c) + ", " + cases.back().what;
    }
    for (const char* after : {"/Fields [", "/MediaBox [ 0 0", "\ntrailer <<", "/Filter /Standard"})
      for (const char* token : {"xref", "["})
        if (const std::size_t at = bytes.find(after); at != std::string::npos)
          cases.push_back({damage::edited(bytes, {{at + std::strlen(after), 0, std::string(" ") + token + " "}}),
                           std::string("'") + token + "' after '" + after + "'"});
    for (const damage::Case& made : cases) {
      SCOPED_TRACE(std::string(base.name) + " " + made.what);
      const fs::path file = write_file("damaged.pdf", made.bytes);
      const damage::Kept read = damage::qpdf_kept(file, password);
      if (!read.read || read.pages.empty()) continue;
      // The model's reading keeps what qpdf's keeps, and each save keeps
      // what the model's reading of the source keeps, page for page (the
      // pages the viewer shows).
      const damage::Kept ours = damage::model_kept(made.bytes, password);
      ASSERT_EQ(lines(damage::lacking(read, ours)), "");
      std::vector<std::size_t> all;
      for (std::size_t p = 0; p < ours.pages.size(); ++p) all.push_back(p);
      if (all.empty()) continue;
      for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        const std::vector<std::size_t> pages = way.whole ? all : std::vector<std::size_t>{0};
        const std::string security = way.security ? way.security : base.encrypted ? "keep" : "remove";
        Reply reply;
        fs::path out;
        if (way.compress) {
          reply = caller->call("compress_pdf", {{"task", ++compress_task},
                                                {"path", file.string()},
                                                {"level", "small"},
                                                {"password", password.empty() ? Json() : Json(password)}});
          if (reply.ok() && reply.json()["smaller"].get<bool>()) {
            auto shared = app.state->prepared->share(compress_task);
            ASSERT_TRUE(shared.has_value());
            out = out_dir / "compressed.pdf";
            const std::vector<std::uint8_t> written_bytes = testing::bytes_of(**shared);
            damage::write_all(out, std::string(written_bytes.begin(), written_bytes.end()));
          }
        } else {
          Json list = Json::array();
          for (std::size_t p : pages) list.push_back(page(0, static_cast<int>(p)));
          Json sec = {{"mode", security}};
          if (security == "set") sec["password"] = "fresh";
          const std::string open_with = base.encrypted ? (security == "keep" ? "user" : "owner") : "";
          reply = export_pdf(Json::array({source(file, base.encrypted ? std::optional(open_with) : std::nullopt)}), list,
                             sec, "saved.pdf",
                             way.clean ? Json{{"metadata", true}, {"scripts", true}, {"attachments", true}} : Json());
          if (reply.ok()) out = written(reply);
        }
        if (!reply.ok()) {
          ++refused;
          // Refused only where qpdf's reading of the source lacks something
          // of the undamaged file on the pages asked for.
          EXPECT_NE(lines(damage::lacking(whole, read)), "") << reply.body();
          continue;
        }
        if (out.empty()) continue;  // compression found nothing to gain
        ++saved;
        const std::string out_password = security == "set" ? "fresh" : security == "keep" ? password : "";
        const damage::Kept output = damage::qpdf_kept(out, out_password);
        damage::Kept want = ours;
        // The protection is kept where the save keeps it, and set where it
        // sets one.
        want.encrypted = security == "set" || (security == "keep" && read.encrypted);
        EXPECT_EQ(lines(damage::lacking(want, output, pages)), "");
        fs::remove(out);
      }
    }
  }
  std::printf("%zu saved, %zu refused\n", saved, refused);
  EXPECT_GT(saved, 100u);
}

}  // namespace
}  // namespace vl::test
