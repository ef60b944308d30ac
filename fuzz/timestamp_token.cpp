// Feeds arbitrary bytes to the time-stamp token reader and, as a whole
// TimeStampResp, to the answer check of the time-stamp client.
// fuzz-deps: vl_cms vl_http vl_x509 vl_der vl_base
#include <cstddef>
#include <cstdint>

#include "core/cms/cms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kStamped[] = {'s', 'i', 'g'};
  static const std::uint8_t kRandom[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const vl::ByteView input(data, size);
  (void)vl::parse_timestamp_token(input, kStamped);
  (void)vl::read_timestamp_answer(input, kStamped, kRandom);
  return 0;
}
