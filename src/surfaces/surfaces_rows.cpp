/*
 * Builds the table that ties command names to the code behind them: PDF export, notifications,
 * screenshots, temporary files, the file picker, dropped and pasted files, and the companion
 * widget. Each row holds a name, a description of its arguments and a handler that turns results
 * into what the page receives. Handlers keep what they need by copy, since they run long after the
 * table is built. Several of the heavier jobs are packed into a callable and sent to the blocking
 * pool, which keeps the runtime's workers free.
 */
#include "surfaces/surfaces_rows.hpp"

#include <utility>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "commands/command_rows.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/scope.hpp"
#include "framework/services.hpp"
#include "surfaces/dot_zones.hpp"
#include "surfaces/file_lists.hpp"
#include "surfaces/notifications.hpp"
#include "surfaces/pdf_export.hpp"
#include "surfaces/screenshot.hpp"
#include "surfaces/temp_files.hpp"
#include "surfaces/widgets.hpp"

namespace orvik::surfaces {

namespace {

// An error passes through with its text unchanged, and an empty list gives an empty array, not
// null. The to_json for each item type is found by overload.
template <class T>
commands::CommandResult json_list(const tl::expected<std::vector<T>, std::string>& list) {
  if (!list) return tl::unexpected(list.error());
  commands::OrderedJson out = commands::OrderedJson::array();
  for (const T& item : *list) out.push_back(to_json(item));
  return out;
}

// Folds a failed lookup and an empty path into one "not there" value, so a folder that cannot be
// found does not fail the whole list of roots. The overload below does the same for a plain path.
std::optional<std::filesystem::path> known(tl::expected<std::filesystem::path, std::string> dir) {
  if (!dir || dir->empty()) return std::nullopt;
  return *dir;
}

std::optional<std::filesystem::path> known(std::filesystem::path dir) {
  if (dir.empty()) return std::nullopt;
  return dir;
}

// The companion's commands: each answers at once; what acts on a window goes through the widget
// queue, so it works whether or not the window exists yet. (The shell's rows report a page's
// readiness and open and release widget windows, through the queue as well.)
void add_companion_rows(commands::RowSet& rows) {
  using commands::app;
  using commands::args;
  using commands::key;
  using commands::opt_record;
  using commands::opt_record_array;
  using commands::record_array;
  using commands::sync_command;
  using framework::AppHandle;
  using Body = void (*)(const AppHandle&);
  // These commands share one shape, a handle in and nothing out, so a table of function pointers
  // serves them all. Two names lead to expand_dot_panel, and a page may use either.
  for (auto [name, body] : {std::pair<const char*, Body>{"show_companion", show_companion},
                            {"hide_companion", hide_companion},
                            {"expand_dot_panel", expand_dot_panel},
                            {"expand_widget_panel", expand_dot_panel},
                            {"collapse_widget_panel", collapse_widget_panel},
                            {"collapse_to_dot", collapse_to_dot}}) {
    // The function pointer is captured by value, because the table is gone once the loop ends.
    rows.push_back(sync_command(name, args(app()), [body](AppHandle app) { body(app); }));
  }
  rows.push_back(sync_command("get_widget_frame", args(app()),
                              [](AppHandle app) { return get_widget_frame(app); }));
  rows.push_back(sync_command("place_recorder_pill",
                              args(app(), key<double>("width"), key<double>("height")),
                              [](AppHandle app, double width, double height) {
                                place_recorder_pill_window(app, width, height);
                              }));
  rows.push_back(sync_command(
      "set_pellin_avatar", args(app(), key<std::string>("avatar")),
      [](AppHandle app, const std::string& avatar) { set_pellin_avatar(app, avatar); }));
  rows.push_back(sync_command(
      "set_pellin_display_mode", args(app(), key<std::string>("mode")),
      [](AppHandle app, const std::string& mode) { apply_pellin_display_mode(app, mode); }));
  // The argument descriptions stand in the same order as the handler's parameters and must change
  // together with them. The zones are required; bounds and surfaces may be left out and then
  // arrive as empty optionals.
  rows.push_back(
      sync_command("set_dot_zones",
                   args(app(), record_array<DotZone>("zones", "DotZone"),
                        opt_record<DotBounds>("bounds", "DotBounds"),
                        opt_record_array<DotBounds>("surfaces", "DotBounds")),
                   [](AppHandle app, std::vector<DotZone> zones, std::optional<DotBounds> bounds,
                      std::optional<std::vector<DotBounds>> surfaces) {
                     store_dot_zones(app, std::move(zones), bounds, std::move(surfaces));
                   }));
  rows.push_back(sync_command("is_panel_expanded", args(app()),
                              [](AppHandle app) { return is_panel_expanded(app); }));
  rows.push_back(sync_command("set_dot_hover", args(app(), key<bool>("hovered")),
                              [](AppHandle app, bool hovered) { set_dot_hover(app, hovered); }));
}

}  // namespace

// Returns every row of this part of the program. Besides building rows it has one effect of its
// own: it touches the temporary-file keeper so that it starts now and not at the first file
// command. Both arguments are copied into the handlers that use them.
commands::RowSet command_rows(RouteOpener open_route, CaptureHooks capture) {
  using commands::app;
  using commands::args;
  using commands::async_command;
  using commands::ByteArray;
  using commands::CommandResult;
  using commands::Json;
  using commands::key;
  using commands::opt;
  using commands::OrderedJson;
  using commands::PathText;
  using commands::Task;
  using framework::AppHandle;
  commands::RowSet rows;

  // Laying out a long document is CPU work: it runs on the blocking pool, not on a worker of the
  // runtime.
  rows.push_back(async_command(
      "generate_pdf", args(key<Json>("content")), [](Json content) -> Task<CommandResult> {
        // The content is moved into the callable, which then owns all it reads on the pool's
        // thread.
        auto work = [content = std::move(content)]() -> CommandResult {
          auto file = render_tiptap_pdf(content);
          if (!file) return tl::unexpected(std::move(file.error()));
          OrderedJson bytes = OrderedJson::array();
          // The file goes to the page as an array with one number per byte, so the final length is
          // known and room is made once instead of growing step by step.
          bytes.get_ref<OrderedJson::array_t&>().reserve(file->size());
          // Read as unsigned, so bytes from 0x80 up become 128 to 255 and not negative numbers;
          // the opening "%PDF" becomes 37, 80, 68, 70.
          for (unsigned char c : *file) bytes.push_back(c);
          return bytes;
        };
        co_return co_await commands::on_blocking_pool("Failed to render PDF: ", std::move(work));
      }));

  rows.push_back(async_command(
      "send_notification",
      args(app(), key<std::string>("title"), key<std::string>("body"), opt<std::string>("route"),
           opt<std::string>("image"), opt<std::string>("tag")),
      [open_route](AppHandle app, std::string title, std::string body,
                   std::optional<std::string> route, std::optional<std::string> image,
                   std::optional<std::string> tag) -> Task<tl::expected<void, std::string>> {
        // The call's own arguments are moved on, but open_route is copied because the same handler
        // serves later notifications as well.
        co_return co_await deliver_notification(std::move(app), std::move(title), std::move(body),
                                                std::move(route), std::move(image), std::move(tag),
                                                open_route);
      }));

  rows.push_back(
      async_command("capture_screenshot", args(app()),
                    [capture](AppHandle app) -> Task<tl::expected<std::string, std::string>> {
                      // No limit is passed, so the default of 15 seconds applies. The hooks are
                      // copied for each call, and each call gets a restore function of its own
                      // from them.
                      co_return co_await capture_screenshot(std::move(app), capture);
                    }));

  // Temporary files: create in our private folder; append and clean up only there. The folder
  // keeper starts with the commands, so what ended runs left goes at every start.
  (void)process_temp_files();
  // The bytes travel in a std::string, which may hold zeros and need not be text.
  rows.push_back(async_command(
      "create_temp_file", args(key<PathText>("fileName"), key<ByteArray>("content")),
      [](std::string name, std::string content) -> Task<tl::expected<std::string, std::string>> {
        co_return process_temp_files().create(name, content);
      }));
  rows.push_back(
      async_command("create_empty_temp_file", args(key<PathText>("fileName")),
                    [](std::string name) -> Task<tl::expected<std::string, std::string>> {
                      co_return process_temp_files().create_empty(name);
                    }));
  rows.push_back(async_command(
      "append_to_temp_file", args(key<PathText>("filePath"), key<ByteArray>("content")),
      [](std::string path, std::string content) -> Task<CommandResult> {
        // Path and content move into the callable, so a large piece is not copied again on its way
        // to the pool.
        auto work = [path = std::move(path), content = std::move(content)]() -> CommandResult {
          auto done = process_temp_files().append(path, content);
          if (!done) return tl::unexpected(std::move(done.error()));
          // Success has nothing to report, but this handler's result type is JSON, so it answers
          // null.
          return OrderedJson(nullptr);
        };
        co_return co_await commands::on_blocking_pool("Failed to append to temp file: ",
                                                      std::move(work));
      }));
  rows.push_back(async_command("cleanup_temp_file", args(key<PathText>("filePath")),
                               [](std::string path) -> Task<tl::expected<void, std::string>> {
                                 co_return process_temp_files().cleanup(path);
                               }));

  // The page's own file picker.
  rows.push_back(
      async_command("picker_get_roots", args(app()), [](AppHandle app) -> Task<CommandResult> {
        const framework::PathResolver paths = app.path();
        // Each folder pairs a path that may be missing with the fixed identifier sent along with
        // it. Missing ones are handed on as empty optionals and not dropped here.
        std::vector<KnownFolder> folders = {
            {known(paths.home_dir()), "home"},
            {known(base::user_dir("DESKTOP")), "desktop"},
            {known(base::user_dir("DOCUMENTS")), "documents"},
            {known(paths.download_dir()), "downloads"},
        };
        // The roots come as a plain vector; wrapping them in an expected that holds a value lets
        // json_list serve here too, and its error branch is not taken.
        co_return json_list(tl::expected<std::vector<PickerRoot>, std::string>(
            picker_roots(folders, user_volume_parents())));
      }));
  rows.push_back(async_command("picker_list_directory", args(key<PathText>("path")),
                               [](std::string path) -> Task<CommandResult> {
                                 // Reading a directory can block for long on a slow or remote
                                 // disk, so the listing is made on the pool.
                                 auto work = [path = std::move(path)]() -> CommandResult {
                                   auto listing = list_picker_directory(path);
                                   if (!listing) return tl::unexpected(std::move(listing.error()));
                                   return to_json(*listing);
                                 };
                                 co_return co_await commands::on_blocking_pool(
                                     "Failed to list directory: ", std::move(work));
                               }));

  rows.push_back(async_command(
      "collect_chat_drop_paths",
      args(key<std::vector<std::string>>("paths"), key<std::uint64_t>("maxFiles"),
           key<std::uint64_t>("maxBytes"), key<std::uint64_t>("maxEntries")),
      [](std::vector<std::string> paths, std::uint64_t max_files, std::uint64_t max_bytes,
         std::uint64_t max_entries) -> Task<CommandResult> {
        auto work = [paths = std::move(paths),
                     limits = DropLimits{max_files, max_bytes, max_entries}]() -> CommandResult {
          return json_list(collect_dropped_files(paths, limits));
        };
        co_return co_await commands::on_blocking_pool("Failed to collect dropped files: ",
                                                      std::move(work));
      }));

  // Files copied in the file manager. Each pasted path becomes readable through the file-system
  // plugin, that path alone: a pasted folder does not open the whole tree below it.
  rows.push_back(async_command(
      "read_clipboard_file_paths", args(app()), [](AppHandle app) -> Task<CommandResult> {
        // The handle is captured by value, so the callable has its own while it reads the
        // clipboard on the pool.
        auto work = [app]() -> CommandResult {
          OrderedJson out = OrderedJson::array();
          for (const auto& file : clipboard_drop_list(app.clipboard())) {
            out.push_back(file.string());
          }
          return out;
        };
        auto listed = co_await commands::on_blocking_pool("", std::move(work));
        // A failed read returns here, before any access has been granted.
        if (!listed) co_return listed;
        // Grants come before the names are cleaned, because the grant must carry the path exactly
        // as the disk has it. A name holding a byte that is not valid UTF-8 would change when
        // cleaned and no longer match its file.
        for (const OrderedJson& path : *listed) {
          app.fs_scope_grants().allow_file(path.get<std::string>());
        }
        // JSON text has to be valid UTF-8, so the page gets the cleaned form. For names that were
        // valid already, it is the same path that was granted.
        for (OrderedJson& path : *listed) path = base::sanitize_utf8(path.get<std::string>());
        co_return listed;
      }));
  // The companion's rows have a function of their own because they are synchronous, unlike the
  // rows above; here they join the same set.
  add_companion_rows(rows);
  return rows;
}

}  // namespace orvik::surfaces
