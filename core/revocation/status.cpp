// The revocation verdict on a chain from the answers and CRLs at hand. A fold
// over every source: precedence, not order, decides.
#include <algorithm>

#include "core/revocation/revocation.hpp"

namespace vl {

namespace {

// The verdict can only climb, and std::max ranks by the enumerators' declared order, so reordering
// RevocationStatus would change results.
void raise(RevocationStatus& status, RevocationStatus to) { status = std::max(status, to); }

// Either a recent enough effective time or a next_update not yet passed is sufficient; without
// next_update only the first test can succeed. With a tolerance of 10 and time 100, effective 90
// passes alone, while 89 needs a next_update of 90 or more.
bool covers(std::int64_t effective, std::optional<std::int64_t> next_update, std::int64_t time) {
  return effective >= time - kRevocationTolerance ||
         (next_update && *next_update + kRevocationTolerance >= time);
}

std::optional<OcspResponse> read_answer(ByteView bytes, ByteView serial, const Certificate& issuer) {
  auto whole = parse_ocsp_response(bytes, serial, issuer);
  if (whole) return *whole;
  auto bare = parse_basic_ocsp(bytes, serial, issuer);
  if (bare) return *bare;
  return std::nullopt;
}

}  // namespace

std::string_view revocation_status_text(RevocationStatus status) {
  switch (status) {
    case RevocationStatus::good: return "good";
    case RevocationStatus::revoked: return "revoked";
    case RevocationStatus::revoked_later: return "revoked_later";
    case RevocationStatus::not_checked: break;
  }
  return "not_checked";
}

// Each certificate is judged against the one after it as issuer, so a chain of three gives two
// verdicts and the last certificate gets none.
std::vector<RevocationStatus> revocation_status(const std::vector<Certificate>& chain,
                                                const std::vector<Bytes>& answers,
                                                const std::vector<Bytes>& crls, std::int64_t time) {
  std::vector<Crl> lists;
  for (const Bytes& bytes : crls) {
    auto crl = parse_crl(bytes);
    if (crl) lists.push_back(std::move(*crl));
  }
  std::vector<RevocationStatus> out;
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const Certificate& certificate = chain[i];
    const Certificate& issuer = chain[i + 1];
    RevocationStatus status = RevocationStatus::not_checked;
    for (const Bytes& bytes : answers) {
      const std::optional<OcspResponse> answer = read_answer(bytes, certificate.serial, issuer);
      if (!answer || !answer->signature_ok) continue;
      // Revocation counts however old the answer is; only good has to pass covers. A
      // revocation_time equal to time is already revoked.
      if (answer->status == OcspStatus::revoked) {
        raise(status, answer->revocation_time <= time ? RevocationStatus::revoked
                                                      : RevocationStatus::revoked_later);
      } else if (answer->status == OcspStatus::good &&
                 covers(std::max(answer->this_update, answer->produced_at), answer->next_update, time)) {
        raise(status, RevocationStatus::good);
      }
    }
    for (const Crl& crl : lists) {
      if (!verify_crl_signature(crl, issuer)) continue;
      // A listed serial is decisive before scope or dates are looked at; absence means good only
      // when the list covers both this certificate and the time.
      if (const CrlEntry* entry = crl_lists_revoked(crl, certificate.serial)) {
        raise(status, entry->revocation_time <= time ? RevocationStatus::revoked
                                                     : RevocationStatus::revoked_later);
      } else if (crl_covers(crl, certificate) && covers(crl.this_update, crl.next_update, time)) {
        raise(status, RevocationStatus::good);
      }
    }
    out.push_back(status);
  }
  return out;
}

RevocationStatus overall_revocation(const std::vector<RevocationStatus>& statuses) {
  if (statuses.empty()) return RevocationStatus::not_checked;
  bool all_good = true;
  RevocationStatus worst = RevocationStatus::not_checked;
  for (RevocationStatus s : statuses) {
    // Good is kept out of worst, so good with not_checked ends as not_checked, while good with
    // revoked_later ends as revoked_later.
    if (s == RevocationStatus::revoked || s == RevocationStatus::revoked_later) worst = std::max(worst, s);
    if (s != RevocationStatus::good) all_good = false;
  }
  if (worst != RevocationStatus::not_checked) return worst;
  return all_good ? RevocationStatus::good : RevocationStatus::not_checked;
}

}  // namespace vl
