/*
 * Turns JSON values into typed C++ values, or into a text saying why they do not fit. The free
 * readers each judge one value and return it or an error; RecordReader looks up members, passes
 * them to such readers and keeps the first error, whose non-empty text is also the failure flag.
 * ArgReader changes only the wording, through two virtual text functions, and wraps the error in a
 * Reply. The readers keep a reference to the JSON, which must outlive them.
 */
#include "app/dispatch/args.hpp"

#include <limits>

#include "app/dispatch/command_table.hpp"
#include "app/dispatch/reply.hpp"
#include "core/base/text.hpp"

namespace vl {

// Scalars are shown with their value, but arrays and objects only by kind, so their contents do
// not end up in an error message.
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + json_text(value) + "`";
    case Json::value_t::string: return "string " + echo_text(json_text(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

namespace {

// Used for a value of the right kind but out of range; invalid_type_text is for the wrong kind.
std::string invalid_value_text(const Json& value, std::string_view expected) {
  return "invalid value: " + describe_json(value) + ", expected " + std::string(expected);
}

// For u32, 4294967295 is accepted, while 4294967296 and -1 are invalid values and 1.5 is an
// invalid type.
template <class T>
std::expected<T, std::string> read_unsigned(const Json& value, std::string_view name) {
  // Must be tested before is_number_integer, which is also true for unsigned numbers: in the other
  // order, every number would be refused. The range is compared in 64 bits, before the cast could
  // cut anything off.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number <= std::numeric_limits<T>::max()) return static_cast<T>(number);
    return std::unexpected(invalid_value_text(value, name));
  }
  if (value.is_number_integer()) return std::unexpected(invalid_value_text(value, name));
  return std::unexpected(invalid_type_text(value, name));
}

}  // namespace

std::expected<std::string, std::string> read_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type_text(value, "a string"));
}

std::expected<std::uint32_t, std::string> read_u32(const Json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

std::expected<std::uint64_t, std::string> read_u64(const Json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

std::expected<bool, std::string> read_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type_text(value, "a boolean"));
}

std::expected<double, std::string> read_number(const Json& value) {
  // Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 reads as
  // 9007199254740992.
  if (value.is_number()) return value.get<double>();
  return std::unexpected(invalid_type_text(value, "a number"));
}

std::expected<std::vector<std::string>, std::string> read_strings(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type_text(value, "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Json& item : value) {
    // One bad item refuses the whole list, and the message describes the item, not its position:
    // ["a", 5] gives "invalid type: integer `5`, expected a string". An empty array is a valid
    // empty list.
    if (!item.is_string()) return std::unexpected(invalid_type_text(item, "a string"));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::expected<std::string, std::string> read_choice(const Json& value,
                                                    std::initializer_list<std::string_view> allowed) {
  // Built before any check because both refusals below quote it.
  std::string list;
  for (std::string_view item : allowed) {
    if (!list.empty()) list += ", ";
    list += "`" + std::string(item) + "`";
  }
  if (!value.is_string()) return std::unexpected(invalid_type_text(value, "one of " + list));
  const std::string& text = value.get_ref<const std::string&>();
  for (std::string_view item : allowed)
    if (text == item) return text;
  return std::unexpected("unknown variant `" + echo_text(text) + "`, expected one of " + list);
}

RecordReader::RecordReader(const Json& json) : json_(json) {
  // Stored without invalid_text: there is no key to name, and a virtual call made here would not
  // reach a derived class's override anyway.
  if (!json.is_object()) error_ = invalid_type_text(json, "a map");
}

// Does not look at the failure state; find and opt_value check that before they call it.
const Json* RecordReader::lookup(std::string_view key) const {
  auto it = json_.find(key);
  return it == json_.end() ? nullptr : &*it;
}

// A member that is present but null is found, so a required member given as null fails as an
// invalid type, not as missing.
const Json* RecordReader::find(std::string_view key) {
  if (failed()) return nullptr;
  return lookup(key);
}

std::string RecordReader::missing_text(std::string_view key) const {
  return "missing field `" + std::string(key) + "`";
}

// The key is left out here. When a record is read through ArgReader::value, the final text names
// the argument that holds the record, not the member inside it.
std::string RecordReader::invalid_text(std::string_view key, const std::string& message) const {
  return message;
}

// After a failure these return "", 0, false or an empty list, which are also valid values; only
// failed() tells them apart.
std::string RecordReader::string(std::string_view key) { return value(key, read_string); }

std::optional<std::string> RecordReader::opt_string(std::string_view key) {
  return opt_value(key, read_string);
}

std::uint32_t RecordReader::u32(std::string_view key) { return value(key, read_u32); }
std::uint64_t RecordReader::u64(std::string_view key) { return value(key, read_u64); }
bool RecordReader::boolean(std::string_view key) { return value(key, read_bool); }
double RecordReader::number(std::string_view key) { return value(key, read_number); }
std::vector<std::string> RecordReader::strings(std::string_view key) { return value(key, read_strings); }

std::string RecordReader::choice(std::string_view key, std::initializer_list<std::string_view> allowed) {
  // The lambda binds the allowed list, since value() takes a reader with the JSON as its only
  // parameter.
  return value(key, [&](const Json& json) { return read_choice(json, allowed); });
}

ArgReader::ArgReader(const CommandCall& call) : ArgReader(call.name, call.args) {}

// The base is built before command_ is set, so arguments that are not an object are refused with
// the plain "expected a map" text, without the command's name.
ArgReader::ArgReader(std::string command, const Json& args)
    : RecordReader(args), command_(std::move(command)) {}

std::string ArgReader::missing_text(std::string_view key) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: command " + command_ +
         " missing required key " + std::string(key);
}

// For a page of -1 sent to page_text: "invalid args `page` for command `page_text`: invalid value:
// integer `-1`, expected u32".
std::string ArgReader::invalid_text(std::string_view key, const std::string& message) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + message;
}

// Has a meaning only once failed() is true; before that the error text is empty.
Reply ArgReader::refusal() const { return Reply::refusal(error()); }

}  // namespace vl
