/*
 * Turns a JSON value into a typed document tree by recursive descent. read_tiptap_document() reads
 * the root and hands its content to read_nodes(), which calls read_node() for each item; that one
 * calls read_nodes() again for children and read_mark() for marks. Records are read through
 * Fields, which reduces the object and array forms to the same numbered fields. The first fault
 * ends the walk and travels up unchanged, and no partial tree is returned.
 */
#include "surfaces/tiptap.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace orvik::surfaces {

namespace {

using base::Json;

// Keeps an error distinct in type from a string result, as in required_string();
// read_tiptap_document() unwraps it to plain text.
struct Fault {
  std::string message;
};

// How a value is named in "invalid type" messages.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The number 5 where text is needed gives "invalid type: integer `5`, expected a string".
Fault invalid_type(const Json& v, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

// The fields of one record, from either shape; nullptr for an absent field.
class Fields {
 public:
  // The order of `names` sets the indexes that optional() and raw() take. Unknown object keys are
  // ignored, but an array must have one item per name: a mark may be ["bold", null], while
  // ["bold"] fails with "invalid length 1". The stored pointers lead into `v`, which must outlive
  // the result.
  static tl::expected<Fields, Fault> of(const Json& v, std::string_view record,
                                        const std::vector<std::string_view>& names) {
    Fields f;
    if (v.is_object()) {
      for (auto name : names) {
        auto it = v.find(std::string(name));
        f.values_.push_back(it == v.end() ? nullptr : &*it);
      }
      return f;
    }
    if (v.is_array()) {
      if (v.size() != names.size()) {
        return tl::unexpected(
            Fault{fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                              record, names.size())});
      }
      for (const Json& item : v) f.values_.push_back(&item);
      return f;
    }
    return tl::unexpected(invalid_type(v, fmt::format("struct {}", record)));
  }

  // A present, non-null field.
  const Json* optional(std::size_t i) const {
    const Json* v = values_[i];
    return v && !v->is_null() ? v : nullptr;
  }
  // Keeps an explicit null, so a required field set to null is reported as a wrong type and not as
  // missing.
  const Json* raw(std::size_t i) const { return values_[i]; }

 private:
  std::vector<const Json*> values_;
};

tl::expected<std::string, Fault> required_string(const Json* v, std::string_view name) {
  if (!v) return tl::unexpected(Fault{fmt::format("missing field `{}`", name)});
  if (!v->is_string()) return tl::unexpected(invalid_type(*v, "a string"));
  return v->get<std::string>();
}

// Copies the value, so the finished tree does not depend on the input JSON staying alive.
std::shared_ptr<const Json> held(const Json* v) {
  return v ? std::make_shared<const Json>(*v) : nullptr;
}

tl::expected<TiptapMark, Fault> read_mark(const Json& v) {
  auto fields = Fields::of(v, "TiptapMark", {"type", "attrs"});
  if (!fields) return tl::unexpected(fields.error());
  auto type = required_string(fields->raw(0), "type");
  if (!type) return tl::unexpected(type.error());
  return TiptapMark{std::move(*type), held(fields->optional(1))};
}

// Declared ahead because read_node() and read_nodes() call each other.
tl::expected<std::vector<TiptapNode>, Fault> read_nodes(const Json& v, int depth);

tl::expected<TiptapNode, Fault> read_node(const Json& v, int depth) {
  // Checked before anything else is read, which bounds the recursion. Top-level nodes have depth
  // 1, so 256 levels are accepted and a node at depth 257 is refused.
  if (depth > kTiptapMaxDepth) {
    return tl::unexpected(
        Fault{fmt::format("document nested deeper than {} levels", kTiptapMaxDepth)});
  }
  auto fields = Fields::of(v, "TiptapNode", {"type", "content", "text", "marks", "attrs"});
  if (!fields) return tl::unexpected(fields.error());
  TiptapNode node;
  auto type = required_string(fields->raw(0), "type");
  if (!type) return tl::unexpected(type.error());
  node.type = std::move(*type);
  // Absent or null content leaves the optional unset, while an empty array gives a set but empty
  // list. Only this step raises the depth.
  if (const Json* c = fields->optional(1)) {
    auto children = read_nodes(*c, depth + 1);
    if (!children) return tl::unexpected(children.error());
    node.content = std::move(*children);
  }
  if (const Json* t = fields->optional(2)) {
    if (!t->is_string()) return tl::unexpected(invalid_type(*t, "a string"));
    node.text = t->get<std::string>();
  }
  if (const Json* m = fields->optional(3)) {
    if (!m->is_array()) return tl::unexpected(invalid_type(*m, "a sequence"));
    std::vector<TiptapMark> marks;
    // Marks keep their input order, and one bad mark fails the whole document.
    for (const Json& item : *m) {
      auto mark = read_mark(item);
      if (!mark) return tl::unexpected(mark.error());
      marks.push_back(std::move(*mark));
    }
    node.marks = std::move(marks);
  }
  node.attrs = held(fields->optional(4));
  return node;
}

tl::expected<std::vector<TiptapNode>, Fault> read_nodes(const Json& v, int depth) {
  if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<TiptapNode> nodes;
  nodes.reserve(v.size());
  for (const Json& item : v) {
    auto node = read_node(item, depth);
    if (!node) return tl::unexpected(node.error());
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

}  // namespace

tl::expected<TiptapDocument, std::string> read_tiptap_document(const Json& value) {
  auto fields = Fields::of(value, "TiptapDocument", {"type", "content"});
  if (!fields) return tl::unexpected(fields.error().message);
  auto type = required_string(fields->raw(0), "type");
  if (!type) return tl::unexpected(type.error().message);
  // Read with raw() because the root's content is required: null fails here with "invalid type:
  // null, expected a sequence", though a nested node may have null content.
  const Json* content = fields->raw(1);
  if (!content) return tl::unexpected(std::string("missing field `content`"));
  auto nodes = read_nodes(*content, 1);
  if (!nodes) return tl::unexpected(nodes.error().message);
  return TiptapDocument{std::move(*type), std::move(*nodes)};
}

}  // namespace orvik::surfaces
