/*
 * Turns finished signature reports into JSON, judging nothing: verdicts and flags are copied as
 * they stand. The list function converts each report through the single-report function, which
 * hands rectangles, optionals, certificates and the time stamp to helpers. An object has the same
 * keys whatever the report holds, with null where an optional is empty. No state is kept between
 * calls.
 */
#include "core/signatures/signatures.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vl {

namespace {

Json rect_json(const std::array<double, 4>& rect) {
  Json out = Json::array();
  // JSON has no NaN or infinity, so such a coordinate becomes null in its own place and the array
  // still has four entries.
  for (double v : rect) out.push_back(std::isfinite(v) ? Json(v) : Json(nullptr));
  return out;
}

// A 32-bit float in its own shortest form: printed at single precision and
// read back as a double, so 0.1f is written 0.1 and not 0.100000001490116.
Json float_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  // The shortest form of a float, such as -1.1754944e-38, fits well within 32 characters, so this
  // plain widening is only a fallback.
  if (ec != std::errc()) return static_cast<double>(v);
  // to_chars writes no terminating NUL, which strtod needs, hence the string built from the
  // written range.
  return std::strtod(std::string(buffer, end).c_str(), nullptr);
}

template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json timestamp_info_json(const TimestampInfo& info) {
  Json out = Json::object();
  out["time"] = info.time;
  out["tsa"] = optional_json(info.tsa);
  out["ok"] = info.ok;
  out["trusted"] = info.trusted;
  return out;
}

Json signature_report_json(const SignatureReport& r) {
  Json out = Json::object();
  out["field"] = r.field;
  out["page"] = optional_json(r.page);
  out["rect"] = r.rect ? rect_json(*r.rect) : Json(nullptr);
  out["verdict"] = r.verdict;
  out["document_timestamp"] = r.document_timestamp;
  out["signer"] = r.signer ? certificate_summary_json(*r.signer) : Json(nullptr);
  out["signed_at"] = optional_json(r.signed_at);
  out["time_from_timestamp"] = r.time_from_timestamp;
  out["reason"] = optional_json(r.reason);
  out["location"] = optional_json(r.location);
  out["sub_filter"] = r.sub_filter;
  out["digest_ok"] = r.digest_ok;
  out["signature_ok"] = r.signature_ok;
  out["changes"] = r.changes;
  out["covers_whole_file"] = r.covers_whole_file;
  out["certified"] = optional_json(r.certified);
  out["trusted"] = r.trusted;
  out["chain_problem"] = optional_json(r.chain_problem);
  // An empty chain is written as an empty array, not null.
  Json chain = Json::array();
  for (const auto& c : r.chain) chain.push_back(certificate_summary_json(c));
  out["chain"] = std::move(chain);
  out["revocation"] = r.revocation;
  out["timestamp"] = r.timestamp ? timestamp_info_json(*r.timestamp) : Json(nullptr);
  out["ltv"] = r.ltv;
  out["expired_now"] = r.expired_now;
  out["own"] = r.own;
  if (r.display_rect) {
    Json box = Json::array();
    // These are floats, unlike the doubles of rect, so they go through float_json to avoid
    // widening digits.
    for (float v : *r.display_rect) box.push_back(float_json(v));
    out["display_rect"] = std::move(box);
  } else {
    out["display_rect"] = nullptr;
  }
  return out;
}

Json signature_reports_json(const std::vector<SignatureReport>& reports) {
  Json out = Json::array();
  for (const auto& r : reports) out.push_back(signature_report_json(r));
  return out;
}

}  // namespace vl
