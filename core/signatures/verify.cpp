#include "core/cms/cms.hpp"
#include "core/der/der.hpp"
#include "core/signatures/signatures.hpp"

#include <algorithm>
#include <limits>

namespace vl {

namespace {

constexpr std::string_view kSubFilterDetached = "adbe.pkcs7.detached";
constexpr std::string_view kSubFilterCades = "ETSI.CAdES.detached";
constexpr std::string_view kSubFilterSha1 = "adbe.pkcs7.sha1";
constexpr std::string_view kSubFilterDocTimestamp = "ETSI.RFC3161";

int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ByteView view_of(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

bool chain_disallowed(const ChainCheck& check, const std::vector<Certificate>& disallowed) {
  return std::any_of(check.chain.begin(), check.chain.end(),
                     [&](const Certificate& c) { return is_disallowed(c, disallowed); });
}

// The store with every disallowed certificate taken out of the anchors, so
// a chain never ends in one.
TrustStore without_disallowed(TrustStore store, const std::vector<Certificate>& disallowed) {
  std::erase_if(store.anchors, [&](const Certificate& c) { return is_disallowed(c, disallowed); });
  return store;
}

struct Context {
  ByteView file;
  const ObjectStore& doc;
  const VerifyInputs& inputs;
  std::vector<ObjectRef> pages;
  std::vector<Bytes> dss_certs, dss_ocsps, dss_crls;
  TrustStore local;  // the user's store plus the document's own certificates
  // The file the view stands for, when its signed ranges are digested from
  // the file itself.
  const FileBytes* source = nullptr;
};

// The digest of a signature's two byte ranges.
Bytes digest_ranges(const Context& ctx, DigestAlgorithm algorithm, ByteView r1, ByteView r2) {
  return ctx.source ? ctx.source->digest(algorithm, {r1, r2}) : digest_parts(algorithm, {r1, r2});
}

std::optional<std::uint32_t> field_page(const Context& ctx, const SignatureField& field) {
  if (!field.widget) return std::nullopt;
  const PdfDict* widget = ctx.doc.object_dict(*field.widget);
  if (!widget) return std::nullopt;
  if (const PdfValue* p = widget->get("P"); p && p->as_ref()) {
    for (std::size_t i = 0; i < ctx.pages.size(); ++i)
      if (ctx.pages[i] == *p->as_ref()) return static_cast<std::uint32_t>(i);
  }
  for (std::size_t i = 0; i < ctx.pages.size(); ++i) {
    const PdfDict* page = ctx.doc.object_dict(ctx.pages[i]);
    if (!page) return std::nullopt;
    const PdfValue* annots = page->get("Annots");
    const PdfValue* resolved = annots ? ctx.doc.resolve(*annots) : nullptr;
    const PdfArray* list = resolved ? resolved->as_array() : nullptr;
    if (!list) continue;
    for (const PdfValue& a : *list)
      if (a.as_ref() && *a.as_ref() == *field.widget) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

void decide_verdict(SignatureReport& r) {
  if (!r.digest_ok || !r.signature_ok)
    r.verdict = "invalid";
  else if (r.changes == "other")
    r.verdict = "changed";
  else if (r.revocation == "revoked")
    r.verdict = "revoked";
  else if (r.trusted)
    r.verdict = "valid";
  else
    r.verdict = "unknown_signer";
}

void check_document_timestamp(const Context& ctx, SignatureReport& r, ByteView r1, ByteView r2,
                              ByteView contents) {
  r.document_timestamp = true;
  auto token = parse_timestamp_token_digest(
      trim_to_der_length(contents), [&](DigestAlgorithm algorithm) { return digest_ranges(ctx, algorithm, r1, r2); });
  if (!token) {
    r.verdict = "unsupported";
    return;
  }
  r.digest_ok = token->imprint_matches;
  r.signature_ok = token->signature_valid;
  r.signed_at = token->gen_time;
  r.time_from_timestamp = true;
  if (token->signer_certificate) {
    TrustStore s = without_disallowed(ctx.local, ctx.inputs.trust.disallowed);
    s.intermediates.insert(s.intermediates.end(), token->certificates.begin(), token->certificates.end());
    ChainCheck c = evaluate_chain(*token->signer_certificate, s, token->gen_time);
    r.trusted = c.trusted && c.valid_at_time && !c.structure_problem &&
                !chain_disallowed(c, ctx.inputs.trust.disallowed);
    r.signer = cert_summary(*token->signer_certificate);
    r.chain = chain_summaries(c.chain);
  }
  decide_verdict(r);
}

void check_cms_signature(const Context& ctx, SignatureReport& r, ByteView r1, ByteView r2, ByteView contents,
                         std::optional<std::int64_t> m_date) {
  auto parsed = parse_signed_data(trim_to_der_length(contents));
  if (!parsed) return;
  const SignedData& sd = *parsed;
  const SignerInfo& signer = sd.signer_infos.front();
  const Certificate* cert = find_signer_certificate(sd.certificates, signer);
  if (!cert) {
    r.chain_problem = "certificate_missing";
    return;
  }
  r.signer = cert_summary(*cert);
  r.expired_now = ctx.inputs.now > cert->not_after;

  SignerCheck check;
  if (r.sub_filter == kSubFilterSha1) {
    Bytes d1 = digest_ranges(ctx, DigestAlgorithm::Sha1, r1, r2);
    Bytes content = sd.content.value_or(Bytes{});
    check = check_signer_signature(signer, *cert, digest_parts(signer.digest, {ByteView(content)}));
    r.digest_ok = check.digest_matches && content == d1;
  } else if (r.sub_filter == kSubFilterDetached || r.sub_filter == kSubFilterCades) {
    check = check_signer_signature(signer, *cert, digest_ranges(ctx, signer.digest, r1, r2));
    r.digest_ok = check.digest_matches;
  } else {
    r.verdict = "unsupported";
    return;
  }
  r.signature_ok = check.signature_valid && check.certificate_matches;

  TrustStore s = without_disallowed(ctx.local, ctx.inputs.trust.disallowed);
  s.intermediates.insert(s.intermediates.end(), sd.certificates.begin(), sd.certificates.end());

  if (signer.timestamp_token) {
    TimestampInfo info;
    auto token = parse_timestamp_token(*signer.timestamp_token, signer.signature);
    if (token) {
      info.ok = token->signature_valid && token->imprint_matches && token->tsa_usage;
      TrustStore s2 = s;
      s2.intermediates.insert(s2.intermediates.end(), token->certificates.begin(), token->certificates.end());
      if (token->signer_certificate) {
        info.trusted = is_trusted_at(*token->signer_certificate, s2, token->gen_time, ctx.inputs.anchor_lookup) &&
                       !is_disallowed(*token->signer_certificate, ctx.inputs.trust.disallowed);
        info.tsa = display_name(token->signer_certificate->subject.attributes);
      }
      info.time = token->gen_time;
      // Only a trusted authority's time replaces the signer's claim: an
      // untrusted token could otherwise back-date a signature past its
      // certificate's expiry.
      if (info.ok && info.trusted) {
        r.signed_at = token->gen_time;
        r.time_from_timestamp = true;
      }
    }
    r.timestamp = info;
  }
  if (!r.signed_at) r.signed_at = m_date ? m_date : signer.signing_time;
  const std::int64_t at = r.signed_at.value_or(ctx.inputs.now);

  ChainCheck c = evaluate_chain(*cert, s, at);
  if (!c.trusted && ctx.inputs.anchor_lookup) {
    if (auto root = ctx.inputs.anchor_lookup(c.chain); root && !is_disallowed(*root, ctx.inputs.trust.disallowed)) {
      s.anchors.push_back(*root);
      c = evaluate_chain(*cert, s, at);
    }
  }
  const bool disallowed = chain_disallowed(c, ctx.inputs.trust.disallowed);
  const bool anchored = c.trusted && !disallowed;
  r.trusted = anchored && c.valid_at_time && !c.structure_problem;
  r.chain = chain_summaries(c.chain);
  if (c.structure_problem)
    r.chain_problem = "structure";
  else if (!c.valid_at_time)
    r.chain_problem = "not_valid_at_signing_time";
  else if (c.self_signed && c.chain.size() == 1)
    r.chain_problem = "self_signed";
  else if (c.issuer_unknown)
    r.chain_problem = "issuer_unknown";
  else if (anchored)
    r.chain_problem = std::nullopt;
  else
    r.chain_problem = "not_trusted";

  std::vector<Bytes> ocsps = ctx.dss_ocsps;
  ocsps.insert(ocsps.end(), signer.archived_ocsps.begin(), signer.archived_ocsps.end());
  std::vector<Bytes> crls = ctx.dss_crls;
  crls.insert(crls.end(), signer.archived_crls.begin(), signer.archived_crls.end());
  crls.insert(crls.end(), sd.crls.begin(), sd.crls.end());
  std::vector<ChainRevocation> statuses;
  if (ctx.inputs.revocation) {
    statuses = ctx.inputs.revocation(c.chain, ocsps, crls, at);
  } else if (c.chain.size() > 1) {
    statuses.assign(c.chain.size() - 1, ChainRevocation::not_checked);
  }
  auto any = [&](ChainRevocation v) { return std::find(statuses.begin(), statuses.end(), v) != statuses.end(); };
  r.ltv = anchored && !statuses.empty() && !any(ChainRevocation::not_checked);
  if (any(ChainRevocation::revoked))
    r.revocation = "revoked";
  else if (any(ChainRevocation::revoked_later))
    r.revocation = "revoked_later";
  else if (statuses.empty() || any(ChainRevocation::not_checked))
    r.revocation = "not_checked";
  else
    r.revocation = "good";
  decide_verdict(r);
}

// Whether a signed range ending at `end` leaves only white space and zero
// bytes after it.
bool covers_to_end(ByteView file, std::uint64_t end) {
  const ByteView tail = file.subspan(static_cast<std::size_t>(end));
  return std::all_of(tail.begin(), tail.end(), [](std::uint8_t c) {
    return c == 0x00 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
  });
}

// `range_out` is set when the byte range holds.
SignatureReport check_field(const Context& ctx, const SignatureField& field,
                            std::optional<IntactSignature>& range_out) {
  SignatureReport r;
  r.field = field.name;
  const PdfDict& sig = field.signature;
  std::optional<std::uint32_t> page = field_page(ctx, field);
  auto place = [&] {
    if (page) {
      r.page = page;
      if (field.rect_ok) r.rect = field.rect;
    }
  };

  if (const PdfValue* sf = sig.get("SubFilter"); sf && sf->as_name())
    r.sub_filter = utf8_lossy(view_of(sf->as_name()->bytes));
  if (const PdfValue* v = sig.get("Reason"); v && v->as_string()) r.reason = decode_pdf_text(v->as_string()->bytes);
  if (const PdfValue* v = sig.get("Location"); v && v->as_string())
    r.location = decode_pdf_text(v->as_string()->bytes);
  r.certified = read_mdp_permissions(ctx.doc, sig);
  std::optional<std::int64_t> m_date;
  if (const PdfValue* v = sig.get("M"); v && v->as_string()) m_date = parse_pdf_date(decode_pdf_text(v->as_string()->bytes));

  const std::vector<std::int64_t> range = read_byte_range(ctx.doc, sig);
  Bytes contents;
  if (const PdfValue* v = sig.get("Contents"); v && v->as_string()) {
    const std::string& b = v->as_string()->bytes;
    contents.assign(b.begin(), b.end());
  }
  if (!byte_range_holds(ctx.file, range, contents)) {
    place();
    return r;
  }
  const auto b1 = static_cast<std::size_t>(range[1]);
  const auto b2 = static_cast<std::size_t>(range[2]);
  const auto end = static_cast<std::size_t>(range[2] + range[3]);
  ByteView r1 = ctx.file.first(b1);
  ByteView r2 = ctx.file.subspan(b2, end - b2);

  // What followed the signed revision is judged once every signature of the
  // file has been checked (verify_signatures). Only white space and zero
  // bytes leave the file wholly covered: a comment or a second end marker
  // is judged as later bytes.
  if (covers_to_end(ctx.file, end)) {
    r.covers_whole_file = true;
    r.changes = "none";
  }
  if (r.sub_filter == kSubFilterDocTimestamp)
    check_document_timestamp(ctx, r, r1, r2, contents);
  else
    check_cms_signature(ctx, r, r1, r2, contents, m_date);
  range_out = IntactSignature{b1, b2, end};
  place();
  return r;
}

}  // namespace

bool contents_hex_matches(ByteView gap, ByteView contents) {
  // Digits are paired as they come: a gap of any length is read once and
  // nothing of it is held.
  std::size_t digits = 0;
  int hi = 0;
  for (std::uint8_t b : gap) {
    if (b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20) continue;
    const int d = hex_digit(b);
    if (d < 0 || digits / 2 >= contents.size()) return false;
    if (digits++ % 2 == 0) {
      hi = d;
    } else if (((hi << 4) | d) != contents[digits / 2 - 1]) {
      return false;
    }
  }
  return digits == 2 * contents.size();
}

std::vector<std::int64_t> read_byte_range(const ObjectStore& doc, const PdfDict& signature) {
  std::vector<std::int64_t> range;
  if (const PdfValue* br = signature.get("ByteRange")) {
    if (const PdfValue* rv = doc.resolve(*br); rv && rv->as_array())
      for (const PdfValue& e : *rv->as_array())
        if (e.as_int()) range.push_back(*e.as_int());
  }
  return range;
}

bool byte_range_holds(ByteView file, const std::vector<std::int64_t>& range, ByteView contents) {
  const auto length = static_cast<std::int64_t>(file.size());
  if (!(range.size() == 4 && range[0] == 0 && range[1] > 0 && range[2] > range[1] && range[3] >= 0 &&
        range[2] <= std::numeric_limits<std::int64_t>::max() - range[3] && range[2] + range[3] <= length))
    return false;
  const auto b1 = static_cast<std::size_t>(range[1]);
  const auto b2 = static_cast<std::size_t>(range[2]);
  return b1 < file.size() && file[b1] == '<' && file[b2 - 1] == '>' && b2 - 1 > b1 && !contents.empty() &&
         contents_hex_matches(file.subspan(b1 + 1, b2 - 1 - (b1 + 1)), contents);
}

ByteView trim_to_der_length(ByteView contents) {
  auto read = der_read(contents, 0);
  if (!read) return contents;
  return contents.first(read->element.whole.size());
}

std::vector<CertificateSummary> chain_summaries(const std::vector<Certificate>& chain) {
  std::vector<CertificateSummary> out;
  for (const auto& c : chain) out.push_back(cert_summary(c));
  return out;
}

namespace {

// Bytes in memory, read as a file is, for the look for signature fields.
class InMemory final : public pdf::ByteSource {
 public:
  explicit InMemory(ByteView bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  }

 private:
  ByteView bytes_;
};

using Reports = std::expected<std::vector<SignatureReport>, std::string>;

// The reports of the signatures of `doc`, read from `file`. With `lazily`,
// `doc` is the viewer's lazy reading of it: none where the whole parse
// must judge instead.
std::optional<Reports> judge(ByteView file, const FileBytes* source, const VerifyInputs& inputs, const ObjectStore& doc,
                             bool lazily) {
  const auto stopped = [&] { return inputs.stopped && inputs.stopped(); };
  std::vector<SignatureField> fields = document_signature_fields(doc);
  // An object that did not read where the lazy reading looked is looked
  // for by a scan in the whole parse, which may then read otherwise.
  const auto read_as_whole = [&] { return !lazily || doc.objects.late_repairs().empty(); };
  if (fields.empty()) {
    if (!read_as_whole()) return std::nullopt;
    return std::vector<SignatureReport>{};
  }
  // Read lazily, the check reads no object it does not judge: where a
  // signature's revision is compared with the later ones (which reads
  // every object of both), the file is read whole instead.
  if (lazily && !inputs.shown_otherwise) {
    for (std::size_t i = 0; i < fields.size() && i < kMaxSignatureFields; ++i) {
      const std::vector<std::int64_t> range = read_byte_range(doc, fields[i].signature);
      const PdfValue* v = fields[i].signature.get("Contents");
      const std::string* contents = v && v->as_string() ? &v->as_string()->bytes : nullptr;
      if (contents && byte_range_holds(file, range, view_of(*contents)) &&
          !covers_to_end(file, static_cast<std::uint64_t>(range[2] + range[3])))
        return std::nullopt;
    }
  }
  // Whether what is shown is what the model reads (below), judged without
  // building every object's value where the file is read lazily.
  bool shown = !inputs.shown_otherwise;
  if (shown && lazily) {
    const std::optional<bool> by_bytes = shown_as_read_without_values(file, source, doc, inputs.stopped, inputs.work);
    if (!by_bytes) return std::nullopt;
    shown = *by_bytes;
  } else if (shown) {
    shown = shown_as_read(doc);
  }

  Context ctx{file, doc, inputs, doc.page_list(), {}, {}, {}, inputs.trust};
  ctx.source = source;
  // The data of the security store's streams is read in as a settled view
  // holds it.
  if (lazily && source && source->image()) read_in_security_store(*source->image(), doc);
  if (const PdfDict* catalog = doc.catalog()) {
    if (const PdfValue* dss_value = catalog->get("DSS")) {
      if (const PdfDict* dss = doc.resolve_dict(*dss_value)) {
        ctx.dss_certs = read_dss_streams(doc, *dss, "Certs", file);
        ctx.dss_ocsps = read_dss_streams(doc, *dss, "OCSPs", file);
        ctx.dss_crls = read_dss_streams(doc, *dss, "CRLs", file);
      }
    }
  }
  for (const Bytes& der : ctx.dss_certs)
    if (auto cert = parse_certificate(der)) ctx.local.intermediates.push_back(std::move(*cert));

  std::vector<SignatureReport> reports;
  std::vector<std::optional<IntactSignature>> ranges;
  for (std::size_t i = 0; i < fields.size() && i < kMaxSignatureFields; ++i) {
    std::optional<IntactSignature> range;
    reports.push_back(check_field(ctx, fields[i], range));
    ranges.push_back(range);
  }
  // Only signatures whose range holds and whose digest and signature check
  // out count as signatures added later; each is judged in its own report.
  WholeFile whole{file, doc, {}, 0, kNowhere};
  whole.source = source;
  if (inputs.drawn_alike) whole.drawn_alike = &inputs.drawn_alike;
  if (inputs.stopped) whole.stopped = &inputs.stopped;
  for (std::size_t i = 0; i < ranges.size(); ++i)
    if (ranges[i] && reports[i].digest_ok && reports[i].signature_ok) whole.intact.push_back(*ranges[i]);

  // The viewer shows the model's objects. Where it cannot (numbers past
  // what the page library holds, no page for the model, names it cannot
  // hold, or the page library's word that it lists other pages), what is
  // shown is another reading and no signature is unchanged. Elsewhere the
  // revisions after the earliest signed one are looked at, so that an
  // object they carry without listing it is a change of theirs.
  std::uint64_t later_from = kNowhere;
  for (std::size_t i = 0; i < reports.size(); ++i)
    if (ranges[i] && !reports[i].covers_whole_file) later_from = std::min(later_from, ranges[i]->end);
  if (!shown) {
    for (std::size_t i = 0; i < reports.size(); ++i) {
      if (!ranges[i]) continue;
      reports[i].covers_whole_file = false;
      reports[i].changes = "other";
      if (reports[i].verdict != "unsupported") decide_verdict(reports[i]);
    }
    later_from = kNowhere;
  } else if (later_from != kNowhere) {
    whole.read_otherwise_at = unlisted_in_later_bytes(file, doc, later_from, source);
  }
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SignatureReport& r = reports[i];
    if (!ranges[i] || r.covers_whole_file || later_from == kNowhere) continue;
    whole.signed_end = ranges[i]->end;
    switch (changes_after_signing(whole)) {
      case ChangeFinding::other_changes: r.changes = "other"; break;
      case ChangeFinding::signatures_added: r.changes = r.certified == 1 ? "other" : "signatures_only"; break;
      case ChangeFinding::nothing_of_note: r.changes = "signatures_only"; break;
    }
    if (r.verdict != "unsupported") decide_verdict(r);
  }
  // A comparison told to stop answered no verdict.
  if (stopped()) return std::unexpected(cancelled_error().detail);
  if (!read_as_whole()) return std::nullopt;
  std::stable_sort(reports.begin(), reports.end(), [](const SignatureReport& a, const SignatureReport& b) {
    if (a.signed_at && b.signed_at) return *a.signed_at < *b.signed_at;
    return a.signed_at.has_value() && !b.signed_at.has_value();
  });
  return Reports(std::move(reports));
}

Reports verify_in(ByteView file, const FileBytes* source, const VerifyInputs& inputs) {
  const auto stopped = [&] { return inputs.stopped && inputs.stopped(); };
  // Read first as the viewer reads the file: its objects as they are
  // reached (the lazy store, under its bound). A file without a signature
  // field answers from that reading (a 108 KB file whose one object stream
  // decodes to 100 MiB of arrays was parsed into 2.4 GB of values to find
  // none), and so does one whose every signature covers the whole file
  // (a signed copy of it peaked at 665 MB).
  std::shared_ptr<pdf::SparseImage> image;
  if (source) {
    image = source->shared_image();
  } else if (auto on_demand = pdf::SparseImage::on_demand(std::make_shared<InMemory>(file))) {
    image = std::make_shared<pdf::SparseImage>(std::move(*on_demand));
  }
  if (image) {
    pdf::ParseOptions options;
    options.stopped = inputs.stopped;
    auto store = pdf::parse_sparse_image(std::move(image), options);
    if (stopped()) return std::unexpected(cancelled_error().detail);
    // A document we cannot decrypt is no error: it shows no signature.
    if (!store && (store.error().code == ErrorCode::password_required ||
                   store.error().code == ErrorCode::unsupported_security))
      return std::vector<SignatureReport>{};
    if (store && store->objects.lazy()) {
      std::optional<Reports> judged = judge(file, source, inputs, *store, true);
      if (inputs.work) {
        const pdf::ObjectTable::Work done = store->objects.work();
        inputs.work->bytes_decoded += done.bytes_decoded;
        inputs.work->tables_built += done.tables_built;
        inputs.work->values_built += done.values_built;
      }
      if (stopped()) return std::unexpected(cancelled_error().detail);
      if (judged) return std::move(*judged);
    }
  }
  // Parsed as the view was settled (paged_file.cpp): an object next to a
  // run the view leaves out is read without lexing the view's zeros there,
  // which become resident as they are read (a run of 100 MB after an
  // object without "endobj" peaked at 124 MiB). The parse that settled the
  // view is that parse, where it was kept: the file is parsed once.
  if (inputs.reading_whole && !inputs.reading_whole()) return std::unexpected(cancelled_error().detail);
  if (source) {
    source->settle(inputs.stopped, inputs.work);
    if (stopped()) return std::unexpected(cancelled_error().detail);
    file = source->view();
  }
  const ObjectStore* kept = source ? source->parsed() : nullptr;
  pdf::PdfResult<ObjectStore> parsed = ObjectStore{};
  if (!kept) {
    pdf::ParseOptions options = check_parse_options();
    if (source) options.image = source->image();
    options.stopped = inputs.stopped;
    if (inputs.work) ++inputs.work->whole_parses;
    parsed = pdf::parse_document(file, options);
    if (stopped()) return std::unexpected(cancelled_error().detail);
    if (!parsed) {
      if (parsed.error().code == ErrorCode::password_required ||
          parsed.error().code == ErrorCode::unsupported_security)
        return std::vector<SignatureReport>{};
      return std::unexpected(parsed.error().detail);
    }
  }
  return *judge(file, source, inputs, kept ? *kept : *parsed, false);
}

}  // namespace

std::expected<std::vector<SignatureReport>, std::string> verify_signatures(ByteView file,
                                                                          const VerifyInputs& inputs) {
  return verify_in(file, nullptr, inputs);
}

std::expected<std::vector<SignatureReport>, std::string> verify_signatures(const FileBytes& file,
                                                                          const VerifyInputs& inputs) {
  return verify_in(file.view(), &file, inputs);
}

}  // namespace vl
