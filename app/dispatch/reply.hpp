// The answer to one command call: a JSON value, raw bytes (the page image),
// a CommandError (rejected with its JSON object) or a refusal of the command
// layer itself (rejected with a JSON string: unknown command, bad argument,
// caller that is not a window).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace vl {

class Reply {
 public:
  enum class Kind : std::uint8_t { json, bytes, error, refusal };

  Reply() : value_(std::in_place_index<0>, nullptr) {}
  Reply(Json value) : value_(std::in_place_index<0>, std::move(value)) {}
  Reply(CommandError error) : value_(std::in_place_index<2>, std::move(error)) {}
  // A command's own result: its JSON value, or its CommandError.
  Reply(Result<Json> result) {
    if (result) value_.emplace<0>(std::move(*result));
    else value_.emplace<2>(std::move(result.error()));
  }
  // null on success.
  Reply(Result<void> result) {
    if (result) value_.emplace<0>(nullptr);
    else value_.emplace<2>(std::move(result.error()));
  }

  static Reply bytes(std::vector<std::uint8_t> data) {
    return bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(data)));
  }
  // Bytes shared with their producer (a page image of the render cache): the
  // reply holds a reference, never a copy, down to the host's write.
  static Reply bytes(std::shared_ptr<const std::vector<std::uint8_t>> data) {
    Reply reply;
    reply.value_.emplace<1>(std::move(data));
    return reply;
  }
  static Reply refusal(std::string text) {
    Reply reply;
    reply.value_.emplace<3>(std::move(text));
    return reply;
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Success (JSON or bytes), answered with status 200 by a host.
  bool ok() const { return value_.index() < 2; }

  const Json& json() const { return std::get<0>(value_); }
  const std::vector<std::uint8_t>& data() const { return *std::get<1>(value_); }
  const std::shared_ptr<const std::vector<std::uint8_t>>& shared_data() const { return std::get<1>(value_); }
  const CommandError& error() const { return std::get<2>(value_); }
  const std::string& refusal_text() const { return std::get<3>(value_); }

  // The value a host sends to the page: the JSON value, the CommandError's
  // JSON object, or the refusal as a JSON string. Not for byte replies.
  Json rejection_or_value() const;
  // The body as it travels: JSON text, or the raw bytes of a byte reply.
  std::string body() const;

 private:
  std::variant<Json, std::shared_ptr<const std::vector<std::uint8_t>>, CommandError, std::string> value_;
};

}  // namespace vl
