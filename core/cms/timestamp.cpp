// RFC 3161 time stamps: the request we send, the answer we accept and the
// token reader verification uses.
#include "core/base/random.hpp"
#include "core/cms/cms.hpp"

namespace vl {

namespace {

constexpr std::string_view kOidSha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kTimestampQuery = "application/timestamp-query";

// Removes every leading zero, so a number made of zeros becomes empty.
ByteView strip_leading_zeros(ByteView bytes) {
  while (!bytes.empty() && bytes[0] == 0) bytes = bytes.subspan(1);
  return bytes;
}

struct TstInfo {
  DigestAlgorithm imprint_algorithm = DigestAlgorithm::Sha256;
  Bytes imprint;
  std::int64_t gen_time = 0;
  std::optional<Bytes> nonce;
};

// Reads the mandatory fields at index 0 to 4: version, policy, imprint, serial number, time.
// Version, policy and serial number must be present with the right tag, but their values are not
// kept.
DerResult<TstInfo> read_tst_info(ByteView content) {
  auto element = VL_TRY(der_read_exact(content));
  if (!element.constructed()) return der_fail(kUnexpectedElement);
  auto children = VL_TRY(der_children(element));
  const auto& c = children;
  TstInfo info;
  VL_TRY(der_required(c, 0, 0x02));
  VL_TRY(der_required(c, 1, 0x06));
  auto imprint = VL_TRY(der_required(c, 2, 0x30));
  auto imprint_parts = VL_TRY(der_children(imprint));
  auto hash_alg = VL_TRY(der_required(imprint_parts, 0, 0x30));
  auto hash_alg_parts = VL_TRY(der_children(hash_alg));
  if (hash_alg_parts.empty()) return der_fail(kMissingElement);
  auto hash_oid = VL_TRY(der_oid_text(hash_alg_parts[0]));
  auto algorithm = digest_from_oid(hash_oid);
  if (!algorithm) return der_fail("unknown digest");
  info.imprint_algorithm = *algorithm;
  auto hashed = VL_TRY(der_required(imprint_parts, 1, 0x04));
  info.imprint = der_copy(hashed.content);
  VL_TRY(der_required(c, 3, 0x02));
  auto gen_time = VL_TRY(der_required(c, 4, 0x18));
  auto time = VL_TRY(der_time(gen_time));
  info.gen_time = time;
  // The optional fields are recognised by tag in their fixed order. With accuracy alone before it
  // the nonce is at index 6, with neither field at 5. Whatever follows is ignored.
  std::size_t at = 5;
  if (at < c.size() && c[at].tag == 0x30) ++at;  // accuracy
  if (at < c.size() && c[at].tag == 0x01) ++at;  // ordering
  if (at < c.size() && c[at].tag == 0x02) {
    auto nonce = VL_TRY(der_integer_bytes(c[at]));
    info.nonce = std::move(nonce);
  }
  return info;
}

Result<Bytes> refuse(std::string detail) { return fail(ErrorCode::sign_timestamp, std::move(detail)); }

}  // namespace

// A certificate without the extended key usage extension does not count as a time-stamping one.
bool is_timestamping_cert(const Certificate& certificate) {
  if (!certificate.ext_key_usage) return false;
  for (const std::string& usage : *certificate.ext_key_usage) {
    if (usage == kOidTimeStamping) return true;
  }
  return false;
}

DerResult<TimeStampToken> parse_timestamp_token(ByteView token, ByteView stamped) {
  return parse_timestamp_token_parts(token, std::vector<ByteView>{stamped});
}

DerResult<TimeStampToken> parse_timestamp_token_parts(ByteView token, const std::vector<ByteView>& stamped) {
  return parse_timestamp_token_digest(token, [&](DigestAlgorithm algorithm) { return digest_parts(algorithm, stamped); });
}

// Does the work for all three entry points, which differ in how the stamped data's digest is made.
// It takes a callback because the hash algorithm is known only once the token is read. Structural
// errors fail, while checks that do not hold leave their flags false.
DerResult<TimeStampToken> parse_timestamp_token_digest(
    ByteView token, const std::function<Bytes(DigestAlgorithm algorithm)>& stamped_digest) {
  auto signed_data = VL_TRY(parse_signed_data(token));
  if (signed_data.content_type != kOidTstInfo) return der_fail("not a time-stamp token");
  if (!signed_data.content) return der_fail("time-stamp without content");
  auto tst = VL_TRY(read_tst_info(*signed_data.content));

  TimeStampToken result;
  result.nonce = std::move(tst.nonce);
  result.gen_time = tst.gen_time;
  const SignerInfo& signer = signed_data.signer_infos.front();
  if (const Certificate* cert = find_signer_certificate(signed_data.certificates, signer)) {
    // Copied, because the pointer leads into signed_data.certificates, which is moved out below.
    result.signer_certificate = *cert;
  }
  // A token may come without its signer's certificate. Then signature_valid and tsa_usage stay
  // false, but the imprint is still compared.
  if (result.signer_certificate) {
    // Two digests are at play: this one covers the token's own content and is checked against the
    // signer's attributes, while the imprint below covers the stamped data.
    const Bytes content_digest = digest_parts(signer.digest, {ByteView(*signed_data.content)});
    const SignerCheck check = check_signer_signature(signer, *result.signer_certificate, content_digest);
    result.signature_valid = check.digest_matches && check.signature_valid && check.certificate_matches &&
                             (!signer.content_type || *signer.content_type == kOidTstInfo);
    result.tsa_usage = is_timestamping_cert(*result.signer_certificate);
  }
  result.imprint_matches = same_bytes(stamped_digest(tst.imprint_algorithm), tst.imprint);
  result.certificates = std::move(signed_data.certificates);
  return result;
}

Bytes build_timestamp_request(ByteView data, ByteView random8) {
  const Bytes imprint = der_sequence2(der_algorithm_id(kOidSha256, true),
                                      der_tlv(0x04, digest_parts(DigestAlgorithm::Sha256, {data})));
  // Ready-made DER: INTEGER 1 here, and below it BOOLEAN TRUE, which asks the service to include
  // its certificate. read_timestamp_answer refuses a token without one, since its signature cannot
  // be checked.
  static constexpr std::uint8_t kVersion[] = {0x02, 0x01, 0x01};
  static constexpr std::uint8_t kCertReq[] = {0x01, 0x01, 0xFF};
  return der_tlv(0x30, der_concat({kVersion, imprint, der_integer_unsigned(random8), kCertReq}));
}

Result<Bytes> read_timestamp_answer(ByteView answer, ByteView data, ByteView random8) {
  // DER errors are converted by hand at each step, because this function answers with
  // sign_timestamp errors and not with a DerError.
  auto asn1 = [](const DerError& error) { return refuse(error.display()); };
  auto outer = der_read_exact(answer);
  if (!outer) return asn1(outer.error());
  if (!outer->constructed()) return asn1(DerError(kUnexpectedElement));
  auto children = der_children(*outer);
  if (!children) return asn1(children.error());
  auto status_info = der_required(*children, 0, 0x30);
  if (!status_info) return asn1(status_info.error());
  auto status_parts = der_children(*status_info);
  if (!status_parts) return asn1(status_parts.error());
  if (status_parts->empty()) return asn1(DerError(kMissingElement));
  auto status = der_integer_u64((*status_parts)[0]);
  if (!status) return asn1(status.error());
  // Status 0 means granted and 1 granted with changes; higher values carry no usable time stamp.
  if (*status > 1) return refuse("the time-stamp server refused (status " + std::to_string(*status) + ")");
  if (children->size() < 2 || (*children)[1].tag != 0x30) return refuse("no time-stamp in the answer");
  const Bytes token = der_copy((*children)[1].whole);

  auto parsed = parse_timestamp_token(token, data);
  if (!parsed) return refuse("the time stamp could not be read: " + parsed.error().display());
  // A DER integer has no superfluous leading zeros: random bytes 00 05 and six more come back as
  // seven bytes starting with 05, so ours are stripped before the comparison.
  const bool nonce_ok = !parsed->nonce || same_bytes(*parsed->nonce, strip_leading_zeros(random8));
  if (!parsed->signature_valid || !parsed->imprint_matches || !nonce_ok || !parsed->tsa_usage) {
    return refuse("the time stamp received is not valid");
  }
  return token;
}

// The same data and random bytes go into the request and into the check of the answer, which is
// how an answer made for another request is noticed.
Result<Bytes> fetch_timestamp(std::string_view url, ByteView data, const HttpTimeouts& timeouts) {
  auto random8 = random_bytes(8);
  if (!random8) return std::unexpected(random8.error());
  const Bytes request = build_timestamp_request(data, *random8);
  auto answer = http_request("POST", url, HttpBody{kTimestampQuery, request}, 0, timeouts);
  if (!answer) return refuse("the time-stamp service could not be reached: " + answer.error());
  return read_timestamp_answer(*answer, data, *random8);
}

}  // namespace vl
