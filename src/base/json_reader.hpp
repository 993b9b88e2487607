#pragma once
// The strict JSON reader: its own tokenizer, so that every value knows where it stands, and typed
// reading with error texts of one form everywhere:
//
//   "missing field `name` at line 1 column 12"
//   "invalid type: string \"a\", expected u32 at line 1 column 9"
//   "invalid value: integer `300`, expected u8 at line 1 column 9"
//   "unknown variant `x`, expected one of `a`, `b`, `c` at line 1 column 3"
//   "duplicate field `x` at line 1 column 12"
//   "invalid length 2, expected struct X with 3 elements at line 1 column 9"
//   "expected value at line 1 column 1", "trailing characters at line 1 column 5"
//
// Lines are 1-based; a column counts the bytes of its line up to and including the last byte
// read when the fault was found (0 when that byte is a line feed). Values taken from a Json
// value (to_node) have no position, and their errors end without the " at line ..." part.
//
// A record reads itself with a static from_json and read_record:
//
//   struct ToolCall {
//     std::string id, name;
//     std::optional<std::string> note;
//     static tl::expected<ToolCall, std::string> from_json(const json::Node& node) {
//       ToolCall t;
//       auto ok = json::read_record(node, "ToolCall", json::required("id", t.id),
//                                   json::required("name", t.name),
//                                   json::optional("note", t.note));
//       if (!ok) return tl::unexpected(std::move(ok.error()));
//       return t;
//     }
//   };
//
// after which read_as<ToolCall>, read_as<std::vector<ToolCall>> and read_document<ToolCall> work.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/json_fwd.hpp"

namespace orvik::base::json {

struct ReadOptions {
  bool deny_duplicates = true;  // a record field given twice fails; otherwise the last one wins
  bool allow_bom = false;       // a leading UTF-8 byte-order mark is skipped instead of refused
  unsigned max_depth = 128;     // deeper arrays and objects can be skipped but not read
};

// Int holds negative integers, Uint the others up to 2^64 - 1 ("-0" is Uint 0); numbers with a
// fraction or an exponent, and integers beyond those ranges, are Float.
enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

class Node;

namespace detail {
struct StreamSource;
// A container of a document that read_document walks in one pass: where it starts in the text,
// and where it ends once that is known. Built as a tree only when something asks for one.
struct Deferred {
  StreamSource* source;
  const char* start;  // its opening bracket
  const char* end;    // just past its closing bracket, or nullptr while not known
  std::uint32_t depth;
};
inline constexpr std::uint8_t kDeferred = 8;
inline constexpr std::uint8_t kTemporary = 16;  // a value of a one-pass walk, read once
bool is_deferred(const Node& n);
}  // namespace detail

class Node {
 public:
  using Member = std::pair<std::string, Node>;

  Node() noexcept;  // null without a position
  Node(const Node& other);
  Node(Node&& other) noexcept;
  Node& operator=(const Node& other);
  Node& operator=(Node&& other) noexcept;
  ~Node();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_number() const {
    return kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Float;
  }

  // Where errors about this value are reported: its last byte (the closing bracket of a
  // container). 0 for values without a position.
  std::uint32_t line() const {
    if (flags_ & detail::kDeferred) settle();
    return line_;
  }
  std::uint32_t column() const {
    if (flags_ & detail::kDeferred) settle();
    return column_;
  }
  // Its first byte.
  std::uint32_t start_line() const { return start_line_; }
  std::uint32_t start_column() const { return start_column_; }
  bool has_position() const { return start_line_ != 0; }

  // The accessors give a neutral value (false, 0, "", empty) for a node of another kind.
  bool as_bool() const;
  std::int64_t as_i64() const;   // Int, or Uint cast
  std::uint64_t as_u64() const;  // Uint, or Int cast
  double as_f64() const;         // any number
  const std::string& as_string() const;
  const std::vector<Node>& items() const;
  const std::vector<Member>& members() const;    // in document order, repeated keys included
  const Node* find(std::string_view key) const;  // the last member with that key

  // Unchecked conversions (see read_as<Json> for the checked one).
  Json to_json() const;
  OrderedJson to_ordered_json() const;

  // The value as error texts name it: "string \"a\"", "integer `-1`", "floating point `5.0`",
  // "boolean `true`", "null", "sequence", "map".
  std::string describe() const;

 private:
  friend struct NodeAccess;
  friend bool detail::is_deferred(const Node& n);
  void destroy() noexcept;
  void copy_from(const Node& other);
  void move_from(Node& other) noexcept;
  void move_union_from(Node& other) noexcept;
  // A deferred container: finds where it ends; builds its tree.
  void settle() const;
  void materialize() const;

  Kind kind_ = Kind::Null;
  std::uint8_t flags_ = 0;
  std::uint32_t line_ = 0, column_ = 0;
  std::uint32_t start_line_ = 0, start_column_ = 0;
  std::uint32_t key_line_ = 0, key_column_ = 0;  // an object member: where its key ended
  union {
    bool bool_;
    std::int64_t int_;
    std::uint64_t uint_;
    double float_;
    std::string string_;
    std::vector<Node> items_;
    std::vector<Member> members_;
    detail::Deferred deferred_;
  };
};

inline bool detail::is_deferred(const Node& n) { return n.flags_ & kDeferred; }

// Reads one document: one value with only JSON white space (space, tab, line feed, carriage
// return) around it. Syntax errors fail here; type errors come from the typed readers.
tl::expected<Node, std::string> parse(std::string_view text, const ReadOptions& options = {});

// Whether read_document<Json> (or <Node>) would accept `text`, with the same error text when
// not, without building the value: for callers that keep the text and read parts of it later.
tl::expected<void, std::string> check(std::string_view text, const ReadOptions& options = {});

// The same value as a Node without positions, for reading records out of Json values.
Node to_node(const Json& value);

// Error texts for record readers, with the position of the value appended when it has one.
std::string invalid_type(const Node& value, std::string_view expected);
std::string invalid_value(const Node& value, std::string_view expected);
std::string missing_field(const Node& object, std::string_view field);
std::string error_at(const Node& value, std::string_view message);

// An externally tagged unit variant: a string naming it, or an object whose only member has its
// name as key and null as value. Gives the name as listed.
tl::expected<std::string_view, std::string> read_variant(
    const Node& value, std::initializer_list<std::string_view> names);
tl::expected<std::size_t, std::string> read_variant_index(
    const Node& value, std::initializer_list<std::string_view> names);
// The tag member of an internally tagged record (a string; else "expected variant identifier").
tl::expected<std::size_t, std::string> read_tag(const Node& value,
                                                std::initializer_list<std::string_view> names);

template <class T>
tl::expected<T, std::string> read_as(const Node& value);

namespace detail {

tl::expected<bool, std::string> read_bool(const Node& value);
tl::expected<std::int64_t, std::string> read_signed(const Node& value, std::int64_t min,
                                                    std::int64_t max, const char* expected);
tl::expected<std::uint64_t, std::string> read_unsigned(const Node& value, std::uint64_t max,
                                                       const char* expected);
tl::expected<double, std::string> read_float(const Node& value, const char* expected);
tl::expected<std::string, std::string> read_string(const Node& value);
// The same, moving the text out of a value of a one-pass walk.
tl::expected<std::string, std::string> take_string(const Node& value);
// Kind and nesting checks of containers read as sequences, maps, Node or Json.
tl::expected<void, std::string> check_array(const Node& value, std::string_view expected);
tl::expected<void, std::string> check_object(const Node& value, std::string_view expected);
tl::expected<void, std::string> check_depth(const Node& value);
// J is Json or OrderedJson. A template, so that read_as names it only once J is known to be
// complete: clang checks a call that does not depend on T where read_as is written.
template <class J>
tl::expected<J, std::string> read_json(const Node& value);
template <>
tl::expected<Json, std::string> read_json<Json>(const Node& value);
template <>
tl::expected<OrderedJson, std::string> read_json<OrderedJson>(const Node& value);

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class U, class C, class A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};
template <class T>
struct IsExpected : std::false_type {};
template <class U, class E>
struct IsExpected<tl::expected<U, E>> : std::true_type {};

template <class T>
concept Record = requires(const Node& n) {
  { T::from_json(n) } -> std::same_as<tl::expected<T, std::string>>;
};

template <class T>
constexpr const char* integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
tl::expected<T, std::string> read_integer(const Node& value) {
  if constexpr (std::is_signed_v<T>) {
    auto v = read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         integer_name<T>());
    if (!v) return tl::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else {
    auto v = read_unsigned(value, std::numeric_limits<T>::max(), integer_name<T>());
    if (!v) return tl::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  }
}

// A field's own reader: a callable object, or a plain function.
struct ReaderRef {
  const void* object = nullptr;
  void (*function)() = nullptr;
};

using FieldReadFn = tl::expected<void, std::string> (*)(const Node&, void* target, ReaderRef);

// One-pass walks of deferred containers (read_document's fast path): each item, each member.
// A failure of `each` ends the walk with it.
using ItemFn = tl::expected<void, std::string> (*)(const Node& item, void* context);
using MemberFn = tl::expected<void, std::string> (*)(std::string& key, const Node& value,
                                                     void* context);
tl::expected<void, std::string> each_item(const Node& array, ItemFn each, void* context);
tl::expected<void, std::string> each_member(const Node& object, MemberFn each, void* context);

// read_as for a value read once by our own readers: a string of a one-pass walk is moved out.
template <class T>
tl::expected<T, std::string> take_as(const Node& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return take_string(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value.is_null()) return T();
    auto v = take_as<typename T::value_type>(value);
    if (!v) return tl::unexpected(std::move(v.error()));
    return T(std::move(*v));
  } else {
    return read_as<T>(value);
  }
}

// The document walked in one pass, for read_document: records, sequences and maps are read
// straight from the text, and a tree is built only for what asks for one (Node and Json values,
// member access by name). Used only on text that is well-formed UTF-8; where anything fails, the
// caller reads again from the tree, so that every error is the tree's.
class DocumentStream {
 public:
  DocumentStream(std::string_view text, const ReadOptions& options);
  ~DocumentStream();
  DocumentStream(const DocumentStream&) = delete;
  DocumentStream& operator=(const DocumentStream&) = delete;
  // The root value, nullptr when the text cannot take this path.
  const Node* root();
  // After a read of the root: whether the text was sound all through (nothing after the root).
  bool sound();

 private:
  StreamSource* source_;
  Node root_;
  bool opened_ = false;
};

template <class T>
tl::expected<void, std::string> read_into(const Node& value, void* target, ReaderRef) {
  auto v = take_as<T>(value);
  if (!v) return tl::unexpected(std::move(v.error()));
  *static_cast<T*>(target) = std::move(*v);
  return {};
}

template <class F>
ReaderRef reader_ref(const F& reader) {
  if constexpr (std::is_function_v<F>) {
    return {nullptr, reinterpret_cast<void (*)()>(&reader)};
  } else {
    return {&reader, nullptr};
  }
}

template <class F>
const F& reader_of(ReaderRef ref) {
  if constexpr (std::is_function_v<F>) {
    return *reinterpret_cast<F*>(ref.function);
  } else {
    return *static_cast<const F*>(ref.object);
  }
}

template <class T, class F>
tl::expected<void, std::string> read_into_with(const Node& value, void* target, ReaderRef ref) {
  const F& reader = reader_of<F>(ref);
  if constexpr (IsExpected<std::invoke_result_t<const F&, const Node&>>::value) {
    auto v = reader(value);
    if (!v) return tl::unexpected(std::move(v.error()));
    *static_cast<T*>(target) = std::move(*v);
  } else {
    *static_cast<T*>(target) = reader(value);
  }
  return {};
}

}  // namespace detail

// One field of a record for read_record.
enum class Presence : std::uint8_t {
  Required,   // missing: "missing field" (object) or "invalid length" (array)
  Optional,   // missing from an object: target left as it is; its array position is required
  Defaulted,  // missing from an object or from the end of an array: target left as it is
};

struct Field {
  std::string_view key;
  Presence presence;
  void* target;
  detail::FieldReadFn read;
  detail::ReaderRef reader;
};

template <class T>
Field required(std::string_view key, T& out) {
  return {key, Presence::Required, &out, &detail::read_into<T>, {}};
}
// std::optional fields: null means absent, and so does a missing member of an object.
template <class T>
Field optional(std::string_view key, std::optional<T>& out) {
  return {key, Presence::Optional, &out, &detail::read_into<std::optional<T>>, {}};
}
template <class T>
Field defaulted(std::string_view key, T& out) {
  return {key, Presence::Defaulted, &out, &detail::read_into<T>, {}};
}
// With a reader of one's own: reader(const Node&) gives T or tl::expected<T, std::string>. It is
// called during read_record, so a lambda written in the call is fine.
template <class T, class F>
Field required(std::string_view key, T& out, const F& reader) {
  return {key, Presence::Required, &out, &detail::read_into_with<T, F>, detail::reader_ref(reader)};
}
template <class T, class F>
Field defaulted(std::string_view key, T& out, const F& reader) {
  return {key, Presence::Defaulted, &out, &detail::read_into_with<T, F>,
          detail::reader_ref(reader)};
}

namespace detail {
tl::expected<void, std::string> read_record(const Node& value, std::string_view name,
                                            const Field* fields, std::size_t count);
}

// Reads a record named `name` ("struct <name>" in errors) from an object (members in any order,
// unknown keys skipped whatever they hold, the first failure in document order wins, then the
// first missing required field in declared order) or from an array of the field values in
// declared order (surplus elements fail).
template <class... F>
tl::expected<void, std::string> read_record(const Node& value, std::string_view name,
                                            const F&... fields) {
  static_assert(sizeof...(F) > 0);
  const std::array<Field, sizeof...(F)> list{fields...};
  return detail::read_record(value, name, list.data(), list.size());
}

// Member access by name for readers that need more than read_record; errors come in the order
// the fields are asked for.
class ObjectReader {
 public:
  explicit ObjectReader(const Node& object) noexcept : node_(&object) {}
  // Fails with "invalid type: ..., expected struct <record>" when the value is not an object.
  static tl::expected<ObjectReader, std::string> open(const Node& value, std::string_view record);

  const Node& node() const { return *node_; }
  // The member's value, nullptr when missing; a repeated field fails when duplicates are denied.
  tl::expected<const Node*, std::string> get(std::string_view key) const;

  template <class T>
  tl::expected<T, std::string> field(std::string_view key) const {
    auto v = get(key);
    if (!v) return tl::unexpected(std::move(v.error()));
    if (*v == nullptr) return tl::unexpected(missing_field(*node_, key));
    return read_as<T>(**v);
  }
  // Missing or null: nullopt.
  template <class T>
  tl::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto v = get(key);
    if (!v) return tl::unexpected(std::move(v.error()));
    if (*v == nullptr) return std::optional<T>();
    return read_as<std::optional<T>>(**v);
  }
  template <class T>
  tl::expected<T, std::string> field_or(std::string_view key, T fallback) const {
    auto v = get(key);
    if (!v) return tl::unexpected(std::move(v.error()));
    if (*v == nullptr) return fallback;
    return read_as<T>(**v);
  }

 private:
  const Node* node_;
};

// bool, every integer width (range-checked), float and double (any number), std::string,
// std::optional<U> (null: nullopt), std::vector<U>, std::map<std::string, U> (a repeated key
// keeps its last value), Node, Json, OrderedJson and records with from_json.
template <class T>
tl::expected<T, std::string> read_as(const Node& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(value);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char>, "read a char as std::int8_t or std::uint8_t");
    return detail::read_integer<T>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto v = detail::read_float(value, sizeof(T) == 4 ? "f32" : "f64");
    if (!v) return tl::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) return T();
    auto v = read_as<typename T::value_type>(value);
    if (!v) return tl::unexpected(std::move(v.error()));
    return T(std::move(*v));
  } else if constexpr (detail::IsVector<T>::value) {
    if (auto ok = detail::check_array(value, "a sequence"); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    T out;
    if (detail::is_deferred(value)) {
      auto ok = detail::each_item(
          value,
          [](const Node& item, void* context) -> tl::expected<void, std::string> {
            auto v = detail::take_as<typename T::value_type>(item);
            if (!v) return tl::unexpected(std::move(v.error()));
            static_cast<T*>(context)->push_back(std::move(*v));
            return {};
          },
          &out);
      if (!ok) return tl::unexpected(std::move(ok.error()));
      return out;
    }
    out.reserve(value.items().size());
    for (const Node& item : value.items()) {
      auto v = read_as<typename T::value_type>(item);
      if (!v) return tl::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (auto ok = detail::check_object(value, "a map"); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    T out;
    if (detail::is_deferred(value)) {
      auto ok = detail::each_member(
          value,
          [](std::string& key, const Node& item, void* context) -> tl::expected<void, std::string> {
            auto v = detail::take_as<typename T::mapped_type>(item);
            if (!v) return tl::unexpected(std::move(v.error()));
            static_cast<T*>(context)->insert_or_assign(std::move(key), std::move(*v));
            return {};
          },
          &out);
      if (!ok) return tl::unexpected(std::move(ok.error()));
      return out;
    }
    for (const auto& [key, item] : value.members()) {
      auto v = read_as<typename T::mapped_type>(item);
      if (!v) return tl::unexpected(std::move(v.error()));
      out.insert_or_assign(key, std::move(*v));
    }
    return out;
  } else if constexpr (std::is_same_v<T, Node>) {
    if (auto ok = detail::check_depth(value); !ok) return tl::unexpected(std::move(ok.error()));
    return value;
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>) {
    return detail::read_json<T>(value);
  } else {
    static_assert(detail::Record<T>, "no JSON reader for this type: add a static from_json");
    return T::from_json(value);
  }
}

// parse + read_as, with the same value and the same errors, but records, sequences and maps
// read in one pass over the text without building its tree first where that can be done.
template <class T>
tl::expected<T, std::string> read_document(std::string_view text, const ReadOptions& options = {}) {
  if constexpr (!std::is_same_v<T, Node> && !std::is_same_v<T, Json> &&
                !std::is_same_v<T, OrderedJson>) {
    detail::DocumentStream stream(text, options);
    if (const Node* root = stream.root()) {
      auto fast = detail::take_as<T>(*root);
      if (fast && stream.sound()) return fast;
    }
  }
  auto node = parse(text, options);
  if (!node) return tl::unexpected(std::move(node.error()));
  return read_as<T>(*node);
}

}  // namespace orvik::base::json
