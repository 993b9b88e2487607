// Node: storage, accessors, the wording of values in error texts, conversions to and from Json.
#include <cmath>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_internal.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace orvik::base::json {

namespace {

// Returned by reference when an accessor is called on a node of another kind, so they must outlive
// the callers' use; a local would dangle.
const std::string kEmptyString;
const std::vector<Node> kNoItems;
const std::vector<Node::Member> kNoMembers;

// Code points that Rust-style debug quoting writes as \u{..}: controls, separators and the
// common invisible format characters, so that an error text shows what a value really holds.
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) return true;
  if (c == 0x1680 || c == 0x061c || c == 0x180e || c == 0xfeff) return true;
  if (c >= 0x2000 && c <= 0x200f) return true;
  if (c >= 0x2028 && c <= 0x202f) return true;
  if (c >= 0x205f && c <= 0x206f) return true;
  if (c == 0x3000 || (c >= 0xfff9 && c <= 0xfffb)) return true;
  if (c >= 0xe000 && c <= 0xf8ff) return true;  // private use
  return c >= 0xf0000;                          // private use planes
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes give U+FFFD and advance by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xc3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 matches no pattern and gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  // The mask keeps the lead byte's payload. For c3 a9, 0xc3 & 0x1f is 3, and the loop makes (3 <<
  // 6) | 0x29 = 0xe9.
  char32_t c = len == 1 ? b : b & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) {
      // Just the lead byte is passed over, so the byte that broke the sequence is decoded afresh
      // and a quotation mark there still gets escaped.
      ++i;
      return 0xfffd;
    }
    c = (c << 6) | (cb & 0x3f);
  }
  i += len;
  return c;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t from = i;
    const char32_t c = next_code_point(s, i);
    // i already stands past the character, so each continue goes straight to the next one; only
    // the default case reaches the code below the switch.
    switch (c) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (c == 0xfffd && s.substr(from, i - from) != "\xef\xbf\xbd") {
      // The decoder's U+FFFD came from an invalid byte here, not from the text, so the replacement
      // is written and the raw byte stays out of the message.
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(from, i - from));
    }
  }
  out += '"';
  return out;
}

// Recurses through the public accessors, so a deferred container is built as a tree when its items
// or members are asked for.
template <class J>
J convert(const Node& n) {
  switch (n.kind()) {
    case Kind::Null:
      return J(nullptr);
    case Kind::Bool:
      return J(n.as_bool());
    case Kind::Int:
      return J(n.as_i64());
    case Kind::Uint:
      return J(n.as_u64());
    case Kind::Float:
      return J(n.as_f64());
    case Kind::String:
      return J(n.as_string());
    case Kind::Array: {
      J out = J::array();
      auto& arr = out.template get_ref<typename J::array_t&>();
      arr.reserve(n.items().size());
      for (const Node& item : n.items()) arr.push_back(convert<J>(item));
      return out;
    }
    case Kind::Object: {
      J out = J::object();
      // Assigning by key lets a repeated key keep its last value: {"a":1,"a":2} converts to
      // {"a":2}. In OrderedJson the key stays at its first position.
      for (const auto& [key, value] : n.members()) out[key] = convert<J>(value);
      return out;
    }
  }
  return J();
}

}  // namespace

Node::Node() noexcept : uint_(0) {}

// copy_from and move_from construct into the union without destroying what is there, so the node
// must own nothing when they are called; starting from uint_ ensures that.
Node::Node(const Node& other) : uint_(0) { copy_from(other); }

Node::Node(Node&& other) noexcept : uint_(0) { move_from(other); }

Node& Node::operator=(const Node& other) {
  if (this != &other) {
    Node copy(other);  // `other` may live inside this node
    destroy();
    move_from(copy);
  }
  return *this;
}

Node& Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    // Taking the value out first matters when `other` is a descendant, as in assigning a node its
    // own first item: destroy() would otherwise free it before the move.
    Node taken(std::move(other));
    destroy();
    move_from(taken);
  }
  return *this;
}

Node::~Node() { destroy(); }

void Node::destroy() noexcept {
  // A deferred container says Array or Object in kind_ while the union holds a Deferred, so the
  // flag must be tested first; running a vector destructor on it would corrupt memory.
  if (flags_ & detail::kDeferred) {
    kind_ = Kind::Null;
    flags_ = 0;
    uint_ = 0;
    return;
  }
  switch (kind_) {
    case Kind::String:
      string_.~basic_string();
      break;
    case Kind::Array:
      items_.~vector();
      break;
    case Kind::Object:
      members_.~vector();
      break;
    default:
      break;
  }
  // Back to a null node with nothing owned, which is the state the assignment operators need
  // before move_from.
  kind_ = Kind::Null;
  uint_ = 0;
}

void Node::copy_from(const Node& o) {
  NodeAccess::built(o);  // a copy may outlive the text a deferred container points into
  switch (o.kind_) {
    case Kind::String:
      new (&string_) std::string(o.string_);
      break;
    case Kind::Array:
      new (&items_) std::vector<Node>(o.items_);
      break;
    case Kind::Object:
      new (&members_) std::vector<Member>(o.members_);
      break;
    default:
      // Scalars share the union's storage, so copying it through uint_ carries a boolean, integer
      // or double unchanged.
      uint_ = o.uint_;
      break;
  }
  kind_ = o.kind_;
  flags_ = o.flags_;
  line_ = o.line_, column_ = o.column_;
  start_line_ = o.start_line_, start_column_ = o.start_column_;
  key_line_ = o.key_line_, key_column_ = o.key_column_;
}

void Node::move_from(Node& o) noexcept {
  if (o.flags_ & detail::kDeferred) {
    // Copies the pointers into the text without building the tree, so the moved node still depends
    // on the stream's source being alive.
    deferred_ = o.deferred_;
  } else {
    move_union_from(o);
  }
  // The source keeps its kind and its moved-from string or vector, which its own destructor still
  // has to destroy; setting it to Null here would skip that.
  kind_ = o.kind_;
  flags_ = o.flags_;
  line_ = o.line_, column_ = o.column_;
  start_line_ = o.start_line_, start_column_ = o.start_column_;
  key_line_ = o.key_line_, key_column_ = o.key_column_;
}

void Node::move_union_from(Node& o) noexcept {
  switch (o.kind_) {
    case Kind::String:
      new (&string_) std::string(std::move(o.string_));
      break;
    case Kind::Array:
      new (&items_) std::vector<Node>(std::move(o.items_));
      break;
    case Kind::Object:
      new (&members_) std::vector<Member>(std::move(o.members_));
      break;
    default:
      uint_ = o.uint_;
      break;
  }
}

bool Node::as_bool() const { return kind_ == Kind::Bool && bool_; }

std::int64_t Node::as_i64() const {
  if (kind_ == Kind::Int) return int_;
  // No range check: an unsigned value above INT64_MAX wraps, so 18446744073709551615 comes back as
  // -1. Callers that care must look at the kind and the value first.
  if (kind_ == Kind::Uint) return static_cast<std::int64_t>(uint_);
  return 0;
}

std::uint64_t Node::as_u64() const {
  if (kind_ == Kind::Uint) return uint_;
  if (kind_ == Kind::Int) return static_cast<std::uint64_t>(int_);
  return 0;
}

double Node::as_f64() const {
  switch (kind_) {
    case Kind::Int:
      return static_cast<double>(int_);
    case Kind::Uint:
      return static_cast<double>(uint_);
    case Kind::Float:
      return float_;
    default:
      return 0.0;
  }
}

const std::string& Node::as_string() const {
  // Another kind gives an empty string, which looks the same as a real empty one; kind() tells
  // them apart.
  return kind_ == Kind::String ? string_ : kEmptyString;
}

const std::vector<Node>& Node::items() const {
  if (kind_ != Kind::Array) return kNoItems;
  // The first call on a deferred array replaces its contents with the built tree although the
  // method is const. The reference points into this node and lasts no longer than its contents.
  return NodeAccess::built(*this).items_;
}

const std::vector<Node::Member>& Node::members() const {
  if (kind_ != Kind::Object) return kNoMembers;
  return NodeAccess::built(*this).members_;
}

const Node* Node::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  // Has to come before members_ is touched: until the tree is built, the union holds a Deferred
  // and not a vector.
  NodeAccess::built(*this);
  // Searches from the back so that the last of several equal keys wins, as in the conversions to
  // Json.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Json Node::to_json() const { return convert<Json>(*this); }

OrderedJson Node::to_ordered_json() const { return convert<OrderedJson>(*this); }

namespace detail {

template <>
tl::expected<Json, std::string> read_json<Json>(const Node& value) {
  // Containers nested too deep are kept empty, so converting without this check would turn their
  // contents into [] or {} with no error.
  if (auto ok = check_depth(value); !ok) return tl::unexpected(std::move(ok.error()));
  return value.to_json();
}

template <>
tl::expected<OrderedJson, std::string> read_json<OrderedJson>(const Node& value) {
  if (auto ok = check_depth(value); !ok) return tl::unexpected(std::move(ok.error()));
  return value.to_ordered_json();
}

}  // namespace detail

// Containers are named by kind alone, which keeps messages short and leaves a deferred container
// unbuilt.
std::string Node::describe() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return bool_ ? "boolean `true`" : "boolean `false`";
    case Kind::Int:
      return fmt::format("integer `{}`", int_);
    case Kind::Uint:
      return fmt::format("integer `{}`", uint_);
    case Kind::Float:
      return "floating point `" + format_float(float_) + "`";
    case Kind::String:
      return "string " + debug_quote(string_);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

Node to_node(const Json& value) {
  Node n;
  switch (value.type()) {
    case Json::value_t::boolean:
      NodeAccess::set_bool(n, value.get<bool>());
      break;
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      // Non-negative integers become Uint, as the parser stores them, so a Json made from a signed
      // 5 gives the same kind of node as the text "5".
      if (v < 0) {
        NodeAccess::set_int(n, v);
      } else {
        NodeAccess::set_uint(n, static_cast<std::uint64_t>(v));
      }
      break;
    }
    case Json::value_t::number_unsigned:
      NodeAccess::set_uint(n, value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      NodeAccess::set_float(n, value.get<double>());
      break;
    case Json::value_t::string:
      // become() constructs the string in the union; assigning through NodeAccess::string before
      // that would write to an object that does not exist.
      NodeAccess::become(n, Kind::String);
      NodeAccess::string(n) = value.get_ref<const std::string&>();
      break;
    case Json::value_t::array: {
      NodeAccess::become(n, Kind::Array);
      auto& items = NodeAccess::items(n);
      items.reserve(value.size());
      for (const Json& item : value) items.push_back(to_node(item));
      break;
    }
    case Json::value_t::object: {
      NodeAccess::become(n, Kind::Object);
      auto& members = NodeAccess::members(n);
      members.reserve(value.size());
      // Members arrive in Json's sorted key order and without duplicates, so a node made here does
      // not show the order of an original text.
      for (const auto& [key, item] : value.items()) members.emplace_back(key, to_node(item));
      break;
    }
    default:
      break;  // null, and the binary and discarded states no reader produces
  }
  return n;
}

std::string format_float(double value) {
  // NaN and the infinities have no decimal digits and return early, before ".0" could be added to
  // them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Plain decimal digits, never an exponent, and a fractional part of zero on a whole number.
  std::string out = plain_decimal(value);
  // Keeps a whole double distinct from an integer in error texts: "5" becomes "5.0", while "0.001"
  // stays as it is.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string with_position(std::string message, std::uint32_t line, std::uint32_t column) {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace orvik::base::json
