// The HTTP fetch plugin: the page's fetch() of any http or https address, on the program's HTTP
// client. A request is made in steps, each a command on a resource of the calling webview:
// fetch builds it (and checks its address against the call's scope), fetch_send sends it and
// answers the response head, fetch_read_body answers the body; fetch_cancel and
// fetch_cancel_body end it early.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "base/async/runtime.hpp"
#include "base/http.hpp"
#include "base/http_url.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "framework/app.hpp"
#include "framework/permissions.hpp"
#include "framework/plugins/plugin_args.hpp"
#include "framework/plugins/plugin_scopes.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/resources.hpp"

namespace orvik::framework::plugins {
namespace {

using base::Json;
template <class T>
using Result = tl::expected<T, std::string>;
using base::async::Task;

// One step of an exchange in the webview's resource table. Leaving the table (a reload, the
// page's cancel) ends the exchange through its token, unless the next step took it over.
class Exchange : public Resource {
 public:
  explicit Exchange(base::async::CancellationToken token) : cancel(std::move(token)) {}
  void close() override {
    if (!handed_over.load()) cancel.cancel();
  }

  base::async::CancellationToken cancel;
  std::atomic<bool> handed_over{false};
  std::atomic<bool> busy{false};  // a send or a read of this step is under way
};

// A request built by fetch and not sent yet.
class FetchRequest final : public Exchange {
 public:
  FetchRequest(base::HttpRequest request, std::optional<long> max_redirects)
      : Exchange({}), request(std::move(request)), max_redirects(max_redirects) {}
  std::string_view type_name() const override { return "framework::plugins::http::FetchRequest"; }

  base::HttpRequest request;  // read once, by the send that set `busy`
  std::optional<long> max_redirects;
};

// A response whose body has not been read.
class FetchResponse final : public Exchange {
 public:
  FetchResponse(base::HttpStream stream, base::async::CancellationToken cancel)
      : Exchange(std::move(cancel)), stream(std::move(stream)) {}
  std::string_view type_name() const override { return "framework::plugins::http::FetchResponse"; }

  base::HttpStream stream;  // read once, by the read that set `busy`
};

template <class T>
Result<std::shared_ptr<T>> rid_resource(const Invocation& inv) {
  return resource_arg<T>(inv, arg(inv, "rid"));
}

// The step is done and the next one holds the exchange: it leaves the table without ending it.
void hand_over(const Invocation& inv, Exchange& step) {
  step.handed_over = true;
  if (auto table = webview_resources(inv); table) {
    if (auto rid = resource_id(inv, arg(inv, "rid"))) (*table)->close(*rid);
  }
}

// ---- fetch: the request from the page's client configuration -----------------------------

Result<Json> fetch(const Invocation& inv) {
  const Json& config = arg(inv, "clientConfig");
  const Json& url = member(config, "url");
  if (!url.is_string()) return tl::unexpected(invalid_arg(inv, "clientConfig", "missing `url`"));
  const std::string text = url.get<std::string>();
  // The scope and libcurl read one text: the URL as our parser writes it, which libcurl reads
  // with the same scheme, host and port (a text they would read apart is refused).
  auto sent = base::url_for_curl(text);
  if (!sent || !url_in_scope(inv.admission(), *sent)) {
    return tl::unexpected("url not allowed on the configured scope: " + text);
  }
  const Json& method = member(config, "method");
  base::HttpRequest request(method.is_string() ? method.get<std::string>() : "GET", *sent);
  const Json& headers = member(config, "headers");
  if (headers.is_array()) {
    for (const Json& pair : headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return tl::unexpected(invalid_arg(inv, "clientConfig", "invalid `headers`"));
      }
      request.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
    }
  }
  if (const Json& data = member(config, "data"); !data.is_null()) {
    auto body = bytes_arg(inv, data, "clientConfig");
    if (!body) return tl::unexpected(body.error());
    if (!body->empty()) request.body = std::move(*body);
  }
  if (const Json& ms = member(config, "connectTimeout"); ms.is_number_unsigned()) {
    request.connect_timeout = std::chrono::milliseconds(ms.get<std::uint64_t>());
  }
  std::optional<long> redirects;
  if (const Json& max = member(config, "maxRedirections"); max.is_number_unsigned()) {
    redirects = static_cast<long>(std::min<std::uint64_t>(max.get<std::uint64_t>(), 1000));
  }
  auto table = webview_resources(inv);
  if (!table) return tl::unexpected(table.error());
  return Json((*table)->add(std::make_shared<FetchRequest>(std::move(request), redirects)));
}

// ---- fetch_send and fetch_read_body --------------------------------------------------------

Result<base::HttpClient> client_for(std::optional<long> max_redirects) {
  // Kept for the life of the process: a client is not to be torn down while the program ends.
  static const base::HttpClient* const shared = new base::HttpClient();
  if (!max_redirects) return *shared;
  base::HttpClientConfig config;
  config.max_redirects = *max_redirects;
  return base::HttpClient::build(std::move(config));
}

Task<void> send_request(Invocation inv, std::shared_ptr<FetchRequest> fetch) {
  auto client = client_for(fetch->max_redirects);
  if (!client) {
    inv.reject_message(client.error());
    co_return;
  }
  auto opening = client->open(std::move(fetch->request), fetch->cancel);
  auto opened = co_await std::move(opening);
  if (!opened) {
    inv.reject_message(opened.error().kind == base::HttpErrorKind::Cancelled
                           ? std::string("Request cancelled")
                           : opened.error().text());
    co_return;
  }
  const int status = opened->status();
  Json headers = Json::array();
  for (const base::HttpHeader& header : opened->headers()) {
    headers.push_back(Json::array({header.name, base::sanitize_utf8(header.value)}));
  }
  const std::string url = opened->url();
  auto table = webview_resources(inv);
  if (!table) {
    inv.reject_message(table.error());
    co_return;
  }
  ResourceId rid =
      (*table)->add(std::make_shared<FetchResponse>(std::move(*opened), fetch->cancel));
  hand_over(inv, *fetch);
  inv.resolve(Json{{"status", status},
                   {"statusText", std::string(base::http_reason_phrase(status))},
                   {"url", url},
                   {"headers", std::move(headers)},
                   {"rid", rid}});
}

Task<void> read_body(Invocation inv, std::shared_ptr<FetchResponse> response) {
  auto reading = response->stream.read_to_end();
  auto body = co_await std::move(reading);
  if (!body) {
    inv.reject_message(body.error().kind == base::HttpErrorKind::Cancelled
                           ? std::string("Request cancelled")
                           : body.error().text());
    co_return;
  }
  hand_over(inv, *response);
  inv.resolve(byte_list(*body));
}

// Starts the step's work unless it is under way or done already.
template <class T>
void start_step(Invocation& inv, Task<void> (*work)(Invocation, std::shared_ptr<T>)) {
  auto step = rid_resource<T>(inv);
  if (!step || step.value()->busy.exchange(true)) {
    inv.reject_message(step ? std::string("BadResource: Bad resource ID") : step.error());
    return;
  }
  inv.app().runtime().spawn(work(inv, std::move(*step)),
                            [inv](std::string message) { inv.reject_message(message); });
}

class HttpPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "http"; }

  bool invoke(Invocation& inv) override {
    const std::string_view command = inv.plugin_command();
    if (command == "fetch") {
      auto rid = fetch(inv);
      if (rid) {
        inv.resolve(*rid);
      } else {
        inv.reject_message(rid.error());
      }
    } else if (command == "fetch_send") {
      start_step<FetchRequest>(inv, send_request);
    } else if (command == "fetch_read_body") {
      start_step<FetchResponse>(inv, read_body);
    } else if (command == "fetch_cancel") {
      close<FetchRequest>(inv);
    } else if (command == "fetch_cancel_body") {
      close<FetchResponse>(inv);
    } else {
      return false;
    }
    return true;
  }

 private:
  // Ends the exchange, also while its send or read is under way.
  template <class T>
  static void close(Invocation& inv) {
    auto found = rid_resource<T>(inv);
    if (!found) {
      inv.reject_message(found.error());
      return;
    }
    (*found)->cancel.cancel();
    if (auto table = webview_resources(inv)) (*table)->close(*resource_id(inv, arg(inv, "rid")));
    inv.resolve(Json());
  }
};

}  // namespace

std::unique_ptr<Plugin> http_plugin() { return std::make_unique<HttpPlugin>(); }

}  // namespace orvik::framework::plugins
