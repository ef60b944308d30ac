// Files small on disk whose object streams decode to hundreds of MiB: page
// dictionaries and stream lengths kept in streams padded with white space
// or with a member of their own. Whatever the order of reads, what the
// store holds beside its objects stays within its bound after the open,
// after every page and after the check's whole parse, the values read are
// the whole parse's, and an open nobody waits for stops where it is.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/pdf/byte_source.hpp"
#include "core/pdf/doc_parser.hpp"
#include "core/pdf/held_bytes.hpp"
#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

using detail::HeldBytes;

// Decoded data as pieces of text and runs of zero bytes (white space).
using Piece = std::variant<std::string, std::size_t>;

// A zlib stream of `pieces`, made without holding the decoded data: each
// piece is deflated on its own and flushed to a byte boundary (a run of
// zeros as one deflated MiB repeated), the check value combined.
std::string padded_deflate(const std::vector<Piece>& pieces) {
  auto deflated = [](const std::uint8_t* data, std::size_t n, int flush) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(n)) + 64, '\0');
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::vector<std::uint8_t> zeros(kMiB, 0);
  const std::string zero_mib = deflated(zeros.data(), kMiB, Z_FULL_FLUSH);
  const uLong zero_check = adler32(adler32(0, nullptr, 0), zeros.data(), kMiB);
  std::string out = "\x78\x9c";
  uLong check = adler32(0, nullptr, 0);
  for (const Piece& piece : pieces) {
    if (const std::string* text = std::get_if<std::string>(&piece)) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(text->data());
      out += deflated(p, text->size(), Z_FULL_FLUSH);
      check = adler32_combine(check, adler32(adler32(0, nullptr, 0), p, static_cast<uInt>(text->size())),
                              static_cast<z_off_t>(text->size()));
      continue;
    }
    std::size_t n = std::get<std::size_t>(piece);
    for (; n >= kMiB; n -= kMiB) {
      out += zero_mib;
      check = adler32_combine(check, zero_check, static_cast<z_off_t>(kMiB));
    }
    out += deflated(zeros.data(), n, Z_FULL_FLUSH);
    check = adler32_combine(check, adler32(adler32(0, nullptr, 0), zeros.data(), static_cast<uInt>(n)),
                            static_cast<z_off_t>(n));
  }
  out += deflated(nullptr, 0, Z_FINISH);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((check >> shift) & 0xFF);
  return out;
}

// Where an object stream's padding lies.
enum class Pad { after, member, before };

struct PaddedStream {
  int num = 0;
  std::vector<std::pair<int, std::string>> members;
  Pad pad = Pad::after;
  std::size_t bytes = 0;  // zero bytes of padding
};

// A file with an uncompressed cross-reference stream: `direct` objects in
// the file, `streams` padded as they say.
std::string padded_file(const std::vector<std::pair<int, std::string>>& direct,
                        const std::vector<PaddedStream>& streams) {
  std::string file = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  struct Entry {
    int type = 0;
    std::uint64_t f2 = 0, f3 = 0;
  };
  std::map<int, Entry> entries;
  for (const auto& [num, body] : direct) {
    entries[num] = {1, file.size(), 0};
    file += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  for (const PaddedStream& s : streams) {
    std::string head, body;
    std::vector<std::pair<int, std::string>> members = s.members;
    // The padding member is one no cross-reference entry names.
    if (s.pad == Pad::member) members.emplace_back(s.num + 50, "");
    const std::size_t lead = s.pad == Pad::before ? s.bytes : 0;
    std::vector<std::size_t> offsets;
    for (std::size_t k = 0; k < members.size(); ++k) {
      offsets.push_back(lead + body.size());
      if (k + 1 == members.size() && s.pad == Pad::member) break;
      body += members[k].second + "\n";
    }
    for (std::size_t k = 0; k < members.size(); ++k)
      head += std::to_string(members[k].first) + " " + std::to_string(offsets[k]) + " ";
    std::vector<Piece> pieces = {head};
    if (s.pad == Pad::before) pieces.emplace_back(s.bytes);
    pieces.emplace_back(body);
    if (s.pad == Pad::member) {
      // A string of zero bytes.
      pieces.emplace_back(std::string("("));
      pieces.emplace_back(s.bytes);
      pieces.emplace_back(std::string(")"));
    } else if (s.pad == Pad::after) {
      pieces.emplace_back(s.bytes);
    }
    const std::string data = padded_deflate(pieces);
    entries[s.num] = {1, file.size(), 0};
    file += std::to_string(s.num) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
            std::to_string(head.size()) + " /Filter /FlateDecode /Length " + std::to_string(data.size()) +
            " >>\nstream\n" + data + "\nendstream\nendobj\n";
    for (std::size_t k = 0; k < s.members.size(); ++k)
      entries[members[k].first] = {2, static_cast<std::uint64_t>(s.num), k};
  }
  const int xref_num = entries.rbegin()->first + 1;
  entries[xref_num] = {1, file.size(), 0};
  std::string rows;
  for (int num = 0; num <= xref_num; ++num) {
    const auto at = entries.find(num);
    const Entry e = at == entries.end() ? Entry{0, 0, 65535} : at->second;
    rows += static_cast<char>(e.type);
    for (int shift = 56; shift >= 0; shift -= 8) rows += static_cast<char>((e.f2 >> shift) & 0xFF);
    rows += static_cast<char>((e.f3 >> 8) & 0xFF);
    rows += static_cast<char>(e.f3 & 0xFF);
  }
  const std::size_t xref_at = file.size();
  file += std::to_string(xref_num) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref_num + 1) +
          " /W [1 8 2] /Root 1 0 R /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
          "\nendstream\nendobj\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
  return file;
}

constexpr std::size_t kPadding = std::size_t{150} << 20;
constexpr int kStreams = 8, kPagesPerStream = 6;

// 8 streams of 6 page dictionaries each, the kids alternating between them.
std::string pages_in_padded_streams(Pad pad, std::size_t padding = kPadding) {
  std::vector<PaddedStream> streams;
  std::string kids;
  std::vector<std::pair<int, std::string>> direct = {{1, "<< /Type /Catalog /Pages 2 0 R >>"}};
  for (int s = 0; s < kStreams; ++s) streams.push_back({100 + s, {}, pad, padding});
  for (int k = 0; k < kStreams * kPagesPerStream; ++k) {
    const int page = 10 + k;
    streams[static_cast<std::size_t>(k % kStreams)].members.emplace_back(
        page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(300 + k) + " 400] /Contents 9 0 R >>");
    kids += std::to_string(page) + " 0 R ";
  }
  direct.emplace_back(2, "<< /Type /Pages /Kids [" + kids + "] /Count " +
                             std::to_string(kStreams * kPagesPerStream) + " >>");
  direct.emplace_back(9, "<< /Length 8 >>\nstream\n0 0 m S\n\nendstream");
  return padded_file(direct, streams);
}

// 8 pages whose content streams each take their /Length from an object
// stream of their own, padded as `pad` says.
std::string lengths_in_padded_streams(Pad pad) {
  std::vector<PaddedStream> streams;
  std::vector<std::pair<int, std::string>> direct = {{1, "<< /Type /Catalog /Pages 2 0 R >>"}};
  std::string kids;
  for (int k = 0; k < kStreams; ++k) {
    const int page = 10 + 3 * k, content = page + 1, length = page + 2;
    const std::string ops = "0 0 m " + std::to_string(k) + " 1 l S";
    direct.emplace_back(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " +
                                  std::to_string(content) + " 0 R >>");
    direct.emplace_back(content, "<< /Length " + std::to_string(length) + " 0 R >>\nstream\n" + ops + "\nendstream");
    streams.push_back({200 + k, {{length, std::to_string(ops.size())}}, pad, kPadding});
    kids += std::to_string(page) + " 0 R ";
  }
  direct.emplace_back(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kStreams) + " >>");
  return padded_file(direct, streams);
}

struct Shape {
  const char* what;
  std::string file;
  std::size_t pages;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = [] {
    std::vector<Shape> s;
    s.push_back({"pages before white space", pages_in_padded_streams(Pad::after), kStreams * kPagesPerStream});
    s.push_back({"pages before a padding member", pages_in_padded_streams(Pad::member), kStreams * kPagesPerStream});
    // Each member costs the padding before it: 16 MiB keeps the test short.
    s.push_back({"pages after padding", pages_in_padded_streams(Pad::before, std::size_t{16} << 20),
                 kStreams * kPagesPerStream});
    s.push_back({"lengths before white space", lengths_in_padded_streams(Pad::after), kStreams});
    s.push_back({"lengths before a padding member", lengths_in_padded_streams(Pad::member), kStreams});
    return s;
  }();
  return all;
}

PdfResult<ObjectStore> read_sparse(const std::string& file, const ParseOptions& options = {}) {
  auto image = SparseImage::on_demand(std::make_shared<test::BytesSource>(test::bytes(file)));
  if (!image) return pdf_fail("no image");
  return parse_sparse_image(std::make_shared<SparseImage>(std::move(*image)), options);
}

// The check's whole parse (only small stream data read), with what it held
// at its end.
std::pair<PdfResult<ObjectStore>, std::size_t> check_parse(const std::string& file, const ParseOptions& given = {}) {
  ParseOptions options = given;
  options.leave_out_data_over = 4096;
  const Bytes data = test::bytes(file);
  detail::DocParser parser(data, options);
  auto store = parser.run();
  return {std::move(store), parser.held().held()};
}

TEST(DecompressionShapes, TheStoreHoldsWithinItsBoundInEveryOrderOfReads) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.what);
    ASSERT_LT(shape.file.size(), std::size_t{2} << 20);
    auto [whole, whole_held] = check_parse(shape.file);
    ASSERT_TRUE(whole) << whole.error().detail;
    EXPECT_LE(whole_held, HeldBytes::kBound);
    const std::vector<ObjectRef> pages = whole->page_list();
    ASSERT_EQ(pages.size(), shape.pages);
    for (int order = 0; order < 3; ++order) {
      SCOPED_TRACE(order);
      auto read = read_sparse(shape.file);
      ASSERT_TRUE(read) << read.error().detail;
      const ObjectStore& store = *read;
      ASSERT_TRUE(store.objects.lazy());
      EXPECT_LE(store.objects.work().bytes_kept, HeldBytes::kBound);
      ASSERT_EQ(store.page_list(), pages);
      std::vector<ObjectRef> walk = pages;
      if (order == 1) std::reverse(walk.begin(), walk.end());
      if (order == 2) std::shuffle(walk.begin(), walk.end(), std::mt19937(7));
      for (const ObjectRef page : walk) {
        const PdfValue* value = store.find(page);
        ASSERT_TRUE(value) << page.num;
        EXPECT_EQ(*value, *whole->find(page)) << page.num;
        // The content stream, its /Length read from where it is kept.
        const PdfValue* contents = store.object_dict(page)->get("Contents");
        const PdfValue* resolved = contents ? store.resolve(*contents) : nullptr;
        const PdfStream* stream = resolved ? resolved->as_stream() : nullptr;
        ASSERT_TRUE(stream) << page.num;
        auto data = decode_stream(*stream, 1 << 20);
        ASSERT_TRUE(data) << page.num;
        EXPECT_EQ(test::text(*data).substr(0, 6), "0 0 m ") << page.num;
        EXPECT_LE(store.objects.work().bytes_kept, HeldBytes::kBound) << page.num;
      }
      // Every object, as a save reads them.
      for (const auto& [ref, value] : store.objects) EXPECT_EQ(value, *whole->find(ref)) << ref.num;
      EXPECT_LE(store.objects.work().bytes_kept, HeldBytes::kBound);
    }
  }
}

// An open asked to stop at any of the places it asks stops there, asking
// nothing more; and no piece of work between two asks is large: the bytes
// decoded over the asks stay within a piece (1 MiB) a time.
TEST(DecompressionShapes, AnOpenNobodyWaitsForStops) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.what);
    int asked = 0;
    ParseOptions options;
    options.stopped = [&] { return ++asked < 0; };
    auto read = read_sparse(shape.file, options);
    ASSERT_TRUE(read);
    const std::uint64_t decoded = read->objects.work().bytes_decoded;
    EXPECT_LE(decoded, (static_cast<std::uint64_t>(asked) + 1) * ((std::uint64_t{1} << 20) + (64u << 10)));
    for (int stop_at = 1; stop_at <= asked; stop_at += std::max(1, asked / 5)) {
      SCOPED_TRACE(stop_at);
      int polls = 0;
      options.stopped = [&] { return ++polls >= stop_at; };
      auto stopped = read_sparse(shape.file, options);
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
      EXPECT_EQ(polls, stop_at);
    }
    // A tab closed while another thread opens: the open ends, cancelled
    // (a generous ceiling on the wait, no timing asserted).
    std::atomic<bool> closed{false};
    std::atomic<int> polls{0};
    options.stopped = [&] {
      ++polls;
      return closed.load();
    };
    auto opening = std::async(std::launch::async, [&] { return read_sparse(shape.file, options); });
    while (polls.load() == 0 && opening.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    closed = true;
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto result = opening.get();
    if (!result) {
      EXPECT_EQ(result.error().code, ErrorCode::cancelled);
    }
  }
}

// The check's whole parse stops when asked, wherever it is.
TEST(DecompressionShapes, TheChecksParseStopsWhenAsked) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.what);
    ParseOptions options;
    int polls = 0;
    options.stopped = [&] { return ++polls >= 2; };
    auto [stopped, held] = check_parse(shape.file, options);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
    EXPECT_LE(held, HeldBytes::kBound);
  }
}

}  // namespace
}  // namespace vl::pdf

namespace vl::pdf {
namespace {

// A stream decoded whole for a long member, then a member past its first
// 64 KiB read: the members before that still read as the whole parse reads
// them.
TEST(DecompressionShapes, MembersBeforeOneReadFirstStillRead) {
  const std::string file = padded_file(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
       {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"}},
      {{100, {{10, "<< /A 1 >>"}, {11, "(" + std::string(100000, 'x') + ")"}, {12, "<< /B 2 >>"}}, Pad::after, 0}});
  auto read = read_sparse(file);
  ASSERT_TRUE(read);
  auto whole = parse_document(test::bytes(file));
  ASSERT_TRUE(whole);
  const ObjectStore& store = *read;
  for (std::uint32_t num : {11u, 12u, 10u, 11u}) {
    const PdfValue* value = store.find(ObjectRef{num, 0});
    ASSERT_TRUE(value) << num;
    EXPECT_EQ(*value, *whole->find(ObjectRef{num, 0})) << num;
  }
}

}  // namespace
}  // namespace vl::pdf
