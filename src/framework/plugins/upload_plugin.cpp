// The upload plugin: a file of the application's folders sent to an http or https address as
// the request body, or a download written to such a file, with progress on a channel. Files stay
// inside the file-system scope: the page names both ends, so without it any file of the user
// could be sent anywhere, or any file overwritten.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/http_url.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "framework/app.hpp"
#include "framework/plugins/plugin_args.hpp"
#include "framework/plugins/plugin_scopes.hpp"
#include "framework/plugins/plugins.hpp"

namespace orvik::framework::plugins {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::async::Task;
template <class T>
using Result = tl::expected<T, std::string>;

struct Transfer {
  std::string url;  // as handed to the client
  fs::path file;    // as the scope resolved it
  base::HttpHeaders headers;
  std::optional<Channel> progress;
  std::optional<std::string> body;  // download: a request body, sent with POST
};

Result<Transfer> transfer_of(const Invocation& inv) {
  auto url = text_arg(inv, "url");
  if (!url) return tl::unexpected(url.error());
  auto sent = base::url_for_curl(*url);
  if (!sent) return tl::unexpected(fmt::format("invalid url {}: {}", *url, sent.error()));
  auto text = text_arg(inv, "filePath");
  if (!text) return tl::unexpected(text.error());
  auto path = base::path_from_text(*text, "filePath");
  if (!path) return tl::unexpected(path.error());
  if (!path->is_absolute()) return tl::unexpected("forbidden path: " + *text);
  auto scoped = path_in_fs_scope(inv.app(), &inv.admission(), *path);
  if (!scoped) return tl::unexpected(scoped.error());
  Transfer transfer{*sent, *scoped, {}, std::nullopt, std::nullopt};
  const Json& headers = arg(inv, "headers");
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      if (!value.is_string()) return tl::unexpected(invalid_arg(inv, "headers", "expected text"));
      transfer.headers.push_back({name, value.get<std::string>()});
    }
  }
  if (const Json& channel = arg(inv, "onProgress"); channel.is_string()) {
    auto progress = inv.channel(channel.get<std::string>());
    if (!progress) return tl::unexpected(progress.error());
    transfer.progress = std::move(*progress);
  }
  if (const Json& body = arg(inv, "body"); body.is_string())
    transfer.body = body.get<std::string>();
  return transfer;
}

// Progress as the page reads it: this piece, the bytes so far, the whole (0 when unknown), and
// bytes per second since the start.
class Progress {
 public:
  Progress(std::optional<Channel> channel, std::uint64_t total)
      : channel_(std::move(channel)), total_(total) {}
  void add(std::uint64_t piece) {
    done_ += piece;
    if (!channel_) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const auto speed = seconds > 0 ? static_cast<std::uint64_t>(done_ / seconds) : 0;
    (void)channel_->send(Json{{"progress", piece},
                              {"progressTotal", done_},
                              {"total", total_},
                              {"transferSpeed", speed}});
  }

 private:
  std::optional<Channel> channel_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

Result<base::HttpClient> bulk_client() {
  base::HttpClientConfig config;
  config.bulk = true;
  return base::HttpClient::build(std::move(config));
}

// The body as the server sent it, when the status says success.
Task<void> upload(Invocation inv, Transfer transfer, base::HttpClient client) {
  auto content = base::read_file(transfer.file);
  if (!content) {
    inv.reject_message(content.error());
    co_return;
  }
  Progress progress(transfer.progress, content->size());
  const std::uint64_t size = content->size();
  base::HttpRequest request("POST", transfer.url);
  request.headers = std::move(transfer.headers);
  request.body = std::move(*content);
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    inv.reject_message(response.error().text());
    co_return;
  }
  progress.add(size);
  if (response->status < 200 || response->status > 299) {
    inv.reject_message(fmt::format("failed to upload file: {} {}", response->status,
                                   base::http_reason_phrase(response->status)));
    co_return;
  }
  inv.resolve(Json(response->body));
}

// Written as it arrives, to the file the scope resolved; a failed download leaves no file.
Task<void> download(Invocation inv, Transfer transfer, base::HttpClient client) {
  base::HttpRequest request(transfer.body ? "POST" : "GET", transfer.url);
  request.headers = std::move(transfer.headers);
  if (transfer.body) request.body = std::move(*transfer.body);
  auto opening = client.open(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) {
    inv.reject_message(opened.error().text());
    co_return;
  }
  if (opened->status() < 200 || opened->status() > 299) {
    inv.reject_message(fmt::format("failed to download file: {} {}", opened->status(),
                                   base::http_reason_phrase(opened->status())));
    co_return;
  }
  std::uint64_t total = 0;
  if (const std::string* length = opened->header("content-length")) {
    total = std::strtoull(length->c_str(), nullptr, 10);
  }
  Progress progress(transfer.progress, total);
  const int fd =
      ::open(transfer.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    inv.reject_message(fmt::format("failed to open file at path: {} with error: {}",
                                   transfer.file.string(), base::os_error_text(errno)));
    co_return;
  }
  base::UniqueFd file(fd);
  // Written straight from the client's receive buffer; progress goes out about once per read's
  // worth of bytes, as pieces of the body would have given it.
  constexpr std::uint64_t kProgressStep = 256 * 1024;
  std::uint64_t unreported = 0;
  std::string error;
  auto drained = co_await opened->drain([&](std::string_view data) {
    if (int err = base::write_all(file.get(), data); err != 0) {
      error = fmt::format("failed to write to file at path: {} with error: {}",
                          transfer.file.string(), base::os_error_text(err));
      return false;
    }
    unreported += data.size();
    if (unreported >= kProgressStep) progress.add(std::exchange(unreported, 0));
    return true;
  });
  if (!drained && error.empty()) error = drained.error().text();
  if (error.empty() && unreported > 0) progress.add(unreported);
  file = base::UniqueFd();
  if (!error.empty()) {
    std::error_code ec;
    fs::remove(transfer.file, ec);
    inv.reject_message(error);
    co_return;
  }
  inv.resolve(Json());
}

class UploadPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "upload"; }

  bool invoke(Invocation& inv) override {
    const std::string_view command = inv.plugin_command();
    if (command != "upload" && command != "download") return false;
    auto transfer = transfer_of(inv);
    if (!transfer) {
      inv.reject_message(transfer.error());
      return true;
    }
    auto client = bulk_client();
    if (!client) {
      inv.reject_message(client.error());
      return true;
    }
    // On the bulk lane: the file is read and written there, never on a worker of the runtime.
    auto work = command == "upload" ? upload(inv, std::move(*transfer), *client)
                                    : download(inv, std::move(*transfer), *client);
    boost::asio::co_spawn(client->executor(), std::move(work), reject_on_exception(inv));
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> upload_plugin() { return std::make_unique<UploadPlugin>(); }

}  // namespace orvik::framework::plugins
