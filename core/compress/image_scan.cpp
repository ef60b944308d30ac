// How large every image is drawn: the content of a page (and of the forms it
// draws) is walked with its transformation matrix, and each image records the
// largest scale its uses need to stay at the target resolution.
#include <cmath>

#include "core/compress/compress.hpp"

namespace vl::compress {

using pdf::PdfDict;
using pdf::PdfValue;

namespace {

inline constexpr unsigned deepest_walked_form = 11;  // forms met deeper are not entered

std::optional<double> number_of(const PdfValue& v) {
  if (auto i = v.as_int()) return static_cast<double>(*i);
  if (auto r = v.as_real()) return static_cast<double>(*r);
  return std::nullopt;
}

// Every XObject of these resources is then treated as not safely measured.
void abandon(ImageScan& scan, const PdfDict* xobjects) {
  if (!xobjects) return;
  for (const auto& [name, value] : *xobjects)
    if (auto ref = value.as_ref()) {
      scan.unmeasured.insert(*ref);
      scan.unwalked.insert(*ref);
    }
}

bool stop_requested(const ImageScan& scan) {
  return scan.progress && scan.progress->cancelled.load(std::memory_order_relaxed);
}

void draw_image(ImageScan& scan, ObjectRef ref, const PdfDict& dict, const Matrix& m) {
  for (const ObjectRef& form : scan.form_stack) scan.form_images[form].insert(ref);
  const PdfValue* wv = dict.get("Width");
  const PdfValue* hv = dict.get("Height");
  const double width = wv ? number_of(*wv).value_or(0) : 0;
  const double height = hv ? number_of(*hv).value_or(0) : 0;
  const double sx = std::hypot(m.a, m.b);
  const double sy = std::hypot(m.c, m.d);
  if (!(width >= 1 && height >= 1 && std::isfinite(sx) && std::isfinite(sy))) {
    scan.unmeasured.insert(ref);
    return;
  }
  const double rx = ((sx / 72) * scan.target_dpi) / width;
  const double ry = ((sy / 72) * scan.target_dpi) / height;
  std::optional<double> r;
  if (!std::isnan(rx)) r = rx;
  if (!std::isnan(ry)) r = r ? std::max(*r, ry) : ry;
  auto [it, inserted] = scan.scale_needed.try_emplace(ref, 0.0);
  if (r && *r > it->second) it->second = *r;
}

void draw_form(ImageScan& scan, ObjectRef ref, const pdf::PdfStream& form, const PdfDict* resources,
               const Matrix& m, unsigned depth) {
  if (depth > deepest_walked_form || scan.work_left == 0 || stop_requested(scan)) {
    scan.unwalked.insert(ref);
    return;
  }
  for (const ObjectRef& open : scan.form_stack)
    if (open == ref) {
      scan.unwalked.insert(ref);
      return;
    }
  Matrix form_matrix;
  if (const PdfValue* mv = form.dict.get("Matrix")) {
    const PdfValue* resolved = mv;
    if (auto r = mv->as_ref()) resolved = scan.document->find(*r);
    const pdf::PdfArray* array = resolved ? resolved->as_array() : nullptr;
    auto parsed = array ? matrix_from_operands(*array) : std::nullopt;
    if (!parsed) {
      scan.unwalked.insert(ref);
      return;
    }
    form_matrix = *parsed;
  }
  auto content = pdf::decode_stream(form, 256u << 20);
  if (!content) {
    scan.unwalked.insert(ref);
    return;
  }
  const PdfDict* form_resources = resources;
  if (const PdfValue* rv = form.dict.get("Resources")) {
    const PdfValue* resolved = rv;
    if (auto r = rv->as_ref()) resolved = scan.document->find(*r);
    if (resolved)
      if (const PdfDict* d = resolved->dict_or_stream_dict()) form_resources = d;
  }
  scan.form_stack.push_back(ref);
  find_page_images(scan, *content, form_resources, matrix_concat(form_matrix, m), depth + 1);
  scan.form_stack.pop_back();
}

}  // namespace

std::optional<Matrix> matrix_from_operands(const std::vector<PdfValue>& operands) {
  if (operands.size() != 6) return std::nullopt;
  double v[6];
  for (int i = 0; i < 6; ++i) {
    auto n = number_of(operands[i]);
    if (!n || !std::isfinite(*n)) return std::nullopt;
    v[i] = *n;
  }
  return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

Matrix matrix_concat(const Matrix& m, const Matrix& c) {
  return Matrix{m.a * c.a + m.b * c.c,       m.a * c.b + m.b * c.d,
                m.c * c.a + m.d * c.c,       m.c * c.b + m.d * c.d,
                m.e * c.a + m.f * c.c + c.e, m.e * c.b + m.f * c.d + c.f};
}

const PdfDict* resource_xobjects(const pdf::ObjectStore& document, const PdfDict* resources) {
  if (!resources) return nullptr;
  const PdfValue* x = resources->get("XObject");
  if (!x) return nullptr;
  if (auto r = x->as_ref()) x = document.find(*r);
  if (!x) return nullptr;
  return x->dict_or_stream_dict();
}

void find_page_images(ImageScan& scan, pdf::ByteView content, const PdfDict* resources,
                      const Matrix& matrix, unsigned depth) {
  const PdfDict* xobjects = resource_xobjects(*scan.document, resources);
  auto ops = pdf::parse_content(content);
  if (!ops) {
    abandon(scan, xobjects);
    return;
  }
  if (xobjects)
    for (const auto& [name, value] : *xobjects)
      if (auto ref = value.as_ref()) scan.xobject_names[XObjectName{xobjects, name}] = *ref;

  Matrix current = matrix;
  std::vector<Matrix> saved;
  for (const pdf::ContentOp& op : *ops) {
    if (scan.work_left == 0) {
      abandon(scan, xobjects);
      return;
    }
    --scan.work_left;
    if (op.op == "q") {
      saved.push_back(current);
    } else if (op.op == "Q") {
      if (!saved.empty()) {
        current = saved.back();
        saved.pop_back();
      }
    } else if (op.op == "cm") {
      auto m = matrix_from_operands(op.operands);
      if (!m) {
        abandon(scan, xobjects);
        return;
      }
      current = matrix_concat(*m, current);
    } else if (op.op == "Do") {
      if (op.operands.empty() || !xobjects) continue;
      const pdf::PdfName* name = op.operands[0].as_name();
      if (!name) continue;
      const PdfValue* entry = xobjects->get(name->bytes);
      const ObjectRef* ref = entry ? entry->as_ref() : nullptr;
      if (!ref) continue;
      const PdfValue* object = scan.document->find(*ref);
      const pdf::PdfStream* stream = object ? object->as_stream() : nullptr;
      if (!stream) continue;
      if (stream->dict.name_is("Subtype", "Image"))
        draw_image(scan, *ref, stream->dict, current);
      else if (stream->dict.name_is("Subtype", "Form"))
        draw_form(scan, *ref, *stream, resources, current, depth);
    }
  }
}

}  // namespace vl::compress
