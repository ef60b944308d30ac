// A file's objects read the same whatever was read before them: every PDF
// of the test data and the fuzz corpora, read lazily in number order, in
// reverse, in page order (each page and what it names first, as the viewer
// asks), and whole, gives each object one value. Streams whose data runs
// past the next object, read before or after it, are among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <unordered_set>

#include "core/pdf/byte_source.hpp"
#include "tests/pdf/helpers.hpp"
#include "tests/pdf/page_entries.hpp"
#include "tests/pdf/shapes.hpp"

namespace vl::pdf {
namespace {

using test::quote;
using test::run;

// Objects 6 to 8 are streams each holding the next one's header, their
// Lengths all ending before one "endstream"; the page content (9) runs past
// the object after it to an "endstream" at the end of the file. Read in
// number order, 6 and 7 come before the content; read from the page, after.
std::string streams_past_the_next_object() {
  const std::string padding(2000, 'p');
  const std::string eight = "<< /Length " + std::to_string(padding.size()) + " >>\nstream\n" + padding;
  const std::string seven_data = "8 0 obj\n" + eight;
  const std::string seven = "<< /Length " + std::to_string(seven_data.size()) + " >>\nstream\n" + seven_data;
  const std::string six_data = "7 0 obj\n" + seven;
  const std::string six = "<< /Length " + std::to_string(six_data.size()) + " >>\nstream\n" + six_data;
  const std::string text = "BT /F1 12 Tf 10 10 Td (Alpha) Tj ET\n";
  const std::string later = "0 0 1 rg 0 0 100 100 re f\n";
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::map<int, std::size_t> at;
  auto add = [&](int num, const std::string& body) {
    at[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body;
  };
  add(1, "<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n");
  add(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 9 0 R >>\nendobj\n");
  // The content's data: its text, object 5, and the fill after it.
  const std::size_t content_data = out.size() + std::string("9 0 obj\n<< /Length 0000000000 >>\nstream\n").size();
  add(9, "<< /Length 0000000000 >>\nstream\n" + text + "endobj\n");
  add(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Note (" + std::string(3000, 'n') + ") >>\nendobj\n");
  out += later;
  const std::string length = std::to_string(out.size() - content_data);
  out.replace(at[9] + std::string("9 0 obj\n<< /Length ").size() + 10 - length.size(), length.size(), length);
  out += "endstream\nendobj\n";
  add(6, six + "\nendstream\nendobj\n");
  at[7] = at[6] + std::string("6 0 obj\n").size() + six.size() - six_data.size();
  at[8] = at[7] + std::string("7 0 obj\n").size() + seven.size() - seven_data.size();
  const std::size_t xref = out.size();
  out += "xref\n0 10\n0000000000 65535 f \n";
  for (int n = 1; n <= 9; ++n) {
    char row[32];
    if (at.count(n))
      std::snprintf(row, sizeof row, "%010zu 00000 n \n", at[n]);
    else
      std::snprintf(row, sizeof row, "0000000000 65535 f \n");
    out += row;
  }
  return out + "trailer\n<< /Size 10 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// A page content whose /Length ends 10,000 bytes before "endstream": bytes
// that are no white space, then white space. A reader of the file's bytes
// takes the data to "endstream"; so must one that kept only the ends of
// that run in memory.
std::string bytes_hidden_after_the_data() {
  const std::string data = "BT /F1 12 Tf 10 10 Td (Alpha) Tj ET\n" + std::string(100000, ' ');
  return shapes::classic({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                          {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                          {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>"},
                          {4, "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                                  std::string(5000, 'x') + std::string(5000, ' ') + "\nendstream"}},
                         "/Root 1 0 R")
      .bytes;
}

// Every PDF of the test data and the fuzz corpora, the layouts qpdf writes
// of the system's PDFs (object streams, encrypted with AES and RC4) and the
// shapes made at test time.
// Two revisions, each with a table of rows enough that a reading on demand
// sets most of them aside: the first's lies between objects of the first
// revision and the second's, some of which replace the first's.
std::string tables_between_revisions() {
  auto objects = shapes::page_with_image(
      "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
      "/Length 1 >>\nstream\nx\nendstream");
  for (int n = 10; n < 2010; ++n) objects.push_back({n, "<< /Old " + std::to_string(n) + " >>"});
  const shapes::ClassicFile f = shapes::classic(objects, "/Root 1 0 R");
  std::string bytes = f.bytes;
  const std::size_t xref_at = bytes.size() + 400 * 40 + 1000 * 40;
  std::string rows;
  auto add = [&](int first, int end, const char* key) {
    rows += std::to_string(first) + " " + std::to_string(end - first) + "\n";
    for (int n = first; n < end; ++n) {
      char row[32];
      snprintf(row, sizeof row, "%010zu 00000 n \n", bytes.size());
      rows += row;
      const std::string text = std::to_string(n) + " 0 obj\n<< /" + key + " " + std::to_string(n) + " >>\nendobj\n";
      bytes += text + std::string(40 - text.size(), '\n');  // 40 bytes an object
    }
  };
  add(10, 410, "New");
  add(2010, 3010, "Add");
  if (bytes.size() != xref_at) return {};
  bytes += "xref\n" + rows + "trailer\n<< /Size 3010 /Root 1 0 R /Prev " + std::to_string(f.xref) +
           " >>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
  return bytes;
}

std::vector<std::pair<std::string, Bytes>> every_file(const test::TempDir& dir) {
  std::vector<std::pair<std::string, Bytes>> out;
  int made = 0;
  for (const char* p : {"/usr/share/doc/libtasn1-doc/libtasn1.pdf",
                        "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"}) {
    if (!std::filesystem::exists(p)) continue;
    out.emplace_back(p, test::read_file(p));
    for (const char* args : {"--object-streams=generate", "--encrypt '' owner 256 --",
                             "--allow-weak-crypto --encrypt '' owner 128 --use-aes=n --"}) {
      const auto copy = dir / ("layout-" + std::to_string(made++) + ".pdf");
      if (run(std::string("qpdf ") + args + " " + quote(p) + " " + quote(copy)).status == 0)
        out.emplace_back(std::string(p) + " " + args, test::read_file(copy));
    }
  }
  const std::filesystem::path corpora = std::filesystem::path(VL_SOURCE_DIR) / "fuzz/corpus";
  std::vector<std::filesystem::path> files;
  for (const auto& folder : std::filesystem::directory_iterator(corpora))
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    Bytes bytes = test::read_file(file);
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 1024));
    if (head.find("%PDF-") != std::string_view::npos) out.emplace_back(file.string(), std::move(bytes));
  }
  std::vector<shapes::Shape> made_shapes = shapes::stream_shapes();
  for (shapes::Shape& s : shapes::damaged_shapes()) made_shapes.push_back(std::move(s));
  for (shapes::Shape& s : shapes::typed_stream_shapes()) made_shapes.push_back(std::move(s));
  for (shapes::Shape& s : shapes::container_shapes()) made_shapes.push_back(std::move(s));
  for (const shapes::Shape& s : made_shapes) out.emplace_back(s.what, test::bytes(s.bytes));
  out.emplace_back("kids naming another generation", test::bytes(shapes::kids_with_other_generation()));
  out.emplace_back("streams past the next object", test::bytes(streams_past_the_next_object()));
  out.emplace_back("bytes hidden after the data", test::bytes(bytes_hidden_after_the_data()));
  out.emplace_back("tables between revisions", test::bytes(tables_between_revisions()));
  return out;
}

// A store of `file` as the viewer opens it (lazily where the
// cross-reference data reads as it stands, from an image of the file read
// in as it is read); with `read_first`, from an image read whole first.
std::optional<ObjectStore> open_as_viewer(const Bytes& file, bool read_first = false) {
  auto image = read_first ? SparseImage::read(std::make_shared<test::BytesSource>(file))
                          : SparseImage::on_demand(std::make_shared<test::BytesSource>(file));
  if (!image) return std::nullopt;
  auto store = parse_sparse_image(std::make_shared<SparseImage>(std::move(*image)));
  if (!store) return std::nullopt;
  return std::move(*store);
}

// A value as written, shortened to its size and a hash when long.
std::string written(const PdfValue& value) {
  Bytes out;
  write_object(value, out);
  std::string text(out.begin(), out.end());
  if (text.size() <= 160) return text;
  return std::to_string(text.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(text));
}

// An object's value as a text that says everything the comparison needs:
// a stream's dictionary, where its data lies and the data itself, wherever
// it is held.
std::string value_of(const PdfValue* value) {
  if (!value) return "missing";
  const PdfStream* s = value->as_stream();
  if (!s) return written(*value);
  Bytes data;
  if (s->held()) {
    const ByteView b = s->bytes();
    data.assign(b.begin(), b.end());
  } else if (auto read = s->read_data()) {
    data = std::move(*read);
  }
  return "stream " + written(PdfValue(s->dict)) + " at " + std::to_string(s->data_offset.value_or(0)) +
         " data " + std::to_string(data.size()) + " " +
         std::to_string(std::hash<std::string_view>()(
             std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
}

using Readings = std::map<ObjectRef, std::string>;

Readings read_in_order(const ObjectStore& store, const std::vector<ObjectRef>& order) {
  Readings out;
  for (const ObjectRef& ref : order) out.emplace(ref, value_of(store.find(ref)));
  return out;
}

// The objects read otherwise, each with its two readings.
std::string differences(const Readings& a, const Readings& b) {
  std::string out;
  for (const auto& [ref, value] : a) {
    auto other = b.find(ref);
    const std::string theirs = other == b.end() ? "not read" : other->second;
    if (theirs != value)
      out += std::to_string(ref.num) + " " + std::to_string(ref.gen) + ": " + value + " | " + theirs + "\n";
  }
  return out;
}

std::vector<ObjectRef> listed(const ObjectStore& store) {
  std::vector<ObjectRef> refs;
  store.objects.for_each_listed([&](ObjectRef ref) { refs.push_back(ref); });
  return refs;
}

// Each page and every object it names, depth first, then the rest: the
// objects of `all`, in the order the walk read them.
std::vector<ObjectRef> page_order(const ObjectStore& store, const std::vector<ObjectRef>& all) {
  std::vector<ObjectRef> order;
  std::set<ObjectRef> seen;
  const std::set<ObjectRef> of_all(all.begin(), all.end());
  std::function<void(const PdfValue&, int)> walk = [&](const PdfValue& v, int depth) {
    if (depth > 64 || seen.size() > 100000) return;
    if (const ObjectRef* r = v.as_ref()) {
      if (!seen.insert(*r).second) return;
      if (of_all.count(*r)) order.push_back(*r);
      if (const PdfValue* target = store.find(*r)) walk(*target, depth + 1);
    } else if (const PdfArray* a = v.as_array()) {
      for (const PdfValue& e : *a) walk(e, depth + 1);
    } else if (const PdfDict* d = v.dict_or_stream_dict()) {
      for (const auto& [key, e] : *d)
        if (key != "Parent") walk(e, depth + 1);
    }
  };
  for (const ObjectRef& page : store.page_list()) walk(PdfValue(page), 0);
  for (const ObjectRef& ref : all)
    if (seen.insert(ref).second) order.push_back(ref);
  return order;
}

TEST(ReadOrder, EveryObjectReadsTheSameInAnyOrderAndWhole) {
  test::TempDir dir;
  const auto files = every_file(dir);
  ASSERT_GT(files.size(), 100u);
  std::size_t lazily = 0, with_entries = 0;
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    auto whole = parse_document(file);
    auto first = open_as_viewer(file);
    ASSERT_EQ(whole.has_value(), first.has_value()) << (whole ? "" : whole.error().detail);
    if (!whole) continue;
    lazily += first->objects.lazy();
    // What the open kept of each page for its size, before anything else
    // is read: the whole parse's values.
    bool entries = false;
    for (const ObjectRef& ref : first->page_list())
      if (const std::optional<ObjectTable::PageEntries> e = first->objects.page_entries(ref)) {
        entries = true;
        const PdfDict* page = whole->object_dict(ref);
        ASSERT_NE(page, nullptr) << ref.num;
        expect_entries_as_read(*e, *page, ref);
      }
    with_entries += entries;
    std::vector<ObjectRef> all = listed(*first);
    for (const auto& [ref, value] : whole->objects)
      if (std::find(all.begin(), all.end(), ref) == all.end()) all.push_back(ref);
    std::sort(all.begin(), all.end());
    std::vector<ObjectRef> reverse(all.rbegin(), all.rend());

    const Readings in_number_order = read_in_order(*first, all);
    auto second = open_as_viewer(file);
    ASSERT_TRUE(second);
    const Readings in_reverse = read_in_order(*second, reverse);
    auto third = open_as_viewer(file);
    ASSERT_TRUE(third);
    const Readings by_page = read_in_order(*third, page_order(*third, all));
    Readings as_whole;
    for (const ObjectRef& ref : all) as_whole.emplace(ref, value_of(whole->find(ref)));
    auto from_whole_image = open_as_viewer(file, true);
    ASSERT_TRUE(from_whole_image);
    const Readings image_read_first = read_in_order(*from_whole_image, all);

    EXPECT_EQ(differences(in_reverse, in_number_order), "") << "in reverse";
    EXPECT_EQ(differences(by_page, in_number_order), "") << "by page";
    EXPECT_EQ(differences(as_whole, in_number_order), "") << "whole";
    EXPECT_EQ(differences(image_read_first, in_number_order), "") << "image read first";
  }
  // Most files are read lazily, so that the orders differ at all.
  EXPECT_GT(lazily, files.size() / 2);
  EXPECT_GT(with_entries, files.size() / 2);
}

// 80 streams, each holding the next one's header, whose Lengths all end
// before one "endstream" after 1 MiB: read whole, each would be a copy of
// the rest of the file, so the whole parse fails past 64 MiB of them, where
// it would otherwise have copied 80 MiB; read lazily, each is a view of the
// file, whole.
TEST(ReadOrder, OverlappingStreamsPastTheirLimitFailAWholeParse) {
  constexpr int first = 4, last = 83;
  const std::size_t padding = 1u << 20;
  auto head = [](int num, std::size_t length) {
    return std::to_string(num) + " 0 obj\n<< /Length " + std::to_string(length) + " >>\nstream\n";
  };
  std::map<int, std::size_t> length;
  length[last] = padding;
  for (int num = last - 1; num >= first; --num) length[num] = head(num + 1, length[num + 1]).size() + length[num + 1];
  std::string out = "%PDF-1.7\n";
  std::map<int, std::size_t> at;
  auto add = [&](int num, const std::string& body) {
    at[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(1, "<< /Type /Catalog /Pages 2 0 R >>");
  add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  add(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
  for (int num = first; num <= last; ++num) {
    at[num] = out.size();
    out += head(num, length[num]);
  }
  out += std::string(padding, 'p') + "\nendstream\nendobj\n";
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(last + 1) + "\n0000000000 65535 f \n";
  for (int n = 1; n <= last; ++n) {
    char row[32];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", at[n]);
    out += row;
  }
  out += "trailer\n<< /Size " + std::to_string(last + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  const Bytes file = test::bytes(out);

  auto whole = parse_document(file);
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().detail.find("overlapping"), std::string::npos) << whole.error().detail;
  auto lazy = open_as_viewer(file);
  ASSERT_TRUE(lazy);
  ASSERT_TRUE(lazy->objects.lazy());
  for (int num : {first, last}) {
    const PdfValue* value = lazy->find(ObjectRef{static_cast<std::uint32_t>(num), 0});
    ASSERT_TRUE(value && value->as_stream()) << num;
    EXPECT_EQ(value->as_stream()->data_size(), length[num]) << num;
  }
}

}  // namespace
}  // namespace vl::pdf
