#pragma once
// The command table: each program command the frontend may call, bound by its exact name to its
// kind, its parameters in reading order and its body. Libraries contribute row sets (rows are
// written with command_rows.hpp); the program's entry adds them to one table, whose dispatch()
// is the application's invoke handler. After assembly the table is only read, from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/fwd.hpp"

namespace orvik::commands {

enum class CommandKind : std::uint8_t {
  Sync,   // runs inside the invoke call and has answered when it returns
  Async,  // a detached task on the shared runtime reads the arguments, runs and answers
};

enum class ParamType : std::uint8_t {
  // Keyed: a member of the call's body.
  String,
  Boolean,
  U8,
  U16,
  U32,
  U64,
  Usize,
  Number,
  ByteArray,
  StringArray,
  StringMap,
  Json,
  Channel,
  Record,
  Enumeration,
  // Injected: supplied by the framework, no member in the body.
  AppHandle,
  CallingWindow,
  WebviewWindow,
  ManagedState,
  RawRequest,
};

// How the members of a record are keyed on the wire.
enum class KeyCase : std::uint8_t {
  None,   // not a record
  Camel,  // camelCase, the rule
  Snake,  // snake_case
  Upper,  // upper case
};

bool is_injected(ParamType type);
// "string", "boolean", "u8", ..., "byte array", "channel", "application handle", ...
std::string_view param_type_name(ParamType type);

struct ParamInfo {
  std::string key;  // keyed: the member's key; managed state: the parameter's name
  ParamType type = ParamType::String;
  bool optional = false;         // a missing member and null both give nothing
  std::string type_name;         // records and enumerations: their name ("TunnelConfig")
  bool array = false;            // records: an array of them
  KeyCase keys = KeyCase::None;  // records: how their members are keyed
  bool path = false;             // strings: names a file (PathText), U+0000 refused
  bool secret = false;           // a pass phrase, PIN or token: errors never quote its value

  friend bool operator==(const ParamInfo&, const ParamInfo&) = default;
};

struct CommandRow {
  std::string name;
  CommandKind kind = CommandKind::Sync;
  std::vector<ParamInfo> params;
  // How the members of the record (or of each record) the command answers are keyed.
  KeyCase result_keys = KeyCase::None;
  // Sync: reads the arguments, runs the body and answers. Async: starts the task that does.
  std::function<void(framework::Invocation&)> run;
};

using RowSet = std::vector<CommandRow>;

class CommandTable {
 public:
  // Throws std::logic_error for a name already in the table: one name has one body.
  void add(RowSet rows);

  // Exact byte comparison of the whole name; nullptr when no row has it.
  const CommandRow* find(std::string_view name) const;

  // The invoke handler: false for a name not in the table (the framework then answers
  // "Command {} not found"); otherwise the call is answered, or will be by the started task.
  bool dispatch(framework::Invocation& inv) const;

  const std::vector<CommandRow>& rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
  // Row indexes by name length, so a lookup compares only names of the same length.
  std::vector<std::vector<std::uint32_t>> by_length_;
};

}  // namespace orvik::commands
