#pragma once
// The application's compiled identity.
#include <string_view>

namespace orvik::config {

inline constexpr std::string_view PRODUCT_NAME = "Orvik";
inline constexpr std::string_view VERSION = "4.3.61";
inline constexpr std::string_view IDENTIFIER = "com.fennick.zandrel";

}  // namespace orvik::config
