/*
 * Looks up window definitions by label and converts version text to its parts and back. parse cuts
 * the optional tails off from the right, checks each with identifiers_valid and then reads the
 * three numbers, so accepted text comes back unchanged from to_string.
 */
#include "framework/context.hpp"

#include <fmt/format.h>

#include <charconv>

namespace orvik::framework {

// The first match wins. The pointer refers into windows, so it lasts only until that vector
// changes.
const WindowConfig* ApplicationConfig::find_window(std::string_view label) const {
  for (const WindowConfig& window : windows) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

void AssetProvider::setup(AppHandle&) {}

namespace {

// Each dot-separated part must be non-empty and hold only ASCII letters, digits and '-'. With
// numeric_rule, an all-digit part may not have a leading zero: "rc.01" fails as a pre-release but
// passes as build text.
bool identifiers_valid(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  while (true) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      if (c < '0' || c > '9') digits = false;
    }
    if (numeric_rule && digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

tl::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  auto fail = [&] { return tl::unexpected(fmt::format("invalid semantic version `{}`", text)); };
  SemanticVersion version;
  std::string_view rest = text;
  // '+' is cut first because build text may itself contain '-': "1.2.3+a-b" has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (!identifiers_valid(version.build, false)) return fail();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (!identifiers_valid(version.pre_release, true)) return fail();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail();
    std::string_view number = rest.substr(0, dot);
    if (number.empty() || (number.size() > 1 && number[0] == '0')) return fail();
    auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    if (err != std::errc() || end != number.data() + number.size()) return fail();
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return version;
}

std::string SemanticVersion::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

}  // namespace orvik::framework
