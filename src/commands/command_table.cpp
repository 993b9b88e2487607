/*
 * Keeps the commands in one vector and finds them through buckets of row indexes, one bucket per
 * name length. Start-up code fills the table with add; dispatch then looks up the name the
 * invocation carries and runs that row's body. The two functions on parameter types stand apart
 * and use no table state.
 */
#include "commands/command_table.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "framework/invocation.hpp"

namespace orvik::commands {

bool is_injected(ParamType type) {
  switch (type) {
    case ParamType::AppHandle:
    case ParamType::CallingWindow:
    case ParamType::WebviewWindow:
    case ParamType::ManagedState:
    case ParamType::RawRequest:
      return true;
    // A type added to the enumeration counts as keyed until it is listed above.
    default:
      return false;
  }
}

std::string_view param_type_name(ParamType type) {
  switch (type) {
    case ParamType::String:
      return "string";
    case ParamType::Boolean:
      return "boolean";
    case ParamType::U8:
      return "u8";
    case ParamType::U16:
      return "u16";
    case ParamType::U32:
      return "u32";
    case ParamType::U64:
      return "u64";
    case ParamType::Usize:
      return "usize";
    case ParamType::Number:
      return "number";
    case ParamType::ByteArray:
      return "byte array";
    case ParamType::StringArray:
      return "string array";
    case ParamType::StringMap:
      return "string map";
    case ParamType::Json:
      return "JSON";
    case ParamType::Channel:
      return "channel";
    case ParamType::Record:
      return "record";
    case ParamType::Enumeration:
      return "enumeration";
    case ParamType::AppHandle:
      return "application handle";
    case ParamType::CallingWindow:
      return "calling window";
    case ParamType::WebviewWindow:
      return "calling webview window";
    case ParamType::ManagedState:
      return "managed state";
    case ParamType::RawRequest:
      return "raw request";
  }
  return "unknown";
}

void CommandTable::add(RowSet rows) {
  for (CommandRow& row : rows) {
    // Each row is stored before the next is checked, so this also catches a name repeated inside
    // one set. On a throw, the rows before the refused one stay in the table.
    if (find(row.name) != nullptr) {
      throw std::logic_error(fmt::format("command {} is already in the table", row.name));
    }
    if (!row.run) throw std::logic_error(fmt::format("command {} has no body", row.name));
    std::size_t length = row.name.size();
    if (by_length_.size() <= length) by_length_.resize(length + 1);
    // The index is taken before the push, so it is the place the row is about to get. With 12 rows
    // stored, a name of 5 characters puts 12 into bucket 5.
    by_length_[length].push_back(static_cast<std::uint32_t>(rows_.size()));
    rows_.push_back(std::move(row));
  }
}

// The pointer refers into rows_, so a later add may leave it dangling.
const CommandRow* CommandTable::find(std::string_view name) const {
  if (name.size() >= by_length_.size()) return nullptr;
  for (std::uint32_t index : by_length_[name.size()]) {
    const CommandRow& row = rows_[index];
    if (std::string_view(row.name) == name) return &row;
  }
  return nullptr;
}

bool CommandTable::dispatch(framework::Invocation& inv) const {
  const CommandRow* row = find(inv.command());
  if (row == nullptr) return false;
  row->run(inv);
  return true;
}

}  // namespace orvik::commands
