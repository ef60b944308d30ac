// What later revisions did to a signed file, under each DocMDP level: the
// signed files are made by `openssl cms -sign` and the test writer, the
// later revisions by our incremental writer.
#include <gtest/gtest.h>
#include <fstream>
#include <cstring>
#include <fcntl.h>

#include "core/signatures/signatures.hpp"
#include "tests/signatures/test_writer.hpp"
#include "tests/support/large_pdf.hpp"

namespace vl {
namespace {

using testing::add_signature_field;
using testing::append_update;
using testing::form_pdf;
using testing::openssl_cms;
using testing::Placeholder;
using testing::ref_of;
using testing::ScratchDir;
using testing::sign_placeholder;
using testing::NewSignature;

using Update = std::function<Bytes(Bytes)>;

const pdf::PdfDict& dict_at(const pdf::ObjectStore& store, pdf::ObjectRef ref) { return *store.object_dict(ref); }

// The key and certificate of "signer" made in `dir`.
bool make_signer(ScratchDir& dir) {
  return dir.run("openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.pem "
                 "-subj '/CN=Form Signer' -days 30 -addext keyUsage=critical,digitalSignature");
}

// A check that trusts the signer of `dir`, a minute into its validity.
VerifyInputs trusting_signer(ScratchDir& dir) {
  const Certificate cert = *parse_certificate(testing::pem_certificates(dir.file("signer.pem")).at(0));
  VerifyInputs inputs;
  inputs.trust.anchors.push_back(cert);
  inputs.now = cert.not_before + 60;
  return inputs;
}

TEST(ChangesAfterSigning, EachUpdateUnderEachDocMdpLevel) {
  ScratchDir dir;
  ASSERT_TRUE(make_signer(dir));
  const VerifyInputs inputs = trusting_signer(dir);

  const Update annotation_added = [](Bytes file) {
    return append_update(std::move(file), [](const pdf::ObjectStore& store, std::uint32_t next) {
      const pdf::ObjectRef page = store.page_list().at(0);
      pdf::PdfDict note;
      note.set("Type", pdf::PdfValue::name("Annot"));
      note.set("Subtype", pdf::PdfValue::name("Text"));
      note.set("Rect", pdf::PdfArray{pdf::PdfValue::integer(200), pdf::PdfValue::integer(200),
                                     pdf::PdfValue::integer(220), pdf::PdfValue::integer(220)});
      note.set("Contents", pdf::PdfValue::string("a note"));
      pdf::PdfDict page_dict = dict_at(store, page);
      pdf::PdfArray annots = *page_dict.get("Annots")->as_array();
      annots.push_back(pdf::ObjectRef{next, 0});
      page_dict.set("Annots", annots);
      return std::vector<pdf::AppendedObject>{{page, pdf::PdfValue(page_dict)},
                                              {{next, 0}, pdf::PdfValue(note)}};
    });
  };
  const Update field_filled = [](Bytes file) {
    return append_update(std::move(file), [](const pdf::ObjectStore& store, std::uint32_t) {
      pdf::PdfDict field = dict_at(store, {5, 0});
      field.set("V", pdf::PdfValue::string("Ann Example"));
      return std::vector<pdf::AppendedObject>{{{5, 0}, pdf::PdfValue(field)}};
    });
  };
  const Update page_added = [](Bytes file) {
    return append_update(std::move(file), [](const pdf::ObjectStore& store, std::uint32_t next) {
      pdf::PdfDict pages = dict_at(store, {2, 0});
      pdf::PdfArray kids = *pages.get("Kids")->as_array();
      kids.push_back(pdf::ObjectRef{next, 0});
      pages.set("Kids", kids);
      pages.set("Count", pdf::PdfValue::integer(2));
      pdf::PdfDict page;
      page.set("Type", pdf::PdfValue::name("Page"));
      page.set("Parent", pdf::ObjectRef{2, 0});
      page.set("MediaBox", pdf::PdfArray{pdf::PdfValue::integer(0), pdf::PdfValue::integer(0),
                                         pdf::PdfValue::integer(300), pdf::PdfValue::integer(400)});
      return std::vector<pdf::AppendedObject>{{{2, 0}, pdf::PdfValue(pages)}, {{next, 0}, pdf::PdfValue(page)}};
    });
  };
  // The first signature's own dictionary written again with a reason added;
  // its byte range and contents stay as they were.
  const Update signature_touched = [](Bytes file) {
    return append_update(std::move(file), [](const pdf::ObjectStore& store, std::uint32_t) {
      const pdf::PdfDict& catalog = *store.object_dict(ref_of(store.trailer.get("Root")));
      const pdf::PdfArray& fields = *catalog.get("AcroForm")->as_dict()->get("Fields")->as_array();
      const pdf::ObjectRef field = *fields.at(1).as_ref();
      const pdf::ObjectRef sig = ref_of(dict_at(store, field).get("V"));
      pdf::PdfDict signature = dict_at(store, sig);
      signature.set("Reason", pdf::PdfValue::string("changed my mind"));
      return std::vector<pdf::AppendedObject>{{sig, pdf::PdfValue(signature)}};
    });
  };
  // A section that points the page back at its bytes from before signing
  // (without the signature's widget): no object is written, the signed one
  // is gone all the same.
  const Update page_put_back = [](Bytes file) {
    const pdf::ObjectStore store = testing::parsed(file);
    const std::string text(file.begin(), file.end());
    const std::size_t older = text.find("3 0 obj");
    const std::size_t section = file.size();
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", older);
    const std::string update = "xref\n3 1\n" + std::string(entry) + "trailer\n<< /Size " +
                               std::to_string(*store.trailer.get_int("Size")) + " /Root 1 0 R /Prev " +
                               std::to_string(store.startxref) + " >>\nstartxref\n" + std::to_string(section) +
                               "\n%%EOF\n";
    file.insert(file.end(), update.begin(), update.end());
    return file;
  };
  // An object nothing refers to: the signed objects are all as they were.
  const Update unrelated_object = [](Bytes file) {
    return append_update(std::move(file), [](const pdf::ObjectStore&, std::uint32_t next) {
      return std::vector<pdf::AppendedObject>{{{next, 0}, pdf::PdfValue::string("unused")}};
    });
  };
  const Update new_signature = [&dir](Bytes file) {
    Placeholder where;
    NewSignature second;
    second.field = "Signature2";
    file = add_signature_field(std::move(file), second, where);
    return sign_placeholder(std::move(file), where, openssl_cms(dir, "signer"));
  };

  struct Level {
    const char* name;
    std::optional<int> docmdp;
  } levels[] = {{"DocMDP 1", 1}, {"DocMDP 2", 2}, {"DocMDP 3", 3}, {"approval signature", std::nullopt}};
  struct Case {
    const char* name;
    const Update* update;
    // Per level 1, 2, 3, none.
    const char* changes[4];
    const char* verdict[4];
  } cases[] = {
      // A certification at level 3 permits annotations, but an added one is
      // still a change: it may cover what was certified.
      {"annotation added", &annotation_added, {"other", "other", "other", "other"},
       {"changed", "changed", "changed", "changed"}},
      {"form field filled", &field_filled, {"other", "other", "other", "other"},
       {"changed", "changed", "changed", "changed"}},
      {"page added", &page_added, {"other", "other", "other", "other"}, {"changed", "changed", "changed", "changed"}},
      {"signature dictionary touched", &signature_touched, {"other", "other", "other", "other"},
       {"changed", "changed", "changed", "changed"}},
      {"page put back at its older bytes", &page_put_back, {"other", "other", "other", "other"},
       {"changed", "changed", "changed", "changed"}},
      {"unrelated object added", &unrelated_object,
       {"signatures_only", "signatures_only", "signatures_only", "signatures_only"},
       {"valid", "valid", "valid", "valid"}},
      {"new signature", &new_signature, {"other", "signatures_only", "signatures_only", "signatures_only"},
       {"changed", "valid", "valid", "valid"}},
  };

  for (std::size_t l = 0; l < 4; ++l) {
    Placeholder where;
    NewSignature certifying;
    certifying.docmdp = levels[l].docmdp;
    Bytes signed_file = add_signature_field(form_pdf(), certifying, where);
    signed_file = sign_placeholder(std::move(signed_file), where, openssl_cms(dir, "signer"));
    {
      auto reports = verify_signatures(signed_file, inputs);
      ASSERT_TRUE(reports) << reports.error();
      ASSERT_EQ(reports->size(), 1u);
      EXPECT_EQ(reports->front().verdict, "valid") << levels[l].name;
      EXPECT_EQ(reports->front().changes, "none") << levels[l].name;
      EXPECT_EQ(reports->front().certified, levels[l].docmdp) << levels[l].name;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(levels[l].name) + ", " + c.name);
      const Bytes later = (*c.update)(signed_file);
      auto reports = verify_signatures(later, inputs);
      ASSERT_TRUE(reports) << reports.error();
      const SignatureReport* first = nullptr;
      for (const SignatureReport& r : *reports)
        if (r.field == "Signature1") first = &r;
      ASSERT_NE(first, nullptr);
      EXPECT_TRUE(first->digest_ok && first->signature_ok);
      EXPECT_FALSE(first->covers_whole_file);
      EXPECT_EQ(first->changes, c.changes[l]);
      EXPECT_EQ(first->verdict, c.verdict[l]);
      if (c.update == &new_signature) {
        ASSERT_EQ(reports->size(), 2u);
        EXPECT_EQ(reports->at(1).field, "Signature2");
        EXPECT_EQ(reports->at(1).verdict, "valid");
        EXPECT_EQ(reports->at(1).changes, "none");
      }
    }
  }
}

// The trailer of a later revision against the signed one's, by what the
// viewer reads of it: /Root and /Info. In a file without encryption /ID and
// keys nothing reads (a checksum, /AdditionalStreams, which long-term-
// validation writers rewrite in every revision) may change; a key holding a
// NUL byte is read by the page library as the key it is cut to.
TEST(ChangesAfterSigning, TrailerJudgedByWhatTheViewerReads) {
  ScratchDir dir;
  ASSERT_TRUE(make_signer(dir));
  const VerifyInputs inputs = trusting_signer(dir);

  std::string plain = testing::text_of(form_pdf());
  plain.replace(plain.find(" /Root 1 0 R >>"), 15, " /Root 1 0 R /ID [<0102> <0304>] >>");
  Placeholder where;
  Bytes signed_file = add_signature_field(testing::bytes_of(plain), {}, where);
  signed_file = sign_placeholder(std::move(signed_file), where, openssl_cms(dir, "signer"));

  // An update adding an object nothing refers to, its trailer edited.
  auto later = [&](const std::function<void(pdf::PdfDict&)>& edit) {
    Bytes file = append_update(signed_file, [](const pdf::ObjectStore&, std::uint32_t next) {
      return std::vector<pdf::AppendedObject>{{{next, 0}, pdf::PdfValue::string("unused")}};
    });
    const std::string text = testing::text_of(file);
    const std::size_t from = text.find("<<", text.rfind("trailer"));
    const std::size_t to = text.rfind("startxref");
    auto read = pdf::parse_value(ByteView(file).subspan(from, to - from));
    EXPECT_TRUE(read && read->as_dict());
    pdf::PdfDict trailer = read && read->as_dict() ? *read->as_dict() : pdf::PdfDict{};
    edit(trailer);
    Bytes written;
    pdf::write_object(pdf::PdfValue(std::move(trailer)), written);
    written.push_back('\n');
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(from), file.begin() + static_cast<std::ptrdiff_t>(to));
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(from), written.begin(), written.end());
    return file;
  };
  auto ids = [](const char* first, const char* second) {
    return pdf::PdfArray{pdf::PdfValue::string(first), pdf::PdfValue::string(second)};
  };
  const struct {
    const char* name;
    std::function<void(pdf::PdfDict&)> edit;
    const char* changes;
  } cases[] = {
      {"as our writer writes it", [](pdf::PdfDict&) {}, "signatures_only"},
      {"/ID's second element new", [&](pdf::PdfDict& t) { t.set("ID", ids("\x01\x02", "new")); }, "signatures_only"},
      {"a checksum added", [](pdf::PdfDict& t) { t.set("DocChecksum", pdf::PdfValue::name("0123")); },
       "signatures_only"},
      {"/ID's first element new", [&](pdf::PdfDict& t) { t.set("ID", ids("other", "\x03\x04")); },
       "signatures_only"},
      {"/ID left out", [](pdf::PdfDict& t) { t.remove("ID"); }, "signatures_only"},
      {"a key added", [](pdf::PdfDict& t) { t.set("Extra", pdf::PdfValue::string("x")); }, "signatures_only"},
      {"/AdditionalStreams rewritten",
       [](pdf::PdfDict& t) { t.set("AdditionalStreams", pdf::PdfArray{pdf::PdfValue(pdf::ObjectRef{40, 0})}); },
       "signatures_only"},
      {"/AdditionalStreams and /ID's first element rewritten together",
       [&](pdf::PdfDict& t) {
         t.set("AdditionalStreams", pdf::PdfArray{pdf::PdfValue::name("Streams"), pdf::PdfValue(pdf::ObjectRef{41, 0})});
         t.set("ID", ids("\x09\x09", "\x0a\x0a"));
       },
       "signatures_only"},
      {"/Root naming another object", [](pdf::PdfDict& t) { t.set("Root", pdf::PdfValue(pdf::ObjectRef{3, 0})); },
       "other"},
      {"/Info added", [](pdf::PdfDict& t) { t.set("Info", pdf::PdfValue(pdf::ObjectRef{3, 0})); }, "other"},
      {"a key holding a NUL byte added",
       [](pdf::PdfDict& t) { t.set(std::string("Root\0", 5), pdf::PdfValue(pdf::ObjectRef{3, 0})); }, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reports = verify_signatures(later(c.edit), inputs);
    ASSERT_TRUE(reports) << reports.error();
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_TRUE(reports->front().digest_ok && reports->front().signature_ok);
    EXPECT_EQ(reports->front().changes, c.changes);
  }
}

}  // namespace
// A run of 32 MiB in an update after a signed revision (white space,
// comment lines with each end of line, lines naming a header, a section or
// startxref, bytes nothing refers to), after the update's object, after
// an object without "endobj", between its value and "endobj", or between
// its stream's data and "endstream": the check of the file as it reads it
// from disk, its runs left in the file, answers what the check of the
// whole file in memory answers (a comment naming structure is read by
// readers that scan for it: the revision is changed), and the process
// holds at most 16 MiB more meanwhile. Lexed through the view, the runs'
// zeros became resident (the file's size at the peak); cut at each word
// naming a keyword, comment lines were read in whole; the check's own
// parse lexed through a run after an object without "endobj", and junk
// was lexed as the view's zeros.
TEST(ChangesAfterSigning, RunsInALaterRevisionAreJudgedAsTheFileInMemory) {
  ScratchDir dir;
  ASSERT_TRUE(make_signer(dir));
  const VerifyInputs inputs = trusting_signer(dir);
  Placeholder where;
  Bytes signed_file = add_signature_field(form_pdf(), NewSignature{}, where);
  signed_file = sign_placeholder(std::move(signed_file), where, openssl_cms(dir, "signer"));
  const pdf::ObjectStore signed_store = testing::parsed(signed_file);
  const std::uint32_t next = pdf::next_object_number(signed_store);
  const pdf::ObjectRef root = ref_of(signed_store.trailer.get("Root"));

  constexpr std::size_t kRun = 32u << 20;
  auto lines = [](const std::string& text, const char* eol) {
    std::string line = "% " + text + " ";
    line.resize(64 - std::strlen(eol), '.');
    line += eol;
    std::string out;
    out.reserve(kRun);
    while (out.size() < kRun) out += line;
    return out;
  };
  std::string binary(kRun, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(0x80 | (i * 37 % 128));
  const std::pair<const char*, std::string> runs[] = {
      {"white space", [] {
         std::string out;
         while (out.size() < kRun) out += std::string(63, ' ') + "\n";
         return out;
       }()},
      {"comment lines, LF", lines("a line of text", "\n")},
      {"comment lines, CRLF", lines("a line of text", "\r\n")},
      {"comment lines, CR", lines("a line of text", "\r")},
      {"lines naming a header", lines("12 0 obj", "\n")},
      {"lines naming a section", lines("trailer", "\n")},
      {"lines naming startxref", lines("startxref", "\r\n")},
      {"bytes nothing refers to", binary},
  };
  enum class Place { after_endobj, no_endobj, before_endobj, before_endstream };
  const std::pair<const char*, Place> places[] = {
      {"after endobj", Place::after_endobj},
      {"after an object without endobj", Place::no_endobj},
      {"between a value and endobj", Place::before_endobj},
      {"between a stream's data and endstream", Place::before_endstream},
  };
  for (const auto& [run_what, run] : runs) {
    for (const auto& [place_what, place] : places) {
      const bool junk = std::string(run_what) == "bytes nothing refers to";
      // Junk where "endstream" is looked for makes the stream's /Length
      // wrong: a file to mend, no run.
      if (junk && place == Place::before_endstream) continue;
      SCOPED_TRACE(std::string(run_what) + ", " + place_what);
      // A stream's data holding a header or a section's keyword is read in
      // whole, whatever surrounds it, so that no object or section is
      // hidden from readers that scan for them.
      const bool read_in = place == Place::before_endstream &&
                           (std::string(run_what) == "lines naming a header" ||
                            std::string(run_what) == "lines naming startxref");
      std::string update = "\n";
      const std::uint64_t object_at = signed_file.size() + update.size();
      update += std::to_string(next) + " 0 obj\n";
      switch (place) {
        case Place::after_endobj: update += "<< /Note (added) >>\nendobj\n" + run; break;
        case Place::no_endobj: update += "<< /Note (added) >>\n" + run; break;
        case Place::before_endobj: update += "<< /Note (added) >>\n" + run + "\nendobj\n"; break;
        case Place::before_endstream:
          update += "<< /Length 5 >>\nstream\nadded\n" + run + "endstream\nendobj\n";
          break;
      }
      const std::uint64_t xref = signed_file.size() + update.size();
      update += "xref\n0 1\n0000000000 65535 f \n" + std::to_string(next) + " 1\n" +
                testing::offset10(object_at) + " 00000 n \ntrailer\n<< /Size " + std::to_string(next + 1) +
                " /Root " + std::to_string(root.num) + " 0 R /Prev " + std::to_string(signed_store.startxref) +
                " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
      const Bytes later = testing::appended(signed_file, update);
      const auto in_memory = verify_signatures(later, inputs);
      ASSERT_TRUE(in_memory) << in_memory.error();
      ASSERT_EQ(in_memory->size(), 1u);
      {
        std::ofstream out(dir.file("later.pdf"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(later.data()), static_cast<std::streamsize>(later.size()));
      }
      std::expected<std::vector<SignatureReport>, std::string> from_file;
      const long growth = testing::peak_growth_kib([&] {
        const int fd = ::open(dir.file("later.pdf").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto bytes = FileBytes::open(fd);
        ASSERT_TRUE(bytes);
        if (!read_in) EXPECT_GT(bytes->left_out_bytes(), kRun / 2);
        from_file = verify_signatures(*bytes, inputs);
      });
      ASSERT_TRUE(from_file) << from_file.error();
      ASSERT_EQ(from_file->size(), 1u);
      EXPECT_EQ(from_file->front().verdict, in_memory->front().verdict);
      EXPECT_EQ(from_file->front().changes, in_memory->front().changes);
      if (!read_in) EXPECT_LT(growth, 16 * 1024) << "KiB held beyond the start";
      // Comments between a stream's data and "endstream" are passed over
      // with the data, as before.
      const bool names = std::string(run_what).find("naming") != std::string::npos &&
                         place != Place::before_endstream;
      EXPECT_EQ(in_memory->front().verdict, names ? "changed" : "valid") << in_memory->front().changes;
    }
  }
}

}  // namespace vl
