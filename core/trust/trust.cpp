// Path search and path evaluation. The search works on pointers into the
// store and copies certificates only into the results it keeps.
#include "core/trust/trust.hpp"

#include <map>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace vl {

namespace {

// The view borrows the vector's memory. Maps and sets keyed by it hold only while the certificate
// behind it stays alive, unmoved and unchanged.
std::string_view view(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct PathFlags {
  bool trusted = false;
  bool self_signed = false;
  bool issuer_unknown = false;
  bool valid_at_time = false;
  bool structure_problem = false;

  // Each weight exceeds the sum of those after it, so trust decides first. A trusted path that is
  // expired and has a structure problem scores 8 + 1 = 9, above the 4 + 2 + 1 = 7 of an untrusted
  // path with nothing else wrong.
  int rank() const {
    return (trusted ? 8 : 0) + (structure_problem ? 0 : 4) + (valid_at_time ? 2 : 0) + (issuer_unknown ? 0 : 1);
  }
  bool good() const { return trusted && valid_at_time && !structure_problem; }
};

// The evaluation of one path; `self_signed_check` verifies the last
// certificate with its own key.
template <class Cert, class SelfSigned>
PathFlags evaluate_path(const std::vector<Cert>& path, bool trusted, std::int64_t time,
                        SelfSigned&& self_signed_check) {
  // PathSearch passes pointers and check_chain passes values; this hides the difference.
  auto at = [&](std::size_t i) -> const Certificate& {
    if constexpr (std::is_pointer_v<Cert>) {
      return *path[i];
    } else {
      return path[i];
    }
  };
  PathFlags f;
  f.trusted = trusted;
  // The path must not be empty, or the index would wrap around.
  const Certificate& last = at(path.size() - 1);
  const bool self_issued = last.subject.raw == last.issuer.raw;
  // The cheap tests come first: the signature is checked only for an untrusted path whose last
  // certificate names itself as issuer. A trusted root therefore reports self_signed as false.
  const bool self_signed = self_issued && !trusted && self_signed_check(last);
  f.self_signed = self_signed && !trusted;
  f.issuer_unknown = !trusted && !self_signed;
  f.valid_at_time = true;
  // CA certificates between the end entity and the one being checked that
  // count toward its path length limit: self-issued ones (a CA renewing its
  // own key) do not.
  std::size_t counted_below = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const Certificate& c = at(i);
    // Both ends of the validity period are inclusive.
    if (time < c.not_before || time > c.not_after) f.valid_at_time = false;
    if (c.unknown_critical_extension || !c.public_key) f.structure_problem = true;
    // Index 0 is the end entity, which need not be a CA. An absent key usage extension passes.
    if (i >= 1) {
      if (!c.is_ca) f.structure_problem = true;
      if (c.key_usage && !(*c.key_usage & kKeyUsageKeyCertSign)) f.structure_problem = true;
    }
    // Compared before this certificate is counted, so it never counts itself. For leaf, CA1, CA2,
    // root with no self-issued CA below the root, the count is 2 at the root: a limit of 1 fails
    // there, a limit of 2 passes.
    if (c.path_len_constraint && *c.path_len_constraint < counted_below) f.structure_problem = true;
    if (i >= 1 && c.subject.raw != c.issuer.raw) ++counted_below;
  }
  return f;
}

ChainCheck to_check(const std::vector<const Certificate*>& path, const PathFlags& f) {
  ChainCheck out;
  out.chain.reserve(path.size());
  for (const Certificate* c : path) out.chain.push_back(*c);
  out.trusted = f.trusted;
  out.self_signed = f.self_signed;
  out.issuer_unknown = f.issuer_unknown;
  out.valid_at_time = f.valid_at_time;
  out.structure_problem = f.structure_problem;
  return out;
}

// Depth-first search from one certificate up through issuers, keeping the best path offered. It
// holds pointers and views into the store and the start certificate, so both must outlive it
// unchanged.
class PathSearch {
 public:
  PathSearch(const Certificate& start, const TrustStore& store, std::int64_t time)
      : store_(store), time_(time) {
    // Certificates with equal DER share one id, so that "already in the
    // path" and "already collected" are integer comparisons.
    std::unordered_map<std::string_view, std::size_t> ids;
    auto id_of = [&](const Certificate& c) {
      // The size before insertion becomes the new id, and an equal DER gets its earlier id back:
      // anchors A, B and then intermediates A, C give 0, 1, 0, 2.
      auto [it, added] = ids.emplace(view(c.der), ids.size());
      return std::pair{it->second, added};
    };
    for (const Certificate& a : store.anchors) {
      add_store_entry(a, id_of(a));
      anchor_ders_.insert(view(a.der));
      anchor_keys_.insert({view(a.subject.raw), view(a.spki)});
    }
    for (const Certificate& c : store.intermediates) add_store_entry(c, id_of(c));
    // Taken from the same table, so a store copy of the start certificate counts as already in the
    // path.
    start_ = {&start, id_of(start).first};
  }

  // Call once per object, since the best result is moved out.
  ChainCheck run(ChainSearchStats* stats) {
    std::vector<Entry> path{start_};
    build(path);
    if (stats) *stats = stats_;
    if (best_) return std::move(*best_);
    // Only reachable when the budget ran out before any path was evaluated.
    std::vector<const Certificate*> single{start_.cert};
    // Checked directly instead of through issued_by, which may refuse once its budget is spent.
    // Trust is false because a start equal to an anchor would have been offered at once.
    const PathFlags f = evaluate_path(single, false, time_, [](const Certificate& c) { return verify_issued_by(c, c); });
    return to_check(single, f);
  }

 private:
  struct Entry {
    const Certificate* cert = nullptr;
    std::size_t id = 0;
    bool first_of_its_der = true;
  };

  void add_store_entry(const Certificate& c, std::pair<std::size_t, bool> id) {
    const Entry e{&c, id.first, id.second};
    by_subject_[view(c.subject.raw)].push_back(e);
  }

  // The same rule as anchor_equal, answered by set lookups instead of a pass over the anchors.
  bool anchor_equal_any(const Certificate& c) const {
    return anchor_ders_.count(view(c.der)) != 0 || anchor_keys_.count({view(c.subject.raw), view(c.spki)}) != 0;
  }

  bool spend_step() {
    if (stats_.steps >= kChainStepBudget) {
      exhaust();
      return false;
    }
    ++stats_.steps;
    return true;
  }

  void exhaust() {
    stats_.budget_exhausted = true;
    stop_ = true;
  }

  // The signature of `child` checked with the key of `issuer`, once per
  // certificate and issuer key.
  bool issued_by(const Certificate& child, const Certificate& issuer) {
    const auto key = std::pair{&child, view(issuer.spki)};
    if (auto it = verified_.find(key); it != verified_.end()) return it->second;
    // A refusal for lack of budget is not remembered as a failed signature; callers tell the two
    // apart by stop_. Remembered answers cost nothing.
    if (stats_.signature_checks >= kChainSignatureBudget) {
      exhaust();
      return false;
    }
    ++stats_.signature_checks;
    const bool ok = verify_issued_by(child, issuer);
    verified_.emplace(key, ok);
    return ok;
  }

  void offer(const std::vector<Entry>& path, bool anchored) {
    std::vector<const Certificate*> certs;
    certs.reserve(path.size());
    for (const Entry& e : path) certs.push_back(e.cert);
    bool trusted = anchored && !store_.anchors.empty();
    // One disallowed certificate anywhere in the path removes trust, but the path can still be
    // reported as untrusted.
    for (const Certificate* c : certs) trusted = trusted && !is_disallowed(*c, store_.disallowed);
    const PathFlags f = evaluate_path(certs, trusted, time_, [this](const Certificate& c) { return issued_by(c, c); });
    // On equal rank the path found first stays.
    if (!best_ || f.rank() > best_rank_) {
      best_ = to_check(certs, f);
      best_rank_ = f.rank();
      best_good_ = f.good();
    }
  }

  void build(std::vector<Entry>& path) {
    const Certificate& tip = *path.back().cert;
    // Tested before the length limit, so a path of exactly kMaxChainLength that ends in an anchor
    // still counts as anchored.
    if (anchor_equal_any(tip)) {
      offer(path, true);
      return;
    }
    std::vector<Entry> candidates;
    if (auto it = by_subject_.find(view(tip.issuer.raw)); it != by_subject_.end()) {
      for (const Entry& e : it->second) {
        // An equal certificate met earlier (as anchor or intermediate) was
        // already collected, since candidacy depends on the DER alone.
        if (!e.first_of_its_der) continue;
        // Key identifiers exclude a candidate only when both are present and differ.
        if (tip.authority_key_id && e.cert->subject_key_id && *tip.authority_key_id != *e.cert->subject_key_id) {
          continue;
        }
        candidates.push_back(e);
      }
    }
    if (path.size() >= kMaxChainLength) {
      offer(path, false);
      return;
    }
    bool extended = false;
    for (const Entry& candidate : candidates) {
      if (!spend_step()) return;
      bool in_path = false;
      // This breaks loops between CAs that signed each other. A self-signed root outside the
      // anchors finds only itself here, so its path is offered as a dead end.
      for (const Entry& p : path) in_path = in_path || p.id == candidate.id;
      if (in_path || !issued_by(tip, *candidate.cert)) {
        if (stop_) return;
        continue;
      }
      extended = true;
      path.push_back(candidate);
      build(path);
      // Popped before any return, so the caller's path is restored.
      path.pop_back();
      if (best_good_ || stop_) return;
    }
    if (!extended) offer(path, false);
  }

  const TrustStore& store_;
  std::int64_t time_;
  Entry start_;
  std::unordered_map<std::string_view, std::vector<Entry>> by_subject_;
  std::set<std::string_view> anchor_ders_;
  std::set<std::pair<std::string_view, std::string_view>> anchor_keys_;
  std::map<std::pair<const Certificate*, std::string_view>, bool> verified_;
  std::optional<ChainCheck> best_;
  int best_rank_ = -1;
  bool best_good_ = false;
  bool stop_ = false;
  ChainSearchStats stats_;
};

}  // namespace

bool anchor_equal(const Certificate& certificate, const Certificate& anchor) {
  return certificate.der == anchor.der ||
         (certificate.subject.raw == anchor.subject.raw && certificate.spki == anchor.spki);
}

bool is_disallowed(const Certificate& certificate, const std::vector<Certificate>& disallowed) {
  for (const Certificate& d : disallowed) {
    if (anchor_equal(certificate, d)) return true;
  }
  return false;
}

bool is_issuer_candidate(const Certificate& candidate, const Certificate& certificate) {
  if (candidate.subject.raw != certificate.issuer.raw) return false;
  if (certificate.authority_key_id && candidate.subject_key_id) {
    return *certificate.authority_key_id == *candidate.subject_key_id;
  }
  return true;
}

// Must keep the same weights as PathFlags::rank.
int chain_rank(const ChainCheck& check) {
  return (check.trusted ? 8 : 0) + (check.structure_problem ? 0 : 4) + (check.valid_at_time ? 2 : 0) +
         (check.issuer_unknown ? 0 : 1);
}

// Judges the path as given, leaf first. Links between neighbours are not verified here and no
// disallowed list is consulted, so that is up to the caller.
ChainCheck check_chain(const std::vector<Certificate>& path, const std::vector<Certificate>& anchors,
                       std::int64_t time, bool anchored) {
  ChainCheck out;
  if (path.empty()) return out;
  bool trusted = false;
  if (anchored) {
    for (const Certificate& a : anchors) trusted = trusted || anchor_equal(path.back(), a);
  }
  const PathFlags f = evaluate_path(path, trusted, time, [](const Certificate& c) { return verify_issued_by(c, c); });
  out.chain = path;
  out.trusted = f.trusted;
  out.self_signed = f.self_signed;
  out.issuer_unknown = f.issuer_unknown;
  out.valid_at_time = f.valid_at_time;
  out.structure_problem = f.structure_problem;
  return out;
}

ChainCheck evaluate_chain(const Certificate& certificate, const TrustStore& store, std::int64_t time,
                          ChainSearchStats* stats) {
  PathSearch search(certificate, store, time);
  return search.run(stats);
}

// A root found by the lookup stays in the caller's store and affects later evaluations. Adding it
// may reallocate the anchors, so the certificate must not be a reference into them. The lookup is
// asked only when trust is missing, not for an expired trusted chain.
bool is_trusted_at(const Certificate& certificate, TrustStore& store, std::int64_t time,
                   const AnchorLookup& lookup) {
  ChainCheck result = evaluate_chain(certificate, store, time);
  if (!result.trusted) {
    if (!lookup) return false;
    std::optional<Certificate> root = lookup(result.chain);
    if (!root) return false;
    store.anchors.push_back(std::move(*root));
    result = evaluate_chain(certificate, store, time);
  }
  return result.trusted && result.valid_at_time && !result.structure_problem;
}

}  // namespace vl
