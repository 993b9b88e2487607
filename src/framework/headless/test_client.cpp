/*
 * Plays the test's side of an application on the headless backend. A call becomes an IpcRequest
 * handed to the event loop, and its answer returns through a state shared by the respond callback
 * and the PendingCall, where the test waits for it. Events and channel messages are not pushed to
 * the client: reads and waits filter the backend's record of what reached the page. A client
 * refers to the harness's backend, so it must not be used once the harness is gone.
 */
#include "framework/headless/test_client.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvik::framework::headless {

struct PendingCall::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> answer;
  int count = 0;
};

bool PendingCall::ready() const {
  std::lock_guard lock(state_->mu);
  return state_->answer.has_value();
}

Answer PendingCall::wait() const {
  std::unique_lock lock(state_->mu);
  // The predicate also covers an answer that came before the wait began. The answer is copied out
  // below, so wait can be called again.
  if (!state_->cv.wait_for(lock, timeout_, [&] { return state_->answer.has_value(); })) {
    throw std::runtime_error("the call was not answered in time");
  }
  return *state_->answer;
}

int PendingCall::answer_count() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

TestClient::TestClient(HeadlessBackend& backend, std::string label, std::string frame_url)
    : backend_(backend), label_(std::move(label)), frame_url_(std::move(frame_url)) {}

namespace {

PendingCall send(HeadlessBackend& backend, IpcRequest request) {
  auto state = std::make_shared<PendingCall::State>();
  // The callback shares ownership of the state, so an answer that comes after the test gave up and
  // dropped its PendingCall still has a valid place to go.
  request.respond = [state](IpcResponse response) {
    Answer answer;
    answer.ok = response.ok;
    auto parsed = base::parse_json(response.body);
    // A body that is not JSON is kept as a plain string, so the test still sees its text.
    answer.value = parsed ? std::move(*parsed) : Json(response.body);
    std::lock_guard lock(state->mu);
    ++state->count;
    // The first answer stays and later ones just raise the count: two answers leave count at 2 and
    // the first value in place.
    if (!state->answer) state->answer = std::move(answer);
    state->cv.notify_all();
  };
  backend.page_call(std::move(request));
  return PendingCall(state, backend.loop_timeout());
}

}  // namespace

PendingCall TestClient::start(std::string command, const Json& body, Headers headers) {
  IpcRequest request;
  request.webview_label = label_;
  request.frame_url = frame_url_;
  request.command = std::move(command);
  request.body = base::to_compact(body);
  request.headers = std::move(headers);
  return send(backend_, std::move(request));
}

// Blocks until the answer comes, so it must not run on the loop thread, which has to handle the
// request.
Answer TestClient::invoke(std::string command, const Json& body, Headers headers) {
  return start(std::move(command), body, std::move(headers)).wait();
}

Answer TestClient::invoke_raw(std::string command, std::string bytes, Headers headers) {
  IpcRequest request;
  request.webview_label = label_;
  request.frame_url = frame_url_;
  request.command = std::move(command);
  request.raw_body = true;
  request.body = std::move(bytes);
  request.headers = std::move(headers);
  return send(backend_, std::move(request)).wait();
}

std::uint32_t TestClient::open_channel() { return backend_.next_callback_id(); }

std::string TestClient::channel_argument(std::uint32_t id) {
  return std::string(CHANNEL_PREFIX) + std::to_string(id);
}

// The one filter behind the reads and waits. For a channel, event is ignored; for an event, id is
// ignored and the message must be for a handler this client registered, so another client's
// listeners on the same window do not count. page_messages returns a copy, so moving out of it
// leaves the record intact.
std::vector<PageMessage> TestClient::mine(std::string_view event, bool channel,
                                          std::uint32_t id) const {
  std::vector<PageMessage> out;
  for (PageMessage& message : backend_.page_messages(label_)) {
    if (channel) {
      if (message.kind == PageMessage::Kind::Channel && message.channel == id) {
        out.push_back(std::move(message));
      }
    } else if (message.kind == PageMessage::Kind::Event && message.event == event &&
               std::find(handlers_.begin(), handlers_.end(), message.handler) != handlers_.end()) {
      out.push_back(std::move(message));
    }
  }
  return out;
}

std::vector<Json> TestClient::channel_messages(std::uint32_t id) const {
  std::vector<Json> out;
  for (const PageMessage& message : mine({}, true, id)) {
    auto parsed = base::parse_json(message.payload);
    out.push_back(parsed ? std::move(*parsed) : Json(message.payload));
  }
  return out;
}

std::vector<std::uint64_t> TestClient::channel_indexes(std::uint32_t id) const {
  std::vector<std::uint64_t> out;
  for (const PageMessage& message : mine({}, true, id)) out.push_back(message.index);
  return out;
}

// Counts what the record already holds, so to wait for one more after three messages, pass 4.
bool TestClient::wait_channel(std::uint32_t id, std::size_t count) const {
  return backend_.wait_until([&] { return mine({}, true, id).size() >= count; });
}

std::uint32_t TestClient::listen(const std::string& event) {
  std::uint32_t handler = backend_.next_callback_id();
  handlers_.push_back(handler);
  // The target has no label, which event_target reads as every target. The handler is the
  // page-side id that mine matches; the number returned is the framework's id, which unlisten
  // takes as eventId.
  Answer answer =
      invoke("plugin:event|listen",
             Json{{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
  if (!answer.ok || !answer.value.is_number_unsigned()) {
    throw std::runtime_error("listen failed: " + answer.value.dump());
  }
  return answer.value.get<std::uint32_t>();
}

std::vector<Json> TestClient::events(std::string_view event) const {
  std::vector<Json> out;
  for (const PageMessage& message : mine(event, false, 0)) {
    auto parsed = base::parse_json(message.payload);
    out.push_back(parsed ? std::move(*parsed) : Json(message.payload));
  }
  return out;
}

bool TestClient::wait_events(std::string_view event, std::size_t count) const {
  return backend_.wait_until([&] { return mine(event, false, 0).size() >= count; });
}

Answer TestClient::emit(const std::string& event, const Json& payload) {
  return invoke("plugin:event|emit", Json{{"event", event}, {"payload", payload}});
}

void TestClient::navigate(const std::string& url) {
  // Calls started from here on carry the new url, from which ipc_request derives their origin.
  frame_url_ = url;
  backend_.load_page(label_, url);
}

// ---- Harness ------------------------------------------------------------------------------

AppContext test_context(std::vector<WindowConfig> windows) {
  AppContext context;
  context.config.product_name = "Orvik";
  context.config.version = "4.3.61";
  context.config.identifier = "com.example.orvik-test";
  context.config.windows = std::move(windows);
  context.package_info.name = "Orvik";
  context.package_info.package_name = "Orvik";
  // plugin:app|version answers from this value, so keep it in step with the string in
  // config.version.
  context.package_info.version = SemanticVersion{4, 3, 61, {}, {}};
  return context;
}

tl::expected<std::unique_ptr<Harness>, std::string> Harness::start(AppContext context,
                                                                   Configure configure,
                                                                   RunHandler run,
                                                                   HeadlessOptions options) {
  auto owned = std::make_unique<HeadlessBackend>(std::move(options));
  HeadlessBackend* backend = owned.get();
  Builder builder(std::move(owned));
  builder.args({"/opt/orvik/orvik"});
  if (configure) configure(builder);
  auto app = builder.build(std::move(context));
  if (!app) return tl::unexpected(app.error());
  std::unique_ptr<Harness> harness(new Harness(std::move(*app), backend));
  harness->exit_code_ = harness->exit_.get_future().share();
  Harness* self = harness.get();
  // The thread keeps a raw pointer to the harness. That holds because moving the unique_ptr leaves
  // the object at its address, and the destructor joins the thread before any member goes.
  harness->loop_ = std::thread([self, run = std::move(run)]() mutable {
    self->exit_.set_value(self->app_.run_return(std::move(run)));
  });
  backend->call([] {});  // returns once the setup hook has run (or the loop has ended)
  return harness;
}

// Ends the loop first, since the join would otherwise wait on a running application. Must not run
// on the loop thread, which cannot join itself.
Harness::~Harness() {
  backend_->terminate(0);
  if (loop_.joinable()) loop_.join();
}

TestClient Harness::client(std::string label, std::string frame_url) {
  return TestClient(*backend_, std::move(label), std::move(frame_url));
}

std::optional<int> Harness::wait_exit() {
  if (exit_code_.wait_for(backend_->loop_timeout()) != std::future_status::ready) {
    return std::nullopt;
  }
  return exit_code_.get();
}

}  // namespace orvik::framework::headless
