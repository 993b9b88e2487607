#pragma once
// The targets a page names to a plugin (URLs to open, paths to read or write) checked against
// the scopes that travel with the admitted call and the plugins' global scopes.
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "framework/fwd.hpp"

namespace orvik::framework::plugins {

// Whether the URL matches an allowed "url" value of the call's scopes (its grants' and its
// plugin's global one) and no denied one; "*" matches any run of characters.
bool url_in_scope(const Admission& admission, std::string_view url);

// The path as it will be acted on: absolute, normal, with ".." and the symbolic links of its
// existing part resolved, when it passes the "path" values of the call's scopes together with
// the global scope of the file-system plugin ("$APPDATA/**" and the like, base folders first
// replaced by the application's folders); "forbidden path: {path}" otherwise. Plugins whose
// grants carry no scope of their own pass no admission and get the file-system plugin's scope
// alone. The paths granted at run time (AppHandle::fs_scope_grants) pass too, unless a denied
// value covers them. Without any scope at all (an authority without tables) every path passes.
tl::expected<std::filesystem::path, std::string> path_in_fs_scope(
    const AppHandle& app, const Admission* admission, const std::filesystem::path& path);

}  // namespace orvik::framework::plugins
