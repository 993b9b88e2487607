#pragma once
// The assistant and product names the engine writes into its texts: the launcher overrides,
// else ORVIK_ASSISTANT_NAME / ORVIK_PRODUCT_NAME, else "Orvik" / "Zandrel". Read at every call.
#include <string>

namespace orvik::agent::engine {

std::string assistant_display_name();
std::string product_display_name();

}  // namespace orvik::agent::engine
