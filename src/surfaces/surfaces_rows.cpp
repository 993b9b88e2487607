#include "surfaces/surfaces_rows.hpp"

#include <utility>

#include "commands/command_rows.hpp"
#include "surfaces/pdf_export.hpp"

namespace orvik::surfaces {

commands::RowSet command_rows() {
  using commands::args;
  using commands::async_command;
  using commands::CommandResult;
  using commands::Json;
  using commands::key;
  using commands::OrderedJson;
  using commands::Task;
  commands::RowSet rows;

  // Laying out a long document is CPU work: it runs on the blocking pool, not on a worker of the
  // runtime.
  rows.push_back(async_command(
      "generate_pdf", args(key<Json>("content")), [](Json content) -> Task<CommandResult> {
        auto work = [content = std::move(content)]() -> CommandResult {
          auto file = render_tiptap_pdf(content);
          if (!file) return tl::unexpected(std::move(file.error()));
          OrderedJson bytes = OrderedJson::array();
          bytes.get_ref<OrderedJson::array_t&>().reserve(file->size());
          for (unsigned char c : *file) bytes.push_back(c);
          return bytes;
        };
        co_return co_await commands::on_blocking_pool("Failed to render PDF: ", std::move(work));
      }));
  return rows;
}

}  // namespace orvik::surfaces
