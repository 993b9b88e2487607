#pragma once
// Small value types shared by the framework's interfaces.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::framework {

// The code of the exit request that restart() issues; a loop that ends with it relaunches.
inline constexpr int RESTART_EXIT_CODE = 2147483647;
// The code of the exit request made when the display goes away.
inline constexpr int DISPLAY_LOST_EXIT_CODE = 1;

// URL schemes of the application's own content and of local files in the asset scope. Pages of
// the application are reached as "app://localhost/<path>".
inline constexpr std::string_view APP_PROTOCOL = "app";
inline constexpr std::string_view ASSET_PROTOCOL = "asset";

// A channel argument is this prefix followed by the decimal id the page gave its channel.
inline constexpr std::string_view CHANNEL_PREFIX = "__CHANNEL__:";

// Plugin commands are named this prefix followed by "<plugin>|<command>".
inline constexpr std::string_view PLUGIN_PREFIX = "plugin:";

// Pixels of the virtual desktop, as the platform reports them.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // full bounds
  PhysicalSize size;
  PhysicalPosition work_area_position;  // the bounds without panels and task bars
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Straight RGBA pixels, four bytes each, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header with that name (ASCII case-insensitive), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

// Where the calling page came from: the application's own content, or anywhere else.
enum class Origin { Local, Remote };

// Decides the origin of a frame from its URL: local only for "app://localhost/...".
Origin origin_of_url(std::string_view url);

}  // namespace orvik::framework
