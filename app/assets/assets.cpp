/*
 * Finds an embedded file by a linear scan of the table and unpacks it with a single brotli call.
 */
#include "app/assets/assets.hpp"

#include <brotli/decode.h>

namespace vl::assets {

const Asset* find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const Asset& asset : all_assets())
    if (asset.path == path) return &asset;
  return nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so a result that is too
  // short is refused too.
  size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                        &size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

}  // namespace vl::assets
