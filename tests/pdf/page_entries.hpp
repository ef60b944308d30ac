// What a lazy read keeps of each page for the page sizes, against the
// whole parse's dictionary of that page.
#pragma once

#include <gtest/gtest.h>

#include <array>

#include "core/pdf/pdf.hpp"

namespace vl::pdf {

// Each entry of `page` that `e` says it holds, its numbers made floats.
inline void expect_entries_as_read(const ObjectTable::PageEntries& e, const PdfDict& page, ObjectRef ref) {
  using Entries = ObjectTable::PageEntries;
  auto as_float = [](const PdfValue& v) {
    return v.as_int() ? static_cast<float>(*v.as_int()) : static_cast<float>(*v.as_real());
  };
  auto box_of = [&](const char* key) {
    std::array<float, 4> out{};
    for (std::size_t k = 0; k < 4; ++k) out[k] = as_float((*page.get(key)->as_array())[k]);
    return out;
  };
  ASSERT_TRUE(page.name_is("Type", "Page")) << ref.num;
  EXPECT_EQ((e.has & Entries::parent) != 0, page.has("Parent")) << ref.num;
  if (const PdfValue* p = page.get("Parent")) { EXPECT_EQ(e.parent_ref, *p->as_ref()) << ref.num; }
  EXPECT_EQ((e.has & Entries::media) != 0, page.has("MediaBox")) << ref.num;
  if (page.has("MediaBox")) { EXPECT_EQ(e.media_box, box_of("MediaBox")) << ref.num; }
  EXPECT_EQ((e.has & Entries::crop) != 0, page.has("CropBox")) << ref.num;
  if (page.has("CropBox")) { EXPECT_EQ(e.crop_box, box_of("CropBox")) << ref.num; }
  EXPECT_EQ((e.has & Entries::rotate) != 0, page.has("Rotate")) << ref.num;
  if (const PdfValue* r = page.get("Rotate")) {
    EXPECT_EQ((e.has & Entries::rotate_real) != 0, r->as_real() != nullptr) << ref.num;
    if (r->as_int()) { EXPECT_EQ(e.rotate_int, *r->as_int()) << ref.num; }
    if (r->as_real()) { EXPECT_EQ(e.rotate_as_real, as_float(*r)) << ref.num; }
  }
  EXPECT_EQ((e.has & Entries::unit) != 0, page.has("UserUnit")) << ref.num;
  if (const PdfValue* u = page.get("UserUnit")) { EXPECT_EQ(e.user_unit, as_float(*u)) << ref.num; }
}

}  // namespace vl::pdf
