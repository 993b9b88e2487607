#pragma once
// What a row of commands.json expects of an answer, and the reader of that expectation.
//
// An answer is {"value": V} or {"error": "text"} (as the page received it). An expectation is a
// shape; the plain kinds ("null", "string", "boolean", "number", "integer", "array", "object",
// "any") check the JSON type only, the others the content:
//   {"equals": V}                 exactly V
//   {"error": "text"}             a failure with exactly that text
//   {"error_starts": "text"}      a failure whose text begins so
//   {"starts_with": s}, {"contains": s}, {"matches": regex}      a string
//   {"between": [lo, hi]}         a number in the closed range
//   {"record": Name, "fields": {key: shape}}   an object with exactly the record's keys, the
//                                 named ones of the given shapes
//   {"object": {key: shape}}      an object with exactly these keys, each of its shape
//   {"has": {key: shape}}         an object with at least these keys, each of its shape
//   {"array_of": shape, "length": n, "min_length": n}
//   {"items": [shape, ...]}       an array of exactly these elements, in order
//   {"contains_item": shape}      an array with at least one element of the shape
//   {"or": [shape, ...]}, {"all": [shape, ...]}
//   {"check": name, ...}          a relation a named check of the run computes (Checks)
// Every other shape is a failure of the expectation itself, so that a mistyped one is seen.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace orvik::desktop::testing {

// A named check: why `value` (with the shape that named it) does not hold; nothing when it does.
using Check =
    std::function<std::optional<std::string>(const base::Json& value, const base::Json& shape)>;
using Checks = std::map<std::string, Check>;

// Why `value` (a success value) does not have `shape`; nothing when it does.
std::optional<std::string> mismatch(const base::Json& value, const base::Json& shape,
                                    const base::Json& records, const Checks& checks);

// The same for a whole answer: an error is met only by {"error"}, {"error_starts"} or an "or"
// holding one of them; a value only by the other shapes.
std::optional<std::string> answer_mismatch(const base::Json& answer, const base::Json& shape,
                                           const base::Json& records, const Checks& checks);

}  // namespace orvik::desktop::testing
