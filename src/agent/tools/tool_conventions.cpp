#include "agent/tools/tool_conventions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Sign, digits with an optional fraction (either side of the point may be empty, not both),
// optional exponent; or inf / infinity / nan. strtod alone would also take hex and "nan(...)".
double parse_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals_ascii(body, "nan")) return kNaN;
  size_t i = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return kNaN;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return kNaN;
  }
  if (i != body.size()) return kNaN;
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

const base::Json* member(const base::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string trim_white(std::string_view text) { return base::trim_text(text); }

std::string text_argument(const base::Json& args, std::string_view key) {
  return base::json_value_to_text(member(args, key));
}

double number_argument(const base::Json& args, std::string_view key, double fallback) {
  const base::Json* v = member(args, key);
  if (v == nullptr) return fallback;
  if (v->is_null()) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string trimmed = trim_white(v->get_ref<const std::string&>());
    if (trimmed.empty()) return 0;
    return parse_decimal(trimmed);
  }
  return kNaN;
}

bool bool_argument(const base::Json& args, std::string_view key) {
  const base::Json* v = member(args, key);
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) {
    const double d = v->get<double>();
    return !(d == 0 || std::isnan(d));
  }
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return true;
}

std::string path_label(const base::Json& args) { return text_argument(args, "path"); }

std::string node_style_io_error(int err, std::string_view operation, std::string_view path) {
  struct Known {
    int err;
    std::string_view code;
    std::string_view message;
  };
  static constexpr Known kKnown[] = {
      {ENOENT, "ENOENT", "no such file or directory"},
      {EACCES, "EACCES", "permission denied"},
      {EEXIST, "EEXIST", "file already exists"},
      {ENOTDIR, "ENOTDIR", "not a directory"},
      {EISDIR, "EISDIR", "illegal operation on a directory"},
  };
  for (const Known& k : kKnown) {
    if (k.err == err) return fmt::format("{}: {}, {} '{}'", k.code, k.message, operation, path);
  }
  return fmt::format("{}, {} '{}'", base::os_error_text(err), operation, path);
}

std::string worker_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("blocking worker failed: {}", e.what());
  } catch (...) {
    return "blocking worker failed";
  }
}

}  // namespace orvik::agent::tools
