// Byte comparison shared by the revocation readers; not part of the module's
// interface.
#pragma once

#include <algorithm>

#include "core/der/der.hpp"

namespace vl::revocation_detail {

inline bool same_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace vl::revocation_detail
