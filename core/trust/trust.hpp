// Trust paths: does a certificate lead to a trust anchor at a given time?
//
//   TrustStore      anchors (trusted roots) and intermediates (possible
//                   issuers) of one call; callers add the certificates of the
//                   message being checked to the intermediates of a copy.
//   AnchorLookup    optional outside answer naming the root of a chain the
//                   store has no anchor for.
//   evaluate_chain  depth-first search over issuer candidates (name match and
//                   key identifiers, signature checked on the way), paths of at
//                   most 10 certificates; returns the best ChainCheck. Never
//                   fails. The search is bounded by a work budget (signature
//                   checks, cached per certificate and issuer key, and search
//                   steps), so crafted certificate sets cannot make it hang;
//                   ChainSearchStats reports what was spent.
//   is_trusted_at   evaluate_chain, then once through the AnchorLookup (whose
//                   answer is added to the store's anchors); yes only for a
//                   trusted path valid at the time without structure problems.
//   check_chain     the evaluation of one given path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/x509/x509.hpp"

namespace vl {

struct TrustStore {
  std::vector<Certificate> anchors;
  std::vector<Certificate> intermediates;
  // Certificates the user distrusts: a path that holds one (or a certificate
  // with the same subject and key) is never trusted, wherever it came from.
  std::vector<Certificate> disallowed;
};

// Takes a chain (the certificate asked about first) and names its root, or
// nothing. An empty function means no lookup.
using AnchorLookup = std::function<std::optional<Certificate>(const std::vector<Certificate>& chain)>;

struct ChainCheck {
  std::vector<Certificate> chain;  // the certificate asked about first
  bool trusted = false;
  bool self_signed = false;
  bool issuer_unknown = false;
  bool valid_at_time = false;
  bool structure_problem = false;
};

inline constexpr std::size_t kMaxChainLength = 10;
// Work budget of one evaluation. Real hierarchies need a handful of signature
// checks; the limits only bite on sets made to blow the search up.
inline constexpr std::size_t kChainSignatureBudget = 100;
inline constexpr std::size_t kChainStepBudget = 4000;

struct ChainSearchStats {
  std::size_t signature_checks = 0;  // issuer signatures actually verified
  std::size_t steps = 0;             // candidates considered and paths extended
  bool budget_exhausted = false;     // the search stopped early
};

ChainCheck evaluate_chain(const Certificate& certificate, const TrustStore& store, std::int64_t time,
                          ChainSearchStats* stats = nullptr);

bool is_trusted_at(const Certificate& certificate, TrustStore& store, std::int64_t time,
                   const AnchorLookup& lookup = {});

ChainCheck check_chain(const std::vector<Certificate>& path, const std::vector<Certificate>& anchors,
                       std::int64_t time, bool anchored);

// 8 trusted + 4 no structure problem + 2 valid at the time + 1 issuer known.
int chain_rank(const ChainCheck& check);

// Same DER, or same subject name and key (a re-issued root counts).
bool anchor_equal(const Certificate& certificate, const Certificate& anchor);

// `certificate` matches an entry of the disallowed list (anchor_equal).
bool is_disallowed(const Certificate& certificate, const std::vector<Certificate>& disallowed);

// Subject of `candidate` is the issuer of `certificate`, and key identifiers,
// where both are present, agree.
bool is_issuer_candidate(const Certificate& candidate, const Certificate& certificate);

}  // namespace vl
