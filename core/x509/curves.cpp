// Point decoding on P-256 and P-384 with OpenSSL's group arithmetic; the
// compact form (x only, y the smaller of the two roots) is resolved here
// because OpenSSL has no notion of it.
#include "core/x509/curves.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace vl::x509_detail {

namespace {

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

GroupPtr new_group(Curve curve) {
  return GroupPtr(EC_GROUP_new_by_curve_name(curve == Curve::P256 ? NID_X9_62_prime256v1 : NID_secp384r1));
}

Bytes order_bytes(Curve curve) {
  GroupPtr group = new_group(curve);
  Bytes out(curve_bytes(curve));
  if (!group || BN_bn2binpad(EC_GROUP_get0_order(group.get()), out.data(), static_cast<int>(out.size())) < 0) {
    // Without the order no signature can be range-checked; all-zero makes
    // every check fail rather than pass.
    return Bytes(curve_bytes(curve), 0);
  }
  return out;
}

}  // namespace

const Bytes& curve_order(Curve curve) {
  static const Bytes p256 = order_bytes(Curve::P256);
  static const Bytes p384 = order_bytes(Curve::P384);
  return curve == Curve::P256 ? p256 : p384;
}

const char* curve_group_name(Curve curve) { return curve == Curve::P256 ? "P-256" : "P-384"; }

std::optional<Bytes> decode_point(Curve curve, ByteView sec1) {
  // A refused point is an answer, not an error for the error queue.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear_errors;
  const std::size_t size = curve_bytes(curve);
  if (sec1.empty()) return std::nullopt;
  const std::uint8_t form = sec1[0];
  if (form == 0x04) {
    if (sec1.size() != 1 + 2 * size) return std::nullopt;
  } else if (form == 0x02 || form == 0x03 || form == 0x05) {
    if (sec1.size() != 1 + size) return std::nullopt;
  } else {
    return std::nullopt;
  }
  GroupPtr group = new_group(curve);
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!group || !ctx) return std::nullopt;
  PointPtr point(EC_POINT_new(group.get()));
  if (!point) return std::nullopt;
  Bytes encoded(sec1.begin(), sec1.end());
  if (form == 0x05) encoded[0] = 0x02;
  if (EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), ctx.get()) != 1) {
    return std::nullopt;
  }
  if (EC_POINT_is_at_infinity(group.get(), point.get()) ||
      EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  BnPtr x(BN_new()), y(BN_new());
  if (!x || !y || EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  if (form == 0x05) {
    // Of the two roots y and p - y the compact form means the smaller one.
    BnPtr other(BN_new());
    if (!other || BN_sub(other.get(), EC_GROUP_get0_field(group.get()), y.get()) != 1) return std::nullopt;
    if (BN_cmp(other.get(), y.get()) < 0) std::swap(y, other);
  }
  Bytes out(1 + 2 * size);
  out[0] = 0x04;
  if (BN_bn2binpad(x.get(), out.data() + 1, static_cast<int>(size)) < 0 ||
      BN_bn2binpad(y.get(), out.data() + 1 + size, static_cast<int>(size)) < 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace vl::x509_detail
