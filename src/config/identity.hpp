#pragma once
// The application's compiled identity.
#include <string_view>

namespace orvik::config {

inline constexpr std::string_view PRODUCT_NAME = "Orvik";
inline constexpr std::string_view VERSION = "4.3.61";
// Reverse-domain form; the application's folders and its name towards the desktop use it as is.
inline constexpr std::string_view IDENTIFIER = "com.fennick.zandrel";
inline constexpr std::string_view PACKAGE_NAME = "Orvik";

}  // namespace orvik::config
