// One image made smaller: decoded, reduced when the drawn size allows it,
// encoded again (JPEG, or zlib for pictures of few colours) with its soft
// mask, and kept only when it saves at least a tenth of the bytes.
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/compress/compress.hpp"

namespace vl::compress {

using pdf::PdfDict;
using pdf::PdfValue;

namespace {

inline constexpr std::uint64_t largest_image_pixels = 150'000'000;
inline constexpr std::size_t few_colours_limit = 256;
inline constexpr double jpeg_factor = 1.5;
inline constexpr double few_colours_factor = 2.0;
inline constexpr double keep_threshold = 0.9;

bool is_int(const PdfValue* v, std::int64_t expected) { return v && v->as_int() && *v->as_int() == expected; }

std::optional<std::int64_t> positive_int(const PdfDict& d, std::string_view key) {
  const PdfValue* v = d.get(key);
  if (!v || !v->as_int() || *v->as_int() <= 0) return std::nullopt;
  return *v->as_int();
}

FilterKind kind_of_name(const std::string& name) {
  if (name == "FlateDecode") return FilterKind::flate;
  if (name == "DCTDecode") return FilterKind::dct;
  return FilterKind::unsupported;
}

// How the rows of a None or Flate image are stored: the predictor of its
// /DecodeParms (1 none, 2 TIFF, 10 to 15 PNG), or nothing when the image is
// left as it is.
std::optional<std::int64_t> row_predictor(const pdf::PdfStream& stream, std::uint64_t w, int c) {
  const PdfValue* parms = stream.dict.get("DecodeParms");
  // An abbreviated /DP the checks below do not see would change the bytes.
  if (!parms && stream.dict.has("DP")) return std::nullopt;
  if (!parms) return 1;
  const PdfDict* d = parms->as_dict();
  if (!d) return std::nullopt;
  std::int64_t predictor = 1;
  if (const PdfValue* p = d->get("Predictor")) {
    if (!p->as_int()) return std::nullopt;
    predictor = *p->as_int();
  }
  if (predictor == 1) return 1;
  auto int_or = [&](std::string_view key, std::int64_t fallback) -> std::optional<std::int64_t> {
    const PdfValue* v = d->get(key);
    if (!v) return fallback;
    if (!v->as_int()) return std::nullopt;
    return *v->as_int();
  };
  auto colors = int_or("Colors", 1);
  auto columns = int_or("Columns", 1);
  if (!colors || *colors != c || !columns || *columns != static_cast<std::int64_t>(w)) return std::nullopt;
  if (d->has("BitsPerComponent") && !is_int(d->get("BitsPerComponent"), 8)) return std::nullopt;
  if (predictor != 2 && (predictor < 10 || predictor > 15)) return std::nullopt;
  if (w > (1u << 24)) return std::nullopt;
  return predictor;
}

// Inflates the rows one at a time, undoing the predictor as they come. The
// data must give exactly h rows and nothing after them, as a whole decode
// checked by its size.
RowsEnd flate_rows(pdf::ByteView data, std::size_t row_bytes, std::uint64_t h, std::size_t bpp,
                   std::int64_t predictor, const RowVisitor& visit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return RowsEnd::failed;
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
  const bool png = predictor >= 10;
  const std::size_t stored = row_bytes + (png ? 1 : 0);
  std::vector<std::uint8_t> line(stored), previous(png ? row_bytes : 0, 0);
  auto fill = [&](std::uint8_t* at, std::size_t size) {
    z.next_out = at;
    z.avail_out = static_cast<uInt>(size);
    while (z.avail_out > 0) {
      const uInt before = z.avail_out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END || (rc != Z_OK && z.avail_out == before)) break;
    }
    return z.avail_out == 0;
  };
  for (std::uint64_t y = 0; y < h; ++y) {
    if (!fill(line.data(), stored)) return RowsEnd::failed;
    std::uint8_t* row = line.data() + (png ? 1 : 0);
    if (predictor == 2) {
      for (std::size_t i = bpp; i < row_bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
    } else if (png) {
      const std::uint8_t type = line[0];
      const std::uint8_t* up = previous.data();
      switch (type) {
        case 0: break;
        case 1:
          for (std::size_t i = bpp; i < row_bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
          break;
        case 2:
          for (std::size_t i = 0; i < row_bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + up[i]);
          break;
        case 3:
          for (std::size_t i = 0; i < row_bytes; ++i) {
            const unsigned left = i >= bpp ? row[i - bpp] : 0;
            row[i] = static_cast<std::uint8_t>(row[i] + (left + up[i]) / 2);
          }
          break;
        case 4:
          for (std::size_t i = 0; i < row_bytes; ++i) {
            const int left = i >= bpp ? row[i - bpp] : 0;
            const int above = up[i];
            const int upleft = i >= bpp ? up[i - bpp] : 0;
            const int pa = std::abs(above - upleft), pb = std::abs(left - upleft),
                      pc = std::abs(left + above - 2 * upleft);
            const int add = (pa <= pb && pa <= pc) ? left : (pb <= pc ? above : upleft);
            row[i] = static_cast<std::uint8_t>(row[i] + add);
          }
          break;
        default: return RowsEnd::failed;
      }
      std::memcpy(previous.data(), row, row_bytes);
    }
    if (!visit(row)) return RowsEnd::stopped;
  }
  std::uint8_t probe;
  if (fill(&probe, 1)) return RowsEnd::failed;  // more data than the image holds
  return RowsEnd::complete;
}

// The w x c-byte rows of an image of the given filter kind, in order.
RowsEnd image_rows(const pdf::PdfStream& stream, std::uint64_t w, std::uint64_t h, int c, FilterKind kind,
                   const RowVisitor& visit) {
  if (w != 0 && h > std::numeric_limits<std::uint64_t>::max() / w) return RowsEnd::failed;
  const std::uint64_t pixels = w * h;
  if (pixels > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(c)) return RowsEnd::failed;
  if (kind == FilterKind::dct) {
    if (stream.dict.has("DecodeParms")) return RowsEnd::failed;
    if (w > 0xFFFFFFFF || h > 0xFFFFFFFF) return RowsEnd::failed;
    return decode_jpeg_rows(stream.data, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), c, visit);
  }
  auto predictor = row_predictor(stream, w, c);
  if (!predictor) return RowsEnd::failed;
  const std::size_t row_bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(c);
  if (kind == FilterKind::flate)
    return flate_rows(stream.data, row_bytes, h, static_cast<std::size_t>(c), *predictor, visit);
  // Unfiltered: read in place, no copy of the image. A predictor on data
  // without a filter is not applied (there is nothing to undo it for).
  if (stream.data.size() != pixels * static_cast<std::uint64_t>(c)) return RowsEnd::failed;
  for (std::uint64_t y = 0; y < h; ++y)
    if (!visit(stream.data.data() + y * row_bytes)) return RowsEnd::stopped;
  return RowsEnd::complete;
}

// The distinct pixel values seen so far, up to the first past 256.
class ColourCount {
 public:
  explicit ColourCount(int components) : components_(static_cast<std::size_t>(components)) {}
  // False once more than 256 values were seen.
  bool add(const std::uint8_t* pixels, std::size_t length) {
    if (many_) return false;
    if (components_ == 1) return true;  // 256 values at most
    for (std::size_t i = 0; i + components_ <= length; i += components_) {
      std::uint32_t v = pixels[i];
      if (components_ == 3) v = (v << 16) | (std::uint32_t{pixels[i + 1]} << 8) | pixels[i + 2];
      if (v == last_) continue;  // runs of one colour are the rule in scans
      last_ = v;
      if (seen_.insert(v).second && seen_.size() > few_colours_limit) {
        many_ = true;
        return false;
      }
    }
    return true;
  }
  bool few() const { return !many_; }

 private:
  std::size_t components_;
  std::unordered_set<std::uint32_t> seen_;
  std::uint32_t last_ = 0xFFFFFFFF;  // no pixel value
  bool many_ = false;
};

std::uint32_t scaled_side(std::uint32_t side, double f) {
  const double v = std::ceil(side * f);
  std::uint32_t out;
  if (!(v > 0)) out = 0;
  else if (v >= 4294967295.0) out = std::numeric_limits<std::uint32_t>::max();
  else out = static_cast<std::uint32_t>(v);
  if (out == 0) out = 1;
  return std::min(out, side);
}

}  // namespace

std::optional<int> image_components(const pdf::ObjectStore& document, const PdfValue& colour_space) {
  const PdfValue* cs = &colour_space;
  if (auto r = cs->as_ref()) {
    cs = document.find(*r);
    if (!cs) return std::nullopt;
  }
  if (auto name = cs->as_name()) {
    if (name->bytes == "DeviceGray") return 1;
    if (name->bytes == "DeviceRGB") return 3;
    return std::nullopt;
  }
  const pdf::PdfArray* array = cs->as_array();
  if (!array || array->size() != 2 || !(*array)[0].as_name()) return std::nullopt;
  const std::string& family = (*array)[0].as_name()->bytes;
  if (family == "CalGray") return 1;
  if (family == "CalRGB") return 3;
  if (family != "ICCBased") return std::nullopt;
  const PdfValue* profile = &(*array)[1];
  if (auto r = profile->as_ref()) profile = document.find(*r);
  const PdfDict* d = profile ? profile->dict_or_stream_dict() : nullptr;
  if (!d) return std::nullopt;
  const PdfValue* n = d->get("N");
  std::optional<std::int64_t> count;
  if (n && n->as_int()) count = *n->as_int();
  else if (n && n->as_real() && std::isfinite(*n->as_real())) count = static_cast<std::int64_t>(std::trunc(*n->as_real()));
  if (count == 1 || count == 3) return static_cast<int>(*count);
  return std::nullopt;
}

FilterKind image_filter_kind(const PdfDict& dict) {
  const PdfValue* f = dict.get("Filter");
  if (!f) return FilterKind::none;
  if (auto name = f->as_name()) return kind_of_name(name->bytes);
  if (auto array = f->as_array()) {
    if (array->empty()) return FilterKind::none;
    if (array->size() == 1 && (*array)[0].as_name()) return kind_of_name((*array)[0].as_name()->bytes);
  }
  return FilterKind::unsupported;
}

bool few_colours(const std::uint8_t* pixels, std::size_t length, int components) {
  ColourCount count(components);
  return count.add(pixels, length);
}

std::vector<ResampleWeights> resample_weights(std::size_t n, std::size_t m) {
  std::vector<ResampleWeights> out(m);
  const double k = static_cast<double>(n) / static_cast<double>(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double lo = static_cast<double>(i) * k;
    std::size_t s = static_cast<std::size_t>(std::floor(lo));
    if (s > n - 1) s = n - 1;
    const double hi = std::min(static_cast<double>(i + 1) * k, static_cast<double>(n));
    std::size_t e = static_cast<std::size_t>(std::ceil(hi));
    e = std::min(std::max(e, s + 1), n);
    out[i].start = s;
    for (std::size_t j = s; j < e; ++j) {
      const double w = std::max(0.0, std::min(hi, double(j + 1)) - std::max(lo, double(j))) / (hi - lo);
      out[i].weights.push_back(static_cast<float>(w));
    }
  }
  return out;
}

RowResampler::RowResampler(std::size_t width, std::size_t height, std::size_t channels, std::size_t new_width,
                           std::size_t new_height, std::vector<std::uint8_t>& out)
    : width_(width), channels_(channels), new_width_(new_width), new_height_(new_height),
      rows_(resample_weights(height, new_height)), out_(out) {
  // The column weights in one flat table: the per-pixel lookups of the
  // column pass then stay in one cache-friendly array.
  const auto columns = resample_weights(width, new_width);
  column_start_.reserve(new_width);
  column_offset_.reserve(new_width + 1);
  for (const ResampleWeights& c : columns) {
    column_start_.push_back(c.start);
    column_offset_.push_back(column_weights_.size());
    column_weights_.insert(column_weights_.end(), c.weights.begin(), c.weights.end());
  }
  column_offset_.push_back(column_weights_.size());
  out_.reserve(out_.size() + new_width * new_height * channels);
}

void RowResampler::push(const std::uint8_t* row) {
  const std::size_t r = next_source_++;
  const std::size_t row_values = width_ * channels_;
  // Every target row whose source range holds r, in order; they begin at the
  // first unfinished one (ranges never go back).
  for (std::size_t y = next_target_; y < new_height_ && rows_[y].start <= r; ++y) {
    const std::size_t k = r - rows_[y].start;
    if (k >= rows_[y].weights.size()) continue;
    const std::size_t slot = y - next_target_;
    while (open_.size() <= slot) open_.emplace_back(row_values, 0.0f);
    float* buffer = open_[slot].data();
    const float w = rows_[y].weights[k];
    for (std::size_t i = 0; i < row_values; ++i) buffer[i] += w * static_cast<float>(row[i]);
  }
  while (next_target_ < new_height_ && rows_[next_target_].start + rows_[next_target_].weights.size() == r + 1) {
    if (open_.empty()) open_.emplace_back(row_values, 0.0f);
    finish_target(open_.front());
    std::vector<float> used = std::move(open_.front());
    open_.erase(open_.begin());
    std::fill(used.begin(), used.end(), 0.0f);
    open_.push_back(std::move(used));  // reused for a later target row
    ++next_target_;
  }
}

void RowResampler::finish_target(std::vector<float>& buffer) {
  const std::size_t base = out_.size();
  out_.resize(base + new_width_ * channels_);
  std::uint8_t* out = out_.data() + base;
  for (std::size_t x = 0; x < new_width_; ++x) {
    const float* weights = column_weights_.data() + column_offset_[x];
    const std::size_t count = column_offset_[x + 1] - column_offset_[x];
    const float* source = buffer.data() + column_start_[x] * channels_;
    for (std::size_t ch = 0; ch < channels_; ++ch) {
      float v = 0;
      for (std::size_t k = 0; k < count; ++k) v += source[k * channels_ + ch] * weights[k];
      v += 0.5f;
      v = std::min(255.0f, std::max(0.0f, v));
      *out++ = static_cast<std::uint8_t>(v);
    }
  }
}

std::vector<std::uint8_t> resample_image(const std::uint8_t* pixels, std::size_t width, std::size_t height,
                                         std::size_t channels, std::size_t new_width, std::size_t new_height) {
  std::vector<std::uint8_t> out;
  RowResampler resampler(width, height, channels, new_width, new_height, out);
  const std::size_t row_values = width * channels;
  for (std::size_t y = 0; y < height && !resampler.done(); ++y) resampler.push(pixels + y * row_values);
  return out;
}

pdf::PdfStream new_image_stream(const PdfDict& old, std::uint32_t width, std::uint32_t height,
                                std::string_view filter, std::vector<std::uint8_t> content) {
  PdfDict dict = old;
  for (const char* key : {"Filter", "DecodeParms", "Length", "DL"}) dict.remove(key);
  dict.set("Width", PdfValue::integer(width));
  dict.set("Height", PdfValue::integer(height));
  dict.set("BitsPerComponent", PdfValue::integer(8));
  dict.set("Filter", PdfValue::name(std::string(filter)));
  pdf::PdfStream stream = pdf::make_stream(std::move(dict), std::move(content));
  stream.may_compress = false;
  return stream;
}

namespace {

// The soft mask's grey values, reduced like the image when it was, deflated
// at level 9 as they come.
std::optional<std::vector<std::uint8_t>> mask_bytes(const pdf::PdfStream& mask, std::uint32_t w, std::uint32_t h,
                                                    FilterKind kind, bool reduce, std::uint32_t new_w,
                                                    std::uint32_t new_h) {
  if (reduce) {
    std::vector<std::uint8_t> alpha;
    RowResampler resampler(w, h, 1, new_w, new_h, alpha);
    const RowVisitor visit = [&](const std::uint8_t* row) {
      resampler.push(row);
      return true;
    };
    if (image_rows(mask, w, h, 1, kind, visit) != RowsEnd::complete) return std::nullopt;
    auto z = pdf::flate_compress(alpha, 9);
    if (!z) return std::nullopt;
    return std::move(*z);
  }
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[1 << 16];
  bool ok = true;
  auto pump = [&](int flush) {
    do {
      z.next_out = chunk;
      z.avail_out = sizeof chunk;
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return false;
      out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
      if (rc == Z_STREAM_END) return true;
    } while (z.avail_out == 0 || (flush == Z_FINISH));
    return true;
  };
  const RowVisitor visit = [&](const std::uint8_t* row) {
    z.next_in = const_cast<Bytef*>(row);
    z.avail_in = w;
    ok = pump(Z_NO_FLUSH);
    return ok;
  };
  const RowsEnd end = image_rows(mask, w, h, 1, kind, visit);
  if (end == RowsEnd::complete && ok) ok = pump(Z_FINISH);
  deflateEnd(&z);
  if (end != RowsEnd::complete || !ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ImageReplacement> recompress_image(const WorkerShared& shared, const ImageCandidate& candidate) {
  const pdf::ObjectStore& document = *shared.document;
  const PdfValue* object = document.find(candidate.image);
  const pdf::PdfStream* stored = object ? object->as_stream() : nullptr;
  if (!stored) return std::nullopt;
  const PdfDict& dict = stored->dict;

  if (!is_int(dict.get("BitsPerComponent"), 8)) return std::nullopt;
  if (const PdfValue* m = dict.get("ImageMask"); m && m->as_bool() && *m->as_bool()) return std::nullopt;
  if (dict.has("Mask") || dict.has("Decode")) return std::nullopt;
  auto width = positive_int(dict, "Width");
  auto height = positive_int(dict, "Height");
  if (!width || !height || *width > 0xFFFFFFFF || *height > 0xFFFFFFFF) return std::nullopt;
  if (static_cast<std::uint64_t>(*width) * static_cast<std::uint64_t>(*height) > largest_image_pixels)
    return std::nullopt;
  const PdfValue* cs = dict.get("ColorSpace");
  if (!cs) return std::nullopt;
  auto components = image_components(document, *cs);
  if (!components) return std::nullopt;
  const int c = *components;
  const FilterKind kind = image_filter_kind(dict);
  if (kind == FilterKind::unsupported) return std::nullopt;

  const pdf::PdfStream* mask = nullptr;
  std::optional<ObjectRef> mask_ref;
  FilterKind mask_kind = FilterKind::none;
  if (const PdfValue* sm = dict.get("SMask")) {
    const ObjectRef* r = sm->as_ref();
    if (!r) return std::nullopt;
    const PdfValue* mv = document.find(*r);
    mask = mv ? mv->as_stream() : nullptr;
    if (!mask) return std::nullopt;
    if (const PdfValue* mcs = mask->dict.get("ColorSpace"); mcs && image_components(document, *mcs) != 1)
      return std::nullopt;
    auto count = shared.reference_counts->find(*r);
    if (count == shared.reference_counts->end() || count->second != 1) return std::nullopt;
    if (positive_int(mask->dict, "Width") != width || positive_int(mask->dict, "Height") != height)
      return std::nullopt;
    if (!is_int(mask->dict.get("BitsPerComponent"), 8)) return std::nullopt;
    if (mask->dict.has("Matte") || mask->dict.has("Decode")) return std::nullopt;
    mask_kind = image_filter_kind(mask->dict);
    if (mask_kind == FilterKind::unsupported) return std::nullopt;
    mask_ref = *r;
  }

  double f = candidate.scale;
  if (!std::isnan(f)) f = std::min(1.0, std::max(0.0, f));
  const bool jpeg_reduces = jpeg_factor * f < 1;           // false for NaN
  const bool few_reduces = few_colours_factor * f < 1;
  // A JPEG that is not reduced stays as it is, and a grey image holds at
  // most 256 values: one that cannot be halved is not decoded at all (on
  // 300 dpi grey scans at 150 dpi this was the whole cost of the job).
  // Both are decided from the dictionary, before any data is read.
  if (kind == FilterKind::dct && !jpeg_reduces) return std::nullopt;
  if (c == 1 && kind != FilterKind::dct && !few_reduces) return std::nullopt;

  // Data left in the file is read now, one image (and its mask) at a time.
  std::optional<pdf::PdfStream> image_held, mask_held;
  auto image_loaded = loaded_stream(shared.bodies, candidate.image, *stored, image_held);
  if (!image_loaded) return std::nullopt;
  const pdf::PdfStream* image = *image_loaded;
  if (mask) {
    auto mask_loaded = loaded_stream(shared.bodies, *mask_ref, *mask, mask_held);
    if (!mask_loaded) return std::nullopt;
    mask = *mask_loaded;
  }

  const auto w = static_cast<std::uint32_t>(*width);
  const auto h = static_cast<std::uint32_t>(*height);
  const std::size_t row_bytes = std::size_t{w} * static_cast<std::size_t>(c);

  // The pixels are never held whole (a worker keeps to 450 MB): rows go
  // through the resampler, the colour count and, at full size, straight into
  // the JPEG encoder. A DCT image takes the JPEG path; any other takes the
  // few-colours path when it holds at most 256 values.
  const std::uint32_t new_w = jpeg_reduces ? scaled_side(w, f) : w;
  const std::uint32_t new_h = jpeg_reduces ? scaled_side(h, f) : h;

  // A grey image always takes the few-colours path.

  std::vector<std::uint8_t> reduced;
  ColourCount colours(c);
  bool jpeg_path = kind == FilterKind::dct;
  std::vector<std::uint8_t> encoded;
  std::string_view filter;
  if (jpeg_reduces) {
    // One pass: reduce, and count colours on the way (the two paths reduce
    // to the same sides whenever both reduce).
    RowResampler resampler(w, h, static_cast<std::size_t>(c), new_w, new_h, reduced);
    const RowVisitor visit = [&](const std::uint8_t* row) {
      if (!jpeg_path) colours.add(row, row_bytes);
      resampler.push(row);
      return true;
    };
    if (image_rows(*image, w, h, c, kind, visit) != RowsEnd::complete) return std::nullopt;
    jpeg_path = jpeg_path || !colours.few();
    if (!jpeg_path && !few_reduces) return std::nullopt;  // few colours, not small enough to halve
    if (jpeg_path) {
      auto jpeg = encode_jpeg_pixels(reduced.data(), new_w, new_h, c, jpeg_quality(shared.level));
      if (!jpeg) return std::nullopt;
      encoded = std::move(*jpeg);
      filter = "DCTDecode";
    } else {
      auto z = pdf::flate_compress(reduced, 9);
      if (!z) return std::nullopt;
      encoded = std::move(*z);
      filter = "FlateDecode";
    }
    reduced = {};
  } else {
    // Full size: only an image of many colours that is not a JPEG already is
    // re-encoded. A photograph shows its 257th value within a few rows.
    if (jpeg_path) return std::nullopt;
    const RowVisitor count = [&](const std::uint8_t* row) { return colours.add(row, row_bytes); };
    const RowsEnd counted = image_rows(*image, w, h, c, kind, count);
    if (counted == RowsEnd::failed || colours.few()) return std::nullopt;
    JpegRowWriter writer(w, h, c, jpeg_quality(shared.level));
    const RowVisitor write = [&](const std::uint8_t* row) { return writer.write(row); };
    if (image_rows(*image, w, h, c, kind, write) != RowsEnd::complete) return std::nullopt;
    auto jpeg = writer.finish();
    if (!jpeg) return std::nullopt;
    encoded = std::move(*jpeg);
    filter = "DCTDecode";
  }

  std::optional<pdf::PdfStream> new_mask;
  if (mask) {
    auto alpha = mask_bytes(*mask, w, h, mask_kind, jpeg_reduces, new_w, new_h);
    if (!alpha) return std::nullopt;
    new_mask = new_image_stream(mask->dict, new_w, new_h, "FlateDecode", std::move(*alpha));
  }

  const double new_length = double(encoded.size()) + (new_mask ? double(new_mask->data.size()) : 0.0);
  const double old_length = double(image->data.size()) + (mask ? double(mask->data.size()) : 0.0);
  if (!(new_length <= keep_threshold * old_length)) return std::nullopt;

  ImageReplacement out{candidate.image, new_image_stream(dict, new_w, new_h, filter, std::move(encoded)),
                       mask_ref, std::move(new_mask)};
  return out;
}

}  // namespace vl::compress
