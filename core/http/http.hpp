// The program's only network client: blocking HTTP/1.1 over plain TCP, one
// request per connection ("Connection: close"), for time-stamp services,
// OCSP responders, CRL distribution points and CA-issuer addresses.
//
//   http_request(method, url, body, depth)  the body of a 200 answer, or an
//                                           error text that begins with the
//                                           host (address errors aside)
//   decode_chunked(body)                    chunked transfer coding
//   parse_http_answer(bytes, depth)         how a whole answer as read is
//                                           judged (exposed for the fuzzer)
//
// Only "http://" addresses; no TLS, proxy, authentication, cookies, content
// coding or keep-alive. Up to 3 redirects (301, 302, 303, 307, 308) are
// followed. Limits are named below; every call holds no state afterwards
// and may run on any thread at the same time as others.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

// Body of a POST, borrowed for the call.
struct HttpBody {
  std::string_view content_type;  // "application/timestamp-query", ...
  std::span<const std::uint8_t> data;
};

inline constexpr std::size_t kHttpReadChunk = 16384;
inline constexpr std::size_t kHttpMaxAnswer = 21037056;  // 20 MiB + 64 KiB, head and body as read
inline constexpr std::size_t kHttpMaxBody = 20971520;    // 20 MiB, also the decoded chunked total
inline constexpr std::uint32_t kHttpMaxRedirects = 3;

// Waiting limits. The defaults are what the program uses; tests shorten them.
// `overall` bounds the whole call, redirects included: a server that sends
// one byte every 19 s would otherwise hold a signing job until the size limit.
struct HttpTimeouts {
  std::chrono::milliseconds connect{20000};  // per resolved address
  std::chrono::milliseconds io{20000};       // one send or one receive
  std::chrono::milliseconds overall{60000};  // the whole call
};

using HttpResult = std::expected<std::vector<std::uint8_t>, std::string>;

// `method` is "GET" or "POST"; `depth` is 0 for callers (the client counts
// redirects with it).
HttpResult http_request(std::string_view method, std::string_view url,
                        std::optional<HttpBody> body = std::nullopt, std::uint32_t depth = 0,
                        const HttpTimeouts& timeouts = {});

// The decoded bytes, or nothing when the coding is damaged or the decoded
// total would exceed kHttpMaxBody.
std::optional<std::vector<std::uint8_t>> decode_chunked(std::span<const std::uint8_t> body);

// The verdict on a complete answer as read from the connection.
struct HttpAnswer {
  enum class Kind { Body, Redirect, Error } kind = Kind::Error;
  std::vector<std::uint8_t> body;  // Kind::Body
  std::string location;            // Kind::Redirect: the Location value
  std::uint16_t status = 0;        // Kind::Redirect: 301, 302, 303, 307 or 308
  std::string error;               // Kind::Error: the text after "<host>: "
};

// Judges `answer` (head and body). The redirect depth check is the caller's.
HttpAnswer parse_http_answer(std::span<const std::uint8_t> answer);

}  // namespace vl
