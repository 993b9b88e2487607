#pragma once
// What every tool shares: lenient reading of the call's arguments (a tool never fails on a
// missing or ill-typed member) and the failure texts of file-system errors.
#include <exception>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace orvik::agent::tools {

// Unicode White_Space and U+FEFF removed at both ends.
std::string trim_white(std::string_view text);

// The member `key` of `args`; nullptr when it is absent or `args` is not an object.
const base::Json* argument_member(const base::Json& args, std::string_view key);

// The member `key` of `args` as text (absent and null give "").
std::string text_argument(const base::Json& args, std::string_view key);

// A number argument: absent gives `fallback`; null and false 0, true 1; a string is trimmed,
// "" is 0, otherwise a decimal number ("inf", "infinity", "nan" in any case) or NaN; arrays and
// objects are NaN.
double number_argument(const base::Json& args, std::string_view key, double fallback);
// The same reading of one value (nullptr: absent).
double number_value(const base::Json* value, double fallback);

// A boolean argument: absent, null, false, 0, NaN and "" are false; everything else true.
bool bool_argument(const base::Json& args, std::string_view key);

// The label of the path tools: the `path` member as text.
std::string path_label(const base::Json& args);

// `name` after `folder`, with one "/" between them unless `folder` already ends with one.
std::string join_path(std::string_view folder, std::string_view name);

// "{code}: {message}, {operation} '{path}'" for the five common errors, else the system's own
// description in place of code and message. The path is shown as the listings show it
// (common::shown_path).
std::string node_style_io_error(int err, std::string_view operation, std::string_view path);

// The failure text for a path that is not a regular file (a named pipe, a socket, a device), in
// the form of the file-system errors: "not a regular file (named pipe), open '{path}'".
std::string not_regular_file_text(unsigned type, std::string_view operation, std::string_view path);

// The failure text of base::open_regular_file's refusal: the file-system error, EISDIR for a
// folder, else not_regular_file_text.
std::string open_refusal_text(int error, unsigned type, std::string_view operation,
                              std::string_view path);

// The failure text of a tool whose blocking-pool work threw.
std::string worker_failure(std::exception_ptr error);

}  // namespace orvik::agent::tools
