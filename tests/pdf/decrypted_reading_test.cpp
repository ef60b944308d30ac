// Encrypted stream data read a piece at a time: every piece, from any offset
// and in any order, is the bytes the whole data decrypts to.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

#include "core/pdf/crypto.hpp"
#include "core/pdf/decrypt.hpp"
#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

using detail::DecryptedSource;

Bytes pattern(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

struct Case {
  const char* what;
  DecryptedSource::Cipher cipher;
  std::size_t plain_size;
  // How the data is encrypted: with valid padding, or as whole blocks whose
  // last one ends in `bad_pad` (no valid padding), or cut `cut` bytes short
  // of its last block, or extended by a partial block.
  enum class Shape { padded, bad_padding, partial_block_after, shorter_than_iv } shape = Shape::padded;
  std::uint8_t bad_pad = 0;
};

// The encrypted bytes of `plain` for `c`, and what reading them must give.
std::pair<Bytes, Bytes> encrypted(const Case& c, const Bytes& key, const Bytes& plain) {
  if (c.cipher == DecryptedSource::Cipher::rc4) {
    Bytes data = plain;
    detail::rc4(key, data.data(), data.size());
    return {data, plain};
  }
  const EVP_CIPHER* aes = c.cipher == DecryptedSource::Cipher::aes256 ? detail::cipher_aes_256_cbc() : detail::cipher_aes_128_cbc();
  Bytes iv = pattern(16, 99);
  Bytes data = iv;
  switch (c.shape) {
    case Case::Shape::padded:
      EXPECT_TRUE(detail::aes_encrypt(aes, key.data(), iv.data(), plain, true, data));
      return {data, plain};
    case Case::Shape::bad_padding: {
      // Whole blocks whose last byte is no valid padding: kept whole, as
      // decrypting the data whole keeps them.
      Bytes blocks = plain;
      blocks.back() = c.bad_pad;
      EXPECT_TRUE(detail::aes_encrypt(aes, key.data(), iv.data(), blocks, false, data));
      return {data, blocks};
    }
    case Case::Shape::partial_block_after:
      EXPECT_TRUE(detail::aes_encrypt(aes, key.data(), iv.data(), plain, true, data));
      data.insert(data.end(), {1, 2, 3, 4, 5});
      return {data, plain};
    case Case::Shape::shorter_than_iv: return {Bytes(iv.begin(), iv.begin() + 10), Bytes{}};
  }
  return {};
}

TEST(DecryptedReading, PiecesReadAsTheWholeDataDecrypts) {
  using C = DecryptedSource::Cipher;
  using S = Case::Shape;
  const Case cases[] = {
      {"AES-256, empty", C::aes256, 0},
      {"AES-256, one byte", C::aes256, 1},
      {"AES-256, one short of a block", C::aes256, 15},
      {"AES-256, one block (a whole padding block follows)", C::aes256, 16},
      {"AES-256, a block and a byte", C::aes256, 17},
      {"AES-256, two blocks", C::aes256, 32},
      {"AES-256, many blocks", C::aes256, 5000},
      {"AES-128, across blocks", C::aes128, 1001},
      {"AES-256, padding byte over 16", C::aes256, 48, S::bad_padding, 17},
      {"AES-256, padding byte 0", C::aes256, 48, S::bad_padding, 0},
      // Ends in 02 after a byte that is not 02: no valid padding either.
      {"AES-256, padding bytes that differ", C::aes256, 32, S::bad_padding, 2},
      {"AES-256, a partial block after the last", C::aes256, 40, S::partial_block_after},
      {"AES-256, shorter than its IV", C::aes256, 0, S::shorter_than_iv},
      {"RC4, empty", C::rc4, 0},
      {"RC4, many bytes", C::rc4, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes key = pattern(c.cipher == C::aes256 ? 32 : 16, 1);
    Bytes plain = pattern(c.plain_size, 2);
    if (c.shape == S::bad_padding && c.bad_pad == 2) plain[plain.size() - 2] = 7;
    auto [data, expected] = encrypted(c, key, plain);
    // The data lies 100 bytes into the file, with bytes after it.
    Bytes file(100, 'x');
    file.insert(file.end(), data.begin(), data.end());
    file.insert(file.end(), 50, 'y');
    const DecryptedSource source(std::make_shared<test::BytesSource>(file), 100, data.size(), c.cipher, key);
    ASSERT_EQ(source.size(), expected.size());

    // Pieces of every size around the block, in order, backwards, shuffled,
    // and as two readers going through the data at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                              std::size_t{33}, std::size_t{4096}, expected.size() + 1}) {
      std::vector<std::size_t> starts;
      for (std::size_t at = 0; at < expected.size(); at += piece) starts.push_back(at);
      for (int order = 0; order < 4; ++order) {
        if (order == 1) std::reverse(starts.begin(), starts.end());
        if (order == 2) std::shuffle(starts.begin(), starts.end(), std::mt19937(static_cast<unsigned>(piece)));
        if (order == 3) {
          std::sort(starts.begin(), starts.end());
          std::vector<std::size_t> two;
          const std::size_t half = (starts.size() + 1) / 2;
          for (std::size_t k = 0; k < half; ++k) {
            two.push_back(starts[k]);
            if (half + k < starts.size()) two.push_back(starts[half + k]);
          }
          starts = two;
        }
        Bytes got(expected.size(), 0xEE);
        for (std::size_t at : starts) {
          const std::size_t n = std::min(piece, expected.size() - at);
          ASSERT_TRUE(source.read(at, std::span(got).subspan(at, n))) << "piece " << piece << " at " << at;
        }
        ASSERT_EQ(got, expected) << "pieces of " << piece << ", order " << order;
      }
    }
    // Nothing past the plain data, not even into the padding.
    std::uint8_t byte;
    EXPECT_FALSE(source.read(expected.size(), std::span(&byte, 1)));
    EXPECT_TRUE(source.read(expected.size(), std::span(&byte, 0)));
  }
}

// Many threads reading one stream's data at once, each from places of its
// own (pages drawn while a save copies the data): every piece is right.
TEST(DecryptedReading, ReadersAtOnceEachReadTheirOwnBytes) {
  const Bytes key = pattern(16, 1), plain = pattern(200000, 2);
  for (auto cipher : {DecryptedSource::Cipher::aes128, DecryptedSource::Cipher::rc4}) {
    Bytes data = pattern(16, 3);
    if (cipher == DecryptedSource::Cipher::rc4) {
      data = plain;
      detail::rc4(key, data.data(), data.size());
    } else {
      ASSERT_TRUE(detail::aes_encrypt(detail::cipher_aes_128_cbc(), key.data(), data.data(), plain, true, data));
    }
    const DecryptedSource source(std::make_shared<test::BytesSource>(data), 0, data.size(), cipher, key);
    ASSERT_EQ(source.size(), plain.size());
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 8; ++t) {
      readers.emplace_back([&, t] {
        std::mt19937 gen(t);
        Bytes piece;
        // Half the readers go through the data in order, half jump about.
        std::size_t at = gen() % plain.size();
        for (int r = 0; r < 200; ++r) {
          const std::size_t n = 1 + gen() % 5000;
          if (t % 2 == 1) at = gen() % plain.size();
          if (at + n > plain.size()) at = 0;
          piece.resize(n);
          if (!source.read(at, piece) || !std::equal(piece.begin(), piece.end(), plain.begin() + at)) ++wrong;
          at += n;
        }
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

// Data the file no longer holds whole fails to read, never reads short.
TEST(DecryptedReading, DataCutShortFailsToRead) {
  const Bytes key = pattern(32, 1), plain = pattern(100, 2);
  Bytes data = pattern(16, 3);
  ASSERT_TRUE(detail::aes_encrypt(detail::cipher_aes_256_cbc(), key.data(), data.data(), plain, true, data));
  const std::uint64_t length = data.size();
  data.resize(data.size() - 20);
  for (auto cipher : {DecryptedSource::Cipher::aes256, DecryptedSource::Cipher::rc4}) {
    const DecryptedSource source(std::make_shared<test::BytesSource>(data), 0, length, cipher, key);
    Bytes all(static_cast<std::size_t>(source.size()));
    EXPECT_FALSE(source.read(0, all));
  }
}

// A stream whose data stays in the file, encrypted, decodes as the same
// data held decrypted decodes: inflated as it is read, a piece at a time,
// across pieces of the file and blocks of the cipher, then through the rest
// of its filters; data cut short, damaged or over the limit too.
TEST(DecryptedReading, StreamsDecodeAsTheirDataDecryptedWhole) {
  const Bytes key = pattern(32, 4);
  // Random bytes as hexadecimal, deflated: 2.6 MiB of raw data, over two
  // of the pieces a decoder reads.
  const Bytes samples = pattern(2300000, 5);
  std::string hex;
  for (std::uint8_t b : samples) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  const Bytes deflated = *flate_compress(test::bytes(hex), 1);
  ASSERT_GT(deflated.size(), 2u << 20);
  // Rows of 100 bytes under the PNG Up predictor, deflated.
  Bytes rows;
  for (int r = 0; r < 3000; ++r) {
    rows.push_back(2);
    for (int k = 0; k < 100; ++k) rows.push_back(static_cast<std::uint8_t>(r * 7 + k));
  }
  const Bytes predicted = *flate_compress(rows, 6);

  struct Data {
    const char* what;
    std::string filter;
    Bytes raw;
    std::size_t limit = 64u << 20;
  };
  PdfDict up;
  up.set("Predictor", PdfValue::integer(12));
  up.set("Columns", PdfValue::integer(100));
  const Data data[] = {
      {"Flate, then ASCIIHex", "[/FlateDecode /ASCIIHexDecode]", deflated},
      {"Flate with a predictor", "/FlateDecode", predicted},
      {"Flate cut short", "/FlateDecode", Bytes(deflated.begin(), deflated.begin() + 1500000)},
      {"Flate with a damaged tail", "/FlateDecode",
       [&] {
         Bytes b = deflated;
         for (std::size_t i = b.size() - 5000; i < b.size(); ++i) b[i] = 0xFF;
         return b;
       }()},
      {"Flate over the limit", "/FlateDecode", deflated, 1u << 20},
      {"no filter", "", Bytes(deflated.begin(), deflated.begin() + 100000)},
  };
  for (const Data& d : data) {
    for (auto cipher : {DecryptedSource::Cipher::aes256, DecryptedSource::Cipher::rc4}) {
      SCOPED_TRACE(std::string(d.what) + (cipher == DecryptedSource::Cipher::rc4 ? ", RC4" : ", AES-256"));
      Bytes encrypted = pattern(16, 6);
      if (cipher == DecryptedSource::Cipher::rc4) {
        encrypted = d.raw;
        detail::rc4(key, encrypted.data(), encrypted.size());
      } else {
        ASSERT_TRUE(detail::aes_encrypt(detail::cipher_aes_256_cbc(), key.data(), encrypted.data(), d.raw, true, encrypted));
      }
      Bytes file(7, '%');
      file.insert(file.end(), encrypted.begin(), encrypted.end());
      auto plain = std::make_shared<DecryptedSource>(std::make_shared<test::BytesSource>(file), 7, encrypted.size(), cipher, key);
      PdfDict dict;
      if (!d.filter.empty()) dict.set("Filter", *parse_value(test::bytes(d.filter)));
      if (d.raw == predicted) dict.set("DecodeParms", PdfValue(up));
      PdfStream in_file(dict, {});
      in_file.left_out = plain->size();
      in_file.source = plain;
      const PdfStream held(dict, d.raw);
      auto got = decode_stream(in_file, d.limit);
      auto expected = decode_stream(held, d.limit);
      ASSERT_EQ(got.has_value(), expected.has_value()) << (got ? expected.error().detail : got.error().detail);
      if (got) EXPECT_TRUE(*got == *expected) << got->size() << " against " << expected->size();
    }
  }
}

}  // namespace
}  // namespace vl::pdf
