// One image made smaller: decoded, reduced when the drawn size allows it,
// encoded again (JPEG, or zlib for pictures of few colours) with its soft
// mask, and kept only when it saves at least a tenth of the bytes.
#include <cmath>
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

std::optional<std::vector<std::uint8_t>> decode_image_pixels(const pdf::PdfStream& stream, std::uint64_t w,
                                                             std::uint64_t h, int c, FilterKind kind) {
  if (w != 0 && h > std::numeric_limits<std::uint64_t>::max() / w) return std::nullopt;
  const std::uint64_t pixels = w * h;
  if (pixels > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(c)) return std::nullopt;
  const std::uint64_t expected = pixels * static_cast<std::uint64_t>(c);
  if (kind == FilterKind::dct) {
    if (stream.dict.has("DecodeParms")) return std::nullopt;
    return decode_jpeg_pixels(stream.data, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), c);
  }
  // PNG predictors put a tag byte before every row, and the decoder's limit
  // counts the data before the predictor is undone.
  std::uint64_t limit = expected;
  if (const PdfValue* parms = stream.dict.get("DecodeParms")) {
    const PdfDict* d = parms->as_dict();
    if (!d) return std::nullopt;
    std::int64_t predictor = 1;
    if (const PdfValue* p = d->get("Predictor")) {
      if (!p->as_int()) return std::nullopt;
      predictor = *p->as_int();
    }
    if (predictor != 1) {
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
      limit = expected + h;
    }
  }
  if (limit < expected || limit > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  auto decoded = pdf::decode_stream(stream, static_cast<std::size_t>(limit));
  if (!decoded || decoded->size() != expected) return std::nullopt;
  return std::move(*decoded);
}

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
  std::unordered_set<std::uint32_t> seen;
  const std::size_t step = static_cast<std::size_t>(components);
  for (std::size_t i = 0; i + step <= length; i += step) {
    std::uint32_t v = pixels[i];
    if (components == 3) v = (v << 16) | (std::uint32_t{pixels[i + 1]} << 8) | pixels[i + 2];
    if (seen.insert(v).second && seen.size() > few_colours_limit) return false;
  }
  return true;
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

std::vector<std::uint8_t> resample_image(const std::uint8_t* pixels, std::size_t width, std::size_t height,
                                         std::size_t channels, std::size_t new_width, std::size_t new_height) {
  const auto columns = resample_weights(width, new_width);
  const auto rows = resample_weights(height, new_height);
  std::vector<std::uint8_t> out;
  out.reserve(new_width * new_height * channels);
  const std::size_t row_values = width * channels;
  std::vector<float> buffer(row_values);
  for (std::size_t y = 0; y < new_height; ++y) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    for (std::size_t k = 0; k < rows[y].weights.size(); ++k) {
      const float w = rows[y].weights[k];
      const std::uint8_t* src = pixels + (rows[y].start + k) * row_values;
      for (std::size_t i = 0; i < row_values; ++i) buffer[i] += w * static_cast<float>(src[i]);
    }
    for (std::size_t x = 0; x < new_width; ++x) {
      for (std::size_t ch = 0; ch < channels; ++ch) {
        float v = 0;
        for (std::size_t k = 0; k < columns[x].weights.size(); ++k)
          v += buffer[(columns[x].start + k) * channels + ch] * columns[x].weights[k];
        v += 0.5f;
        v = std::min(255.0f, std::max(0.0f, v));
        out.push_back(static_cast<std::uint8_t>(v));
      }
    }
  }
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

std::optional<ImageReplacement> recompress_image(const WorkerShared& shared, const ImageCandidate& candidate) {
  const pdf::ObjectStore& document = *shared.document;
  const PdfValue* object = document.find(candidate.image);
  const pdf::PdfStream* image = object ? object->as_stream() : nullptr;
  if (!image) return std::nullopt;
  const PdfDict& dict = image->dict;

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

  const auto w = static_cast<std::uint32_t>(*width);
  const auto h = static_cast<std::uint32_t>(*height);
  auto pixels = decode_image_pixels(*image, w, h, c, kind);
  if (!pixels) return std::nullopt;

  const bool jpeg_path = kind == FilterKind::dct || !few_colours(pixels->data(), pixels->size(), c);
  const double factor = jpeg_path ? jpeg_factor : few_colours_factor;
  double f = candidate.scale;
  if (!std::isnan(f)) f = std::min(1.0, std::max(0.0, f));

  std::uint32_t new_w = w, new_h = h;
  const bool reduce = factor * f < 1;  // false for NaN
  if (reduce) {
    new_w = scaled_side(w, f);
    new_h = scaled_side(h, f);
    *pixels = resample_image(pixels->data(), w, h, static_cast<std::size_t>(c), new_w, new_h);
  } else if (!jpeg_path || kind == FilterKind::dct) {
    return std::nullopt;
  }

  std::vector<std::uint8_t> encoded;
  std::string_view filter;
  if (jpeg_path) {
    auto jpeg = encode_jpeg_pixels(pixels->data(), new_w, new_h, c, jpeg_quality(shared.level));
    if (!jpeg) return std::nullopt;
    encoded = std::move(*jpeg);
    filter = "DCTDecode";
  } else {
    auto z = pdf::flate_compress(*pixels, 9);
    if (!z) return std::nullopt;
    encoded = std::move(*z);
    filter = "FlateDecode";
  }
  pixels.reset();

  std::optional<pdf::PdfStream> new_mask;
  if (mask) {
    auto alpha = decode_image_pixels(*mask, w, h, 1, mask_kind);
    if (!alpha) return std::nullopt;
    if (reduce) *alpha = resample_image(alpha->data(), w, h, 1, new_w, new_h);
    auto z = pdf::flate_compress(*alpha, 9);
    if (!z) return std::nullopt;
    new_mask = new_image_stream(mask->dict, new_w, new_h, "FlateDecode", std::move(*z));
  }

  const double new_length = double(encoded.size()) + (new_mask ? double(new_mask->data.size()) : 0.0);
  const double old_length = double(image->data.size()) + (mask ? double(mask->data.size()) : 0.0);
  if (!(new_length <= keep_threshold * old_length)) return std::nullopt;

  ImageReplacement out{candidate.image, new_image_stream(dict, new_w, new_h, filter, std::move(encoded)),
                       mask_ref, std::move(new_mask)};
  return out;
}

}  // namespace vl::compress
