// Stream filters: decoding through a stream's filter chain, and deflating.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "core/pdf/byte_source.hpp"
#include "core/pdf/lexer.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::pdf {

namespace {

PdfResult<Bytes> too_large() { return pdf_fail("decoded stream larger than allowed"); }

// The raw data of a stream handed to a decoder: whole, or a piece at a time
// from where the stream left it (its source, decrypting as it reads), so
// that data inflated as it is read is never held whole beside what it
// inflates to (a 100 MB image stream was, decrypted, beside its decoding).
class RawInput {
 public:
  explicit RawInput(ByteView whole) : piece_(whole), total_(whole.size()) {}
  explicit RawInput(const PdfStream& stream, std::size_t piece = std::size_t{1} << 20)
      : stream_(&stream), piece_size_(piece), total_(stream.left_out) {}

  std::uint64_t total() const { return total_; }
  bool done() const { return stream_ ? read_ == total_ : handed_; }
  // The whole data where it comes in one piece (held, or left in the file
  // and at most a piece long), before anything else was read of it; it is
  // not handed again by next().
  Result<std::optional<ByteView>> whole() {
    if (stream_ ? read_ != 0 || total_ > piece_size_ : handed_) return std::optional<ByteView>();
    return std::optional<ByteView>(VL_TRY(next()));
  }
  // The next piece; empty once done.
  Result<ByteView> next() {
    if (!stream_) {
      if (handed_) return ByteView{};
      handed_ = true;
      return piece_;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size_, total_ - read_));
    buffer_.resize(n);
    if (n > 0 && !stream_->source->read(stream_->source_offset + read_, buffer_))
      return fail(ErrorCode::file_unreadable, "the file could no longer be read");
    read_ += n;
    return ByteView(buffer_);
  }

 private:
  const PdfStream* stream_ = nullptr;
  std::size_t piece_size_ = 0;
  ByteView piece_;
  bool handed_ = false;
  Bytes buffer_;
  std::uint64_t total_ = 0, read_ = 0;
};

// One inflater a thread, reset for each stream: made for each, its state
// (7 KiB) was a fresh allocation at the heap's top each time, a page fault
// for each of 10,000 object streams (a third of the first page's faults).
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&z_);
  }
  // Ready for a new stream; null where zlib could not be set up.
  z_stream* fresh() {
    if (ready_ && inflateReset(&z_) != Z_OK) {
      inflateEnd(&z_);
      ready_ = false;
    }
    if (!ready_) {
      z_ = z_stream{};
      if (inflateInit(&z_) != Z_OK) return nullptr;
      ready_ = true;
    }
    // The check value at the end is read but not computed: a wrong one
    // kept what came out all the same (below), so computing it decided
    // only whether a stream inflating to nothing failed, which its last
    // four bytes tell (the check value of nothing is 1). Computed, it was
    // 11 % of the instructions of the first page of 10,000 object streams
    // (callgrind).
    if (inflateValidate(&z_, 0) != Z_OK) return nullptr;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    return &z_;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

// The last four bytes inflate consumed: a stream's check value, which
// tells whether one that inflated to nothing was whole (see Inflater).
class ConsumedTail {
 public:
  void consumed(const Bytef* from, const Bytef* to) {
    for (const Bytef* b = to - std::min<std::ptrdiff_t>(to - from, 4); b < to; ++b) {
      std::memmove(bytes_.data(), bytes_.data() + 1, bytes_.size() - 1);
      bytes_.back() = *b;
    }
  }
  // The check value of no data (1).
  bool checks_nothing() const { return bytes_ == std::array<std::uint8_t, 4>{0, 0, 0, 1}; }

 private:
  std::array<std::uint8_t, 4> bytes_{};
};

// A whole zlib stream inflated at once into `to`, which has room for
// `room` bytes: how many bytes it made, or whether the room was too small.
// Only a stream whose check value matches what it made is taken: on damaged
// data the two inflaters part (one reads on through codes the other stops
// at), and zlib then reads it as it always has, as far as it goes, so what
// comes out of every stream is what zlib makes of it. A whole buffer
// inflated in one call, its check value computed, goes about twice zlib's
// speed: the 10,000 object streams of a million objects took 1,306 M
// instructions of its first page with zlib, 744 M so (callgrind), and the
// first page 0.91 x the CPU (21 runs).
struct AtOnce {
  std::size_t made = 0;
  bool short_of_room = false;
};

AtOnce inflate_at_once(ByteView in, std::uint8_t* to, std::size_t room) {
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) return {};
  std::size_t used = 0, made = 0;
  switch (libdeflate_zlib_decompress_ex(decompressor.get(), in.data(), in.size(), to, room, &used, &made)) {
    case LIBDEFLATE_SUCCESS: return {made, false};
    case LIBDEFLATE_INSUFFICIENT_SPACE: return {0, true};
    default: return {};
  }
}

PdfResult<Bytes> flate_decode(RawInput& in, std::size_t limit, Bytes out) {
  thread_local Inflater inflater;
  z_stream* const inflating = inflater.fresh();
  if (!inflating) return pdf_fail("zlib initialisation failed");
  z_stream& z = *inflating;
  ConsumedTail last;
  // Input handed to zlib in pieces it can count (32 bits) until done.
  ByteView pending;
  // Data that comes in one piece is inflated at once where it can be, in
  // room grown fourfold from four times its size: what a failed try made
  // is at most a third of what the stream makes.
  if (const std::optional<ByteView> whole = VL_TRY(in.whole())) {
    pending = *whole;
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(
        limit, std::max<std::uint64_t>(out.capacity(), std::max<std::uint64_t>(in.total() * 4, 1024))));
    for (;;) {
      out.resize(room);
      const AtOnce at_once = inflate_at_once(pending, out.data(), room);
      if (at_once.made > 0) {
        out.resize(at_once.made);
        return out;
      }
      if (!at_once.short_of_room) break;
      if (room == limit) return too_large();
      room = static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::uint64_t{room} * 4));
    }
    out.clear();
  }
  auto feed = [&]() -> Result<bool> {
    if (z.avail_in > 0) return true;
    if (pending.empty()) {
      if (in.done()) return false;
      pending = VL_TRY(in.next());
      if (pending.empty()) return false;
    }
    const std::size_t n = std::min<std::size_t>(pending.size(), UINT32_MAX);
    z.next_in = const_cast<Bytef*>(pending.data());
    z.avail_in = static_cast<uInt>(n);
    pending = pending.subspan(n);
    return true;
  };
  // Inflated straight into the room the caller's buffer has (storage given
  // back by data no longer kept), then a piece at a time and appended:
  // resizing a fresh output first cleared every byte before zlib wrote it,
  // and again at each doubling (opening 10,000 object streams of a million
  // objects: 0.96 x the CPU, 7 pairs; 5,000 pages in object streams 0.93 x,
  // 11). The room of a buffer used before is its size, the data it held:
  // resized to its storage first, clearing the rest was 3 % of the
  // instructions of decoding 10,000 object streams into given-up storage
  // (callgrind); past its size, appending stays within that storage.
  if (out.capacity() == 0)
    out.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(limit, std::max<std::uint64_t>(in.total() * 4, 1024))));
  std::size_t filled = 0;
  std::uint8_t piece[32 << 10];
  for (;;) {
    const bool more = VL_TRY(feed());
    const bool room = filled < out.size();
    z.next_out = room ? out.data() + filled : piece;
    z.avail_out = room ? static_cast<uInt>(std::min<std::size_t>(out.size() - filled, UINT32_MAX)) : sizeof piece;
    const uInt avail = z.avail_out;
    const Bytef* from = z.next_in;
    // Z_FINISH keeps no window (32 KiB allocated and given back per stream,
    // a third of the page faults of opening 10,000 object streams) where
    // the stream ends within the room given; elsewhere it reads on as
    // Z_NO_FLUSH does, with Z_BUF_ERROR where that said Z_OK.
    const int rc = inflate(&z, Z_FINISH);
    last.consumed(from, z.next_in);
    const std::size_t produced = avail - z.avail_out;
    if (produced > limit - filled) return too_large();
    if (!room) out.insert(out.end(), piece, piece + produced);
    filled += produced;
    if (rc == Z_STREAM_END) {
      if (filled == 0 && !last.checks_nothing()) return pdf_fail("flate data is corrupt");
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && !more) break;  // truncated: keep what came out
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      if (filled == 0) return pdf_fail("flate data is corrupt");
      break;  // damaged tail: keep what came out, as readers do
    }
  }
  out.resize(filled);
  return out;
}

PdfResult<Bytes> flate_decode(ByteView in, std::size_t limit, Bytes room = {}) {
  RawInput whole(in);
  return flate_decode(whole, limit, std::move(room));
}

PdfResult<Bytes> lzw_decode(ByteView in, std::size_t limit, bool early_change) {
  Bytes out;
  struct Entry {
    std::uint16_t prefix;  // index of previous entry, 0xFFFF for none
    std::uint8_t byte;
    std::uint32_t length;
  };
  std::vector<Entry> table;
  table.reserve(4096);
  auto reset = [&] {
    table.clear();
    for (int i = 0; i < 256; ++i) table.push_back({0xFFFF, static_cast<std::uint8_t>(i), 1});
    table.push_back({0xFFFF, 0, 0});  // 256 clear
    table.push_back({0xFFFF, 0, 0});  // 257 end
  };
  reset();
  int code_bits = 9;
  std::uint32_t bit_buffer = 0;
  int bit_count = 0;
  std::size_t pos = 0;
  int previous = -1;
  auto emit = [&](int code) -> bool {
    std::uint32_t len = table[code].length;
    if (out.size() + len > limit) return false;
    std::size_t start = out.size();
    out.resize(start + len);
    int c = code;
    for (std::size_t k = start + len; k > start; --k) {
      out[k - 1] = table[c].byte;
      c = table[c].prefix;
    }
    return true;
  };
  auto first_byte = [&](int code) {
    while (table[code].prefix != 0xFFFF) code = table[code].prefix;
    return table[code].byte;
  };
  for (;;) {
    while (bit_count < code_bits && pos < in.size()) {
      bit_buffer = (bit_buffer << 8) | in[pos++];
      bit_count += 8;
    }
    if (bit_count < code_bits) break;
    int code = static_cast<int>((bit_buffer >> (bit_count - code_bits)) & ((1u << code_bits) - 1));
    bit_count -= code_bits;
    if (code == 256) {
      reset();
      code_bits = 9;
      previous = -1;
      continue;
    }
    if (code == 257) break;
    if (previous < 0) {
      if (code > 255) return pdf_fail("LZW data is corrupt");
      if (!emit(code)) return too_large();
      previous = code;
      continue;
    }
    int size = static_cast<int>(table.size());
    if (code < size) {
      if (!emit(code)) return too_large();
      if (size < 4096)
        table.push_back({static_cast<std::uint16_t>(previous), first_byte(code),
                         table[previous].length + 1});
    } else if (code == size && size < 4096) {
      table.push_back({static_cast<std::uint16_t>(previous), first_byte(previous),
                       table[previous].length + 1});
      if (!emit(code)) return too_large();
    } else {
      return pdf_fail("LZW data is corrupt");
    }
    previous = code;
    int next_size = static_cast<int>(table.size()) + (early_change ? 1 : 0);
    if (next_size >= 2048) code_bits = 12;
    else if (next_size >= 1024) code_bits = 11;
    else if (next_size >= 512) code_bits = 10;
  }
  return out;
}

PdfResult<Bytes> ascii_hex_decode(ByteView in, std::size_t limit) {
  Bytes out;
  int high = -1;
  for (std::uint8_t c : in) {
    if (c == '>') break;
    if (detail::is_space(c)) continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return pdf_fail("ASCIIHex data is corrupt");
    if (high < 0) {
      high = v;
    } else {
      if (out.size() >= limit) return too_large();
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) {
    if (out.size() >= limit) return too_large();
    out.push_back(static_cast<std::uint8_t>(high * 16));
  }
  return out;
}

PdfResult<Bytes> ascii85_decode(ByteView in, std::size_t limit) {
  Bytes out;
  std::uint32_t group[5];
  int count = 0;
  auto flush = [&](int n) -> bool {  // n input characters, n-1 output bytes
    for (int k = n; k < 5; ++k) group[k] = 84;
    std::uint64_t value = 0;
    for (int k = 0; k < 5; ++k) value = value * 85 + group[k];
    if (value > 0xFFFFFFFFull) return false;
    if (out.size() + (n - 1) > limit) return false;
    for (int k = 0; k < n - 1; ++k) out.push_back(static_cast<std::uint8_t>(value >> (24 - 8 * k)));
    return true;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint8_t c = in[i];
    if (detail::is_space(c)) continue;
    if (c == '~') break;
    if (c == 'z' && count == 0) {
      if (out.size() + 4 > limit) return too_large();
      out.insert(out.end(), 4, 0);
      continue;
    }
    if (c < '!' || c > 'u') return pdf_fail("ASCII85 data is corrupt");
    group[count++] = c - '!';
    if (count == 5) {
      if (!flush(5)) return pdf_fail("ASCII85 data is corrupt or too large");
      count = 0;
    }
  }
  if (count == 1) return pdf_fail("ASCII85 data is corrupt");
  if (count > 1 && !flush(count)) return pdf_fail("ASCII85 data is corrupt or too large");
  return out;
}

PdfResult<Bytes> run_length_decode(ByteView in, std::size_t limit) {
  Bytes out;
  std::size_t i = 0;
  while (i < in.size()) {
    std::uint8_t n = in[i++];
    if (n == 128) break;
    if (n < 128) {
      std::size_t len = std::min<std::size_t>(n + 1u, in.size() - i);
      if (out.size() + len > limit) return too_large();
      out.insert(out.end(), in.begin() + i, in.begin() + i + len);
      i += len;
    } else {
      if (i >= in.size()) break;
      std::size_t len = 257u - n;
      if (out.size() + len > limit) return too_large();
      out.insert(out.end(), len, in[i++]);
    }
  }
  return out;
}

struct PredictorParams {
  std::int64_t predictor = 1, colors = 1, bpc = 8, columns = 1;
};

PdfResult<Bytes> apply_predictor(Bytes data, const PredictorParams& p) {
  if (p.predictor == 1) return data;
  if (p.colors < 1 || p.colors > 32 || (p.bpc != 1 && p.bpc != 2 && p.bpc != 4 && p.bpc != 8 &&
                                        p.bpc != 16) ||
      p.columns < 1 || p.columns > (1 << 24))
    return pdf_fail("bad predictor parameters");
  const std::size_t bits_per_pixel = static_cast<std::size_t>(p.colors * p.bpc);
  const std::size_t row = (bits_per_pixel * static_cast<std::size_t>(p.columns) + 7) / 8;
  const std::size_t bpp = std::max<std::size_t>(1, bits_per_pixel / 8);
  if (p.predictor == 2) {
    Bytes& out = data;
    std::size_t rows = out.size() / row;
    for (std::size_t r = 0; r < rows; ++r) {
      std::uint8_t* line = out.data() + r * row;
      if (p.bpc == 8) {
        for (std::size_t i = bpp; i < row; ++i) line[i] = static_cast<std::uint8_t>(line[i] + line[i - bpp]);
      } else if (p.bpc == 16) {
        std::size_t step = static_cast<std::size_t>(p.colors) * 2;
        for (std::size_t i = step; i + 1 < row; i += 2) {
          unsigned v = ((line[i] << 8) | line[i + 1]) + ((line[i - step] << 8) | line[i - step + 1]);
          line[i] = static_cast<std::uint8_t>(v >> 8);
          line[i + 1] = static_cast<std::uint8_t>(v);
        }
      } else {
        // Sub-byte samples: add each sample to the one a pixel to the left.
        const unsigned bits = static_cast<unsigned>(p.bpc);
        const unsigned mask = (1u << bits) - 1;
        const std::size_t samples = static_cast<std::size_t>(p.columns * p.colors);
        auto get = [&](std::size_t s) {
          std::size_t bit = s * bits;
          return (line[bit / 8] >> (8 - bits - bit % 8)) & mask;
        };
        auto put = [&](std::size_t s, unsigned v) {
          std::size_t bit = s * bits;
          unsigned shift = 8 - bits - bit % 8;
          line[bit / 8] = static_cast<std::uint8_t>((line[bit / 8] & ~(mask << shift)) | ((v & mask) << shift));
        };
        for (std::size_t s = static_cast<std::size_t>(p.colors); s < samples; ++s)
          put(s, get(s) + get(s - static_cast<std::size_t>(p.colors)));
      }
    }
    return data;
  }
  if (p.predictor < 10 || p.predictor > 15) return pdf_fail("unknown predictor");
  // PNG: each row starts with its own filter type byte.
  Bytes out;
  out.reserve(data.size() / (row + 1) * row);
  Bytes previous(row, 0);
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::uint8_t type = data[pos++];
    std::size_t len = std::min(row, data.size() - pos);
    Bytes line(row, 0);
    std::memcpy(line.data(), data.data() + pos, len);
    pos += len;
    for (std::size_t i = 0; i < row; ++i) {
      unsigned left = i >= bpp ? line[i - bpp] : 0;
      unsigned up = previous[i];
      unsigned upleft = i >= bpp ? previous[i - bpp] : 0;
      unsigned add = 0;
      switch (type) {
        case 0: break;
        case 1: add = left; break;
        case 2: add = up; break;
        case 3: add = (left + up) / 2; break;
        case 4: {
          int pa = std::abs(static_cast<int>(up) - static_cast<int>(upleft));
          int pb = std::abs(static_cast<int>(left) - static_cast<int>(upleft));
          int pc = std::abs(static_cast<int>(left) + static_cast<int>(up) - 2 * static_cast<int>(upleft));
          add = (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : upleft);
          break;
        }
        default: return pdf_fail("bad PNG predictor row");
      }
      line[i] = static_cast<std::uint8_t>(line[i] + add);
    }
    out.insert(out.end(), line.begin(), line.begin() + static_cast<std::ptrdiff_t>(len));
    previous.swap(line);
  }
  return out;
}

PredictorParams predictor_params(const PdfDict* parms) {
  PredictorParams p;
  if (!parms) return p;
  if (auto v = parms->get_int("Predictor")) p.predictor = *v;
  if (auto v = parms->get_int("Colors")) p.colors = *v;
  if (auto v = parms->get_int("BitsPerComponent")) p.bpc = *v;
  if (auto v = parms->get_int("Columns")) p.columns = *v;
  return p;
}

PdfResult<Bytes> apply_filter(const std::string& name, const PdfDict* parms, ByteView in,
                              std::size_t limit, Bytes room = {}) {
  if (name == "FlateDecode" || name == "Fl") {
    auto out = flate_decode(in, limit, std::move(room));
    if (!out) return out;
    return apply_predictor(std::move(*out), predictor_params(parms));
  }
  if (name == "LZWDecode" || name == "LZW") {
    bool early = true;
    if (parms)
      if (auto v = parms->get_int("EarlyChange")) early = *v != 0;
    auto out = lzw_decode(in, limit, early);
    if (!out) return out;
    return apply_predictor(std::move(*out), predictor_params(parms));
  }
  if (name == "ASCIIHexDecode" || name == "AHx") return ascii_hex_decode(in, limit);
  if (name == "ASCII85Decode" || name == "A85") return ascii85_decode(in, limit);
  if (name == "RunLengthDecode" || name == "RL") return run_length_decode(in, limit);
  if (name == "Crypt") {
    const std::string* n = parms ? parms->get_name("Name") : nullptr;
    if (!n || *n == "Identity") {
      if (in.size() > limit) return too_large();
      return Bytes(in.begin(), in.end());
    }
    return pdf_fail("encrypted stream");
  }
  return pdf_fail("unsupported filter " + name.substr(0, 32));
}

// A stream's filters in order, each with its parameters.
using FilterChain = std::vector<std::pair<std::string, const PdfDict*>>;
PdfResult<FilterChain> filter_chain(const PdfStream& stream) {
  const PdfValue* filter = stream.dict.get("Filter");
  const PdfValue* parms = stream.dict.get("DecodeParms");
  if (!parms) parms = stream.dict.get("DP");
  FilterChain chain;
  if (!filter || filter->is_null()) {
  } else if (auto n = filter->as_name()) {
    chain.emplace_back(n->bytes, parms ? parms->as_dict() : nullptr);
  } else if (auto a = filter->as_array()) {
    const PdfArray* parm_array = parms ? parms->as_array() : nullptr;
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto n = (*a)[i].as_name();
      if (!n) return pdf_fail("filter is not a name");
      const PdfDict* p = parm_array && i < parm_array->size() ? (*parm_array)[i].as_dict() : nullptr;
      chain.emplace_back(n->bytes, p);
    }
  } else {
    return pdf_fail("filter is not a name");
  }
  return chain;
}

}  // namespace

PdfResult<Bytes> decode_stream(const PdfStream& stream, std::size_t limit, Bytes room) {
  const FilterChain chain = VL_TRY(filter_chain(stream));
  // Data left in the file is read for this decoding only; inflated as it
  // is read where Flate comes first, as it mostly does.
  if (stream.data_size() > limit && chain.empty()) return too_large();
  Bytes current;
  std::size_t first = 0;
  if (!stream.held() && stream.source && !chain.empty() &&
      (chain[0].first == "FlateDecode" || chain[0].first == "Fl")) {
    RawInput pieces(stream);
    current = VL_TRY(flate_decode(pieces, limit, std::move(room)));
    current = VL_TRY(apply_predictor(std::move(current), predictor_params(chain[0].second)));
    first = 1;
  } else if (!stream.held()) {
    current = VL_TRY(stream.read_data());
  } else if (chain.empty()) {
    return Bytes(stream.bytes().begin(), stream.bytes().end());
  }
  ByteView input = stream.held() ? stream.bytes() : ByteView(current);
  for (std::size_t i = first; i < chain.size(); ++i) {
    auto out = apply_filter(chain[i].first, chain[i].second, input, limit, i == first ? std::move(room) : Bytes{});
    if (!out) return out;
    current = std::move(*out);
    input = current;
  }
  return current;
}

PdfResult<Bytes> decode_stream(const PdfStream& stream, std::size_t limit) {
  return decode_stream(stream, limit, Bytes{});
}

// The raw data a decoder reading a stream left in the file holds at once:
// an object stream of 1.4 MB raw, read from the file, fits the store's bound
// beside its member table, window and spans this way.
constexpr std::size_t kDecoderPiece = std::size_t{64} << 10;

struct StreamDecoder::State {
  PdfStream stream;
  std::size_t limit = 0;
  std::uint64_t reach = 0;  // for data decoded as read
  std::uint64_t position = 0;
  bool done = false;
  // The first read's failure, kept for every later one.
  std::optional<CommandError> failed;
  // Decoded as read: Flate (inflating) or the data as it stands.
  bool incremental = false, inflating = false, tried_at_once = false;
  std::optional<RawInput> raw;
  ByteView pending;
  z_stream z{};
  bool z_ready = false;
  ConsumedTail last;
  // Any other chain: decoded whole at the first read.
  std::optional<Bytes> whole;

  ~State() {
    if (z_ready) inflateEnd(&z);
  }
  // Up to `n` decoded bytes into `to`; how many (0 only at the end).
  PdfResult<std::size_t> next(std::uint8_t* to, std::size_t n) {
    if (done || n == 0) return std::size_t{0};
    if (!incremental) {
      if (!whole) whole = VL_TRY(decode_stream(stream, limit));
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, whole->size() - position));
      std::memcpy(to, whole->data() + position, k);
      if (position + k == whole->size()) done = true;
      return k;
    }
    auto feed = [&]() -> Result<bool> {
      if (pending.empty()) {
        if (raw->done()) return false;
        pending = VL_TRY(raw->next());
        if (pending.empty()) return false;
      }
      return true;
    };
    if (!inflating) {
      if (!VL_TRY(feed())) {
        done = true;
        return std::size_t{0};
      }
      const std::size_t k = std::min(n, pending.size());
      if (position + k > reach) return pdf_fail("decoded stream larger than allowed");
      std::memcpy(to, pending.data(), k);
      pending = pending.subspan(k);
      return k;
    }
    // Data that comes in one piece and inflates within the room asked for
    // is inflated at once; what a failed try made is at most that room.
    if (!tried_at_once && position == 0) {
      tried_at_once = true;
      if (const std::optional<ByteView> whole = VL_TRY(raw->whole())) {
        pending = *whole;
        const AtOnce at_once = inflate_at_once(pending, to, std::min(n, limit));
        if (at_once.made > 0) {
          pending = {};
          done = true;
          return at_once.made;
        }
      }
    }
    std::size_t filled = 0;
    while (filled < n) {
      if (z.avail_in == 0) {
        const bool more = VL_TRY(feed());
        const std::size_t k = std::min<std::size_t>(pending.size(), UINT32_MAX);
        z.next_in = const_cast<Bytef*>(pending.data());
        z.avail_in = static_cast<uInt>(k);
        pending = pending.subspan(k);
        if (!more) z.avail_in = 0;
      }
      z.next_out = to + filled;
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(n - filled, UINT32_MAX));
      const uInt avail = z.avail_out;
      const Bytef* from = z.next_in;
      const int rc = inflate(&z, Z_NO_FLUSH);
      last.consumed(from, z.next_in);
      const std::size_t produced = avail - z.avail_out;
      if (produced > reach - std::min<std::uint64_t>(reach, position + filled))
        return pdf_fail("decoded stream larger than allowed");
      filled += produced;
      if (rc == Z_STREAM_END) {
        if (position + filled == 0 && !last.checks_nothing())
          return pdf_fail("flate data is corrupt");
        done = true;
        break;
      }
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && pending.empty() && raw->done()) {
        done = true;  // truncated: keep what came out
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        if (position + filled == 0) return pdf_fail("flate data is corrupt");
        done = true;  // damaged tail: keep what came out, as readers do
        break;
      }
    }
    return filled;
  }
};

StreamDecoder::StreamDecoder(PdfStream stream, std::size_t limit, std::uint64_t reach)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.stream = std::move(stream);
  s.limit = limit;
  s.reach = reach;
  auto chain = filter_chain(s.stream);
  if (!chain) {
    s.failed = chain.error();
    return;
  }
  const bool flate = chain->size() == 1 && ((*chain)[0].first == "FlateDecode" || (*chain)[0].first == "Fl") &&
                     predictor_params((*chain)[0].second).predictor == 1;
  s.incremental = chain->empty() || flate;
  if (!s.incremental) return;
  s.inflating = flate;
  if (!s.stream.held() && !s.stream.source) {
    s.failed = CommandError{pdf_fail("stream data was not read").error()};
    return;
  }
  if (s.stream.held()) s.raw.emplace(s.stream.bytes());
  else s.raw.emplace(s.stream, kDecoderPiece);
  if (flate) {
    if (inflateInit(&s.z) != Z_OK) {
      s.failed = CommandError{pdf_fail("zlib initialisation failed").error()};
      return;
    }
    s.z_ready = true;
    inflateValidate(&s.z, 0);
  }
}

StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;
StreamDecoder::~StreamDecoder() = default;

PdfResult<void> StreamDecoder::read(Bytes& out, std::size_t n) {
  State& s = *s_;
  if (s.failed) return std::unexpected(*s.failed);
  // Decoded a piece at a time into one buffer and appended: resizing the
  // output first would clear every byte before the decoder wrote it.
  thread_local std::array<std::uint8_t, 64 << 10> piece;
  std::size_t got = 0;
  while (got < n && !s.done) {
    auto k = s.next(piece.data(), std::min(piece.size(), n - got));
    if (!k) {
      s.failed = k.error();
      return std::unexpected(k.error());
    }
    out.insert(out.end(), piece.data(), piece.data() + *k);
    got += *k;
    s.position += *k;
  }
  return {};
}

PdfResult<void> StreamDecoder::skip(std::size_t n) {
  State& s = *s_;
  if (s.failed) return std::unexpected(*s.failed);
  thread_local std::array<std::uint8_t, 64 << 10> piece;
  while (n > 0 && !s.done) {
    auto k = s.next(piece.data(), std::min(piece.size(), n));
    if (!k) {
      s.failed = k.error();
      return std::unexpected(k.error());
    }
    n -= *k;
    s.position += *k;
  }
  return {};
}

std::uint64_t StreamDecoder::position() const { return s_->position; }

bool StreamDecoder::done() const { return s_->done || s_->failed.has_value(); }

std::size_t StreamDecoder::held() const {
  const State& s = *s_;
  // An inflater holds about 7 KiB of state and its 32 KiB window.
  return sizeof(State) + s.stream.data.capacity() + (s.z_ready ? std::size_t{40} << 10 : 0) +
         (s.whole ? s.whole->capacity() : 0) + (s.raw && !s.stream.held() ? kDecoderPiece : 0);
}

PdfResult<Bytes> flate_compress(ByteView data, int level) {
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  Bytes out(bound);
  if (compress2(out.data(), &bound, data.data(), static_cast<uLong>(data.size()), level) != Z_OK)
    return pdf_fail("zlib compression failed");
  out.resize(bound);
  return out;
}

}  // namespace vl::pdf
