// The framework's core image plugin: pictures a page makes from pixels, PNG bytes or a PNG file,
// held as resources of its webview and handed to other commands by id (the clipboard's
// write_image).
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdint>

#include "base/fs.hpp"
#include "base/path_text.hpp"
#include "framework/app.hpp"
#include "framework/plugins/blocking_plugin.hpp"
#include "framework/plugins/image_arg.hpp"
#include "framework/plugins/plugin_args.hpp"
#include "framework/plugins/plugin_scopes.hpp"
#include "framework/plugins/plugins.hpp"

namespace orvik::framework::plugins {
namespace {

using base::Json;

// Bounds what one picture may cost: 64 MiB of pixels.
constexpr std::uint64_t MAX_SIDE = 16384;
// Needed beside the side limit, which alone would let 16384 x 16384 through, 1 GiB of pixels. At
// four bytes a pixel 4096 x 4096 just fits, and so does 16384 x 1024.
constexpr std::uint64_t MAX_PIXELS = std::uint64_t{1} << 24;
constexpr std::int64_t MAX_FILE_BYTES = std::int64_t{64} << 20;

// The picture is const: commands that share it through the table can read it, and none can change
// it under another.
class ImageResource final : public Resource {
 public:
  explicit ImageResource(Image image) : image(std::move(image)) {}
  std::string_view type_name() const override { return "framework::image::Image"; }
  const Image image;
};

// Both callers run this before they fill a pixel buffer. The sides are tested first, so the
// product is at most 2^28 and cannot overflow; 5000 x 5000 passes the side test but fails on its
// 25,000,000 pixels.
tl::expected<void, std::string> check_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return tl::unexpected(std::string("the image has no pixels"));
  if (width > MAX_SIDE || height > MAX_SIDE || width * height > MAX_PIXELS) {
    return tl::unexpected(fmt::format("the image is too large: {}x{}", width, height));
  }
  return {};
}

tl::expected<Image, std::string> pixels_arg(const Invocation& inv, const Json& rgba,
                                            const Json& width, const Json& height,
                                            std::string_view key) {
  if (!width.is_number_unsigned() || !height.is_number_unsigned()) {
    return tl::unexpected(invalid_arg(inv, key, "expected `rgba`, `width` and `height`"));
  }
  const std::uint64_t w = width.get<std::uint64_t>();
  const std::uint64_t h = height.get<std::uint64_t>();
  // Must come before the product below: with the size bounded, w * h * 4 is at most 2^26, and both
  // casts to 32 bits keep their value.
  if (auto fits = check_size(w, h); !fits)
    return tl::unexpected(invalid_arg(inv, key, fits.error()));
  auto bytes = bytes_arg(inv, rgba, key);
  if (!bytes) return tl::unexpected(bytes.error());
  // Only an exact match passes, so that width, height and buffer agree in the Image made here: 2 x
  // 3 pixels need 24 bytes, and 23 or 25 are refused.
  if (bytes->size() != w * h * 4) {
    return tl::unexpected(
        invalid_arg(inv, key, "`rgba` must hold four bytes for each of width x height pixels"));
  }
  Image out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgba.assign(bytes->begin(), bytes->end());
  return out;
}

// A PNG file of the file-system scope, read without opening anything but a regular file.
tl::expected<std::string, std::string> read_image_file(const Invocation& inv,
                                                       const std::string& text) {
  auto path = base::path_from_text(text, "path");
  if (!path) return tl::unexpected(path.error());
  if (!path->is_absolute()) return tl::unexpected("forbidden path: " + text);
  // The image plugin's grants carry no scope: the file-system scope bounds which files a page
  // may read pictures from.
  auto scoped = path_in_fs_scope(inv.app(), nullptr, *path);
  if (!scoped) return tl::unexpected(scoped.error());
  auto failed = [&](std::string_view why) {
    return tl::unexpected(fmt::format("failed to read image {}: {}", scoped->string(), why));
  };
  // From here on the resolved path is used, not the page's text, so the file is opened by the same
  // path the scope was asked about. A failure holds either an errno value or, when that is 0, the
  // type of the thing found.
  auto fd = base::open_regular_file(scoped->string(), O_RDONLY | O_CLOEXEC);
  if (!fd) {
    return fd.error().error
               ? failed(base::os_error_text(fd.error().error))
               : failed(fmt::format("it is a {}", base::file_type_name(fd.error().type)));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return failed(base::os_error_text(errno));
  if (st.st_size > MAX_FILE_BYTES) return failed("the file is too large");
  // The limit is given again because the file may grow after fstat; EFBIG then gets the same text
  // as the early test.
  auto bytes = base::read_fd(fd->get(), static_cast<std::size_t>(MAX_FILE_BYTES));
  if (!bytes) {
    return bytes.error() == EFBIG ? failed("the file is too large")
                                  : failed(base::os_error_text(bytes.error()));
  }
  return std::move(*bytes);
}

tl::expected<Image, std::string> decode_file(const Invocation& inv, const std::string& path) {
  auto bytes = read_image_file(inv, path);
  if (!bytes) return tl::unexpected(bytes.error());
  return decode_png(*bytes);
}

// Common end of new, from_bytes and from_path. Each way through it answers the call once: with the
// error of the picture, with that of the table, or with the id under which the table now holds the
// picture.
void add_image(Invocation& inv, tl::expected<Image, std::string> image) {
  if (!image) {
    inv.reject_message(image.error());
    return;
  }
  auto table = webview_resources(inv);
  if (!table) {
    inv.reject_message(table.error());
    return;
  }
  inv.resolve(Json((*table)->add(std::make_shared<ImageResource>(std::move(*image)))));
}

tl::expected<std::shared_ptr<ImageResource>, std::string> image_resource(const Invocation& inv) {
  return resource_arg<ImageResource>(inv, arg(inv, "rid"));
}

}  // namespace

tl::expected<Image, std::string> decode_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  auto failed = [&png] {
    std::string why = fmt::format("failed to decode image: {}", png.message);
    png_image_free(&png);
    return tl::unexpected(std::move(why));
  };
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return failed();
  // The header has given the size but no pixels are decoded yet, so a small file that claims a
  // huge picture is refused before its buffer is allocated. The reader is freed by hand because
  // png_image_finish_read is not reached.
  if (auto fits = check_size(png.width, png.height); !fits) {
    png_image_free(&png);
    return tl::unexpected(fits.error());
  }
  // Set before PNG_IMAGE_SIZE, which works out the byte count from it. libpng converts what the
  // file holds to four 8-bit channels, so 10 x 10 pixels take 400 bytes, for a grey or palette
  // file too.
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means rows without gaps, which is what PNG_IMAGE_SIZE counted.
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) return failed();
  return image;
}

// The JSON type picks the form. A text must be caught before bytes_arg, which would take its
// characters as the PNG itself, and null before it too, to be reported as a missing key. What is
// left, such as true or -1, bytes_arg refuses unless it is a list.
tl::expected<Image, std::string> image_arg(const Invocation& inv, const Json& value,
                                           std::string_view key) {
  if (value.is_number_unsigned()) {
    auto found = resource_arg<ImageResource>(inv, value);
    if (!found) return tl::unexpected(found.error());
    // A copy, so the resource stays in the table and its id can be used again.
    return (*found)->image;
  }
  if (value.is_object()) {
    return pixels_arg(inv, member(value, "rgba"), member(value, "width"), member(value, "height"),
                      key);
  }
  if (value.is_null()) return tl::unexpected(invalid_arg(inv, key, "missing required key"));
  if (value.is_string()) return decode_file(inv, value.get<std::string>());
  auto bytes = bytes_arg(inv, value, key);
  if (!bytes) return tl::unexpected(bytes.error());
  return decode_png(*bytes);
}

std::unique_ptr<Plugin> image_plugin() {
  return blocking_plugin(
      "image", BlockingCommands{
                   {"new",
                    [](Invocation& inv) {
                      add_image(inv, pixels_arg(inv, arg(inv, "rgba"), arg(inv, "width"),
                                                arg(inv, "height"), "rgba"));
                    }},
                   {"from_bytes",
                    [](Invocation& inv) {
                      const Json& bytes = arg(inv, "bytes");
                      if (bytes.is_null()) {
                        inv.reject_message(invalid_arg(inv, "bytes", "missing required key"));
                        return;
                      }
                      auto data = bytes_arg(inv, bytes, "bytes");
                      if (!data) {
                        inv.reject_message(data.error());
                        return;
                      }
                      add_image(inv, decode_png(*data));
                    }},
                   {"from_path",
                    [](Invocation& inv) {
                      auto path = text_arg(inv, "path");
                      if (!path) {
                        inv.reject_message(path.error());
                        return;
                      }
                      add_image(inv, decode_file(inv, *path));
                    }},
                   {"rgba",
                    [](Invocation& inv) {
                      auto found = image_resource(inv);
                      if (!found) {
                        inv.reject_message(found.error());
                        return;
                      }
                      // The shared pointer in `found` keeps the pixels alive while they are turned
                      // into the answer, even if the table drops the resource meanwhile.
                      const auto& rgba = (*found)->image.rgba;
                      inv.resolve(byte_list(std::string_view(
                          reinterpret_cast<const char*>(rgba.data()), rgba.size())));
                    }},
                   {"size",
                    [](Invocation& inv) {
                      auto found = image_resource(inv);
                      if (!found) {
                        inv.reject_message(found.error());
                        return;
                      }
                      inv.resolve(Json{{"width", (*found)->image.width},
                                       {"height", (*found)->image.height}});
                    }},
               });
}

}  // namespace orvik::framework::plugins
