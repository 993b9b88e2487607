/*
 * Compares what a call answered with the shape a row expects, and reports the first difference as
 * text; an empty optional means the two agree. answer_mismatch takes the whole answer and
 * separates errors from values, then mismatch walks the value and the shape together, recursing
 * into members and elements. Each level puts its key or index before the inner reason, so a nested
 * failure reads as a path. Named records and checks are passed down unchanged, and nothing is kept
 * between calls.
 */
#include "expectations.hpp"

#include <regex>
#include <set>

namespace orvik::desktop::testing {

namespace {

using base::Json;

// Cuts the dump at 300 bytes so that one large answer does not flood the message.
std::string shown(const Json& value) {
  std::string text = value.dump();
  if (text.size() > 300) text = text.substr(0, 300) + "…";
  return text;
}

// Met when one of `shapes` is met by `try_one`; otherwise why each was not.
template <class Try>
std::optional<std::string> first_met(const Json& shapes, const Try& try_one) {
  // Stays empty when `shapes` is an empty list; the returned optional still holds that text, so
  // the result counts as not met.
  std::string why;
  for (const Json& s : shapes) {
    auto m = try_one(s);
    if (!m) return std::nullopt;
    why += (why.empty() ? "" : " / ") + *m;
  }
  return why;
}

// True only for a shape that is itself an error; an "or" with error alternatives inside is not
// one, and answer_mismatch has to open it.
bool is_error_shape(const Json& shape) {
  return shape.is_object() && (shape.contains("error") || shape.contains("error_starts"));
}

// Call only with a shape that is_error_shape accepts: without "error", "error_starts" is read
// unconditionally. If both are present, "error" decides and demands the exact text.
std::optional<std::string> error_mismatch(const std::string& error, const Json& shape) {
  if (shape.contains("error")) {
    if (error == shape["error"].get<std::string>()) return std::nullopt;
    return "expected the error " + shape["error"].dump() + ", got " + Json(error).dump();
  }
  const std::string prefix = shape["error_starts"];
  if (error.rfind(prefix, 0) == 0) return std::nullopt;
  return "expected an error beginning " + Json(prefix).dump() + ", got " + Json(error).dump();
}

// Compares names only, in both directions and regardless of order. Wanted id and name against got
// id and size gives "keys differ: missing name extra size".
std::optional<std::string> keys_mismatch(const Json& value, const Json& keys) {
  std::set<std::string> want, got;
  for (const Json& k : keys) want.insert(k.get<std::string>());
  for (const auto& [k, v] : value.items()) got.insert(k);
  if (want == got) return std::nullopt;
  std::string why = "keys differ:";
  for (const auto& k : want) {
    if (!got.count(k)) why += " missing " + k;
  }
  for (const auto& k : got) {
    if (!want.count(k)) why += " extra " + k;
  }
  return why;
}

// Walks the expected fields, not the value, so extra members pass here; callers that forbid them
// run keys_mismatch first.
std::optional<std::string> fields_mismatch(const Json& value, const Json& fields,
                                           const Json& records, const Checks& checks) {
  for (const auto& [key, shape] : fields.items()) {
    if (!value.contains(key)) return "no member " + key;
    if (auto m = mismatch(value[key], shape, records, checks)) return key + ": " + *m;
  }
  return std::nullopt;
}

}  // namespace

// The first group of keys found in the shape decides and returns, so the order of these branches
// is their precedence. Requirements from different groups go together through "all".
std::optional<std::string> mismatch(const Json& value, const Json& shape, const Json& records,
                                    const Checks& checks) {
  if (shape.is_string()) {
    const std::string s = shape.get<std::string>();
    // "number" also accepts integers. A name not in this list matches nothing and ends in the
    // message below.
    const bool ok =
        s == "any" || (s == "null" && value.is_null()) || (s == "string" && value.is_string()) ||
        (s == "boolean" && value.is_boolean()) || (s == "number" && value.is_number()) ||
        (s == "integer" && value.is_number_integer()) || (s == "array" && value.is_array()) ||
        (s == "object" && value.is_object());
    if (ok) return std::nullopt;
    return "expected " + s + ", got " + shown(value);
  }
  if (!shape.is_object()) return "the expectation " + shape.dump() + " is not a shape";
  if (shape.contains("equals")) {
    if (value == shape["equals"]) return std::nullopt;
    return "expected " + shown(shape["equals"]) + ", got " + shown(value);
  }
  // A value in hand means the call did not fail, so an error shape cannot be met; inside an "or"
  // the other alternatives still get their turn.
  if (is_error_shape(shape)) return "expected an error, got the value " + shown(value);
  if (shape.contains("or")) {
    return first_met(shape["or"],
                     [&](const Json& s) { return mismatch(value, s, records, checks); });
  }
  if (shape.contains("all")) {
    for (const Json& s : shape["all"]) {
      if (auto m = mismatch(value, s, records, checks)) return m;
    }
    return std::nullopt;
  }
  if (shape.contains("check")) {
    const std::string name = shape["check"];
    auto it = checks.find(name);
    if (it == checks.end()) return "no check named " + name;
    // The check receives the whole shape, so it can read parameters written beside its name.
    return it->second(value, shape);
  }
  // These three may stand together in one shape, and then each must hold.
  if (shape.contains("starts_with") || shape.contains("contains") || shape.contains("matches")) {
    if (!value.is_string()) return "expected a string, got " + shown(value);
    const std::string text = value;
    // rfind from position 0 gives 0 only when the text begins with the prefix; any other result is
    // nonzero and means a mismatch.
    if (shape.contains("starts_with") && text.rfind(shape["starts_with"].get<std::string>(), 0)) {
      return "expected a text beginning " + shape["starts_with"].dump() + ", got " + shown(value);
    }
    if (shape.contains("contains") &&
        text.find(shape["contains"].get<std::string>()) == std::string::npos) {
      return "expected a text holding " + shape["contains"].dump() + ", got " + shown(value);
    }
    // The search finds the pattern anywhere in the text; a pattern for the whole text needs its
    // own anchors.
    if (shape.contains("matches") &&
        !std::regex_search(text, std::regex(shape["matches"].get<std::string>()))) {
      return "expected a text matching " + shape["matches"].dump() + ", got " + shown(value);
    }
    return std::nullopt;
  }
  if (shape.contains("between")) {
    if (!value.is_number()) return "expected a number, got " + shown(value);
    const double v = value.get<double>();
    // Both bounds are included: [1, 5] accepts 1 and 5.
    if (v >= shape["between"][0].get<double>() && v <= shape["between"][1].get<double>()) {
      return std::nullopt;
    }
    return "expected a number in " + shape["between"].dump() + ", got " + shown(value);
  }
  // "record" and "object" require exactly the listed keys, while "has" tolerates others.
  if (shape.contains("record") || shape.contains("object") || shape.contains("has")) {
    if (!value.is_object()) return "expected an object, got " + shown(value);
    if (shape.contains("record")) {
      const std::string name = shape["record"];
      if (!records.contains(name)) return "no record named " + name;
      if (auto m = keys_mismatch(value, records[name])) return m;
      // "fields" is optional; without it only the record's key names are compared.
      return fields_mismatch(value, shape.value("fields", Json::object()), records, checks);
    }
    if (shape.contains("object")) {
      Json keys = Json::array();
      for (const auto& [k, v] : shape["object"].items()) keys.push_back(k);
      if (auto m = keys_mismatch(value, keys)) return m;
      return fields_mismatch(value, shape["object"], records, checks);
    }
    return fields_mismatch(value, shape["has"], records, checks);
  }
  if (shape.contains("array_of") || shape.contains("items") || shape.contains("contains_item")) {
    if (!value.is_array()) return "expected an array, got " + shown(value);
    if (shape.contains("items")) {
      const Json& items = shape["items"];
      // "items" pairs by position, so the sizes must agree before the loop indexes both arrays.
      if (value.size() != items.size()) {
        return "expected " + std::to_string(items.size()) + " elements, got " + shown(value);
      }
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto m = mismatch(value[i], items[i], records, checks)) {
          return "element " + std::to_string(i) + ": " + *m;
        }
      }
      return std::nullopt;
    }
    // One matching element is enough, so an empty array fails.
    if (shape.contains("contains_item")) {
      for (const Json& item : value) {
        if (!mismatch(item, shape["contains_item"], records, checks)) return std::nullopt;
      }
      return "no element of " + shown(value) + " is " + shape["contains_item"].dump();
    }
    // Length limits are read only for "array_of". An empty array passes its element loop, so
    // "min_length" is what demands at least one.
    if (shape.contains("length") && value.size() != shape["length"].get<std::size_t>()) {
      return "expected " + shape["length"].dump() + " elements, got " + shown(value);
    }
    if (shape.contains("min_length") && value.size() < shape["min_length"].get<std::size_t>()) {
      return "expected at least " + shape["min_length"].dump() + " elements, got " + shown(value);
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto m = mismatch(value[i], shape["array_of"], records, checks)) {
        return "element " + std::to_string(i) + ": " + *m;
      }
    }
    return std::nullopt;
  }
  return "the expectation " + shape.dump() + " is not a shape";
}

// The presence of "error" decides the path; an answer with neither member is compared as null.
std::optional<std::string> answer_mismatch(const Json& answer, const Json& shape,
                                           const Json& records, const Checks& checks) {
  if (!answer.contains("error"))
    return mismatch(answer.value("value", Json()), shape, records, checks);
  const std::string error = answer["error"];
  if (is_error_shape(shape)) return error_mismatch(error, shape);
  // Opened here because mismatch rejects every error shape. For the error "no device" and the
  // alternatives "null" and {"error_starts": "no "}, the first reports a failure and the second is
  // met.
  if (shape.is_object() && shape.contains("or")) {
    return first_met(shape["or"],
                     [&](const Json& s) { return answer_mismatch(answer, s, records, checks); });
  }
  return "failed with " + Json(error).dump();
}

}  // namespace orvik::desktop::testing
