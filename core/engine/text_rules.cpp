/*
 * Decides what text from a document may be opened or shown, and turns its permission bits into
 * four flags. Links are decoded, trimmed and checked by code point, then matched by scheme; web
 * addresses come back as trimmed, while mail addresses are rebuilt from an allowed set of fields.
 * Display text takes a lenient path instead: bad bytes are replaced and there is always something
 * to show. The functions share no state and can be called in any order.
 */
#include "core/engine/text_rules.hpp"

#include <array>
#include <vector>

#include "core/base/text.hpp"
#include "core/engine/utf.hpp"

namespace vl {

namespace {

// Runs on text that is already trimmed, so a space or invisible character inside a link refuses
// the whole link instead of being dropped from it.
bool refused_in_link(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (is_unicode_space(c)) return true;
  static constexpr std::array<std::pair<char32_t, char32_t>, 22> invisible{{
      {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160},
      {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E},
      {0x2060, 0x206F}, {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
      {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
      {0x1680, 0x1680}, {0x2000, 0x200A},
  }};
  for (auto [lo, hi] : invisible)
    if (c >= lo && c <= hi) return true;
  return false;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

std::optional<std::string> filter_link_uri(std::string_view text) {
  auto decoded = utf::decode_utf8(text);
  if (!decoded) return std::nullopt;
  const std::u32string_view trimmed = utf::trim_white(*decoded);
  if (trimmed.empty()) return std::nullopt;
  const std::string t = utf::encode_utf8(trimmed);
  // The limit counts UTF-8 bytes, not characters, so non-ASCII text reaches it sooner.
  if (t.size() > 4096) return std::nullopt;
  for (char32_t c : trimmed)
    if (refused_in_link(c)) return std::nullopt;
  if (t.size() < 7) return std::nullopt;
  // The lowered copy serves only to compare schemes. Results are cut from t, which keeps the case
  // of paths and addresses.
  std::string l = t;
  for (char& c : l) c = ascii_lower(c);

  if (l.starts_with("http://") || l.starts_with("https://")) {
    const std::size_t begin = t.find("://") + 3;
    // A backslash ends the authority too, because browsers read it as a slash in web addresses. An
    // '@' before that end is refused: what stands before it is user information and can pass for
    // the host name.
    std::size_t end = t.find_first_of("/?#\\", begin);
    if (end == std::string::npos) end = t.size();
    const std::string_view authority = std::string_view(t).substr(begin, end - begin);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    return t;
  }
  if (l.starts_with("mailto:")) {
    const std::string_view r = std::string_view(t).substr(7);
    const std::size_t q = r.find('?');
    const std::string_view address = r.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : r.substr(q + 1);
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    // Keeps only the four named fields, in their order and with their values untouched:
    // "subject=a&x=1&body=b" becomes "?subject=a&body=b". The last piece has no '&', so amp
    // becomes the query's size and the next start ends the loop.
    while (q != std::string_view::npos && start <= query.size()) {
      std::size_t amp = query.find('&', start);
      if (amp == std::string_view::npos) amp = query.size();
      const std::string_view piece = query.substr(start, amp - start);
      const std::string_view name = piece.substr(0, piece.find('='));
      if (!name.empty() && (iequals_ascii(name, "cc") || iequals_ascii(name, "bcc") ||
                            iequals_ascii(name, "subject") || iequals_ascii(name, "body")))
        kept.push_back(piece);
      start = amp + 1;
    }
    // A missing address is accepted as long as some field was kept; a bare "mailto:" gives none.
    if (address.empty() && kept.empty()) return std::nullopt;
    std::string out = "mailto:";
    out += address;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      out += i == 0 ? '?' : '&';
      out += kept[i];
    }
    return out;
  }
  return std::nullopt;
}

std::string clean_display_text(const std::optional<std::string>& text) {
  std::u32string chars = text ? utf::decode_utf8_lossy(*text) : std::u32string{};
  for (char32_t& c : chars)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
  std::u32string_view view = utf::trim_white(chars);
  // Cuts by code point before encoding, so a multi-byte character is never split.
  if (view.size() > 300) view = view.substr(0, 300);
  if (view.empty()) return "(untitled)";
  return utf::encode_utf8(view);
}

// A negative revision means no security handler, and everything is allowed. Otherwise a flag needs
// all the bits of its mask. With the word 1028 (1024 + 4), revision 3 allows print and organize
// but not copy or full; revision 2 ignores the 1024 and allows print alone.
DocPermissions permissions_from(int revision, std::uint32_t p) {
  if (revision < 0) return {true, true, true, true};
  auto has = [&](std::uint32_t bits) { return (p & bits) == bits; };
  DocPermissions out;
  out.print = has(4);
  out.copy = has(16);
  if (revision >= 3) {
    out.organize = has(8) || has(1024);
    out.full = has(3900);
  } else {
    out.organize = has(8);
    out.full = has(60);
  }
  return out;
}

}  // namespace vl
