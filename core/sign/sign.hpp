// Signing PDF documents: the records of a signature being made, the PDF text
// forms of its dates and strings, the signature field with its widget and the
// form entries, and the visible appearance.
//
//   SignPlacement            the checked signature box (core/engine records)
//   SignOptions              reason, location, time-stamp address, LTV, offset
//   pdf_date / pdf_text_string / pdf_literal_string   PDF text forms
//   create_signature_field   field name, merged field+widget, page /Annots
//   add_to_acroform          /Fields and /SigFlags of one AcroForm dictionary
//   add_form_to_catalog      where that dictionary lives (catalog step)
//   build_appearance         the form XObject the widget shows
//   appearance_fonts / appearance_date / win_ansi_text   its parts
//   sign_pdf                 the whole signing: placeholder, byte range,
//                            digest, signature, time stamp, incremental
//                            update, self-check, optional LTV update
//   sign_pdf_update / validation_update   the same for a file left where
//                            it is
//   self_check_signature / check_docmdp   its two checks
//   read_for_signing         the objects the update reads, not the whole file
// hex_lower (core/base/text.hpp) and find_bytes (core/pdf) are shared with
// the rest of the program and live there.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/engine/records.hpp"  // SignPlacement, the engine's checked box
#include "core/pdf/pdf.hpp"
#include "core/revocation/revocation.hpp"
#include "core/trust/trust.hpp"
#include "core/x509/x509.hpp"

namespace vl {

class FileBytes;

struct SignOptions {
  std::optional<std::string> reason;
  std::optional<std::string> location;
  std::optional<std::string> timestamp_url;
  bool ltv = false;
  std::int32_t utc_offset_minutes = 0;
};

// ---- PDF text forms ----

// "D:YYYYMMDDHHmmSS+HH'mm'" of local seconds (Unix seconds plus the offset).
std::string pdf_date(std::int64_t local_seconds, std::int32_t offset_minutes);
// Printable ASCII as it is, anything else as FE FF and UTF-16BE; a hex
// string, as the signature's texts and fields are written.
pdf::PdfValue pdf_text_string(std::string_view text);
// "(" text ")" with "\", "(" and ")" escaped, nothing else.
std::string pdf_literal_string(std::string_view text);

// ---- field and form ----

// Chooses the field name (Signature1, 2, ...), appends the merged field and
// widget as object n+1 and the page's /Annots change. Fails only when the
// page is not a readable dictionary.
Result<std::string> create_signature_field(const pdf::ObjectStore& document, pdf::ObjectRef page,
                                           const SignPlacement& placement, std::uint32_t n,
                                           std::vector<pdf::AppendedObject>& appended);
// The AcroForm dictionary with the field added to /Fields and /SigFlags | 3;
// an indirect /Fields array is appended under its own number.
pdf::PdfDict add_to_acroform(const pdf::ObjectStore& document, pdf::ObjectRef field, pdf::PdfDict acroform,
                             std::vector<pdf::AppendedObject>& appended);
// The catalog step: updates the form wherever it lives (an indirect AcroForm
// in place, one inside the catalog with the catalog, or a new object n+3).
// Answers the new size of the update (n+3, or n+4 with a new AcroForm), or
// not_pdf_or_damaged "no catalog".
Result<std::uint32_t> add_form_to_catalog(const pdf::ObjectStore& document, std::uint32_t n,
                                          std::vector<pdf::AppendedObject>& appended);

// ---- appearance ----

// "YYYY.MM.DD HH:MM:SS +HH'mm'" of local seconds.
std::string appearance_date(std::int64_t local_seconds, std::int32_t offset_minutes);
// One WinAnsiEncoding byte per character, "?" for what it cannot hold.
std::string win_ansi_text(std::string_view text);
pdf::PdfDict appearance_fonts(std::string_view base_font);
// Advance width of a WinAnsi byte in thousandths of the font size.
std::uint16_t helvetica_width(std::uint8_t byte, bool bold);
pdf::PdfStream build_appearance(std::string_view display_name, std::string_view date, const SignOptions& options,
                                const SignPlacement& placement);

// ---- signing ----

// Signs a SHA-256 digest with the signer's private key: the PKCS#1 v1.5
// signature for RSA, DER SEQUENCE { r, s } for an elliptic curve. The
// program passes the certificate database's signer; tests pass their own.
using DigestSigner = std::function<Result<Bytes>(ByteView digest)>;

struct SignOutput {
  Bytes bytes;                     // the whole signed file
  std::vector<std::string> notes;  // for the user; only LTV writes any
};

// Room made for the CMS beyond the certificates it carries; a time-stamp
// token brings its own certificates, hence the larger room with one.
inline constexpr std::size_t kSignatureRoom = 6000;
inline constexpr std::size_t kTimestampedSignatureRoom = 38000;
// The byte range is patched into a placeholder of this many bytes.
inline constexpr std::size_t kByteRangeRoom = 51;

struct SignInputs {
  std::vector<Certificate> chain;  // the signing certificate first
  DigestSigner sign_digest;
  TrustStore trust;                // only handed on to add_ltv
  std::int64_t now = 0;            // Unix seconds
  LtvLimits ltv_limits{};
};

// The file with one visible, detached CAdES signature appended as an
// incremental update (the input bytes stay an exact prefix), and a second
// update with long-term validation data when the options ask for it. The
// file bytes are only read; nothing is written anywhere.
Result<SignOutput> sign_pdf(ByteView file, const SignPlacement& placement, const SignOptions& options,
                            const SignInputs& inputs);

// What signing appends to a file read as the signature check reads it.
struct SignedUpdate {
  pdf::Bytes update;                 // the signature's update
  std::vector<std::string> notes;    // as SignOutput's
  std::optional<LtvMaterial> ltv;    // gathered when the options ask for it
};
// The same for a file read as the signature check reads it (its structure
// in memory, its data in the file): the file is never held whole. The
// signed file is the file's bytes (FileBytes::feed), then `update`, then
// validation_update's bytes, and the file must not have changed
// (FileBytes::changed) once they are written. The long-term validation
// material is gathered here (a revoked certificate fails the signing).
Result<SignedUpdate> sign_pdf_update(const FileBytes& source, const SignPlacement& placement,
                                     const SignOptions& options, const SignInputs& inputs);
// The long-term validation update to append after the file and the
// signature's update, made over the two read as the check reads them: the
// reading of the file is taken over (FileBytes::followed_by), so call it
// once they are written. Nothing without material; any failure but a file
// that changed underneath (file_unreadable) answers nothing and leaves the
// one note in `signed_update.notes`.
Result<pdf::Bytes> validation_update(FileBytes&& source, SignedUpdate& signed_update);
// What sign_pdf reads of a file: the catalog, the page tree, the form and
// its fields, the DocMDP entries and the chosen page's /Annots, each as the
// whole-file parse reads it, with the first object number free in the whole
// file. Damaged, mended or encrypted files, and page trees with kids written
// in place, are parsed whole. Fails as parse_document does.
struct SigningView {
  pdf::ObjectStore document;
  std::uint32_t next_number = 0;
};
Result<SigningView> read_for_signing(ByteView file, const SignPlacement& placement);

// The signature over SHA-256 of the signed attributes checks out with the
// key (PKCS#1 v1.5 for RSA, ECDSA for a curve).
bool self_check_signature(bool ec_key, ByteView signed_attributes, ByteView signature, const PublicKey& key);
// The document is certified with DocMDP level 1: no changes allowed.
bool check_docmdp(const pdf::ObjectStore& document);

}  // namespace vl
