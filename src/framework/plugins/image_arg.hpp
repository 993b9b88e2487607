#pragma once
// A picture that a page hands to a command: the id of one of its image resources, a PNG file by
// path or by its bytes, or straight RGBA pixels with their size.
#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "framework/fwd.hpp"
#include "framework/types.hpp"

namespace orvik::framework::plugins {

// `value` is the argument `key` of the call: a resource id ("plugin:image|new" and the like), the
// path of a PNG file inside the file-system scope, a list of bytes holding a PNG file, or
// {"rgba": [...], "width": w, "height": h}.
tl::expected<Image, std::string> image_arg(const Invocation& inv, const base::Json& value,
                                           std::string_view key);

// Decodes a PNG file to straight RGBA pixels.
tl::expected<Image, std::string> decode_png(std::string_view bytes);

}  // namespace orvik::framework::plugins
