#pragma once
// A headless program with one "main" window whose page calls go to a command table, for tests
// of command rows.
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "commands/command_table.hpp"
#include "framework/headless/test_client.hpp"

namespace orvik::test_support {

inline tl::expected<std::unique_ptr<framework::headless::Harness>, std::string>
start_command_harness(std::shared_ptr<const commands::CommandTable> table) {
  framework::WindowConfig main;
  main.label = "main";
  return framework::headless::Harness::start(
      framework::headless::test_context({main}), [table](framework::Builder& builder) {
        builder.invoke_handler(
            [table](framework::Invocation& inv) { return table->dispatch(inv); });
      });
}

}  // namespace orvik::test_support
