// Names other readers lose. The page library the engine runs on reads an
// empty name ("/" alone, valid PDF) as the token after it and cuts names
// longer than 127 bytes, so what such a name keys (a Type 3 font's glyphs, a
// font that a page's text names in full) is gone from its saves.
#include <algorithm>
#include <string_view>
#include <vector>

#include "core/pdf/pdf.hpp"

namespace vl::pdf {

namespace {

constexpr std::size_t longest_kept_name = 127;

bool name_lost(std::string_view name) { return name.empty() || name.size() > longest_kept_name; }

bool regular(std::uint8_t c) {
  return !(c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32 || c == '(' || c == ')' || c == '<' ||
           c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' || c == '%');
}

constexpr std::string_view object_stream = "ObjStm";
constexpr std::string_view stream_keyword = "stream";
constexpr std::string_view end_keyword = "endstream";

// Knuth-Morris-Pratt fall-back of "endstream": only its "e" recurs.
std::size_t end_failure(std::size_t matched) { return matched == 7 ? 1 : 0; }

}  // namespace

bool holds_lost_name(const PdfValue& value) {
  std::vector<const PdfValue*> pending{&value};
  while (!pending.empty()) {
    const PdfValue* v = pending.back();
    pending.pop_back();
    if (auto n = v->as_name()) {
      if (name_lost(n->bytes)) return true;
    } else if (auto array = v->as_array()) {
      for (const PdfValue& item : *array) pending.push_back(&item);
    } else if (auto dict = v->dict_or_stream_dict()) {
      for (const auto& [key, item] : *dict) {
        if (name_lost(key)) return true;
        pending.push_back(&item);
      }
    }
  }
  return false;
}

void LostNameScan::feed(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n && !found_; ++i) {
    const std::uint8_t c = p[i];
    if (skipping_) {  // stream data, up to "endstream"
      while (matched_ > 0 && c != static_cast<std::uint8_t>(end_keyword[matched_])) matched_ = end_failure(matched_);
      if (c == static_cast<std::uint8_t>(end_keyword[matched_])) ++matched_;
      if (matched_ == end_keyword.size()) {
        skipping_ = false;
        matched_ = 0;
      }
      continue;
    }
    if (regular(c)) {
      if (length_ < sizeof token_) token_[length_] = static_cast<char>(c);
      ++length_;
      continue;
    }
    end_token();
    if (c == '/') {
      in_name_ = true;
      length_ = 0;
    }
  }
}

bool LostNameScan::found() {
  end_token();
  return found_;
}

void LostNameScan::end_token() {
  const std::string_view token(token_, std::min(length_, sizeof token_));
  if (in_name_) {
    if (length_ == 0 || length_ > longest_kept_name || (length_ == object_stream.size() && token == object_stream))
      found_ = true;
  } else if (length_ == stream_keyword.size() && token == stream_keyword) {
    skipping_ = true;
    matched_ = 0;
  }
  in_name_ = false;
  length_ = 0;
}

}  // namespace vl::pdf
