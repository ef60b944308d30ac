// The small signing writer of the signature tests: a one-page form, a
// signature field with placeholders appended as an incremental update by our
// own writer, the byte range filled in, and a CMS made elsewhere (the openssl
// tool or our builder) placed into the gap.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/pdf/pdf.hpp"
#include "tests/x509/support.hpp"

namespace vl::testing {

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An offset as a cross-reference row writes it: ten digits.
inline std::string offset10(std::uint64_t offset) {
  char text[24];
  std::snprintf(text, sizeof text, "%010llu", static_cast<unsigned long long>(offset));
  return text;
}

inline Bytes appended(Bytes file, const std::string& text) {
  file.insert(file.end(), text.begin(), text.end());
  return file;
}

// VL_WRITE_SEEDS=folder writes each shape there under its name: the seeds
// of the fuzz target over the verifier are made this way.
inline void write_seed(std::string name, const Bytes& file) {
  const char* seeds = std::getenv("VL_WRITE_SEEDS");
  if (!seeds) return;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  std::ofstream(std::string(seeds) + "/" + name + ".pdf", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// What pdfsig says of a file: its text, how many signatures it calls valid,
// and whether the last one it lists covers the whole file.
struct PdfsigVerdict {
  std::string text;
  std::size_t valid = 0;
  bool listed = false;  // a coverage line was printed
  bool last_whole = false;
};

inline PdfsigVerdict pdfsig_verdict(const ScratchDir& dir, const std::string& nssdir, const Bytes& file) {
  dir.write("shape.pdf", file);
  dir.status("pdfsig -nssdir " + nssdir + " shape.pdf > pdfsig.txt 2>&1");
  PdfsigVerdict out;
  out.text = text_of(dir.read("pdfsig.txt"));
  for (auto at = out.text.find("Signature is Valid."); at != std::string::npos;
       at = out.text.find("Signature is Valid.", at + 1))
    ++out.valid;
  const std::size_t whole = out.text.rfind("- Total document signed"), part = out.text.rfind("- Not total document signed");
  out.listed = whole != std::string::npos || part != std::string::npos;
  out.last_whole = whole != std::string::npos && (part == std::string::npos || whole > part);
  return out;
}

// A file with a classic table from object bodies numbered from 1 (an empty
// body leaves its number free).
inline Bytes classic_file(const std::vector<std::string>& objects, const std::string& trailer_extra = "") {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(objects[i].empty() ? 0 : out.size());
    if (!objects[i].empty()) out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t o : offsets) out += o ? offset10(o) + " 00000 n \n" : "0000000000 00000 f \n";
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer_extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return bytes_of(out);
}

// One page (object 3); with `form`, a text field "Name" (object 5) in a
// form held directly in the catalog.
inline Bytes form_pdf(bool form = true) {
  const std::vector<std::string> objects = {
      form ? "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] /DA (/Helv 0 Tf 0 g) >> >>"
           : "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 4 0 R") +
          (form ? " /Annots [5 0 R]" : "") + " >>",
      "<< /Length 44 >>\nstream\nBT /F1 12 Tf 20 350 Td (A signed form) Tj ET \nendstream",
      form ? "<< /FT /Tx /T (Name) /Type /Annot /Subtype /Widget /Rect [20 300 200 320] /P 3 0 R /F 4 >>"
           : "null",
  };
  return classic_file(objects);
}

inline pdf::ObjectStore parsed(const Bytes& file) {
  auto store = pdf::parse_document(file);
  EXPECT_TRUE(store) << (store ? "" : store.error().detail);
  return store ? std::move(*store) : pdf::ObjectStore{};
}

// Appends what `build` adds (given the parsed file and the first free object
// number) as one incremental update.
inline Bytes append_update(Bytes file,
                           const std::function<std::vector<pdf::AppendedObject>(const pdf::ObjectStore&,
                                                                                std::uint32_t)>& build,
                           pdf::IncrementalResult* result = nullptr) {
  const pdf::ObjectStore store = parsed(file);
  const std::uint32_t next = pdf::next_object_number(store);
  std::vector<pdf::AppendedObject> objects = build(store, next);
  std::uint32_t size = next;
  for (const auto& o : objects) size = std::max(size, o.ref.num + 1);
  const bool stream = pdf::ends_with_xref_stream(file, store.startxref) == pdf::XrefKind::stream;
  auto written = pdf::write_incremental_update(file, store, std::move(objects), stream, size);
  EXPECT_TRUE(written) << (written ? "" : written.error().detail);
  if (written && result) *result = *written;
  return file;
}

inline pdf::ObjectRef ref_of(const pdf::PdfValue* v) { return v && v->as_ref() ? *v->as_ref() : pdf::ObjectRef{}; }

// Appends a document security store whose one OCSP answer is `answer`, as a
// signer that keeps validation data adds it after signing.
inline Bytes add_dss_answer(Bytes file, const Bytes& answer) {
  return append_update(std::move(file), [&](const pdf::ObjectStore& store, std::uint32_t next) {
    const pdf::ObjectRef root = ref_of(store.trailer.get("Root"));
    const pdf::ObjectRef stream{next, 0}, dss{next + 1, 0};
    Bytes body = bytes_of("<< /Length " + std::to_string(answer.size()) + " >>\nstream\n");
    body.insert(body.end(), answer.begin(), answer.end());
    const Bytes end = bytes_of("\nendstream");
    body.insert(body.end(), end.begin(), end.end());
    pdf::PdfDict security;
    security.set("OCSPs", pdf::PdfArray{pdf::PdfValue(stream)});
    pdf::PdfDict catalog = *store.object_dict(root);
    catalog.set("DSS", dss);
    std::vector<pdf::AppendedObject> objects;
    objects.push_back({root, pdf::PdfValue(catalog)});
    objects.push_back({stream, pdf::RawBody{std::move(body), 0}});
    objects.push_back({dss, pdf::PdfValue(security)});
    return objects;
  });
}

struct NewSignature {
  std::string field = "Signature1";
  std::optional<int> docmdp;  // a certifying signature of this level
  std::string sub_filter = "adbe.pkcs7.detached";
  std::size_t gap = 16384;    // hex digits in /Contents
};

struct Placeholder {
  std::size_t contents = 0;     // offset of "<"
  std::size_t byte_range = 0;   // offset of "[" of the placeholder
};

inline constexpr std::string_view kRangePlaceholder = "[0 0000000000 0000000000 0000000000]";

// A signature field with its widget on the first page, in the form's Fields
// and the page's Annots, and its signature dictionary with placeholders.
inline Bytes add_signature_field(Bytes file, const NewSignature& sig_field, Placeholder& where) {
  pdf::IncrementalResult result;
  file = append_update(
      std::move(file),
      [&](const pdf::ObjectStore& store, std::uint32_t next) {
        const pdf::ObjectRef sig{next, 0}, field{next + 1, 0};
        const pdf::ObjectRef page = store.page_list().at(0);
        const pdf::ObjectRef root = ref_of(store.trailer.get("Root"));
        std::string text = "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /" + sig_field.sub_filter +
                           " /ByteRange " + std::string(kRangePlaceholder) + " ";
        if (sig_field.docmdp)
          text += "/Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type "
                  "/TransformParams /P " +
                  std::to_string(*sig_field.docmdp) + " /V /1.2 >> >>] ";
        text += "/Contents ";
        const std::size_t gap = text.size();
        text += "<" + std::string(sig_field.gap, '0') + "> >>";

        pdf::PdfDict widget;
        widget.set("FT", pdf::PdfValue::name("Sig"));
        widget.set("T", pdf::PdfValue::string(sig_field.field));
        widget.set("Type", pdf::PdfValue::name("Annot"));
        widget.set("Subtype", pdf::PdfValue::name("Widget"));
        widget.set("F", pdf::PdfValue::integer(4));
        widget.set("Rect", pdf::PdfArray{pdf::PdfValue::integer(20), pdf::PdfValue::integer(20),
                                         pdf::PdfValue::integer(120), pdf::PdfValue::integer(60)});
        widget.set("P", page);
        widget.set("V", sig);

        pdf::PdfDict page_dict = *store.object_dict(page);
        pdf::PdfArray annots;
        if (const pdf::PdfValue* a = page_dict.get("Annots"); a && a->as_array()) annots = *a->as_array();
        annots.push_back(field);
        page_dict.set("Annots", annots);

        pdf::PdfDict catalog = *store.object_dict(root);
        // The form where it lives: an object of its own is written in place.
        pdf::PdfDict form;
        std::optional<pdf::ObjectRef> form_object;
        if (const pdf::PdfValue* f = catalog.get("AcroForm"); f && f->as_dict()) {
          form = *f->as_dict();
        } else if (f && f->as_ref() && store.object_dict(*f->as_ref())) {
          form_object = *f->as_ref();
          form = *store.object_dict(*form_object);
        }
        pdf::PdfArray fields;
        if (const pdf::PdfValue* f = form.get("Fields"); f && f->as_array()) fields = *f->as_array();
        fields.push_back(field);
        form.set("Fields", fields);
        form.set("SigFlags", pdf::PdfValue::integer(3));
        if (!form_object) catalog.set("AcroForm", form);
        if (sig_field.docmdp) {
          pdf::PdfDict perms;
          perms.set("DocMDP", sig);
          catalog.set("Perms", perms);
        }
        std::vector<pdf::AppendedObject> objects;
        objects.push_back({root, pdf::PdfValue(catalog)});
        if (form_object) objects.push_back({*form_object, pdf::PdfValue(form)});
        objects.push_back({page, pdf::PdfValue(page_dict)});
        objects.push_back({field, pdf::PdfValue(widget)});
        objects.push_back({sig, pdf::RawBody{bytes_of(text), gap}});
        return objects;
      },
      &result);
  EXPECT_TRUE(result.raw_written);
  where.contents = result.raw_offset + result.raw_gap;
  const std::string whole(file.begin(), file.end());
  where.byte_range = whole.find(kRangePlaceholder, result.raw_offset);
  EXPECT_NE(where.byte_range, std::string::npos);
  return file;
}

using CmsMaker = std::function<Bytes(const Bytes& signed_bytes)>;

// Fills the byte range (leaving `unsigned_tail` bytes at the end outside it)
// and places the CMS that `make` gives for the signed bytes.
inline Bytes sign_placeholder(Bytes file, const Placeholder& where, const CmsMaker& make,
                              std::size_t unsigned_tail = 0) {
  const std::size_t b1 = where.contents;
  std::size_t b2 = b1;
  while (b2 < file.size() && file[b2] != '>') ++b2;
  ++b2;
  const std::size_t b3 = file.size() - b2 - unsigned_tail;
  char range[64];
  std::snprintf(range, sizeof range, "[0 %010zu %010zu %010zu]", b1, b2, b3);
  std::copy(range, range + kRangePlaceholder.size(), file.begin() + static_cast<std::ptrdiff_t>(where.byte_range));
  Bytes data(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(b1));
  data.insert(data.end(), file.begin() + static_cast<std::ptrdiff_t>(b2),
              file.begin() + static_cast<std::ptrdiff_t>(b2 + b3));
  const Bytes cms = make(data);
  static const char* digits = "0123456789abcdef";
  EXPECT_LE(cms.size() * 2, b2 - b1 - 2);
  for (std::size_t i = 0; i < cms.size() && 2 * i + 2 < b2 - b1; ++i) {
    file[b1 + 1 + 2 * i] = static_cast<std::uint8_t>(digits[cms[i] >> 4]);
    file[b1 + 2 + 2 * i] = static_cast<std::uint8_t>(digits[cms[i] & 15]);
  }
  return file;
}

// `openssl cms -sign`: detached, SHA-256, with the certificates of
// `chain_pem` (may be empty) beside the signer's.
inline CmsMaker openssl_cms(const ScratchDir& dir, const std::string& signer, const std::string& chain_pem = "") {
  return [&dir, signer, chain_pem](const Bytes& data) {
    dir.write("to-sign.bin", data);
    EXPECT_TRUE(dir.run("openssl cms -sign -binary -md sha256 -in to-sign.bin -signer " + signer + ".pem -inkey " +
                        signer + ".key " + (chain_pem.empty() ? "" : "-certfile " + chain_pem) +
                        " -outform DER -out cms.der"));
    return dir.read("cms.der");
  };
}

}  // namespace vl::testing
