// The strict JSON reader: parse, check and the typed readers must agree with each other, and a
// value read must come back the same from its own compact text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "fuzz_target.hpp"

namespace {

namespace json = orvik::base::json;
using orvik::base::Json;

struct Sample {
  std::string id;
  std::optional<std::uint32_t> count;
  std::vector<double> values;
  std::map<std::string, bool> flags;

  static tl::expected<Sample, std::string> from_json(const json::Node& node) {
    Sample s;
    auto ok = json::read_record(
        node, "Sample", json::required("id", s.id), json::optional("count", s.count),
        json::defaulted("values", s.values), json::defaulted("flags", s.flags));
    if (!ok) return tl::unexpected(std::move(ok.error()));
    return s;
  }
  bool operator==(const Sample&) const = default;
};

// A value read from the parsed document must read the same from the document's Json value
// (which has no positions, and where a repeated key has kept its last value).
template <class T>
void compare_typed(const json::Node& node, const Json& value) {
  const auto from_node = json::read_as<T>(node);
  if (!from_node) return;
  const auto from_json = json::read_as<T>(json::to_node(value));
  ORVIK_FUZZ_CHECK(from_json.has_value(), from_json.error());
  ORVIK_FUZZ_CHECK(*from_node == *from_json);
}

// read_document's one pass over the text against the tree it stands for (parse, then read_as):
// where the tree reads the text, the one pass reads the same value; read_document answers as the
// tree does, errors included.
template <class T>
void compare_one_pass(std::string_view text, const json::ReadOptions& options,
                      const tl::expected<json::Node, std::string>& node) {
  const tl::expected<T, std::string> tree =
      node ? json::read_as<T>(*node) : tl::expected<T, std::string>(tl::unexpect, node.error());
  std::optional<T> one_pass;
  {
    json::detail::DocumentStream stream(text, options);
    if (const json::Node* root = stream.root()) {
      auto v = json::detail::take_as<T>(*root);
      if (v && stream.sound()) one_pass = std::move(*v);
    }
  }
  ORVIK_FUZZ_CHECK(one_pass.has_value() == tree.has_value(), tree ? "" : tree.error());
  if (one_pass) ORVIK_FUZZ_CHECK(*one_pass == *tree);
  const auto read = json::read_document<T>(text, options);
  ORVIK_FUZZ_CHECK(read.has_value() == tree.has_value());
  if (read) {
    ORVIK_FUZZ_CHECK(*read == *tree);
  } else {
    ORVIK_FUZZ_CHECK(read.error() == tree.error(), read.error());
  }
}

// The readers for records that need more than read_record: member access by name, and the
// variant tags. Errors name a position inside the document.
void read_fields(const json::Node& node) {
  (void)json::read_variant(node, {"stable", "nightly"});
  (void)json::read_variant_index(node, {"a", "b", "c"});
  (void)json::read_tag(node, {"text", "image"});
  auto reader = json::ObjectReader::open(node, "Fields");
  if (!reader) return;
  (void)reader->field<std::string>("id");
  (void)reader->optional<std::uint64_t>("count");
  (void)reader->field_or<bool>("flag", false);
  if (auto tag = reader->get("type"); tag && *tag != nullptr) {
    (void)json::read_tag(node, {"text", "image"});
  }
}

}  // namespace

ORVIK_FUZZ_TARGET(json) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  json::ReadOptions options;
  options.deny_duplicates = (mode & 1) == 0;
  options.allow_bom = (mode & 2) != 0;
  if ((mode & 4) != 0) options.max_depth = mode >> 3;
  const std::string_view text = in.rest();

  const auto checked = json::check(text, options);
  const auto value = json::read_document<Json>(text, options);
  ORVIK_FUZZ_CHECK(checked.has_value() == value.has_value());
  if (!checked) ORVIK_FUZZ_CHECK(checked.error() == value.error(), checked.error());

  // The fast writers' string escaper writes what nlohmann writes, and valid text reads back.
  std::string escaped;
  orvik::base::append_json_string(escaped, text);
  ORVIK_FUZZ_CHECK(escaped == orvik::base::to_compact(Json(std::string(text))), escaped);
  if (orvik::base::is_valid_utf8(text)) {
    const auto back = orvik::base::parse_json(escaped);
    ORVIK_FUZZ_CHECK(back && back->is_string() && back->get<std::string>() == text, escaped);
  }

  const auto node = json::parse(text, options);
  switch (mode % 6) {
    case 0:
      compare_one_pass<Sample>(text, options, node);
      break;
    case 1:
      compare_one_pass<std::vector<Sample>>(text, options, node);
      break;
    case 2:
      compare_one_pass<std::map<std::string, std::optional<std::int64_t>>>(text, options, node);
      break;
    case 3:
      compare_one_pass<std::vector<std::uint8_t>>(text, options, node);
      break;
    case 4:
      compare_one_pass<std::vector<std::optional<float>>>(text, options, node);
      break;
    default:
      compare_one_pass<std::string>(text, options, node);
      break;
  }
  if (!node) {
    // The syntax is wrong: every reader says so, in the same words.
    ORVIK_FUZZ_CHECK(!checked, node.error());
    ORVIK_FUZZ_CHECK(checked.error() == node.error(), node.error());
    return 0;
  }
  const auto as_node = json::read_as<json::Node>(*node);
  ORVIK_FUZZ_CHECK(as_node.has_value() == checked.has_value());
  if (!value) return 0;

  // Unchecked and checked conversions give one value, and it survives its own text.
  ORVIK_FUZZ_CHECK(orvik::base::json_equal_strict(node->to_json(), *value));
  const std::string compact = orvik::base::to_compact(*value);
  const auto again = orvik::base::parse_json(compact);
  ORVIK_FUZZ_CHECK(again.has_value(), compact);
  ORVIK_FUZZ_CHECK(orvik::base::json_equal_strict(*again, *value), compact);
  const auto pretty = orvik::base::parse_json(orvik::base::to_pretty(*value));
  ORVIK_FUZZ_CHECK(pretty && orvik::base::json_equal_strict(*pretty, *value));
  (void)node->to_ordered_json();
  (void)json::read_as<orvik::base::OrderedJson>(*node);

  // A member found by name is the one the document kept: the last of repeated keys.
  for (const auto& member : node->members()) {
    const std::string& key = member.first;
    const json::Node* found = node->find(key);
    ORVIK_FUZZ_CHECK(found != nullptr, key);
    ORVIK_FUZZ_CHECK(orvik::base::json_equal_strict(found->to_json(), value->at(key)), key);
  }

  read_fields(*node);
  switch (mode % 6) {
    case 0:
      compare_typed<Sample>(*node, *value);
      break;
    case 1:
      compare_typed<std::vector<Sample>>(*node, *value);
      break;
    case 2:
      compare_typed<std::map<std::string, std::optional<std::int64_t>>>(*node, *value);
      break;
    case 3:
      compare_typed<std::vector<std::uint8_t>>(*node, *value);
      break;
    case 4:
      compare_typed<std::vector<std::optional<float>>>(*node, *value);
      break;
    default:
      compare_typed<std::string>(*node, *value);
      break;
  }
  return 0;
}
