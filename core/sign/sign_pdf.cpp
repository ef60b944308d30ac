// The signing procedure: the signature dictionary with fixed-size
// placeholders, one incremental update, the byte range and the CMS patched
// into the finished buffer in place, then optionally the LTV update.
#include <algorithm>
#include <cmath>

#include "core/base/text.hpp"
#include "core/cms/cms.hpp"
#include "core/sign/sign.hpp"
#include "core/signatures/signatures.hpp"

namespace vl {

namespace {

using pdf::AppendedObject;
using pdf::ObjectRef;
using pdf::PdfDict;
using pdf::PdfValue;

constexpr std::string_view kEncrypt = "Encrypt";
constexpr std::string_view kPerms = "Perms";
constexpr std::string_view kDocMdp = "DocMDP";

// The signature dictionary up to the contents gap. The "<" of /Contents is
// the last byte of the head, so the gap starts right after it.
constexpr std::string_view kSigDictStart =
    "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange ";
constexpr std::string_view kByteRangePlaceholder = "[0 0000000000 0000000000 0000000000]               ";
constexpr std::string_view kContentsStart = " /Contents <";
constexpr std::string_view kSigDictEnd =
    " /Prop_Build << /App << /Name /Vellora >> /Filter << /Name /Adobe.PPKLite >> >> >>";
static_assert(kSigDictStart.size() == 80);
static_assert(kByteRangePlaceholder.size() == kByteRangeRoom);
// Offset of the "<" of /Contents inside the dictionary text.
constexpr std::size_t kContentsGap = kSigDictStart.size() + kByteRangeRoom + kContentsStart.size() - 1;
static_assert(kContentsGap == 142);

constexpr std::size_t kMaxReasonChars = 200;
// The update's own objects and cross-reference data beside the signature's
// contents gap; a larger update only grows the buffer once more.
constexpr std::size_t kUpdateRoom = 64 * 1024;
constexpr double kMinBoxSide = 2;

// What is wrong with a reason or location, if anything: too many characters,
// or a control character (said as such, not as "too long").
std::optional<std::string> free_text_fault(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::size_t pos = 0, count = 0;
  char32_t c;
  while (next_code_point(*text, pos, c)) {
    if (is_control_char(c)) return "reason or location holds a control character";
    if (++count > kMaxReasonChars) return "reason or location too long";
  }
  return std::nullopt;
}

std::optional<std::string_view> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

void append(pdf::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The key kind the CMS names: true for the curves.
std::optional<bool> key_kind(const Certificate& certificate) {
  if (!certificate.public_key) return std::nullopt;
  if (std::holds_alternative<RsaPublicKey>(*certificate.public_key)) return false;
  return true;  // P-256 or P-384: the only other kinds a key parses as
}

pdf::Bytes signature_dictionary(std::size_t room, std::int64_t now, const SignOptions& options,
                                std::string_view signer_name) {
  pdf::Bytes out;
  out.reserve(kContentsGap + 2 * room + 512);
  append(out, kSigDictStart);
  append(out, kByteRangePlaceholder);
  append(out, kContentsStart);
  out.insert(out.end(), 2 * room, '0');
  out.push_back('>');
  const std::int64_t local = now + 60 * std::int64_t{options.utc_offset_minutes};
  append(out, " /M ");
  append(out, pdf_literal_string(pdf_date(local, options.utc_offset_minutes)));
  append(out, " /Name ");
  pdf::write_object(pdf_text_string(signer_name), out, pdf::HexCase::lower);
  if (auto reason = trimmed(options.reason)) {
    append(out, " /Reason ");
    pdf::write_object(pdf_text_string(*reason), out, pdf::HexCase::lower);
  }
  if (auto location = trimmed(options.location)) {
    append(out, " /Location ");
    pdf::write_object(pdf_text_string(*location), out, pdf::HexCase::lower);
  }
  append(out, kSigDictEnd);
  return out;
}

}  // namespace

bool self_check_signature(bool ec_key, ByteView signed_attributes, ByteView signature, const PublicKey& key) {
  const SignatureAlgorithm algorithm{ec_key ? SignatureScheme::Ecdsa : SignatureScheme::Pkcs1v15,
                                     DigestAlgorithm::Sha256};
  return verify_signature(key, algorithm, digest_parts(DigestAlgorithm::Sha256, {signed_attributes}), signature);
}

bool check_docmdp(const pdf::ObjectStore& document) {
  const PdfDict* catalog = document.catalog();
  const PdfValue* perms_value = catalog ? catalog->get(kPerms) : nullptr;
  const PdfValue* perms = perms_value ? document.resolve(*perms_value) : nullptr;
  const PdfDict* perms_dict = perms ? perms->as_dict() : nullptr;
  const PdfValue* mdp_value = perms_dict ? perms_dict->get(kDocMdp) : nullptr;
  const PdfValue* mdp = mdp_value ? document.resolve(*mdp_value) : nullptr;
  const PdfDict* mdp_dict = mdp ? mdp->as_dict() : nullptr;
  if (!mdp_dict) return false;
  return read_mdp_permissions(document, *mdp_dict) == 1;
}

namespace {

std::size_t signature_room(const SignOptions& options, const SignInputs& inputs) {
  std::size_t room = options.timestamp_url ? kTimestampedSignatureRoom : kSignatureRoom;
  for (const Certificate& c : inputs.chain) room += c.der.size();
  return room;
}

// What the update is made of, read from the file: every check before the
// signature, the objects to append and the form of the file's last
// cross-reference section.
struct Planned {
  SigningView parsed;
  std::vector<AppendedObject> appended;
  std::uint32_t size = 0;
  bool xref_stream = false;
  bool ec_key = false;
  std::size_t room = 0;
};

Result<Planned> plan_signature(ByteView file, const SignPlacement& placement, const SignOptions& options,
                               const SignInputs& inputs) {
  Planned plan;
  plan.room = signature_room(options, inputs);
  if (inputs.chain.empty()) return fail(ErrorCode::invalid_request, "no certificate");
  const Certificate& signer = inputs.chain.front();
  const std::optional<bool> ec_key = key_kind(signer);
  if (!ec_key) return fail(ErrorCode::invalid_request, "unsupported key type");
  plan.ec_key = *ec_key;
  if (inputs.now < signer.not_before || inputs.now > signer.not_after)
    return fail(ErrorCode::sign_certificate, "the certificate is not valid now (expired or not yet valid)");
  if (!usable_for_signing(signer))
    return fail(ErrorCode::sign_certificate, "this certificate is not meant for signing documents");
  for (const auto* text : {&options.reason, &options.location})
    if (auto fault = free_text_fault(*text)) return fail(ErrorCode::invalid_request, *fault);
  const auto& r = placement.rect;
  if (!std::all_of(r.begin(), r.end(), [](double v) { return std::isfinite(v); }) || !(r[2] - r[0] >= kMinBoxSide) ||
      !(r[3] - r[1] >= kMinBoxSide))
    return fail(ErrorCode::invalid_request, "bad signature box");

  auto parsed = read_for_signing(file, placement);
  if (!parsed) {
    // A file that needs a password to open is encrypted too: it is refused
    // for what it is, not as a wrong password.
    if (parsed.error().code == ErrorCode::password_required ||
        parsed.error().code == ErrorCode::unsupported_security)
      return fail(ErrorCode::not_allowed, "protected documents cannot be signed");
    return fail(ErrorCode::not_pdf_or_damaged, parsed.error().detail);
  }
  plan.parsed = std::move(*parsed);
  const pdf::ObjectStore& document = plan.parsed.document;
  if (document.trailer.has(kEncrypt) || document.encryption)
    return fail(ErrorCode::not_allowed, "protected documents cannot be signed");
  if (check_docmdp(document)) return fail(ErrorCode::not_allowed, "the document is certified and allows no changes");

  const std::vector<ObjectRef> pages = document.page_list();
  if (pages.size() != placement.page_count)
    return fail(ErrorCode::not_pdf_or_damaged, "the page list could not be read reliably");
  if (placement.page >= pages.size()) return fail(ErrorCode::page_out_of_range, "page");
  const ObjectRef page = pages[placement.page];

  const pdf::XrefKind xref = pdf::ends_with_xref_stream(file, document.offset_base + document.startxref);
  if (xref == pdf::XrefKind::unknown) return fail(ErrorCode::not_pdf_or_damaged, "the file's structure is damaged");
  plan.xref_stream = xref == pdf::XrefKind::stream;

  const std::uint32_t n = plan.parsed.next_number;
  const std::string name = display_name(signer.subject.attributes);
  const std::int64_t local = inputs.now + 60 * std::int64_t{options.utc_offset_minutes};
  const std::string date = appearance_date(local, options.utc_offset_minutes);

  plan.appended.push_back({ObjectRef{n + 2, 0}, PdfValue(build_appearance(name, date, options, placement))});
  VL_TRY(create_signature_field(document, page, placement, n, plan.appended));
  plan.size = VL_TRY(add_form_to_catalog(document, n, plan.appended));
  plan.appended.push_back({ObjectRef{n, 0}, pdf::RawBody{signature_dictionary(plan.room, inputs.now, options, name),
                                                         kContentsGap}});
  return plan;
}

// Patches the byte range into the written update and the CMS over it.
// `update` holds the signed file from `update_at` on; `feed_before` hands
// over the bytes before that (none when the whole file is in `update`).
// Answers the time-stamp token, when one was asked for.
Result<std::optional<Bytes>> finish_signature(pdf::Bytes& update, std::uint64_t update_at, const pdf::IncrementalResult& written,
                              const Planned& plan, const SignOptions& options, const SignInputs& inputs,
                              const std::function<bool(const DigestFeed&)>& feed_before) {
  if (!written.raw_written || written.raw_offset < update_at) return fail(ErrorCode::internal, "byte range");
  const std::uint64_t p = written.raw_offset;
  const std::uint64_t total = update_at + update.size();

  // The byte range: everything but the contents gap and its brackets.
  const std::uint64_t a = p + written.raw_gap;
  const std::uint64_t b = a + 2 * plan.room + 2;
  const std::uint64_t c = total - b;
  const std::string range = "[0 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + "]";
  if (range.size() > kByteRangeRoom) return fail(ErrorCode::internal, "file too large to sign");
  const auto in_update = [&](std::uint64_t at) { return static_cast<std::size_t>(at - update_at); };
  const auto at = pdf::find_bytes(ByteView(update).subspan(in_update(p)), pdf::as_bytes(kByteRangePlaceholder));
  if (!at) return fail(ErrorCode::internal, "byte range");
  std::string patch = range;
  patch.resize(kByteRangeRoom, ' ');
  std::copy(patch.begin(), patch.end(), update.begin() + static_cast<std::ptrdiff_t>(in_update(p) + *at));

  const ByteView written_bytes(update);
  const Bytes content_digest = digest_fed(DigestAlgorithm::Sha256, [&](const DigestFeed& feed) {
    if (!feed_before(feed)) return false;
    feed(written_bytes.first(in_update(a)));
    feed(written_bytes.subspan(in_update(b)));
    return true;
  });
  // The file no longer reads as it did.
  if (content_digest.empty()) return fail(ErrorCode::file_unreadable, file_changed_text);
  const Certificate& signer = inputs.chain.front();
  const Bytes attributes = build_signed_attributes(content_digest, signer);
  if (!inputs.sign_digest) return fail(ErrorCode::internal, "no signer");
  const Bytes signature = VL_TRY(inputs.sign_digest(digest_parts(DigestAlgorithm::Sha256, {ByteView(attributes)})));
  if (!self_check_signature(plan.ec_key, attributes, signature, *signer.public_key))
    return fail(ErrorCode::sign_failed, "the signature made does not match the certificate");

  std::optional<Bytes> token;
  if (options.timestamp_url) token = VL_TRY(fetch_timestamp(*options.timestamp_url, signature));
  const Bytes cms = build_signed_data(attributes, signature, inputs.chain, plan.ec_key,
                                      token ? std::optional<ByteView>(*token) : std::nullopt);
  if (cms.size() > plan.room) return fail(ErrorCode::internal, "the signature is bigger than the room made for it");
  const std::string digits = hex_lower(cms);
  std::copy(digits.begin(), digits.end(), update.begin() + static_cast<std::ptrdiff_t>(in_update(a + 1)));
  return token;
}

// The long-term validation part of a signing, in two steps: the material is
// gathered (over the network, from the chain and the time-stamp token
// alone), then the update is made over the signed file. Only a revoked
// certificate fails the signing; any other failure leaves the signed file
// as it is, with one note.
std::vector<std::string> not_added(const CommandError& error) {
  return {"Long-term validation information could not be added: " + error.detail};
}

// Nothing (and the note in `notes`) when the gathering failed otherwise.
Result<std::optional<LtvMaterial>> gather_for_signing(const std::optional<Bytes>& token, const SignInputs& inputs,
                                                      std::vector<std::string>& notes) {
  auto material = gather_ltv(inputs.chain, token, inputs.trust, inputs.now, inputs.ltv_limits);
  if (material) return std::optional<LtvMaterial>(std::move(*material));
  if (material.error().code == ErrorCode::sign_revoked) return std::unexpected(material.error());
  notes = not_added(material.error());
  return std::nullopt;
}

// The update, or nothing and the one note in place of the gathering's.
pdf::Bytes update_or_note(Result<Bytes> update, LtvMaterial& material, std::vector<std::string>& notes) {
  if (!update) {
    notes = not_added(update.error());
    return {};
  }
  notes = std::move(material.notes);
  return std::move(*update);
}

// Signs the file held in `out`, appending the updates to it.
Result<SignOutput> sign_in_place(pdf::Bytes& out, const SignPlacement& placement, const SignOptions& options,
                                 const SignInputs& inputs) {
  out.reserve(out.size() + 2 * signature_room(options, inputs) + kUpdateRoom);
  Planned plan = VL_TRY(plan_signature(ByteView(out), placement, options, inputs));
  const pdf::IncrementalResult written = VL_TRY(pdf::write_incremental_update(
      out, plan.parsed.document, std::move(plan.appended), plan.xref_stream, plan.size));
  const std::optional<Bytes> token =
      VL_TRY(finish_signature(out, 0, written, plan, options, inputs, [](const DigestFeed&) { return true; }));

  SignOutput output;
  if (options.ltv) {
    if (auto material = VL_TRY(gather_for_signing(token, inputs, output.notes))) {
      const pdf::Bytes update =
          update_or_note(ltv_update(ByteView(out), *material, check_parse_options()), *material, output.notes);
      out.insert(out.end(), update.begin(), update.end());
    }
  }
  output.bytes = std::move(out);
  return output;
}

}  // namespace

Result<SignOutput> sign_pdf(ByteView file, const SignPlacement& placement, const SignOptions& options,
                            const SignInputs& inputs) {
  // Room for the update up front: growing the copy while appending moved
  // the whole file again.
  pdf::Bytes out;
  out.reserve(file.size() + 2 * signature_room(options, inputs) + kUpdateRoom);
  out.assign(file.begin(), file.end());
  return sign_in_place(out, placement, options, inputs);
}

Result<SignedUpdate> sign_pdf_update(const FileBytes& source, const SignPlacement& placement,
                                     const SignOptions& options, const SignInputs& inputs) {
  const ByteView file = source.view();
  if (file.empty() || source.changed()) return fail(ErrorCode::file_unreadable, file_changed_text);
  Planned plan = VL_TRY(plan_signature(file, placement, options, inputs));
  SignedUpdate out;
  out.update.reserve(2 * plan.room + kUpdateRoom);
  const pdf::IncrementalResult written =
      VL_TRY(pdf::write_incremental_update_after(file.size(), file.back(), out.update, plan.parsed.document,
                                                 std::move(plan.appended), plan.xref_stream, plan.size));
  const std::optional<Bytes> token = VL_TRY(finish_signature(
      out.update, file.size(), written, plan, options, inputs,
      [&](const DigestFeed& feed) { return source.feed(file, feed); }));
  if (options.ltv) out.ltv = VL_TRY(gather_for_signing(token, inputs, out.notes));
  return out;
}

Result<pdf::Bytes> validation_update(FileBytes&& source, SignedUpdate& signed_update) {
  if (!signed_update.ltv) return pdf::Bytes{};
  // The signed file read as the check reads it: the file's structure and
  // the signature's update, the file's stream data and the bytes between
  // its objects left where they are.
  auto signed_file = std::move(source).followed_by(signed_update.update);
  Result<Bytes> update = signed_file ? ltv_update(signed_file->view(), *signed_update.ltv, check_parse_options())
                                     : Result<Bytes>(std::unexpected(signed_file.error()));
  // A file that changed underneath reads as something else than was
  // signed: the signing fails rather than noting it.
  if (signed_file && signed_file->changed()) return fail(ErrorCode::file_unreadable, file_changed_text);
  return update_or_note(std::move(update), *signed_update.ltv, signed_update.notes);
}

}  // namespace vl
