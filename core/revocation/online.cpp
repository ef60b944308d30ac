// Revocation answers fetched while checking signatures: only for the
// certificates the document's own material leaves unchecked.
#include <map>

#include "core/revocation/internal.hpp"
#include "core/revocation/revocation.hpp"

namespace vl {

using revocation_detail::BudgetedFetcher;
using revocation_detail::same_bytes;

// Judges a chain's revocation from the material at hand and goes to the network only for the gaps.
// status makes a first judgement, looks up or fetches material for each unchecked certificate that
// is not self-issued, and judges the whole chain again if anything was added. The fetcher, the
// counter and the map live as long as the object, so successive calls share them. Nothing here
// locks them, so calls on one object must not overlap.
struct OnlineRevocation::State {
  explicit State(const LtvLimits& limits) : fetcher(limits) {}
  BudgetedFetcher fetcher;
  std::size_t tried = 0;
  // Certificate DER -> what its responders and lists gave (kept also when
  // empty, so a certificate is asked about once).
  struct Fetched {
    std::vector<Bytes> answers;
    std::vector<Bytes> crls;
  };
  std::map<Bytes, Fetched> fetched;
};

namespace {

bool self_issued(const Certificate& c) { return same_bytes(c.issuer.raw, c.subject.raw); }

}  // namespace

OnlineRevocation::OnlineRevocation(const LtvLimits& limits) : state_(std::make_unique<State>(limits)) {}
// Defined here because destroying the state needs the complete State type.
OnlineRevocation::~OnlineRevocation() = default;

// Counts attempts, raised before each fetch, so those that brought nothing are included.
std::size_t OnlineRevocation::exchanges_tried() const { return state_->tried; }

std::vector<RevocationStatus> OnlineRevocation::status(const std::vector<Certificate>& chain,
                                                       const std::vector<Bytes>& answers,
                                                       const std::vector<Bytes>& crls, std::int64_t time) {
  std::vector<RevocationStatus> at_hand = revocation_status(chain, answers, crls, time);
  std::vector<Bytes> all_answers = answers, all_crls = crls;
  bool added = false;
  // There is one status per certificate except the last, so chain[i + 1] exists: a chain of three
  // gives i = 0 and 1.
  for (std::size_t i = 0; i < at_hand.size(); ++i) {
    if (at_hand[i] != RevocationStatus::not_checked || self_issued(chain[i])) continue;
    const Certificate& certificate = chain[i];
    const Certificate& issuer = chain[i + 1];
    // The map keeps raw answers and lists, not verdicts, so a later call with another time can
    // judge the same bytes afresh.
    auto known = state_->fetched.find(certificate.der);
    if (known == state_->fetched.end()) {
      State::Fetched got;
      bool settled = false;
      if (auto cert_id = ocsp_cert_id(certificate.serial, issuer)) {
        const Bytes request = ocsp_request(*cert_id);
        for (const std::string& url : certificate.ocsp_urls) {
          ++state_->tried;
          auto body = state_->fetcher.fetch("POST", url, HttpBody{"application/ocsp-request", request});
          if (!body) continue;
          auto read = parse_ocsp_response(*body, certificate.serial, issuer);
          // A revoked answer is kept like a good one, as evidence for the final judgement. An
          // unknown one settles nothing, so the next address is tried and then the CRLs.
          if (!read || !*read || !(*read)->signature_ok || (*read)->status == OcspStatus::unknown) continue;
          got.answers.push_back(std::move(*body));
          settled = true;
          break;
        }
      }
      // Runs only when OCSP settled nothing, and stops at the first list whose signature verifies.
      for (std::size_t u = 0; !settled && u < certificate.crl_urls.size(); ++u) {
        ++state_->tried;
        auto body = state_->fetcher.fetch("GET", certificate.crl_urls[u], std::nullopt);
        if (!body) continue;
        auto crl = parse_crl(*body);
        if (!crl || !verify_crl_signature(*crl, issuer)) continue;
        got.crls.push_back(std::move(*body));
        settled = true;
      }
      known = state_->fetched.emplace(certificate.der, std::move(got)).first;
    }
    // The comma makes both parts the loop body, so added stays false when nothing was kept for
    // this certificate.
    for (const Bytes& a : known->second.answers) all_answers.push_back(a), added = true;
    for (const Bytes& c : known->second.crls) all_crls.push_back(c), added = true;
  }
  // Without new material a second judgement would only repeat the first.
  if (!added) return at_hand;
  return revocation_status(chain, all_answers, all_crls, time);
}

}  // namespace vl
