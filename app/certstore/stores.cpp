// The stores read from the database, the trust anchors and the anchor lookup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "app/certstore/nss_session.hpp"

namespace vl {

namespace {

using certstore::CertListPtr;
using certstore::NssSession;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
// Debian's bundle is about 220 KB; anything far larger is not a bundle.
constexpr std::size_t kMaxBundleBytes = 16u << 20;

// One certificate copied out of the NSS list, so it stays usable after the list is freed. The
// flags are independent of each other: trusted_ca and distrusted can both be set when the usages
// disagree.
struct StoreItem {
  Bytes der;
  std::optional<std::string> friendly_name;
  bool has_key = false;
  bool trusted_ca = false;
  bool distrusted = false;
};

// Merges the SSL, e-mail and object-signing flags, so being set for one usage is enough.
bool any_flag(const CERTCertTrust& trust, unsigned int flag) {
  return ((trust.sslFlags | trust.emailFlags | trust.objectSigningFlags) & flag) != 0;
}

// "p" in certutil's notation: a terminal record that is not trusted.
bool distrusted_in(unsigned int flags) {
  // Takes the flags of one usage at a time. Merging the three first would let trust for one usage
  // hide a distrust record for another.
  return (flags & CERTDB_TERMINAL_RECORD) && !(flags & (CERTDB_TRUSTED | CERTDB_TRUSTED_CA));
}

std::vector<StoreItem> enumerate(NssSession& session, PK11CertListType which) {
  std::vector<StoreItem> out;
  CertListPtr list(PK11_ListCerts(which, session.wincx()));
  // A null list gives the same empty result as a database without certificates.
  if (!list) return out;
  for (CERTCertListNode* node = CERT_LIST_HEAD(list.get()); !CERT_LIST_END(node, list.get());
       node = CERT_LIST_NEXT(node)) {
    CERTCertificate* cert = node->cert;
    StoreItem item;
    const ByteView der = certstore::der_of(cert);
    item.der.assign(der.begin(), der.end());
    item.friendly_name = certstore::nickname_of(cert);
    // The user list holds only certificates with a key, so the per-certificate question is needed
    // just for the other list types.
    item.has_key = which == PK11CertListUser || CERT_IsUserCert(cert);
    CERTCertTrust trust{};
    // Without a trust record both flags stay false, and a CA certificate then counts as an
    // intermediate.
    if (CERT_GetCertTrust(cert, &trust) == SECSuccess) {
      item.trusted_ca = any_flag(trust, CERTDB_TRUSTED_CA);
      item.distrusted = distrusted_in(trust.sslFlags) || distrusted_in(trust.emailFlags) ||
                        distrusted_in(trust.objectSigningFlags);
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Root and disallowed can both claim one item, for example a CA trusted for SSL but distrusted for
// e-mail. The ca case excludes whatever my, root or disallowed would take.
bool in_store(const StoreItem& item, const Certificate& cert, StoreName store) {
  switch (store) {
    case StoreName::my:
      return item.has_key;
    case StoreName::root:
      return item.trusted_ca;
    case StoreName::ca:
      return cert.is_ca && !item.has_key && !item.trusted_ca && !item.distrusted;
    case StoreName::disallowed:
      return item.distrusted;
  }
  return false;
}

struct Stores {
  std::vector<Certificate> root, ca, disallowed;
};

Stores read_stores(NssSession& session) {
  Stores out;
  for (StoreItem& item : enumerate(session, PK11CertListAll)) {
    auto cert = parse_certificate(item.der);
    // An entry that does not parse is left out, and the rest of the database is still read.
    if (!cert) continue;
    if (in_store(item, *cert, StoreName::root)) out.root.push_back(*cert);
    if (in_store(item, *cert, StoreName::ca)) out.ca.push_back(*cert);
    if (in_store(item, *cert, StoreName::disallowed)) out.disallowed.push_back(*cert);
  }
  return out;
}

// When the database cannot be opened the stores are simply empty, so load_trust_store goes on with
// the system bundle alone.
Stores read_stores() {
  auto session = NssSession::open();
  return session ? read_stores(**session) : Stores{};
}

std::vector<CertificateEntry> signing_ids(NssSession& session, std::int64_t now) {
  std::vector<CertificateEntry> out;
  for (StoreItem& item : enumerate(session, PK11CertListUser)) {
    auto cert = parse_certificate(item.der);
    if (!cert) continue;
    out.push_back(certificate_entry(*cert, item.friendly_name, now));
  }
  return out;
}

std::optional<std::string> read_small_file(const char* path) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO; the S_ISREG test below then
  // turns such a file away.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  // The type and size are taken from the open descriptor, so they describe the very file that is
  // read even if the path is replaced meanwhile.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxBundleBytes) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      // read may return less than asked, hence the loop. If the file shrank after fstat, it ends
      // early and resize cuts off the unread zero bytes.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

// Base64 with white space between the characters; nothing on a bad character.
// A table and one allocation: decoding the system bundle (220 KB) a byte at a
// time with branches and growing the output made reading it 3.4 ms, now 1.2.
std::optional<Bytes> base64_decode(std::string_view text) {
  // Built at compile time: 0 to 63 is a digit's value, -1 a bad character and -2 one to skip.
  // Padding is skipped too, since leftover bits never reach eight and are dropped.
  static constexpr auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 26; ++i) {
      t['A' + i] = static_cast<std::int8_t>(i);
      t['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    for (unsigned char skip : {'=', '\n', '\r', ' ', '\t'}) t[skip] = -2;
    return t;
  }();
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v == -2) continue;
    if (v < 0) return std::nullopt;
    // Bits already written are not cleared from acc; they shift out at the top, and the 0xFF mask
    // hides them. For "TWFu" the values are 19, 22, 5 and 46: after the second, acc is 1238 with
    // 12 bits, and 1238 >> 4 gives 77, "M"; the next two give "a" and "n".
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// A block that fails to decode or parse is skipped without losing the others, while a BEGIN with
// no END after it stops the scan. A missing or unreadable bundle gives an empty list.
std::vector<Certificate> read_system_bundle() {
  std::vector<Certificate> out;
  const auto text = read_small_file(kSystemBundle);
  if (!text) return out;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t pos = 0;
  while ((pos = text->find(kBegin, pos)) != std::string::npos) {
    const std::size_t start = pos + kBegin.size();
    const std::size_t end = text->find(kEnd, start);
    if (end == std::string::npos) break;
    if (auto der = base64_decode(std::string_view(*text).substr(start, end - start))) {
      if (auto cert = parse_certificate(*der)) out.push_back(std::move(*cert));
    }
    pos = end + kEnd.size();
  }
  return out;
}

std::vector<Certificate> without_disallowed(std::vector<Certificate> certs, const std::vector<Certificate>& disallowed) {
  std::erase_if(certs, [&](const Certificate& c) { return is_disallowed(c, disallowed); });
  return certs;
}

}  // namespace

// The personal store asks NSS for the user list directly; the other stores are sorted out of one
// pass over the whole database.
std::vector<Certificate> read_system_store(StoreName store) {
  if (store == StoreName::my) {
    std::vector<Certificate> out;
    auto session = certstore::NssSession::open();
    if (!session) return out;
    for (StoreItem& item : enumerate(**session, PK11CertListUser)) {
      if (auto cert = parse_certificate(item.der)) out.push_back(std::move(*cert));
    }
    return out;
  }
  Stores stores = read_stores();
  switch (store) {
    case StoreName::root:
      // A member of a local is not moved implicitly on return, so without std::move the vector
      // would be copied.
      return std::move(stores.root);
    case StoreName::ca:
      return std::move(stores.ca);
    default:
      return std::move(stores.disallowed);
  }
}

namespace {

// Anchors are the database roots plus the bundle. The disallowed list filters all three sources,
// so it may be moved into the result only at the end.
TrustStore trust_store_of(Stores stores) {
  TrustStore trust;
  trust.anchors = without_disallowed(std::move(stores.root), stores.disallowed);
  for (Certificate& c : without_disallowed(read_system_bundle(), stores.disallowed)) {
    bool known = false;
    // Compared by the encoded bytes, against bundle certificates added earlier as well, so a
    // repeat within the bundle is dropped too.
    for (const Certificate& a : trust.anchors) known = known || a.der == c.der;
    if (!known) trust.anchors.push_back(std::move(c));
  }
  trust.intermediates = without_disallowed(std::move(stores.ca), stores.disallowed);
  trust.disallowed = std::move(stores.disallowed);
  return trust;
}

}  // namespace

TrustStore load_trust_store() { return trust_store_of(read_stores()); }

TrustAndSigningIds load_trust_and_signing_ids(std::int64_t now) {
  auto session = certstore::NssSession::open();
  // The two halves fail separately: with no database the trust store still has the bundle's
  // anchors, while the signing IDs carry the error.
  if (!session) return {trust_store_of(Stores{}), std::unexpected(session.error())};
  return {trust_store_of(read_stores(**session)), signing_ids(**session, now)};
}

namespace {

// Only the last certificate of the chain is compared, so the chain must run from the signer
// upwards. The first anchor that is that certificate, or has issued it, wins.
std::optional<Certificate> find_anchor(const std::vector<Certificate>& anchors,
                                       const std::vector<Certificate>& chain) {
  if (chain.empty()) return std::nullopt;
  const Certificate& last = chain.back();
  for (const Certificate& anchor : anchors) {
    if (anchor_equal(last, anchor)) return anchor;
    // The signature check runs only for anchors that pass the candidate test.
    if (is_issuer_candidate(anchor, last) && verify_issued_by(last, anchor)) return anchor;
  }
  return std::nullopt;
}

}  // namespace

// Loads the database and the bundle anew on each call; the empty check comes first to spare that
// work. For repeated lookups, anchor_lookup_over keeps one loaded list.
std::optional<Certificate> windows_anchor_lookup(const std::vector<Certificate>& chain) {
  if (chain.empty()) return std::nullopt;
  return find_anchor(load_trust_store().anchors, chain);
}

AnchorLookup anchor_lookup_over(std::vector<Certificate> anchors) {
  // Copies of the lambda share this one constant list, which does not follow later changes to the
  // database.
  auto shared = std::make_shared<const std::vector<Certificate>>(std::move(anchors));
  return [shared](const std::vector<Certificate>& chain) { return find_anchor(*shared, chain); };
}

Result<std::vector<CertificateEntry>> list_signing_ids(std::int64_t now) {
  auto session = certstore::NssSession::open();
  if (!session) return std::unexpected(session.error());
  return signing_ids(**session, now);
}

}  // namespace vl
