// Long-term validation data: completes the signer's and the time-stamp
// authority's chains over HTTP, fetches an OCSP answer (or else a CRL) for
// every certificate that has an issuer, and appends it all to the document as
// the catalog's /DSS in a second incremental update.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/cms/cms.hpp"
#include "core/pdf/pdf.hpp"
#include "core/revocation/revocation.hpp"

namespace vl {

namespace {

// At most this many certificates are fetched from CA-issuer addresses to
// complete one chain.
constexpr int kMaxIssuerFetches = 4;

// Object numbers stop at 2^31 - 1 (next_object_number's bound).
constexpr std::uint32_t kMaxObjectNumber = 0x7FFFFFFF;

constexpr std::string_view kBudgetNote =
    "Gathering long-term validation information stopped: its time or request limit was reached.";

// Every exchange of one gathering goes through here, so that the overall
// budget of time and exchanges holds whatever the certificates name.
class Fetcher {
 public:
  explicit Fetcher(const LtvLimits& limits)
      : limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.budget) {}

  std::optional<Bytes> fetch(std::string_view method, const std::string& url, std::optional<HttpBody> body) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                            std::chrono::steady_clock::now());
    if (exchanges_ >= limits_.max_exchanges || left.count() <= 0) {
      exhausted_ = true;
      return std::nullopt;
    }
    ++exchanges_;
    HttpTimeouts timeouts = limits_.exchange;
    timeouts.overall = std::min(timeouts.overall, left);
    timeouts.connect = std::min(timeouts.connect, left);
    timeouts.io = std::min(timeouts.io, left);
    auto result = http_request(method, url, body, 0, timeouts);
    if (!result) return std::nullopt;
    return std::move(*result);
  }

  bool exhausted() const { return exhausted_; }

 private:
  const LtvLimits& limits_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t exchanges_ = 0;
  bool exhausted_ = false;
};

bool self_issued(const Certificate& certificate) {
  return same_bytes(certificate.issuer.raw, certificate.subject.raw);
}

void add_unique(std::vector<Bytes>& list, Bytes item) {
  for (const Bytes& existing : list) {
    if (existing == item) return;
  }
  list.push_back(std::move(item));
}

void complete_chain(std::vector<Certificate>& chain, Fetcher& fetcher) {
  for (int pass = 0; pass < kMaxIssuerFetches && !chain.empty(); ++pass) {
    const Certificate last = chain.back();
    if (self_issued(last) || last.ca_issuer_urls.empty()) return;
    std::optional<Bytes> body;
    for (const std::string& url : last.ca_issuer_urls) {
      body = fetcher.fetch("GET", url, std::nullopt);
      if (body) break;
    }
    if (!body) return;
    auto fetched = parse_certificate(*body);
    if (!fetched || !fetched->public_key || !verify_issued_by(last, *fetched)) return;
    chain.push_back(std::move(*fetched));
  }
}

CommandError revoked_error(const Certificate& certificate) {
  return CommandError{ErrorCode::sign_revoked,
                      "the certificate of " + display_name(certificate.subject.attributes) + " is revoked"};
}

// OCSP first, then CRLs. True when revocation material for `certificate` was
// stored.
Result<bool> gather_for(const Certificate& certificate, const Certificate& issuer, Fetcher& fetcher,
                        LtvMaterial& material) {
  if (auto cert_id = ocsp_cert_id(certificate.serial, issuer)) {
    const Bytes request = ocsp_request(*cert_id);
    for (const std::string& url : certificate.ocsp_urls) {
      auto body = fetcher.fetch("POST", url, HttpBody{"application/ocsp-request", request});
      if (!body) continue;
      auto read = parse_ocsp_response(*body, certificate.serial, issuer);
      if (!read || !*read || !(*read)->signature_ok) continue;
      const OcspResponse& answer = **read;
      if (answer.status == OcspStatus::revoked) return std::unexpected(revoked_error(certificate));
      if (answer.status != OcspStatus::good) continue;
      // Stored whatever its dates say: the check judges an answer at the
      // signing time, and a later one may still be added.
      add_unique(material.answers, std::move(*body));
      return true;
    }
  }
  for (const std::string& url : certificate.crl_urls) {
    auto body = fetcher.fetch("GET", url, std::nullopt);
    if (!body) continue;
    auto crl = parse_crl(*body);
    if (!crl || !verify_crl_signature(*crl, issuer)) continue;
    if (crl_lists_revoked(*crl, certificate.serial)) return std::unexpected(revoked_error(certificate));
    add_unique(material.crls, std::move(*body));
    return true;
  }
  return false;
}

pdf::PdfArray dss_stream_array(const std::vector<Bytes>& items, std::uint32_t& next,
                               std::vector<pdf::AppendedObject>& objects) {
  pdf::PdfArray refs;
  for (const Bytes& item : items) {
    const pdf::ObjectRef ref{next++, 0};
    objects.push_back(pdf::AppendedObject{ref, pdf::PdfValue(pdf::make_stream(pdf::PdfDict{}, item))});
    refs.push_back(pdf::PdfValue(ref));
  }
  return refs;
}

// What the update is written over: the newest section's trailer and
// offset, the catalog, and the first number free in the whole file.
struct UpdateBase {
  pdf::ObjectStore document;
  std::uint32_t next_number = 0;
};

// Where the cross-reference data reads as it stands, the catalog alone is
// read (a file of a million objects parsed whole for one dictionary took
// hundreds of megabytes); a file whose data must be mended, or an encrypted
// one, is parsed whole.
Result<UpdateBase> read_update_base(ByteView file, const pdf::ParseOptions& options) {
  auto index = pdf::read_xref_index(file, options);
  if (index && !index->trailer.has("Encrypt")) {
    const pdf::PdfValue* root = index->trailer.get("Root");
    std::unordered_set<std::uint32_t> only;
    if (root && root->as_ref()) only.insert(root->as_ref()->num);
    auto part = pdf::parse_document_objects(file, only, options);
    if (part && !part->recovered && !part->encryption) {
      // Numbers in use anywhere in the file, not only among the objects read.
      std::uint64_t next = pdf::next_object_number(*part);
      for (const auto& [num, location] : index->objects)
        if (num <= kMaxObjectNumber) next = std::max<std::uint64_t>(next, std::uint64_t{num} + 1);
      return UpdateBase{std::move(*part), static_cast<std::uint32_t>(next)};
    }
  }
  auto whole = pdf::parse_document(file, options);
  if (!whole) return std::unexpected(whole.error());
  const std::uint32_t next = pdf::next_object_number(*whole);
  return UpdateBase{std::move(*whole), next};
}

}  // namespace

TrustStore ltv_chain(const TrustStore& store, const std::vector<Certificate>& certificates) {
  TrustStore out;
  out.anchors = store.anchors;
  out.intermediates = store.intermediates;
  out.intermediates.insert(out.intermediates.end(), certificates.begin(), certificates.end());
  return out;
}

Result<LtvMaterial> gather_ltv(const std::vector<Certificate>& chain, const std::optional<Bytes>& token,
                               const TrustStore& store, std::int64_t now, const LtvLimits& limits) {
  std::vector<std::vector<Certificate>> chains;
  if (!chain.empty()) chains.push_back(evaluate_chain(chain.front(), ltv_chain(store, chain), now).chain);
  if (token) {
    if (auto stamp = parse_timestamp_token(*token, {})) {
      std::vector<Certificate> given = chain;
      given.insert(given.end(), stamp->certificates.begin(), stamp->certificates.end());
      if (stamp->signer_certificate) {
        chains.push_back(evaluate_chain(*stamp->signer_certificate, ltv_chain(store, given), now).chain);
      }
    }
  }

  Fetcher fetcher(limits);
  for (std::vector<Certificate>& c : chains) complete_chain(c, fetcher);

  LtvMaterial material;
  bool budget_noted = false;
  for (const std::vector<Certificate>& c : chains) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      const Certificate& certificate = c[i];
      add_unique(material.certs, certificate.der);
      if (i + 1 == c.size() || self_issued(certificate)) continue;
      auto done = gather_for(certificate, c[i + 1], fetcher, material);
      if (!done) return std::unexpected(done.error());
      if (fetcher.exhausted() && !budget_noted) {
        material.notes.emplace_back(kBudgetNote);
        budget_noted = true;
      }
      if (!*done) {
        material.notes.push_back("No revocation answer could be fetched for \u201C" +
                                 display_name(certificate.subject.attributes) + "\u201D.");
      }
    }
  }
  return material;
}

Result<Bytes> ltv_update(ByteView file, const LtvMaterial& material, const pdf::ParseOptions& options) {
  auto read = read_update_base(file, options);
  if (!read) return std::unexpected(CommandError{ErrorCode::internal, read.error().detail});
  const pdf::ObjectStore* document = &read->document;
  const pdf::XrefKind kind = pdf::ends_with_xref_stream(file, document->offset_base + document->startxref);
  if (kind == pdf::XrefKind::unknown) return std::unexpected(CommandError{ErrorCode::internal, "update"});

  std::uint32_t next = read->next_number;
  std::vector<pdf::AppendedObject> objects;
  pdf::PdfDict dss;
  dss.set("Certs", dss_stream_array(material.certs, next, objects));
  if (!material.answers.empty()) dss.set("OCSPs", dss_stream_array(material.answers, next, objects));
  if (!material.crls.empty()) dss.set("CRLs", dss_stream_array(material.crls, next, objects));
  const pdf::ObjectRef dss_ref{next, 0};
  objects.push_back(pdf::AppendedObject{dss_ref, pdf::PdfValue(std::move(dss))});

  const pdf::PdfValue* root = document->trailer.get("Root");
  const pdf::ObjectRef* root_ref = root ? root->as_ref() : nullptr;
  const pdf::PdfValue* catalog_value = root_ref ? document->find(*root_ref) : nullptr;
  const pdf::PdfDict* catalog = catalog_value ? catalog_value->as_dict() : nullptr;
  if (!catalog) return std::unexpected(CommandError{ErrorCode::internal, "no catalog"});
  pdf::PdfDict new_catalog = *catalog;
  new_catalog.set("DSS", pdf::PdfValue(dss_ref));
  objects.push_back(pdf::AppendedObject{*root_ref, pdf::PdfValue(std::move(new_catalog))});

  Bytes update;
  auto written = pdf::write_incremental_update_after(file.size(), file.empty() ? 0 : file.back(), update, *document,
                                                     std::move(objects), kind == pdf::XrefKind::stream,
                                                     dss_ref.num + 1);
  if (!written) return std::unexpected(CommandError{ErrorCode::internal, written.error().detail});
  return update;
}

Result<LtvOutput> add_ltv(Bytes file, const std::vector<Certificate>& chain, const std::optional<Bytes>& token,
                          const TrustStore& store, std::int64_t now, const LtvLimits& limits) {
  LtvMaterial material = VL_TRY(gather_ltv(chain, token, store, now, limits));
  // The update writes dictionaries only: stream data need not be copied.
  pdf::ParseOptions options;
  options.leave_out_data_over = 4096;
  const Bytes update = VL_TRY(ltv_update(file, material, options));
  file.insert(file.end(), update.begin(), update.end());
  return LtvOutput{std::move(file), std::move(material.notes)};
}

}  // namespace vl
