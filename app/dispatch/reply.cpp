/*
 * Turns a reply into what is sent: bytes go out unchanged, the other kinds as JSON text, so a
 * refusal gains quotes.
 */
#include "app/dispatch/reply.hpp"

namespace vl {

Json Reply::rejection_or_value() const {
  switch (kind()) {
    case Kind::json: return json();
    case Kind::error: return error_to_json(error());
    case Kind::refusal: return Json(refusal_text());
    case Kind::bytes: break;
  }
  return Json(nullptr);
}

std::string Reply::body() const {
  if (kind() == Kind::bytes) return std::string(data().begin(), data().end());
  return json_text(rejection_or_value());
}

}  // namespace vl
