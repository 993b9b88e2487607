#pragma once
// How the agent's tools show a file name to the model, and how they read it back.
//
// A name is shown as it is, unless printing it would mislead or lose it: a name holding a
// control character (C0, DEL, C1, the line and paragraph separators), bytes that are not UTF-8,
// white space at its start or end, or one that itself starts and ends with a double quote. Such a
// name is shown between double quotes, with the escapes \\ \" \t \n \r and \xHH (two hex
// digits, one byte) for every other byte that is not shown as it is:
//
//   new<LF>line.txt   ->  "new\nline.txt"
//   caf<0xE9>.txt     ->  "caf\xe9.txt"   (Latin-1, not UTF-8)
//
// A listing line therefore never breaks inside a name, and every shown name names one file. A
// path is shown name by name; its "/" stay as they are.
//
// The file tools take a path in either form: a component written as the shown form of a name
// that needs it stands for that name. When both readings could be meant (a file really named
// "a\tb", quotes and backslash included), the one that exists wins, the decoded one when both
// or neither do.
#include <optional>
#include <string>
#include <string_view>

namespace orvik::agent::common {

// Whether a file name is shown quoted.
bool name_needs_quoting(std::string_view name);

// The name as the tools show it (unchanged for nearly every name).
std::string shown_name(std::string_view name);

// Every component of the path through shown_name.
std::string shown_path(std::string_view path);

// The name a shown, quoted component stands for; nullopt when `text` is not the quoted form of
// a name that needs quoting (then it is a name as written). The escapes may use either letter
// case; \x00 and \x2f (no name holds NUL or "/") are not accepted.
std::optional<std::string> read_shown_name(std::string_view text);

// The path with each quoted component read back; nullopt when no component is one.
std::optional<std::string> read_shown_path(std::string_view text);

}  // namespace orvik::agent::common
