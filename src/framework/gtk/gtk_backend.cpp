#include "framework/gtk/gtk_backend.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/program_name.hpp"

namespace orvik::framework::gtk {

namespace {

using Void = tl::expected<void, std::string>;

constexpr const char* WINDOW_KEY = "orvik-window";

// A window definition that says nothing of the developer tools gets them in debug builds only.
#ifdef NDEBUG
constexpr bool DEVTOOLS_BY_DEFAULT = false;
#else
constexpr bool DEVTOOLS_BY_DEFAULT = true;
#endif

// The application's own pages, as a pattern of the engine's user-script allow list.
constexpr const char* APP_PAGES_PATTERN = "app://localhost/*";
// What the bridge of an application page sends when the user follows a link to a web address in
// the top document (the address as the body): the program takes it from there, and the page
// keeps its calls under way, which the engine would end as a navigation starts.
constexpr std::string_view LEAVE_PAGE_COMMAND = "__orvik_leave_page";

std::string no_window(std::string_view label) { return fmt::format("no window `{}`", label); }

// "scheme://host[:port]" of a URL, or "" when it has none.
std::string url_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, end));
}

// The application's own content: its pages, and blob addresses those pages made.
bool is_app_content(std::string_view url) {
  constexpr std::string_view BLOB = "blob:";
  if (url.substr(0, BLOB.size()) == BLOB) url.remove_prefix(BLOB.size());
  return url.substr(0, std::strlen(APP_PAGES_PATTERN) - 1) ==
         std::string_view(APP_PAGES_PATTERN, std::strlen(APP_PAGES_PATTERN) - 1);
}

// The scheme of a URL, lower-cased ("" when it has none).
std::string url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  return base::ascii_lower(url.substr(0, colon));
}

// Addresses a webview loads itself, in a frame or as a download. Any other (a scheme of another
// program, mailto:, file:) never replaces what a window shows.
bool webview_loads(std::string_view url, const std::vector<std::string>& protocols) {
  const std::string scheme = url_scheme(url);
  for (std::string_view own : {"http", "https", "about", "blob", "data", "javascript"}) {
    if (scheme == own) return true;
  }
  return std::find(protocols.begin(), protocols.end(), scheme) != protocols.end();
}

// Whether an answer to a top-level address is a file to keep: one the server names an attachment,
// or one the webview cannot show.
bool answer_is_a_file(WebKitWebView* view, WebKitURIResponse* response) {
  char* disposition = nullptr;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const bool attachment =
      headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
      disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  const char* mime = webkit_uri_response_get_mime_type(response);
  return attachment || !mime || !webkit_web_view_can_show_mime_type(view, mime);
}

// The page's policy as this engine must have it for the frames' saves to work. WebKit checks a
// frame's own navigation to a file it made (a blob or data address, which a download link
// saves) against the page's frame-src before it knows that the navigation is a download; other
// engines let a download through. A frame-src that names neither gets both.
std::string with_frame_files(std::string policy) {
  constexpr std::string_view DIRECTIVE = "frame-src";
  std::size_t at = 0;
  while (at < policy.size()) {
    std::size_t end = policy.find(';', at);
    if (end == std::string::npos) end = policy.size();
    std::string_view directive = std::string_view(policy).substr(at, end - at);
    const std::size_t blank = directive.find_first_not_of(' ');
    directive.remove_prefix(blank == std::string_view::npos ? directive.size() : blank);
    const std::size_t name_end = directive.find(' ');
    if (directive.substr(0, name_end) == DIRECTIVE) {
      const std::string sources(directive.substr(DIRECTIVE.size()));
      if (sources.find(" blob:") == std::string::npos &&
          sources.find(" data:") == std::string::npos &&
          sources.find("'none'") == std::string::npos) {
        policy.insert(end, " blob: data:");
      }
      break;
    }
    at = end + 1;
  }
  return policy;
}

// Decodes one "application/x-www-form-urlencoded" component.
std::string form_decode(std::string_view text) {
  std::string plus(text);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  char* decoded = g_uri_unescape_string(plus.c_str(), nullptr);
  if (!decoded) return plus;
  std::string out(decoded);
  g_free(decoded);
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    out.emplace_back(form_decode(part.substr(0, eq)), eq == std::string_view::npos
                                                          ? std::string()
                                                          : form_decode(part.substr(eq + 1)));
  }
  return out;
}

std::string read_stream(GInputStream* stream) {
  std::string out;
  if (!stream) return out;
  char buffer[16384];
  while (true) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Headers read_headers(SoupMessageHeaders* headers) {
  Headers out;
  if (!headers) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

void finish_request(WebKitURISchemeRequest* request, const ProtocolResponse& response) {
  // The response reads from a copy that the stream owns.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

// Text as a JavaScript string literal.
std::string js_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // Line and paragraph separators end a line in older script parsers.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool gtk_ready() {
  // gtk_init_check can run only once per process; its answer holds for the process.
  static const bool ready = [] {
    // Keep GDK on X11 when both are there: top-level windows must be placeable.
    gdk_set_allowed_backends("x11,wayland");
    // The desktop groups windows by this name (WM_CLASS); it must be set before GTK starts.
    if (auto name = program_name()) g_set_prgname(name->c_str());
    if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
    install_x11_error_handlers();
    return true;
  }();
  return ready;
}

std::int32_t to_physical(int logical, int scale) { return logical * scale; }

PhysicalSize physical_size(int width, int height, int scale) {
  return {static_cast<std::uint32_t>(std::max(0, width) * scale),
          static_cast<std::uint32_t>(std::max(0, height) * scale)};
}

Monitor monitor_info(GdkMonitor* monitor) {
  Monitor out;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  out.name = model ? model : "";
  out.position = {to_physical(geometry.x, scale), to_physical(geometry.y, scale)};
  out.size = physical_size(geometry.width, geometry.height, scale);
  out.work_area_position = {to_physical(work.x, scale), to_physical(work.y, scale)};
  out.work_area_size = physical_size(work.width, work.height, scale);
  out.scale_factor = scale;
  return out;
}

}  // namespace

// ---- State ----------------------------------------------------------------------------------

struct NativeWindow {
  GtkBackend::Impl* impl = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::string> protocols;
  GdkWindowState state = static_cast<GdkWindowState>(0);
  std::optional<PhysicalPosition> last_position;
  std::optional<PhysicalSize> last_size;
  bool fixed_size = false;   // the definition says not resizable: hold_fixed_size keeps its size
  bool app_content = false;  // its page is the application's: the window stays on that content
};

void connect_window_signals(NativeWindow* w);

// A window the user cannot resize keeps exactly the size it is given. GTK sizes a window it
// takes as non-resizable to its content's natural size, and a webview's natural size is its
// page's (a widget page 430 pixels tall made a 37-pixel bar 430 tall, an invisible 393 pixels of
// it taking clicks). So GTK is told the window is resizable, and the window's hints hold its
// minimum and maximum at the size, which the window manager honours as fixed; the view's size
// request says the same, so every layout agrees with the hints, also while a configure is still
// on its way to the window manager.
void hold_fixed_size(NativeWindow& w, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(w.window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_resize(w.window, width, height);
}

class RequestCompletion;

struct GtkBackend::Impl {
  GtkOptions options;
  BackendSink* sink = nullptr;

  mutable std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
  bool running = false;
  bool ended = false;
  // The connection to the display is gone: no window may be touched again (event-loop thread).
  bool display_gone = false;
  std::thread::id loop_thread;

  GMainLoop* loop = nullptr;
  int quit_code = 0;
  bool quit_requested = false;

  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows;

  DesktopServices services;

  explicit Impl(GtkOptions o) : options(std::move(o)), services(*this) {}

  // ---- Loop ----
  void schedule_drain() {  // mu held
    if (drain_scheduled || !running) return;
    drain_scheduled = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu);
      drain_scheduled = false;
      batch.swap(queue);
    }
    while (!batch.empty()) {
      {
        std::lock_guard lock(mu);
        if (quit_requested) {
          // The rest waits in front of what came meanwhile, and is dropped with it.
          for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue.push_front(std::move(*it));
          return;
        }
      }
      auto task = std::move(batch.front());
      batch.pop_front();
      task();
    }
  }

  bool post(std::function<void()> task) {
    std::lock_guard lock(mu);
    if (ended) return false;
    queue.push_back(std::move(task));
    schedule_drain();
    return true;
  }

  bool on_loop_thread() const {
    std::lock_guard lock(mu);
    return running && loop_thread == std::this_thread::get_id();
  }

  // ---- Windows ----
  NativeWindow* find(std::string_view label) {
    if (display_gone) return nullptr;
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
  }

  WebKitWebContext* web_context();
  Void create_window(const WindowSpec& spec);
  void apply_proxy(const std::optional<WebviewProxyConfig>& proxy);
  void forget(NativeWindow* window);
  // Every window, without telling the framework.
  void destroy_all_windows();
  void handle_scheme(WebKitURISchemeRequest* request);
  void handle_ipc(WebKitURISchemeRequest* request, NativeWindow* window,
                  std::shared_ptr<RequestCompletion> completion);
  void watch_download(WebKitDownload* download);
  // True when it has decided; false leaves the decision to the engine.
  bool decide_policy(NativeWindow* w, WebKitPolicyDecision* decision,
                     WebKitPolicyDecisionType type);
  // A link of the application's page to a web address: fetched as a download first, which
  // becomes a file, nothing (an empty answer) or the new-window policy's (a page to show).
  void leave_page(NativeWindow* w, const std::string& url);
  void evaluate(std::string label, std::string script);
  int scale_of(NativeWindow* window) const {
    return gtk_widget_get_scale_factor(GTK_WIDGET(window->window));
  }
  void report_geometry(NativeWindow* window);
};

// Answers a request of the engine once, on the event-loop thread, from wherever the answer
// comes. A request nobody answers is failed when the last copy of its responder goes.
class RequestCompletion {
 public:
  RequestCompletion(GtkBackend::Impl* impl, WebKitURISchemeRequest* request)
      : impl_(impl), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  RequestCompletion(const RequestCompletion&) = delete;
  RequestCompletion& operator=(const RequestCompletion&) = delete;
  ~RequestCompletion() {
    if (!done_) {
      ProtocolResponse response;
      response.status = 500;
      response.headers.emplace_back("Content-Type", "text/plain");
      response.body = "the request was not answered";
      complete(std::move(response));
    }
  }

  void complete(ProtocolResponse response) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    WebKitURISchemeRequest* request = request_;
    if (impl_->on_loop_thread()) {
      finish_request(request, response);
      g_object_unref(request);
      return;
    }
    // A loop that has ended leaves the request to the process's end.
    (void)impl_->post([request, response = std::move(response)] {
      finish_request(request, response);
      g_object_unref(request);
    });
  }

 private:
  GtkBackend::Impl* impl_;
  WebKitURISchemeRequest* request_;
  std::mutex mu_;
  bool done_ = false;
};

WebKitWebContext* GtkBackend::Impl::web_context() {
  if (context) return context;
  WebKitWebsiteDataManager* data = nullptr;
  if (options.data_directory) {
    // Caches go with the data: the page's file-system scope denies these folders and files by
    // their names inside the local data directory.
    std::string base = options.data_directory->string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", base.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (options.data_directory) {
    // Without this WebKit keeps cookies in memory only, and a login would not outlive the run.
    std::string cookies = (*options.data_directory / "cookies").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                 cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The application's content and its command channel: secure contexts, reachable by fetch.
  for (std::string_view scheme : {APP_PROTOCOL, ASSET_PROTOCOL, IPC_PROTOCOL}) {
    std::string name(scheme);
    webkit_web_context_register_uri_scheme(
        context, name.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          static_cast<Impl*>(data)->handle_scheme(request);
        },
        this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }

  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                     static_cast<Impl*>(data)->watch_download(download);
                   }),
                   this);
  return context;
}

void GtkBackend::Impl::apply_proxy(const std::optional<WebviewProxyConfig>& proxy) {
  // One network session serves every webview: the last window's setting holds for all (the
  // program gives every window the same one).
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(web_context());
  if (!proxy) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT,
                                                           nullptr);
    return;
  }
  if (proxy->direct || proxy->url.empty()) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
    return;
  }
  std::vector<const char*> bypass;
  for (const std::string& host : proxy->bypass) bypass.push_back(host.c_str());
  bypass.push_back(nullptr);
  WebKitNetworkProxySettings* settings =
      webkit_network_proxy_settings_new(proxy->url.c_str(), bypass.data());
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

Void GtkBackend::Impl::create_window(const WindowSpec& spec) {
  const WindowConfig& config = spec.config;
  if (!gtk_ready()) return tl::unexpected(std::string("cannot open a display"));
  if (find(config.label)) {
    return tl::unexpected(fmt::format("a window `{}` already exists", config.label));
  }
  auto native = std::make_unique<NativeWindow>();
  NativeWindow* w = native.get();
  w->impl = this;
  w->label = config.label;
  w->protocols = spec.protocols;
  w->app_content = is_app_content(spec.url);

  // ---- The webview, with the bridge for the application's pages and the plugins' scripts ----
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* app_pages[] = {APP_PAGES_PATTERN, nullptr};
  std::string bridge(bridge_script());
  WebKitUserScript* bridge_user_script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
  webkit_user_content_manager_add_script(content, bridge_user_script);
  webkit_user_script_unref(bridge_user_script);
  for (const InitScript& script : spec.init_scripts) {
    WebKitUserScript* user_script =
        webkit_user_script_new(script.source.c_str(),
                               script.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                 : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  WebKitWebContext* ctx = web_context();
  apply_proxy(config.webview_proxy);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                         "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_set_data(G_OBJECT(w->view), WINDOW_KEY, w);

  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings,
                                              config.devtools.value_or(DEVTOOLS_BY_DEFAULT));
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());

  // ---- The window ----
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_set_data(G_OBJECT(w->window), WINDOW_KEY, w);
  gtk_window_set_title(w->window, config.title.c_str());
  gtk_window_set_decorated(w->window, config.decorations);
  // A fixed size is held by hold_fixed_size, never by GTK's own rule for such windows.
  w->fixed_size = !config.resizable;
  gtk_window_set_resizable(w->window, TRUE);
  gtk_window_set_deletable(w->window, config.closable);
  gtk_window_set_keep_above(w->window, config.always_on_top);
  gtk_window_set_keep_below(w->window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w->window, config.skip_taskbar);
  gtk_window_set_accept_focus(w->window, config.focusable);
  gtk_window_set_focus_on_map(w->window, config.focus);
  if (config.visible_on_all_workspaces) gtk_window_stick(w->window);
  gtk_window_set_default_size(w->window, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  GdkGeometry hints{};
  int hint_mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<int>(std::lround(config.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(config.min_height.value_or(0)));
    hint_mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = static_cast<int>(std::lround(config.max_width.value_or(G_MAXSHORT)));
    hints.max_height = static_cast<int>(std::lround(config.max_height.value_or(G_MAXSHORT)));
    hint_mask |= GDK_HINT_MAX_SIZE;
  }
  if (hint_mask && !w->fixed_size) {
    gtk_window_set_geometry_hints(w->window, nullptr, &hints,
                                  static_cast<GdkWindowHints>(hint_mask));
  }
  if (config.parent) {
    if (NativeWindow* parent = find(*config.parent)) {
      gtk_window_set_transient_for(w->window, parent->window);
    }
  }
  if (config.transparent) {
    // Areas the page leaves unpainted show what lies behind the window.
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w->window));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(w->window), visual);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(w->window), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (config.background_color) {
    const auto& c = *config.background_color;
    GdkRGBA color{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
    webkit_web_view_set_background_color(w->view, &color);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  if (w->fixed_size) {
    hold_fixed_size(*w, static_cast<int>(std::lround(config.width)),
                    static_cast<int>(std::lround(config.height)));
  }

  connect_window_signals(w);

  if (config.x && config.y) {
    gtk_window_move(w->window, static_cast<int>(std::lround(*config.x)),
                    static_cast<int>(std::lround(*config.y)));
  } else if (config.center) {
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  }
  gtk_widget_realize(GTK_WIDGET(w->window));
  // What the window manager may do with the window (its buttons, menu and key bindings). An
  // undecorated window draws no frame and so no shadow of its own, as the definition asks.
  if (!config.minimizable || !config.maximizable || !config.closable || !config.resizable) {
    int functions = GDK_FUNC_MOVE;
    if (config.resizable) functions |= GDK_FUNC_RESIZE;
    if (config.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (config.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (config.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gtk_widget_get_window(GTK_WIDGET(w->window)),
                             static_cast<GdkWMFunction>(functions));
  }
  if (config.maximized) gtk_window_maximize(w->window);
  if (config.fullscreen) gtk_window_fullscreen(w->window);

  windows.emplace(config.label, std::move(native));
  webkit_web_view_load_uri(w->view, spec.url.c_str());
  if (config.visible) gtk_widget_show(GTK_WIDGET(w->window));
  return {};
}

void GtkBackend::Impl::forget(NativeWindow* w) {
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_object_set_data(G_OBJECT(w->view), WINDOW_KEY, nullptr);
  g_object_set_data(G_OBJECT(w->window), WINDOW_KEY, nullptr);
}

void GtkBackend::Impl::destroy_all_windows() {
  for (auto& [label, w] : windows) {
    forget(w.get());
    gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  windows.clear();
}

void GtkBackend::Impl::report_geometry(NativeWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (!gdk || !sink) return;
  int scale = scale_of(w);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  PhysicalPosition position{to_physical(frame.x, scale), to_physical(frame.y, scale)};
  int width = 0;
  int height = 0;
  gtk_window_get_size(w->window, &width, &height);
  PhysicalSize size = physical_size(width, height, scale);
  std::string label = w->label;
  BackendSink* s = sink;
  if (w->last_position != position) {
    w->last_position = position;
    s->window_moved(label, position);
  }
  // The sink may have destroyed the window meanwhile.
  NativeWindow* still = find(label);
  if (still && still->last_size != size) {
    still->last_size = size;
    s->window_resized(label, size);
  }
}

void GtkBackend::Impl::handle_scheme(WebKitURISchemeRequest* request) {
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* w =
      view ? static_cast<NativeWindow*>(g_object_get_data(G_OBJECT(view), WINDOW_KEY)) : nullptr;
  auto completion = std::make_shared<RequestCompletion>(this, request);
  if (!w || !sink) {
    completion->complete(
        ProtocolResponse{404, {{"Content-Type", "text/plain"}}, "no such webview"});
    return;
  }
  if (scheme == IPC_PROTOCOL) {
    handle_ipc(request, w, std::move(completion));
    return;
  }
  if (std::find(w->protocols.begin(), w->protocols.end(), scheme) == w->protocols.end()) {
    completion->complete(ProtocolResponse{
        404, {{"Content-Type", "text/plain"}}, fmt::format("unknown protocol {}", scheme)});
    return;
  }
  ProtocolRequest req;
  req.webview_label = w->label;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.url = webkit_uri_scheme_request_get_uri(request);
  req.headers = read_headers(webkit_uri_scheme_request_get_http_headers(request));
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  req.body = read_stream(body);
  if (body) g_object_unref(body);
  sink->protocol_request(scheme, std::move(req), [completion](ProtocolResponse response) {
    for (auto& [name, value] : response.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Security-Policy") == 0) {
        value = with_frame_files(std::move(value));
      }
    }
    completion->complete(std::move(response));
  });
}

void GtkBackend::Impl::handle_ipc(WebKitURISchemeRequest* request, NativeWindow* w,
                                  std::shared_ptr<RequestCompletion> completion) {
  Headers headers = read_headers(webkit_uri_scheme_request_get_http_headers(request));
  // The engine names the calling frame's origin; the page cannot choose it.
  const std::string* origin_header = find_header(headers, "Origin");
  std::string origin = origin_header ? *origin_header : std::string();
  Headers cors{{"Access-Control-Allow-Origin", origin.empty() ? "*" : origin},
               {"Access-Control-Allow-Methods", "POST"},
               {"Access-Control-Allow-Headers", "*"}};

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    completion->complete(ProtocolResponse{204, cors, {}});
    return;
  }

  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view rest = uri;
  auto scheme_end = rest.find("://");
  rest.remove_prefix(scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  auto slash = rest.find('/');
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  auto question = rest.find('?');
  std::string command = form_decode(rest.substr(0, question));
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  IpcRequest call;
  call.webview_label = w->label;
  call.command = std::move(command);
  std::string frame;
  for (auto& [name, value] : parse_query(query)) {
    if (name == "frame") {
      frame = std::move(value);
    } else if (name == "raw") {
      call.raw_body = value == "1";
    } else if (name == "h") {
      auto colon = value.find(':');
      if (colon != std::string::npos) {
        call.headers.emplace_back(value.substr(0, colon), value.substr(colon + 1));
      }
    }
  }
  // The page's own address counts only within the origin the engine gave.
  if (!origin.empty() && origin != "null") {
    call.frame_url = !frame.empty() && url_origin(frame) == origin ? frame : origin + "/";
  }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  call.body = read_stream(body);
  if (body) g_object_unref(body);
  if (call.command == LEAVE_PAGE_COMMAND) {
    // Only the top document of the application's own content takes its window elsewhere.
    if (w->app_content && is_app_content(frame) && url_origin(frame) == origin) {
      leave_page(w, call.body);
    }
    completion->complete(ProtocolResponse{204, cors, {}});
    return;
  }
  call.respond = [completion, cors](IpcResponse response) {
    ProtocolResponse answer;
    answer.status = response.ok ? 200 : 400;
    answer.headers = cors;
    answer.headers.emplace_back("Content-Type", "application/json");
    answer.body = std::move(response.body);
    completion->complete(std::move(answer));
  };
  sink->ipc_request(std::move(call));
}

void GtkBackend::Impl::evaluate(std::string label, std::string script) {
  auto run = [this, label = std::move(label), script = std::move(script)] {
    NativeWindow* w = find(label);
    if (!w) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  // Always queued, so that messages keep the order in which they were handed over.
  (void)post(std::move(run));
}

// ---- Navigation ---------------------------------------------------------------------------------

// A window of the application's content stays on it. Its top-level document is replaced only by
// another of its pages: an address elsewhere is handed to the new-window policy (the browser, or
// a refusal), unless its answer is a file, which is downloaded, or 204 / 205, after which the
// engine keeps the page. Frames inside the page navigate freely to web addresses. The links the
// page's bridge hands over (leave_page) never start a navigation; one the page starts from a
// script does, and the engine has ended the page's requests by the time its answer is known.
bool GtkBackend::Impl::decide_policy(NativeWindow* w, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type) {
  if (!w->app_content || !sink) return false;
  std::string address;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // The engine tells frames apart only by their answer: an address it cannot load at all is
    // refused here whichever frame asked.
    if (!uri || webview_loads(uri, w->protocols)) return false;
    address = uri;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(answer)) return false;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(answer);
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(answer);
    const char* final_uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    const char* asked = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!final_uri || is_app_content(final_uri)) return false;
    const guint status = webkit_uri_response_get_status_code(response);
    if (status == 204 || status == 205) return false;
    if (answer_is_a_file(w->view, response)) {
      webkit_policy_decision_download(decision);
      return true;
    }
    address = asked ? asked : final_uri;
  } else {
    return false;
  }
  webkit_policy_decision_ignore(decision);
  (void)sink->new_window_requested(w->label, address);
  return true;
}

namespace {
void mark_link_probe(WebKitDownload* download, const std::string& url);
}  // namespace

void GtkBackend::Impl::leave_page(NativeWindow* w, const std::string& url) {
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https") return;
  // The engine would be handed the text up to a NUL: another address than the one asked for.
  if (url.find('\0') != std::string::npos) return;
  WebKitDownload* download = webkit_web_view_download_uri(w->view, url.c_str());
  if (download == nullptr) return;  // none is coming for it
  mark_link_probe(download, url);
  g_object_unref(download);
}

// ---- Downloads --------------------------------------------------------------------------------

namespace {

struct DownloadWatch {
  GtkBackend::Impl* impl = nullptr;
  std::uint64_t id = 0;
  std::string label;
  std::string url;
  bool failed = false;
  bool refused = false;
  bool probe = false;  // a link's address, fetched by leave_page: a file only once its answer is
};

// The link's address, kept on a download that leave_page started before the engine announced it.
constexpr char kLinkProbeKey[] = "orvik-link-probe";
constexpr char kWatchKey[] = "orvik-download";

// Marked on the download itself, not looked up by its address: the engine's request can name
// another text than the link (a fragment is not fetched), and the link's own address, fragment
// and all, is the one a page opens elsewhere or a file is saved from.
void mark_link_probe(WebKitDownload* download, const std::string& url) {
  if (auto* watch = static_cast<DownloadWatch*>(g_object_get_data(G_OBJECT(download), kWatchKey))) {
    watch->probe = true;
    watch->url = url;
    return;
  }
  g_object_set_data_full(G_OBJECT(download), kLinkProbeKey, g_strdup(url.c_str()), g_free);
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

std::filesystem::path downloads_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return dir ? std::filesystem::path(dir) : std::filesystem::path(g_get_home_dir()) / "Downloads";
}

}  // namespace

void GtkBackend::Impl::watch_download(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* w =
      view ? static_cast<NativeWindow*>(g_object_get_data(G_OBJECT(view), WINDOW_KEY)) : nullptr;
  if (!w) return;                    // not one of our webviews: the engine's defaults apply
  static std::uint64_t next_id = 0;  // event-loop thread only
  auto* watch = new DownloadWatch{this, ++next_id, w->label, download_url(download), false, false};
  if (const auto* link =
          static_cast<const char*>(g_object_get_data(G_OBJECT(download), kLinkProbeKey))) {
    watch->probe = true;
    watch->url = link;
  }
  g_object_set_data_full(G_OBJECT(download), kWatchKey, watch,
                         [](gpointer data) { delete static_cast<DownloadWatch*>(data); });
  g_signal_connect(
      download, "decide-destination",
      G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
        auto* watch = static_cast<DownloadWatch*>(data);
        BackendSink* sink = watch->impl->sink;
        if (watch->probe) {
          // The link's answer has come: a page goes to the new-window policy, an empty
          // answer leaves everything as it was, and only a file goes on as a download.
          watch->probe = false;
          WebKitURIResponse* response = webkit_download_get_response(d);
          const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
          WebKitWebView* view = webkit_download_get_web_view(d);
          if (status == 204 || status == 205 ||
              (response && view && !answer_is_a_file(view, response))) {
            watch->refused = true;
            webkit_download_cancel(d);
            if (sink && status != 204 && status != 205) {
              (void)sink->new_window_requested(watch->label, watch->url);
            }
            return TRUE;
          }
        }
        std::filesystem::path destination = suggested ? suggested : "";
        if (sink && !sink->download_requested(watch->label, watch->id, watch->url, destination)) {
          watch->refused = true;
          webkit_download_cancel(d);
          return TRUE;
        }
        // A name without a folder goes where the engine would put it: the Downloads
        // folder.
        if (!destination.is_absolute()) {
          std::filesystem::path name = destination.filename();
          destination = downloads_folder() / (name.empty() ? "download" : name);
        }
        gchar* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
        if (uri) {
          webkit_download_set_destination(d, uri);
          g_free(uri);
        }
        return TRUE;
      }),
      watch);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                     static_cast<DownloadWatch*>(data)->failed = true;
                   }),
                   watch);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                     auto* watch = static_cast<DownloadWatch*>(data);
                     BackendSink* sink = watch->impl->sink;
                     if (!sink || watch->refused) return;
                     // A link's address that failed before its answer came is the page's
                     // failed navigation, not a download.
                     if (watch->probe) return;
                     std::optional<std::filesystem::path> path;
                     if (const char* uri = webkit_download_get_destination(d)) {
                       if (gchar* file = g_filename_from_uri(uri, nullptr, nullptr)) {
                         path = std::filesystem::path(file);
                         g_free(file);
                       }
                     }
                     sink->download_finished(watch->label, watch->id, watch->url, std::move(path),
                                             !watch->failed);
                   }),
                   watch);
}

// ---- Signals ----------------------------------------------------------------------------------

void connect_window_signals(NativeWindow* w) {
  g_signal_connect(w->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<NativeWindow*>(data);
                     std::string label = self->label;
                     // The framework decides; it destroys the window when nothing prevents it.
                     if (self->impl->sink) self->impl->sink->window_close_requested(label);
                     return TRUE;
                   }),
                   w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<NativeWindow*>(data);
                     GtkBackend::Impl* impl = self->impl;
                     std::string label = self->label;
                     impl->forget(self);
                     impl->windows.erase(label);  // self is gone from here on
                     if (impl->sink) impl->sink->window_destroyed(label);
                   }),
                   w);
  g_signal_connect(w->window, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<NativeWindow*>(data);
                     self->impl->report_geometry(self);
                     return FALSE;
                   }),
                   w);
  g_signal_connect(
      w->window, "window-state-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
        static_cast<NativeWindow*>(data)->state = event->new_window_state;
        return FALSE;
      }),
      w);
  g_signal_connect(w->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<NativeWindow*>(data);
                     BackendSink* sink = self->impl->sink;
                     if (!sink) return;
                     const char* uri = webkit_web_view_get_uri(view);
                     std::string url = uri ? uri : "";
                     // A page is new only once the engine has committed a new document: a
                     // navigation that turns into a download or is answered 204 starts but never
                     // commits, and the page that made it keeps its listeners, channels and
                     // requests. The commit comes before the new document's scripts can call
                     // anything.
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       sink->page_load(self->label, url, PageLoadEvent::Started);
                     } else if (event == WEBKIT_LOAD_FINISHED) {
                       sink->page_load(self->label, url, PageLoadEvent::Finished);
                     }
                   }),
                   w);
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     auto* self = static_cast<NativeWindow*>(data);
                     return self->impl->decide_policy(self, decision, type) ? TRUE : FALSE;
                   }),
                   w);
  g_signal_connect(
      w->view, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
        auto* self = static_cast<NativeWindow*>(data);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (self->impl->sink && uri) {
          // The handler hands the address on (to the browser) or refuses it; the webview never
          // opens a popup of its own.
          (void)self->impl->sink->new_window_requested(self->label, uri);
        }
        return nullptr;
      }),
      w);
}

// ---- The loop, for the services -----------------------------------------------------------------

BackendSink* loop_sink(GtkBackend::Impl& impl) { return impl.sink; }

bool loop_post(GtkBackend::Impl& impl, std::function<void()> task) {
  return impl.post(std::move(task));
}

bool loop_call(GtkBackend::Impl& impl, const std::function<void()>& task) {
  if (impl.on_loop_thread()) {
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!impl.post([&task, done] {
        task();
        done->set_value();
      })) {
    return false;
  }
  try {
    future.get();
  } catch (const std::future_error&) {
    return false;  // dropped unrun when the loop ended
  }
  return true;
}

[[noreturn]] void end_with_lost_display(GtkBackend::Impl& impl) {
  static std::atomic<bool> ending{false};
  // Lost again while the exit sequence ran on this thread: nothing more can be done.
  if (ending.exchange(true)) std::_Exit(DISPLAY_LOST_EXIT_CODE);
  set_x11_error_loop(nullptr);
  base::log::error("framework::gtk", "the connection to the display is gone; ending");
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl.mu);
    impl.ended = true;
    impl.running = false;
    impl.display_gone = true;
    dropped.swap(impl.queue);
  }
  // What waited for the loop learns that it will never run.
  dropped.clear();
  const int code = impl.sink ? impl.sink->display_lost() : DISPLAY_LOST_EXIT_CODE;
  std::fflush(nullptr);
  // Not exit(): the toolkit's exit handlers would talk to the display that is gone.
  std::_Exit(code);
}

// ---- GtkBackend -------------------------------------------------------------------------------

GtkBackend::GtkBackend(GtkOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

GtkBackend::~GtkBackend() {
  impl_->destroy_all_windows();
  if (impl_->context) g_object_unref(impl_->context);
}

int GtkBackend::run(BackendSink& sink, std::function<void()> on_ready) {
  if (!gtk_ready()) {
    std::fprintf(stderr, "cannot open a display: set DISPLAY or WAYLAND_DISPLAY\n");
    std::lock_guard lock(impl_->mu);
    impl_->ended = true;
    impl_->queue.clear();
    return 1;
  }
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(impl_->mu);
    impl_->sink = &sink;
    impl_->loop_thread = std::this_thread::get_id();
    impl_->running = true;
    impl_->queue.push_front(std::move(on_ready));
    impl_->schedule_drain();
  }
  set_x11_error_loop(impl_.get());
  g_main_loop_run(impl_->loop);
  set_x11_error_loop(nullptr);
  // What the server reported since the last look, also when the loop ends because of it.
  report_x11_errors();
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(impl_->mu);
    impl_->running = false;
    impl_->ended = true;
    dropped.swap(impl_->queue);
    code = impl_->quit_code;
  }
  dropped.clear();
  // Windows left open go with the loop; the framework is told nothing more.
  impl_->destroy_all_windows();
  impl_->sink = nullptr;
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
  // Let the engine finish what the destroyed views left behind.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return code;
}

void GtkBackend::quit(int code) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->quit_requested) return;
    impl_->quit_requested = true;
    impl_->quit_code = code;
  }
  if (impl_->loop) g_main_loop_quit(impl_->loop);
}

bool GtkBackend::post(std::function<void()> task) { return impl_->post(std::move(task)); }

bool GtkBackend::on_loop_thread() const { return impl_->on_loop_thread(); }

// ---- Windows ----------------------------------------------------------------------------------

Void GtkBackend::create_window(const WindowSpec& spec) { return impl_->create_window(spec); }

Void GtkBackend::destroy_window(std::string_view label) {
  NativeWindow* w = impl_->find(label);
  if (!w) return tl::unexpected(no_window(label));
  impl_->forget(w);
  GtkWidget* widget = GTK_WIDGET(w->window);
  impl_->windows.erase(impl_->windows.find(label));
  gtk_widget_destroy(widget);
  return {};
}

namespace {
template <class F>
Void with_window(GtkBackend::Impl& impl, std::string_view label, F apply) {
  NativeWindow* w = impl.find(label);
  if (!w) return tl::unexpected(no_window(label));
  apply(*w);
  return {};
}
}  // namespace

Void GtkBackend::show(std::string_view label) {
  return with_window(*impl_, label, [](NativeWindow& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

Void GtkBackend::hide(std::string_view label) {
  return with_window(*impl_, label, [](NativeWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

Void GtkBackend::set_title(std::string_view label, std::string_view title) {
  std::string text(title);
  return with_window(*impl_, label,
                     [&](NativeWindow& w) { gtk_window_set_title(w.window, text.c_str()); });
}

Void GtkBackend::set_decorations(std::string_view label, bool on) {
  return with_window(*impl_, label,
                     [on](NativeWindow& w) { gtk_window_set_decorated(w.window, on); });
}

Void GtkBackend::unminimize(std::string_view label) {
  return with_window(*impl_, label, [](NativeWindow& w) { gtk_window_deiconify(w.window); });
}

Void GtkBackend::set_focus(std::string_view label) {
  return with_window(*impl_, label, [](NativeWindow& w) {
    gtk_window_present(w.window);
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}

Void GtkBackend::maximize(std::string_view label) {
  return with_window(*impl_, label, [](NativeWindow& w) { gtk_window_maximize(w.window); });
}

Void GtkBackend::set_fullscreen(std::string_view label, bool on) {
  return with_window(*impl_, label, [on](NativeWindow& w) {
    if (on) {
      gtk_window_fullscreen(w.window);
    } else {
      gtk_window_unfullscreen(w.window);
    }
  });
}

Void GtkBackend::set_inner_size(std::string_view label, PhysicalSize size) {
  return with_window(*impl_, label, [&](NativeWindow& w) {
    int scale = impl_->scale_of(&w);
    const int width = std::max(1, static_cast<int>(size.width) / scale);
    const int height = std::max(1, static_cast<int>(size.height) / scale);
    if (w.fixed_size) {
      hold_fixed_size(w, width, height);
    } else {
      gtk_window_resize(w.window, width, height);
    }
  });
}

Void GtkBackend::set_outer_position(std::string_view label, PhysicalPosition position) {
  return with_window(*impl_, label, [&](NativeWindow& w) {
    int scale = impl_->scale_of(&w);
    // With the default gravity the position is that of the frame's top-left corner.
    gtk_window_move(w.window, position.x / scale, position.y / scale);
  });
}

Void GtkBackend::open_devtools(std::string_view label) {
  return with_window(*impl_, label, [](NativeWindow& w) {
    // A webview without the developer tools keeps them closed.
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    if (!webkit_settings_get_enable_developer_extras(settings)) return;
    webkit_web_inspector_show(webkit_web_view_get_inspector(w.view));
  });
}

namespace {
template <class R, class F>
tl::expected<R, std::string> query(GtkBackend::Impl& impl, std::string_view label, F get) {
  NativeWindow* w = impl.find(label);
  if (!w) return tl::unexpected(no_window(label));
  return get(*w);
}
}  // namespace

tl::expected<bool, std::string> GtkBackend::is_minimized(std::string_view label) {
  return query<bool>(*impl_, label,
                     [](NativeWindow& w) { return (w.state & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

tl::expected<bool, std::string> GtkBackend::is_maximized(std::string_view label) {
  return query<bool>(*impl_, label,
                     [](NativeWindow& w) { return gtk_window_is_maximized(w.window) != FALSE; });
}

tl::expected<bool, std::string> GtkBackend::is_fullscreen(std::string_view label) {
  return query<bool>(*impl_, label,
                     [](NativeWindow& w) { return (w.state & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

tl::expected<bool, std::string> GtkBackend::is_visible(std::string_view label) {
  return query<bool>(*impl_, label, [](NativeWindow& w) {
    return gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE;
  });
}

tl::expected<double, std::string> GtkBackend::scale_factor(std::string_view label) {
  return query<double>(
      *impl_, label, [this](NativeWindow& w) { return static_cast<double>(impl_->scale_of(&w)); });
}

tl::expected<PhysicalPosition, std::string> GtkBackend::outer_position(std::string_view label) {
  return query<PhysicalPosition>(*impl_, label, [this](NativeWindow& w) {
    int scale = impl_->scale_of(&w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gdk) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      return PhysicalPosition{to_physical(frame.x, scale), to_physical(frame.y, scale)};
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(w.window, &x, &y);
    return PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
  });
}

tl::expected<PhysicalPosition, std::string> GtkBackend::inner_position(std::string_view label) {
  return query<PhysicalPosition>(*impl_, label, [this](NativeWindow& w) {
    int scale = impl_->scale_of(&w);
    int x = 0;
    int y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) {
      gdk_window_get_origin(gdk, &x, &y);
    }
    return PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
  });
}

tl::expected<PhysicalSize, std::string> GtkBackend::outer_size(std::string_view label) {
  return query<PhysicalSize>(*impl_, label, [this](NativeWindow& w) {
    int scale = impl_->scale_of(&w);
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      return physical_size(frame.width, frame.height, scale);
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return physical_size(width, height, scale);
  });
}

tl::expected<PhysicalSize, std::string> GtkBackend::inner_size(std::string_view label) {
  return query<PhysicalSize>(*impl_, label, [this](NativeWindow& w) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return physical_size(width, height, impl_->scale_of(&w));
  });
}

tl::expected<std::optional<Monitor>, std::string> GtkBackend::current_monitor(
    std::string_view label) {
  return query<std::optional<Monitor>>(*impl_, label, [](NativeWindow& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    return monitor ? std::optional<Monitor>(monitor_info(monitor)) : std::nullopt;
  });
}

std::vector<Monitor> GtkBackend::available_monitors() {
  std::vector<Monitor> out;
  if (!gtk_ready()) return out;
  GdkDisplay* display = gdk_display_get_default();
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
  return out;
}

std::optional<Monitor> GtkBackend::primary_monitor() {
  if (!gtk_ready()) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Without a primary monitor (no RandR primary output) the first one stands in.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  return monitor ? std::optional<Monitor>(monitor_info(monitor)) : std::nullopt;
}

// ---- Page messages ----------------------------------------------------------------------------

void GtkBackend::deliver_event(std::string_view label, std::string_view event,
                               std::string_view payload,
                               const std::vector<PageListener>& listeners) {
  if (listeners.empty()) return;
  std::string event_text = js_string(event);
  std::string payload_text = js_string(payload);
  std::string script = "(function(b){if(!b)return;";
  for (const PageListener& listener : listeners) {
    script += fmt::format("b.event({},{},{},{});", listener.handler, listener.listener_id,
                          event_text, payload_text);
  }
  script += "})(window.__ORVIK_IPC__);";
  impl_->evaluate(std::string(label), std::move(script));
}

void GtkBackend::deliver_channel_message(std::string_view label, std::uint32_t channel_id,
                                         std::uint64_t index, std::string payload) {
  impl_->evaluate(std::string(label),
                  fmt::format("window.__ORVIK_IPC__&&window.__ORVIK_IPC__.channel({},{},{});",
                              channel_id, index, js_string(payload)));
}

// ---- Services ---------------------------------------------------------------------------------

TrayPlatform& GtkBackend::tray() { return impl_->services.tray(); }
ShortcutPlatform& GtkBackend::shortcuts() { return impl_->services.shortcuts(); }
SingleInstancePlatform& GtkBackend::single_instance() { return impl_->services.single_instance(); }
DeepLinkPlatform& GtkBackend::deep_link() { return impl_->services.deep_link(); }
Opener& GtkBackend::opener() { return impl_->services.opener(); }
Dialogs& GtkBackend::dialogs() { return impl_->services.dialogs(); }
Notifications& GtkBackend::notifications() { return impl_->services.notifications(); }
Clipboard& GtkBackend::clipboard() { return impl_->services.clipboard(); }
Autostart& GtkBackend::autostart() { return impl_->services.autostart(); }

}  // namespace orvik::framework::gtk
