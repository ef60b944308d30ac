// Feeds arbitrary bytes to the HTTP answer reader (head, headers, status,
// Content-Length, chunked coding) as if a server had sent them.
// fuzz-deps: vl_http vl_base
#include <cstddef>
#include <cstdint>

#include "core/http/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)vl::parse_http_answer(input);
  (void)vl::decode_chunked(input);
  return 0;
}
