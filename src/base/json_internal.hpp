#pragma once
// Shared by the reader's own source files only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"

namespace orvik::base::json {

inline constexpr std::uint8_t kTooDeep = 1;     // nested beyond max_depth: kept empty, not readable
inline constexpr std::uint8_t kHasTooDeep = 2;  // some container inside is kTooDeep
inline constexpr std::uint8_t kDenyDuplicates = 4;  // object read with deny_duplicates

struct NodeAccess {
  // `node` must be a fresh null node.
  static void become(Node& node, Kind kind) {
    node.kind_ = kind;
    switch (kind) {
      case Kind::String:
        new (&node.string_) std::string();
        break;
      case Kind::Array:
        new (&node.items_) std::vector<Node>();
        break;
      case Kind::Object:
        new (&node.members_) std::vector<Node::Member>();
        break;
      default:
        node.uint_ = 0;
        break;
    }
  }
  static void set_bool(Node& n, bool v) { n.kind_ = Kind::Bool, n.bool_ = v; }
  static void set_int(Node& n, std::int64_t v) { n.kind_ = Kind::Int, n.int_ = v; }
  static void set_uint(Node& n, std::uint64_t v) { n.kind_ = Kind::Uint, n.uint_ = v; }
  static void set_float(Node& n, double v) { n.kind_ = Kind::Float, n.float_ = v; }
  static std::string& string(Node& n) { return n.string_; }
  static std::vector<Node>& items(Node& n) { return n.items_; }
  static std::vector<Node::Member>& members(Node& n) { return n.members_; }
  static std::uint8_t& flags(Node& n) { return n.flags_; }
  static std::uint8_t flags(const Node& n) { return n.flags_; }
  static void set_start(Node& n, std::uint32_t line, std::uint32_t column) {
    n.start_line_ = line, n.start_column_ = column;
  }
  static void set_end(Node& n, std::uint32_t line, std::uint32_t column) {
    n.line_ = line, n.column_ = column;
  }
  static void set_key_end(Node& n, std::uint32_t line, std::uint32_t column) {
    n.key_line_ = line, n.key_column_ = column;
  }
  static std::uint32_t key_line(const Node& n) { return n.key_line_; }
  static std::uint32_t key_column(const Node& n) { return n.key_column_; }

  // `node` must be a fresh null node: it becomes a container of a one-pass walk.
  static void defer(Node& n, Kind kind, const detail::Deferred& d) {
    n.kind_ = kind;
    n.deferred_ = d;
    n.flags_ |= detail::kDeferred;
  }
  static const detail::Deferred& deferred(const Node& n) { return n.deferred_; }
  // Where a container's closing bracket is, without working it out.
  static std::uint32_t end_line(const Node& n) { return n.line_; }
  static std::uint32_t end_column(const Node& n) { return n.column_; }
  static void set_deferred_end(const Node& n, const char* end, std::uint32_t line,
                               std::uint32_t column) {
    auto& m = const_cast<Node&>(n);
    m.deferred_.end = end;
    m.line_ = line, m.column_ = column;
  }
  // A deferred container as a tree, for readers that look at it as a whole.
  static const Node& built(const Node& n) {
    if (n.flags_ & detail::kDeferred) n.materialize();
    return n;
  }
};

namespace detail {

// read_record's bookkeeping of an object's members, for the tree and for one-pass walks alike.
class RecordMembers {
 public:
  RecordMembers(const Field* fields, std::size_t count, bool deny_duplicates);
  // The field that `key` names, nullptr when it names none; a field given twice fails when
  // duplicates are denied (`member` holds where the key ended).
  tl::expected<const Field*, std::string> field(std::string_view key, const Node& member);
  // After the last member: the first required field that did not come.
  tl::expected<void, std::string> finish(const Node& object) const;

 private:
  const Field* fields_;
  std::size_t count_;
  bool deny_;
  bool inline_seen_[64] = {};
  std::unique_ptr<bool[]> heap_seen_;
  bool* seen_;
};

// The end of a record read from an array of `items` elements: a required field without one.
tl::expected<void, std::string> record_length(const Node& value, std::string_view name,
                                              const Field* fields, std::size_t count,
                                              std::size_t items);
// The error of an element past the record's fields, in an array of `items` elements.
std::string record_surplus(const Node& surplus, std::size_t items);

// Reads a record from a deferred container in one pass, with read_record's rules (json_parser.cpp).
tl::expected<void, std::string> stream_record(const Node& value, std::string_view name,
                                              const Field* fields, std::size_t count);

}  // namespace detail

// Shortest text that reads back as the same double, in the reader's style: 5.0, 0.001, 1e300,
// 1.5e-10.
std::string format_float(double value);

// `message` plus " at line L column C" when line is not 0.
std::string with_position(std::string message, std::uint32_t line, std::uint32_t column);

}  // namespace orvik::base::json
