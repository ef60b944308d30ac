// Private to x509: the two supported curves and the OpenSSL glue for them.
#pragma once

#include <optional>

#include "core/der/der.hpp"

namespace vl::x509_detail {

enum class Curve { P256, P384 };

// Size of a coordinate and of the group order in bytes.
inline std::size_t curve_bytes(Curve curve) { return curve == Curve::P256 ? 32 : 48; }

// Decodes a SEC1 point (uncompressed 04, compressed 02/03, compact 05) that
// lies on the curve into its uncompressed form; nothing for anything else,
// the point at infinity included.
std::optional<Bytes> decode_point(Curve curve, ByteView sec1);

// The group order, big-endian, curve_bytes long.
const Bytes& curve_order(Curve curve);

// OpenSSL's name of the curve for EVP key construction.
const char* curve_group_name(Curve curve);

}  // namespace vl::x509_detail
