#pragma once
// The capability tables of the command layer: which plugin commands each window of the program
// may call, with the scopes that bound the targets of file-system, fetch and open calls. The
// program's own commands are not listed: every page of the application's content may call them,
// and no other page may call anything.
#include <memory>
#include <string_view>

#include "framework/permissions.hpp"

namespace orvik::config {

// The https origin of the maker's web application, which open_url may hand to the browser.
inline constexpr std::string_view MAKER_WEB_APP_ORIGIN = "https://app.fennick.example";

// The resolved tables: grants by command key, the seven command scopes, the global scopes of
// "fs" and "opener".
framework::AuthorityTables authority_tables();

std::shared_ptr<const framework::CommandAuthority> command_authority();

}  // namespace orvik::config
