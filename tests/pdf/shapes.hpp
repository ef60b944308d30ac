// Files in the shapes other writers (and damage) produce, made byte by byte
// at test time: streams whose end of line and /Length disagree, lengths and
// encryption entries held as objects, page trees naming another generation,
// broken cross-reference data. Used by the object model's tests and the page
// library's, each judged by qpdf, pdftotext and mutool.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vl::pdf::shapes {

// A classic file: the header, objects in the order given, a table and a
// trailer. `bodies` map numbers to the text between "N 0 obj" and "endobj".
struct ClassicFile {
  std::string bytes;
  std::map<int, std::size_t> offsets;
  std::size_t xref = 0;
};

inline ClassicFile classic(const std::vector<std::pair<int, std::string>>& bodies, const std::string& trailer) {
  ClassicFile f;
  f.bytes = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  int highest = 0;
  for (const auto& [num, body] : bodies) {
    f.offsets[num] = f.bytes.size();
    f.bytes += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    highest = std::max(highest, num);
  }
  f.xref = f.bytes.size();
  f.bytes += "xref\n0 " + std::to_string(highest + 1) + "\n0000000000 65535 f \n";
  for (int n = 1; n <= highest; ++n) {
    char row[32];
    auto it = f.offsets.find(n);
    if (it == f.offsets.end())
      snprintf(row, sizeof row, "0000000000 65535 f \n");
    else
      snprintf(row, sizeof row, "%010zu 00000 n \n", it->second);
    f.bytes += row;
  }
  f.bytes += "trailer\n<< /Size " + std::to_string(highest + 1) + " " + trailer + " >>\nstartxref\n" +
             std::to_string(f.xref) + "\n%%EOF\n";
  return f;
}

// Object `num` alone in an uncompressed object stream: the stream's body.
inline std::string object_stream_of(int num, const std::string& body) {
  const std::string header = std::to_string(num) + " 0 ";
  return "<< /Type /ObjStm /N 1 /First " + std::to_string(header.size()) + " /Length " +
         std::to_string(header.size() + body.size()) + " >>\nstream\n" + header + body + "\nendstream";
}

// A file whose cross-reference data is a stream, object `xref_num` at the
// end (/W [1 4 2]): `bodies` written in the order given, each number of
// `members` listed as the first member of the object stream it maps to,
// and every other number up to `xref_num` as free.
inline std::string with_xref_stream(const std::vector<std::pair<int, std::string>>& bodies,
                                    const std::map<int, int>& members, int xref_num) {
  std::string bytes = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::map<int, std::size_t> at;
  for (const auto& [num, body] : bodies) {
    at[num] = bytes.size();
    bytes += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = bytes.size();
  std::string rows;
  auto row = [&](int type, std::uint64_t f2, int f3) {
    rows.push_back(static_cast<char>(type));
    for (int k = 3; k >= 0; --k) rows.push_back(static_cast<char>((f2 >> (8 * k)) & 0xFF));
    rows.push_back(static_cast<char>((f3 >> 8) & 0xFF));
    rows.push_back(static_cast<char>(f3 & 0xFF));
  };
  row(0, 0, 65535);
  for (int n = 1; n <= xref_num; ++n) {
    if (auto m = members.find(n); m != members.end()) row(2, static_cast<std::uint64_t>(m->second), 0);
    else if (n == xref_num) row(1, xref, 0);
    else if (auto a = at.find(n); a != at.end()) row(1, a->second, 0);
    else row(0, 0, 0);
  }
  bytes += std::to_string(xref_num) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref_num + 1) +
           " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return bytes;
}

inline std::string deflate(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

// An 8 x 8 grey image, Flate-compressed, whose compressed bytes end with
// `last` (found by varying one pixel), or with anything when none is given.
// The image is dark with a light diagonal, so losing or shifting a byte
// changes what is drawn, or stops it from decoding.
inline std::string image_data_ending(std::optional<unsigned char> last) {
  for (int v = 0; v < 65536; ++v) {
    std::string pixels(64, '\x20');
    for (int i = 0; i < 8; ++i) pixels[static_cast<std::size_t>(i * 9)] = '\xF0';
    pixels[63] = static_cast<char>(v & 0xFF);
    pixels[62] = static_cast<char>(v >> 8);
    std::string data = deflate(pixels);
    if (!last || static_cast<unsigned char>(data.back()) == *last) return data;
  }
  return {};
}

inline const char* kImageDict = "/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
                                "/BitsPerComponent 8 /Filter /FlateDecode";

// The objects of a one-page document that draws image 5 over most of the
// page and writes "Alpha": 1 catalog, 2 pages, 3 page, 4 content, 6 font.
inline std::vector<std::pair<int, std::string>> page_with_image(const std::string& image_object) {
  const std::string content = "q 160 0 0 160 20 20 cm /Im1 Do Q BT /F1 12 Tf 20 185 Td (Alpha) Tj ET";
  return {
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
          "/Resources << /XObject << /Im1 5 0 R >> /Font << /F1 6 0 R >> >> >>"},
      {4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"},
      {5, image_object},
      {6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
  };
}

struct Shape {
  const char* what;
  std::string bytes;
  int stream = 0;            // the object whose raw stream data is in question, or 0
  std::string password;      // to open it, when encrypted
};

// Streams whose end of line and /Length other readers agree on and the
// model once read a byte off.
inline std::vector<Shape> stream_shapes() {
  std::vector<Shape> out;
  const std::string lf = image_data_ending('\n');
  const std::string cr = image_data_ending('\r');
  const std::string any = image_data_ending(std::nullopt);
  auto image = [](const std::string& length, const std::string& between, const std::string& data,
                  const std::string& before_end) {
    return std::string("<< ") + kImageDict + " /Length " + length + " >>\nstream" + between + data + before_end +
           "endstream";
  };
  out.push_back({"stream CR LF, Length counting the end of line before endstream",
                 classic(page_with_image(image(std::to_string(any.size() + 1), "\r\n", any, "\n")),
                         "/Root 1 0 R").bytes,
                 5});
  out.push_back({"stream CR LF, data ending in LF directly before endstream",
                 classic(page_with_image(image(std::to_string(lf.size()), "\r\n", lf, "")), "/Root 1 0 R").bytes, 5});
  out.push_back({"stream CR LF, data ending in CR, CR LF before endstream",
                 classic(page_with_image(image(std::to_string(cr.size()), "\r\n", cr, "\r\n")), "/Root 1 0 R").bytes,
                 5});
  out.push_back({"spaces after the stream keyword",
                 classic(page_with_image(image(std::to_string(any.size()), "  \r\n", any, "\n")), "/Root 1 0 R").bytes,
                 5});
  out.push_back({"stream and a bare CR",
                 classic(page_with_image(image(std::to_string(any.size()), "\r", any, "\n")), "/Root 1 0 R").bytes, 5});
  {
    // The image's /Length is object 7, held in object stream 8; the data
    // ends in CR. A cross-reference stream (9) lists them.
    auto objects = page_with_image(image("7 0 R", "\r\n", cr, "\n"));
    objects.push_back({8, object_stream_of(7, std::to_string(cr.size()))});
    const std::string bytes = with_xref_stream(objects, {{7, 8}}, 9);
    out.push_back({"Length held in an object stream, data ending in CR", bytes, 5});
  }
  return out;
}

// The page tree names each page with generation 1 where the file holds
// "N 0 obj" (a common writer slip): three pages, Alpha, Bravo, Charlie.
inline std::string kids_with_other_generation() {
  std::vector<std::pair<int, std::string>> objects{
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 1 R 5 1 R 7 1 R] /Count 3 /MediaBox [0 0 200 100] >>"},
      {9, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
  };
  const char* words[] = {"Alpha", "Bravo", "Charlie"};
  for (int i = 0; i < 3; ++i) {
    const std::string content = std::string("0.5 g 10 10 180 80 re f 0 g BT /F1 12 Tf 20 50 Td (") + words[i] + ") Tj ET";
    objects.push_back({3 + 2 * i, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 9 0 R >> >> /Contents " +
                                      std::to_string(4 + 2 * i) + " 0 R >>"});
    objects.push_back({4 + 2 * i, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                                      "\nendstream"});
  }
  return classic(objects, "/Root 1 0 R").bytes;
}

// Streams of content whose /Type names file structure (/ObjStm, /XRef),
// where no cross-reference data names them as such: other readers draw
// them. Each page writes "Alpha" and draws form 5, a black square over
// most of the page. Among them a file whose cross-reference stream and
// object stream are real, beside a form and a content stream that copy
// their dictionaries.
inline std::vector<Shape> typed_stream_shapes() {
  std::vector<Shape> out;
  const std::string square = "0 g 0 0 1 1 re f";
  auto form = [&](const std::string& type) {
    return "<< /Type /" + type + " /Subtype /Form /BBox [0 0 1 1] /Length " + std::to_string(square.size()) +
           " >>\nstream\n" + square + "\nendstream";
  };
  auto retyped_content = [](std::vector<std::pair<int, std::string>> objects, const std::string& type) {
    objects[3].second.replace(objects[3].second.find("<< "), 3, "<< /Type /" + type + " ");
    return objects;
  };
  out.push_back({"a form calling itself an object stream",
                 classic(page_with_image(form("ObjStm")), "/Root 1 0 R").bytes, 5});
  out.push_back({"a form calling itself a cross-reference stream",
                 classic(page_with_image(form("XRef")), "/Root 1 0 R").bytes, 5});
  out.push_back({"page content calling itself a cross-reference stream",
                 classic(retyped_content(page_with_image(form("XObject")), "XRef"), "/Root 1 0 R").bytes, 4});
  {
    // The font (6) in object stream 8, a cross-reference stream (9) at the
    // end; the form says /ObjStm with /N and /First, the content /XRef with
    // /W and /Size, and neither is named so.
    auto objects = retyped_content(page_with_image(form("ObjStm /N 1 /First 0")), "XRef /W [1 4 2] /Size 10");
    const std::string font = objects[5].second;
    objects.erase(objects.begin() + 5);
    objects.push_back({8, object_stream_of(6, font)});
    const std::string bytes = with_xref_stream(objects, {{6, 8}}, 9);
    out.push_back({"typed form and content beside a real object stream and cross-reference stream", bytes, 5});
  }
  return out;
}

// Cross-reference data that does not hold: a table whose offsets all point
// a few bytes off (line ends changed after it was written), a table that
// lists the image as free, and a startxref that names nothing.
inline std::vector<Shape> damaged_shapes() {
  std::vector<Shape> out;
  const std::string data = image_data_ending(std::nullopt);
  const std::string image =
      std::string("<< ") + kImageDict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  ClassicFile f = classic(page_with_image(image), "/Root 1 0 R");
  {
    std::string shifted = f.bytes;
    shifted.insert(f.offsets[1], "\n\n\n");  // every offset after the first object is 3 bytes short
    out.push_back({"every offset a few bytes off", shifted, 5});
  }
  {
    std::string freed = f.bytes;
    char row[32];
    snprintf(row, sizeof row, "%010zu 00000 n ", f.offsets[5]);
    const std::size_t at = freed.find(row, f.xref);
    freed.replace(at, 19, "0000000000 00001 f ");
    // And one offset out of the file, so that the table is known damaged.
    snprintf(row, sizeof row, "%010zu 00000 n ", f.offsets[6]);
    freed.replace(freed.find(row, f.xref), 19, "9999999999 00000 n ");
    out.push_back({"the image listed as free in a damaged table", freed, 5});
  }
  {
    std::string lost = f.bytes;
    const std::size_t sx = lost.rfind("startxref\n") + 10;
    lost.replace(sx, lost.find('\n', sx) - sx, "999999");
    out.push_back({"startxref naming nothing", lost, 5});
  }
  return out;
}

// An AES-128 file whose /CF, the filter in it, the key /Length and, with
// `indirect_id`, the trailer's /ID are objects of their own (an update
// appended to qpdf's encrypted file names them); with `indirect_filters`
// its /StmF and /StrF too. MuPDF and poppler read all of them; qpdf does
// not take an /ID held as an object.
inline std::string with_indirect_encryption_entries(const std::string& encrypted, bool indirect_id = true,
                                                    bool indirect_filters = false) {
  std::string out = encrypted;
  const std::size_t trailer_at = out.rfind("trailer");
  const std::string trailer = out.substr(trailer_at, out.find("startxref", trailer_at) - trailer_at);
  auto entry = [&](const std::string& key) {
    const std::size_t at = trailer.find(key) + key.size();
    std::size_t end = at;
    if (trailer[at + 1] == '[') end = trailer.find(']', at) + 1;
    else end = trailer.find(" R", at) + 2;
    return trailer.substr(at, end - at);
  };
  const std::string root = entry("/Root"), encrypt = entry("/Encrypt"), id = entry("/ID");
  const int encrypt_num = std::stoi(encrypt);
  // The dictionary, rewritten in place at its own length.
  const std::string header = std::to_string(encrypt_num) + " 0 obj";
  const std::size_t dict_at = out.find("<<", out.find(header));
  const std::size_t dict_end = out.find("endobj", dict_at);
  std::string dict = out.substr(dict_at, dict_end - dict_at);
  const std::size_t cf = dict.find("/CF <<");
  const std::size_t cf_end = dict.find(">> >>", cf) + 5;
  const std::string filter = dict.substr(dict.find("<<", cf + 6), dict.find(">>", cf + 6) + 2 - dict.find("<<", cf + 6));
  dict.replace(cf, cf_end - cf, "/CF 97 0 R");
  const std::size_t length = dict.find("/Length 128");
  dict.replace(length, 11, "/Length 98 0 R");
  if (indirect_filters)
    for (const char* key : {"/StmF /StdCF", "/StrF /StdCF"}) {
      const std::size_t named = dict.find(key);
      if (named != std::string::npos) dict.replace(named, 12, std::string(key, 6) + (key[4] == 'm' ? "94" : "95") + " 0 R");
    }
  const std::size_t close = dict.rfind(">>");
  const std::size_t padding = out.substr(dict_at, dict_end - dict_at).size() - dict.size();
  dict.insert(close, std::string(padding, ' '));
  out.replace(dict_at, dict.size(), dict);
  // The update: 94 and 95 the filters' names, 96 the filter, 97 /CF, 98
  // the length, 99 the /ID array.
  const std::size_t prev = std::stoul(out.substr(out.rfind("startxref") + 10));
  std::map<int, std::size_t> at;
  auto add = [&](int num, const std::string& body) {
    at[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(94, "/StdCF");
  add(95, "/StdCF");
  add(96, filter);
  add(97, "<< /StdCF 96 0 R >>");
  add(98, "128");
  add(99, id);
  const std::size_t xref = out.size();
  out += "xref\n0 1\n0000000000 65535 f \n94 6\n";
  for (int n = 94; n <= 99; ++n) {
    char row[32];
    snprintf(row, sizeof row, "%010zu 00000 n \n", at[n]);
    out += row;
  }
  out += "trailer\n<< /Size 100 /Root" + root + " /Encrypt" + encrypt + " /ID " + (indirect_id ? "99 0 R" : id) +
         " /Prev " + std::to_string(prev) +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A page whose cross-reference stream (10) names object `container` as
// the object stream holding object 9, which no stream holds; with 0, none.
// The font (6) sits in a real object stream (8). The page writes "Alpha"
// and draws form 5, a black square over most of the page. Where the
// object named cannot be an object stream (no /N and /First: the page's
// content 4, the page 3, the plain object 7), qpdf, poppler and MuPDF show
// the page and read 9 as null.
inline std::string with_container_named(int container) {
  const std::string square = "0 g 0 0 1 1 re f";
  auto objects = page_with_image("<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Length " +
                                 std::to_string(square.size()) + " >>\nstream\n" + square + "\nendstream");
  const std::string font = objects[5].second;
  objects.erase(objects.begin() + 5);
  objects.push_back({7, "(plain)"});
  objects.push_back({8, object_stream_of(6, font)});
  std::map<int, int> members{{6, 8}};
  if (container != 0) members[9] = container;
  return with_xref_stream(objects, members, 10);
}

inline std::vector<Shape> container_shapes() {
  return {{"the page's content named as an object stream", with_container_named(4), 4},
          {"the page named as an object stream", with_container_named(3), 4},
          {"a plain object named as an object stream", with_container_named(7), 4},
          {"only a real object stream named", with_container_named(0), 4}};
}

// A file whose objects stand in object streams, its cross-reference data a
// stream: `direct` objects in the file, then each object stream with its
// members (written as /N says, all members when `n` is negative; its
// header lists every member all the same), then the cross-reference
// stream, which places each member in its stream and, past those,
// `listed` (number, stream, index) as a writer may list them.
struct ObjStm {
  int num = 0;
  std::vector<std::pair<int, std::string>> members;
  std::string extra;  // more entries of its dictionary
  int n = -1;
  // Where not empty, the order the members' bodies stand in the data (the
  // header lists them in the order of `members`, each at its place).
  std::vector<std::size_t> layout;
};
struct XrefStreamFile {
  std::string bytes;
  std::size_t decoded = 0;  // the bytes of every object stream decoded
};
inline XrefStreamFile xref_stream_file(const std::vector<std::pair<int, std::string>>& direct,
                                const std::vector<ObjStm>& streams,
                                const std::vector<std::array<int, 3>>& listed = {}) {
  XrefStreamFile f;
  std::string& out = f.bytes;
  out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::map<int, std::array<std::uint64_t, 3>> rows;  // number: type, field 2, field 3
  for (const auto& [num, body] : direct) {
    rows[num] = {1, out.size(), 0};
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  for (const ObjStm& s : streams) {
    std::string head, data;
    std::vector<std::size_t> place(s.members.size());
    for (std::size_t j = 0; j < s.members.size(); ++j) {
      const std::size_t i = s.layout.empty() ? j : s.layout[j];
      place[i] = data.size();
      data += s.members[i].second + "\n";
    }
    for (std::size_t i = 0; i < s.members.size(); ++i) {
      head += std::to_string(s.members[i].first) + " " + std::to_string(place[i]) + " ";
      rows[s.members[i].first] = {2, static_cast<std::uint64_t>(s.num), i};
    }
    const std::string plain = head + data;
    f.decoded += plain.size();
    const std::string packed = deflate(plain);
    rows[s.num] = {1, out.size(), 0};
    out += std::to_string(s.num) + " 0 obj\n<< /Type /ObjStm /N " +
           std::to_string(s.n < 0 ? s.members.size() : static_cast<std::size_t>(s.n)) + " /First " +
           std::to_string(head.size()) + " /Filter /FlateDecode /Length " + std::to_string(packed.size()) + " " +
           s.extra + " >>\nstream\n" + packed + "\nendstream\nendobj\n";
  }
  for (const auto& [num, stream, index] : listed)
    rows[num] = {2, static_cast<std::uint64_t>(stream), static_cast<std::uint64_t>(index)};
  const int xref_num = (rows.empty() ? 0 : rows.rbegin()->first) + 1;
  rows[xref_num] = {1, out.size(), 0};
  // An index past 65,535 (a stream of more members) takes four bytes.
  std::uint64_t most_index = 0;
  for (const auto& [num, row] : rows) most_index = std::max(most_index, row[0] == 2 ? row[2] : 0);
  const int index_bytes = most_index > 0xFFFF ? 4 : 2;
  std::string table;
  for (int n = 0; n <= xref_num; ++n) {
    auto it = rows.find(n);
    const std::array<std::uint64_t, 3> row = it == rows.end() ? std::array<std::uint64_t, 3>{0, 0, 0} : it->second;
    table += static_cast<char>(row[0]);
    for (int shift = 24; shift >= 0; shift -= 8) table += static_cast<char>((row[1] >> shift) & 0xFF);
    for (int shift = 8 * (index_bytes - 1); shift >= 0; shift -= 8) table += static_cast<char>((row[2] >> shift) & 0xFF);
  }
  out += std::to_string(xref_num) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref_num + 1) + " /W [1 4 " +
         std::to_string(index_bytes) + "] /Root 1 0 R /Length " + std::to_string(table.size()) + " >>\nstream\n" + table +
         "\nendstream\nendobj\nstartxref\n" + std::to_string(rows[xref_num][1]) + "\n%%EOF\n";
  return f;
}

// One page, and one Flate object stream of `members` dictionaries of about
// `size` bytes each, numbered from 10, which the catalog lists (so that
// qpdf keeps them). `random`: padding of random letters (a stream whose
// spans do not fit a bound), not runs of one letter. `mixed`: every eighth
// member `size` bytes long, the others 20. `out_of_place`: the members'
// bodies stand in the data in an order of their own, which the header's
// offsets follow.
struct MembersFile {
  int members = 0;
  std::size_t size = 0;
  bool random = false;
  bool mixed = false;
  bool out_of_place = false;
};
inline XrefStreamFile members_file(const MembersFile& c) {
  std::string listed = "[";
  for (int i = 0; i < c.members; ++i) listed += std::to_string(10 + i) + " 0 R ";
  ObjStm stream{5, {}, "", -1, {}};
  std::mt19937 letters(static_cast<unsigned>(c.members));
  for (int i = 0; i < c.members; ++i) {
    std::string body = "<< /I " + std::to_string(i) + " /Pad (";
    const std::size_t size = c.mixed && i % 8 != 0 ? 20 : c.size;
    const std::size_t pad = size > body.size() + 4 ? size - body.size() - 4 : 0;
    for (std::size_t k = 0; k < pad; ++k)
      body += static_cast<char>('a' + (c.random ? letters() % 26 : (i + k / 7) % 26));
    stream.members.emplace_back(10 + i, body + ") >>");
  }
  if (c.out_of_place) {
    stream.layout.resize(static_cast<std::size_t>(c.members));
    for (std::size_t j = 0; j < stream.layout.size(); ++j) stream.layout[j] = j;
    std::shuffle(stream.layout.begin(), stream.layout.end(), letters);
  }
  return xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R /Members 4 0 R >>"},
                           {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                           {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"},
                           {4, listed + "]"}},
                          {stream});
}

}  // namespace vl::pdf::shapes
