// Reading command arguments and record members from JSON.
//
// Readers are sticky: the first missing or ill-typed value is remembered and
// every later read returns an empty value without looking, so a command reads
// all its arguments in order and then checks `failed()` once before doing
// anything. Members that are not read are ignored. (A member given twice never
// gets here: the dispatcher's JSON parser refuses it.)
//
//   ArgReader args(call);
//   auto doc = args.u32("doc");
//   auto password = args.opt_string("password");
//   auto request = args.value("request", read_render_request);
//   if (args.failed()) return args.refusal();
//
// A record reader for `args.value` is a function
// `std::expected<T, std::string> (const Json&)`, written with RecordReader:
//
//   std::expected<Tile, std::string> read_tile(const Json& json) {
//     RecordReader r(json);
//     Tile tile{r.u32("x"), r.u32("y"), r.u32("width"), r.u32("height")};
//     if (r.failed()) return std::unexpected(r.error());
//     return tile;
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace vl {

// Reader messages, in one form for every reader ("invalid type: string
// \"x\", expected u32").
std::string describe_json(const Json& value);
std::string invalid_type_text(const Json& value, std::string_view expected);

// Value readers usable on their own or through `value`.
std::expected<std::string, std::string> read_string(const Json& value);
std::expected<std::uint32_t, std::string> read_u32(const Json& value);
std::expected<std::uint64_t, std::string> read_u64(const Json& value);
std::expected<bool, std::string> read_bool(const Json& value);
std::expected<double, std::string> read_number(const Json& value);
std::expected<std::vector<std::string>, std::string> read_strings(const Json& value);
// A string that must be one of the listed values, byte for byte.
std::expected<std::string, std::string> read_choice(const Json& value,
                                                    std::initializer_list<std::string_view> allowed);

class RecordReader {
 public:
  // `json` must be an object; anything else fails at once.
  explicit RecordReader(const Json& json);
  virtual ~RecordReader() = default;

  std::string string(std::string_view key);
  // Absent or null read as none.
  std::optional<std::string> opt_string(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::uint64_t u64(std::string_view key);
  bool boolean(std::string_view key);
  double number(std::string_view key);
  std::vector<std::string> strings(std::string_view key);
  std::string choice(std::string_view key, std::initializer_list<std::string_view> allowed);

  // A member read by a record or custom reader.
  template <class Reader>
  auto value(std::string_view key, Reader reader) -> typename decltype(reader(std::declval<const Json&>()))::value_type {
    using T = typename decltype(reader(std::declval<const Json&>()))::value_type;
    const Json* member = find(key);
    if (!member) {
      missing(key);
      return T{};
    }
    return take<T>(key, reader(*member));
  }
  // The same, with absent or null reading as none.
  template <class Reader>
  auto opt_value(std::string_view key, Reader reader)
      -> std::optional<typename decltype(reader(std::declval<const Json&>()))::value_type> {
    using T = typename decltype(reader(std::declval<const Json&>()))::value_type;
    if (failed()) return std::nullopt;
    const Json* member = json_.is_object() ? lookup(key) : nullptr;
    if (!member || member->is_null()) return std::nullopt;
    return take<T>(key, reader(*member));
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 protected:
  virtual std::string missing_text(std::string_view key) const;
  virtual std::string invalid_text(std::string_view key, const std::string& message) const;
  void set_error(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

 private:
  const Json* lookup(std::string_view key) const;
  // The member to read, or null (after a failure, or when it is missing; the
  // caller reports a missing member).
  const Json* find(std::string_view key);
  void missing(std::string_view key) {
    if (!failed()) set_error(missing_text(key));
  }
  template <class T>
  T take(std::string_view key, std::expected<T, std::string> result) {
    if (result) return std::move(*result);
    set_error(invalid_text(key, result.error()));
    return T{};
  }

  const Json& json_;
  std::string error_;
};

struct CommandCall;
class Reply;

// The arguments of one command call, with the command layer's refusal texts:
// "invalid args `{key}` for command `{command}`: ...".
class ArgReader : public RecordReader {
 public:
  explicit ArgReader(const CommandCall& call);
  ArgReader(std::string command, const Json& args);

  // The refusal to answer with once `failed()`.
  Reply refusal() const;

 protected:
  std::string missing_text(std::string_view key) const override;
  std::string invalid_text(std::string_view key, const std::string& message) const override;

 private:
  std::string command_;
};

}  // namespace vl
