#include "core/base/json.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

namespace vl {

std::string json_text(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace {

// Builds the value from parser events so that a repeated key can be refused
// (the DOM parser silently keeps one of them). Members are appended to their
// object without a lookup: the ordered object finds a key by walking its
// members, so `parent[key]` made a body of 80,000 keys take 16 s; the hashed
// key set of each open object already tells that a key is new.
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (!open(Json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    if (!keys_.back().insert(key).second) return refuse("duplicate key \"" + key + "\"");
    pending_key_ = std::move(key);
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    if (error_.empty()) error_ = error.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool refuse(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(pending_key_), std::move(value));
    return &members.back().second;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) return refuse("nesting too deep");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  using Members = Json::object_t::Container;

  int max_depth_;
  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text, int max_depth) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte-order mark before the value");
  StrictBuilder builder(max_depth);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  if (!ok) return std::unexpected(builder.error().empty() ? "invalid JSON" : builder.error());
  return builder.take();
}

}  // namespace vl
