#pragma once
// The plugin "embedded-links": the frame bridge script (embedded_links.js), injected at the
// start of every framed document of every webview. It forwards links that would leave an
// embedded application, saves files the application builds itself, and relays right-clicks and
// touch swipes to the host page, all by posting messages to the frame's parent. It has no
// commands and no state.
#include <memory>
#include <string_view>

#include "framework/plugin.hpp"

namespace orvik::shell {

inline constexpr std::string_view EMBEDDED_LINKS_PLUGIN = "embedded-links";

std::string_view embedded_links_script();

std::unique_ptr<framework::Plugin> embedded_links_plugin();

}  // namespace orvik::shell
