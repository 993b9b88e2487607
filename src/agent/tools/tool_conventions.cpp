/*
 * Turns loosely typed call arguments into text, numbers and booleans, and file-system failures
 * into one style of message. The argument readers look up their member through argument_member,
 * whose nullptr means absent, and then convert by JSON type without reporting an error. On the
 * failure side, open_refusal_text picks between node_style_io_error and not_regular_file_text,
 * which both print the path through common::shown_path.
 */
#include "agent/tools/tool_conventions.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "agent/common/shown_names.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

// Marks a value with no numeric reading. NaN compares false even with itself, so callers have to
// test for it with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::string trim_white(std::string_view text) { return base::trim_text(text); }

const base::Json* argument_member(const base::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string text_argument(const base::Json& args, std::string_view key) {
  return base::json_value_to_text(argument_member(args, key));
}

double number_argument(const base::Json& args, std::string_view key, double fallback) {
  return number_value(argument_member(args, key), fallback);
}

// The fallback covers an absent member only. An explicit null gives 0, and unreadable text such as
// "abc" gives NaN, so a caller's default doesn't hide either of them.
double number_value(const base::Json* v, double fallback) {
  if (v == nullptr) return fallback;
  if (v->is_null()) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string trimmed = trim_white(v->get_ref<const std::string&>());
    if (trimmed.empty()) return 0;
    return base::parse_decimal(trimmed).value_or(kNaN);
  }
  return kNaN;
}

bool bool_argument(const base::Json& args, std::string_view key) {
  const base::Json* v = argument_member(args, key);
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) {
    const double d = v->get<double>();
    return !(d == 0 || std::isnan(d));
  }
  // Only the length counts, so the strings "false" and "0" are both true.
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return true;
}

std::string path_label(const base::Json& args) { return text_argument(args, "path"); }

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // The empty test must come first, since back() on an empty string is undefined. An empty folder
  // gives a path from the root: "" and "a" make "/a".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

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
  const std::string shown = common::shown_path(path);
  for (const Known& k : kKnown) {
    if (k.err == err) return fmt::format("{}: {}, {} '{}'", k.code, k.message, operation, shown);
  }
  return fmt::format("{}, {} '{}'", base::os_error_text(err), operation, shown);
}

std::string not_regular_file_text(unsigned type, std::string_view operation,
                                  std::string_view path) {
  return fmt::format("not a regular file ({}), {} '{}'",
                     base::file_type_name(static_cast<mode_t>(type)), operation,
                     common::shown_path(path));
}

std::string open_refusal_text(int error, unsigned type, std::string_view operation,
                              std::string_view path) {
  // `type` is looked at only when there is no system error. A folder that opened without one is
  // given EISDIR, so it reads like any other file-system failure.
  if (error != 0) return node_style_io_error(error, operation, path);
  // The mask drops the permission bits; a folder's mode 040755 would not equal S_IFDIR otherwise.
  if ((type & S_IFMT) == S_IFDIR) return node_style_io_error(EISDIR, operation, path);
  return not_regular_file_text(type, operation, path);
}

// Rethrowing is how the text is reached, as an exception_ptr gives no direct access to its
// exception. `error` must not be null, which std::rethrow_exception doesn't allow.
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
