#pragma once
// The four Inter faces the PDF export embeds, compiled into the program.
#include <string_view>

namespace orvik::surfaces {

std::string_view inter_regular();
std::string_view inter_bold();
std::string_view inter_italic();
std::string_view inter_bold_italic();

}  // namespace orvik::surfaces
