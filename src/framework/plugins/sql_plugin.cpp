// SQLite 3 for the frontend: load, execute, select and close by database address. Every query
// runs on the blocking pool; one connection serves one call at a time.
#include <fmt/format.h>
#include <sqlite3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/path_text.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/plugins/plugin_args.hpp"
#include "framework/plugins/plugin_scopes.hpp"
#include "framework/plugins/plugins.hpp"

namespace orvik::framework::plugins {
namespace {

using base::Json;
using base::OrderedJson;

// Taking this prefix off "sqlite::memory:" leaves ":memory:", which is why that address has two
// colons in a row.
constexpr std::string_view SQLITE_PREFIX = "sqlite:";
constexpr std::string_view IN_MEMORY = ":memory:";

// One open database, shared between the plugin's table and the queries running on it. The handle
// closes when the last shared_ptr goes, so dropping it from the table cannot pull it away from a
// running query. `lock` must be held while `db` is used, as the handle is opened without SQLite's
// own mutex.
struct Connection {
  std::mutex lock;
  sqlite3* db = nullptr;
  // Also covers a failed open, after which SQLite may still leave a handle to be closed. Closing a
  // null handle does nothing.
  ~Connection() { sqlite3_close_v2(db); }
};

// A null handle means SQLite could not even allocate one, so there is no message to ask for. The
// text is copied into a string because SQLite's buffer may change with the next call on the
// handle.
std::string sqlite_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// The file of a "sqlite:<file>" address. The file stays inside the configuration folder: an
// absolute path or a ".." part would let a page open any database file of the user.
tl::expected<std::filesystem::path, std::string> database_file(const AppHandle& app,
                                                               std::string_view address) {
  if (!address.starts_with(SQLITE_PREFIX)) {
    return tl::unexpected(
        fmt::format("unsupported database address {}: expected sqlite:<file>", address));
  }
  std::string_view name = address.substr(SQLITE_PREFIX.size());
  // SQLite's special name for a private database in memory. It goes back as it is, before the
  // folder and scope steps, since no file is involved.
  if (name == IN_MEMORY) return std::filesystem::path(IN_MEMORY);
  auto relative = base::path_from_text(name, "db");
  if (!relative) return tl::unexpected(relative.error());
  bool escapes = relative->empty() || relative->is_absolute();
  // Whole path parts are compared, so "..data.db" is accepted, while "a/../b.db" is refused even
  // though it would stay inside the folder.
  for (const auto& part : *relative) escapes = escapes || part == "..";
  if (escapes) {
    return tl::unexpected(fmt::format(
        "invalid database path {}: a relative file inside the application folder is expected",
        name));
  }
  auto folder = app.path().app_config_dir();
  if (!folder) return tl::unexpected(folder.error());
  // A link inside the folder could still lead out of it: the file-system scope, with links
  // resolved, bounds the file, and the database opens the file the check resolved.
  auto scoped = path_in_fs_scope(app, nullptr, *folder / *relative);
  if (!scoped) return tl::unexpected(scoped.error());
  std::filesystem::path file = std::move(*scoped);
  std::error_code ec;
  // Comes after the scope check so that a refused address creates no folders. SQLite creates a
  // missing file but not its parent folders; folders that already exist are no error.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    return tl::unexpected(
        fmt::format("failed to create the folder of {}: {}", file.string(), ec.message()));
  }
  return file;
}

// `index` counts from 1, as SQLite numbers its parameters.
tl::expected<void, std::string> bind_value(sqlite3_stmt* stmt, int index, const Json& value) {
  int rc = SQLITE_OK;
  if (value.is_null()) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (value.is_boolean()) {
    // SQLite has no boolean type, so true is stored as 1 and false as 0, and a later select gives
    // the numbers back.
    rc = sqlite3_bind_int(stmt, index, value.get<bool>() ? 1 : 0);
  } else if (value.is_number_unsigned()) {
    // Unsigned numbers must be tested before the integer branch, because is_number_integer() is
    // true for them too. SQLite integers are signed 64-bit: 9223372036854775807 is bound exactly,
    // while 9223372036854775808 goes in as a double and may lose precision.
    auto n = value.get<std::uint64_t>();
    rc = n <= static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max())
             ? sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(n))
             : sqlite3_bind_double(stmt, index, static_cast<double>(n));
  } else if (value.is_number_integer()) {
    rc = sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    rc = sqlite3_bind_double(stmt, index, value.get<double>());
  } else {
    // Texts as they are; lists and objects as their JSON text.
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    // SQLITE_TRANSIENT makes SQLite take its own copy; `text` is gone when this block ends, before
    // the statement is run.
    rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(sqlite3_db_handle(stmt)));
  return {};
}

OrderedJson column_value(sqlite3_stmt* stmt, int column) {
  // The type has to be read before any value is fetched, since fetching can convert the column and
  // leave its type undefined.
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      // The length is asked for after the text, so it counts the bytes of the UTF-8 form just
      // fetched. Passing it on keeps any zero bytes inside the text.
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
    case SQLITE_BLOB: {
      auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
      OrderedJson list = OrderedJson::array();
      // A blob becomes a list of numbers from 0 to 255: the bytes 0x01 0xFF read as [1, 255], an
      // empty blob as [].
      for (int i = 0; i < sqlite3_column_bytes(stmt, column); ++i) list.push_back(bytes[i]);
      return list;
    }
    default:
      // What remains is SQL NULL, which becomes JSON null.
      return nullptr;
  }
}

// Collects over all statements of one query: rows and change counts add up, while the insert id is
// read once at the end. `rows` stays an empty list when nothing is kept.
struct Outcome {
  std::uint64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
  OrderedJson rows = OrderedJson::array();
};

// Runs every statement of `query`; the values are bound by position to each statement that
// takes parameters. Rows are kept only when `keep_rows`.
tl::expected<Outcome, std::string> run_query(sqlite3* db, const std::string& query,
                                             const Json& values, bool keep_rows) {
  Outcome outcome;
  const char* rest = query.c_str();
  const char* end = rest + query.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &raw, &tail) != SQLITE_OK) {
      // Statements are compiled one at a time, so those before the faulty one have already run and
      // taken effect.
      return tl::unexpected(sqlite_error(db));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    // `tail` points just past the statement compiled now, where the next round goes on.
    rest = tail;
    if (!stmt) continue;  // blank text or a comment
    const int params = sqlite3_bind_parameter_count(stmt.get());
    // Too few values is an error, but surplus ones are ignored. Each statement starts again from
    // the first value, so with two statements of one "?" each, both get values[0].
    if (params > static_cast<int>(values.size())) {
      return tl::unexpected(
          fmt::format("the query takes {} values, {} were given", params, values.size()));
    }
    for (int i = 0; i < params; ++i) {
      auto bound = bind_value(stmt.get(), i + 1, values[static_cast<std::size_t>(i)]);
      if (!bound) return tl::unexpected(bound.error());
    }
    const int columns = sqlite3_column_count(stmt.get());
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      // Unwanted rows are still stepped through, because the statement has to run to its end to
      // finish its work.
      if (!keep_rows) continue;
      OrderedJson row = OrderedJson::object();
      for (int c = 0; c < columns; ++c) {
        // Columns are keyed by name, so of two columns with the same name the later value replaces
        // the earlier one; an alias in the query keeps both.
        row[sqlite3_column_name(stmt.get(), c)] = column_value(stmt.get(), c);
      }
      outcome.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return tl::unexpected(sqlite_error(db));
    if (!sqlite3_stmt_readonly(stmt.get())) {
      outcome.rows_affected += static_cast<std::uint64_t>(sqlite3_changes64(db));
    }
  }
  // SQLite keeps this per connection, so a query that inserts nothing reports the id of an earlier
  // insert, or 0 if there was none.
  outcome.last_insert_id = sqlite3_last_insert_rowid(db);
  return outcome;
}

// Two locks with separate jobs: lock_ guards the table of open databases and is not held while a
// query runs; each Connection's own lock lets one query at a time use its handle. Queries on
// different databases can therefore run side by side.
class SqlPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "sql"; }

  bool invoke(Invocation& inv) override {
    std::string_view command = inv.plugin_command();
    if (command == "load") {
      // Posted jobs keep `this`, so the plugin has to outlive the jobs it has put on the pool.
      on_pool(inv, [this](Invocation& call) { answer(call, load(call)); });
    } else if (command == "execute" || command == "select") {
      const bool select = command == "select";
      on_pool(inv, [this, select](Invocation& call) { query(call, select); });
    } else if (command == "close") {
      // Answered on the calling thread. It waits only for lock_, not for a running query, which
      // holds its own reference to the connection.
      answer(inv, close(inv));
    } else {
      return false;
    }
    return true;
  }

 private:
  template <class F>
  static void on_pool(Invocation& inv, F work) {
    boost::asio::post(inv.app().runtime().blocking_pool(),
                      [inv, work = std::move(work)]() mutable { work(inv); });
  }

  tl::expected<std::string, std::string> load(const Invocation& inv) {
    auto address = text_arg(inv, "db");
    if (!address) return address;
    {
      std::lock_guard lock(lock_);
      // Loading an open address again succeeds without touching the file. The lock is released
      // after this look, so the slow opening below does not hold up calls on other databases.
      if (open_.contains(*address)) return address;
    }
    auto file = database_file(inv.app(), *address);
    if (!file) return tl::unexpected(file.error());
    auto connection = std::make_shared<Connection>();
    // SQLITE_OPEN_NOMUTEX turns off SQLite's locking of the connection, which makes
    // Connection::lock necessary. SQLITE_OPEN_CREATE lets the first load create the file.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file->c_str(), &connection->db, flags, nullptr) != SQLITE_OK) {
      return tl::unexpected(
          fmt::format("error opening database {}: {}", *address, sqlite_error(connection->db)));
    }
    std::lock_guard lock(lock_);
    open_.emplace(*address, std::move(connection));  // a racing load of the same address wins
    return address;
  }

  // Returns its own reference, taken under the lock, so the connection stays valid for the caller
  // even if close() removes the entry right afterwards.
  std::shared_ptr<Connection> find(const std::string& address) {
    std::lock_guard lock(lock_);
    auto found = open_.find(address);
    return found == open_.end() ? nullptr : found->second;
  }

  void query(const Invocation& inv, bool select) {
    auto address = text_arg(inv, "db");
    // If "db" is missing, its error is carried on in `text`, so the check below covers both
    // arguments.
    auto text = address ? text_arg(inv, "query") : address;
    if (!text) {
      inv.reject_message(text.error());
      return;
    }
    const Json& values = arg(inv, "values");
    if (!values.is_null() && !values.is_array()) {
      inv.reject_message(invalid_arg(inv, "values", "invalid type: expected a sequence"));
      return;
    }
    std::shared_ptr<Connection> connection = find(*address);
    if (!connection) {
      inv.reject_message(fmt::format("database {} not loaded", *address));
      return;
    }
    tl::expected<Outcome, std::string> outcome;
    {
      // Held for the whole query text, so statements of another call cannot slip in between, and
      // the change count and insert id belong to this call. It is released before the answer is
      // built.
      std::lock_guard lock(connection->lock);
      outcome = run_query(connection->db, *text, values.is_null() ? Json::array() : values, select);
    }
    if (!outcome) {
      inv.reject_message(outcome.error());
    } else if (select) {
      // Text in a database need not be valid UTF-8, and a plain dump would throw on it; `replace`
      // puts the replacement character in its place.
      inv.resolve_text(outcome->rows.dump(-1, ' ', false, Json::error_handler_t::replace));
    } else {
      // An execute answers with a pair: three rows changed and last id 42 read as [3, 42].
      inv.resolve(Json::array({outcome->rows_affected, outcome->last_insert_id}));
    }
  }

  // Without `db` every database is closed.
  tl::expected<bool, std::string> close(const Invocation& inv) {
    const Json& address = arg(inv, "db");
    std::lock_guard lock(lock_);
    if (address.is_null()) {
      // Succeeds even when nothing is open, unlike closing a named database that is not loaded.
      open_.clear();
      return true;
    }
    if (!address.is_string()) {
      return tl::unexpected(invalid_arg(inv, "db", "invalid type: expected a string"));
    }
    if (open_.erase(address.get<std::string>()) == 0) {
      return tl::unexpected(fmt::format("database {} not loaded", address.get<std::string>()));
    }
    return true;
  }

  std::mutex lock_;
  // Keyed by the address exactly as the page wrote it: "sqlite:a.db" and "sqlite:./a.db" are two
  // entries with two connections, and later calls must repeat the text used for load.
  std::map<std::string, std::shared_ptr<Connection>> open_;
};

}  // namespace

std::unique_ptr<Plugin> sql_plugin() { return std::make_unique<SqlPlugin>(); }

}  // namespace orvik::framework::plugins
