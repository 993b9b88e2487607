// Typed reading on parsed nodes: scalars, containers, records, variants and the error texts.
#include <algorithm>
#include <memory>

#include <fmt/core.h>

#include "base/json_internal.hpp"
#include "base/json_reader.hpp"

namespace orvik::base::json {

namespace {

// A value of the wrong kind is reported after a scalar and just before a container, which is
// where a reader that looks ahead one byte stands when it finds out.
std::string at_value(const Node& v, std::string message) {
  if (v.is_array() || v.is_object()) {
    // The step back stops at 0: start column 5 is reported as 4, while 0 stays 0 instead of
    // wrapping below zero.
    return with_position(std::move(message), v.start_line(),
                         v.start_column() > 0 ? v.start_column() - 1 : 0);
  }
  return with_position(std::move(message), v.line(), v.column());
}

// Points at the start of the container itself, without the one-column step back that at_value
// makes.
std::string recursion_error(const Node& v) {
  return with_position("recursion limit exceeded", v.start_line(), v.start_column());
}

// Depth-first search in document order that returns the first node carrying kTooDeep, or null if
// there is none. The result points into the tree under v, so it is good only as long as that tree
// is.
const Node* first_too_deep(const Node& v) {
  const std::uint8_t flags = NodeAccess::flags(NodeAccess::built(v));
  if (flags & kTooDeep) return &v;
  // Prunes the walk: a subtree without kHasTooDeep is not entered. The flag therefore has to be
  // set on every ancestor of a node that is too deep, or that node is missed.
  if (!(flags & kHasTooDeep)) return nullptr;
  for (const Node& item : v.items()) {
    if (const Node* d = first_too_deep(item)) return d;
  }
  for (const auto& member : v.members()) {
    if (const Node* d = first_too_deep(member.second)) return d;
  }
  return nullptr;
}

// Three names give "one of `a`, `b`, `c`". An empty list would leave nothing after "one of", which
// is why match_name deals with that case before calling.
std::string one_of(std::initializer_list<std::string_view> names) {
  const auto* n = names.begin();
  switch (names.size()) {
    case 1:
      return fmt::format("`{}`", n[0]);
    case 2:
      return fmt::format("`{}` or `{}`", n[0], n[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", n[i]);
      }
      return out;
    }
  }
}

// Exact comparison in list order. The result is the position in names, and if a name is listed
// twice the first one wins. The line and column serve only the error text.
tl::expected<std::size_t, std::string> match_name(std::string_view name,
                                                  std::initializer_list<std::string_view> names,
                                                  std::uint32_t line, std::uint32_t column) {
  std::size_t i = 0;
  for (std::string_view candidate : names) {
    if (candidate == name) return i;
    ++i;
  }
  if (names.size() == 0) {
    return tl::unexpected(with_position(
        fmt::format("unknown variant `{}`, there are no variants", name), line, column));
  }
  return tl::unexpected(with_position(
      fmt::format("unknown variant `{}`, expected {}", name, one_of(names)), line, column));
}

}  // namespace

// For a value whose kind does not fit; invalid_value is for the right kind with unacceptable
// content, such as a number out of range.
std::string invalid_type(const Node& value, std::string_view expected) {
  return at_value(value, fmt::format("invalid type: {}, expected {}", value.describe(), expected));
}

std::string invalid_value(const Node& value, std::string_view expected) {
  return at_value(value, fmt::format("invalid value: {}, expected {}", value.describe(), expected));
}

std::string missing_field(const Node& object, std::string_view field) {
  return with_position(fmt::format("missing field `{}`", field), object.line(), object.column());
}

// Uses the value's own line and column for every kind, so containers do not get the shift that
// at_value applies.
std::string error_at(const Node& value, std::string_view message) {
  return with_position(std::string(message), value.line(), value.column());
}

// Accepts two spellings of the same choice: with names a and b, both "b" and {"b": null} give 1.
tl::expected<std::size_t, std::string> read_variant_index(
    const Node& value, std::initializer_list<std::string_view> names) {
  if (value.is_string()) {
    return match_name(value.as_string(), names, value.line(), value.column());
  }
  if (!value.is_object()) return tl::unexpected(invalid_type(value, "string or map"));
  // The object form of a variant without content: {"name": null}.
  if (value.members().size() != 1) {
    // An empty object ends here as well as one with several keys, so front() below has an element
    // to return.
    return tl::unexpected(invalid_value(value, "map with a single key"));
  }
  const auto& [key, content] = value.members().front();
  // The key's position is kept on the content node, which lets an unknown name be reported at the
  // key and not at its value.
  auto index =
      match_name(key, names, NodeAccess::key_line(content), NodeAccess::key_column(content));
  // The name is judged first: an unknown name with non-null content reports the unknown variant,
  // not the content.
  if (index && !content.is_null()) return tl::unexpected(invalid_type(content, "unit"));
  return index;
}

// The returned view comes from names, not from the node, so it depends on the characters behind
// names staying alive.
tl::expected<std::string_view, std::string> read_variant(
    const Node& value, std::initializer_list<std::string_view> names) {
  auto index = read_variant_index(value, names);
  if (!index) return tl::unexpected(std::move(index.error()));
  return names.begin()[*index];
}

// Stricter than read_variant_index: the object form is refused and only a plain string can name
// the variant.
tl::expected<std::size_t, std::string> read_tag(const Node& value,
                                                std::initializer_list<std::string_view> names) {
  if (!value.is_string()) return tl::unexpected(invalid_type(value, "variant identifier"));
  return match_name(value.as_string(), names, value.line(), value.column());
}

// Kind and depth are checked once here, so get can walk the members without repeating either
// check.
tl::expected<ObjectReader, std::string> ObjectReader::open(const Node& value,
                                                           std::string_view record) {
  if (auto ok = detail::check_object(value, fmt::format("struct {}", record)); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return ObjectReader(value);
}

// An absent key is a success holding a null pointer, so callers must test both the result and the
// pointer. The loop goes on after a match: for {"a": 1, "a": 2} it returns the node of 2, or fails
// at the second key when kDenyDuplicates is set.
tl::expected<const Node*, std::string> ObjectReader::get(std::string_view key) const {
  const Node* found = nullptr;
  const bool deny = NodeAccess::flags(*node_) & kDenyDuplicates;
  for (const auto& [name, value] : node_->members()) {
    if (name != key) continue;
    if (found != nullptr && deny) {
      return tl::unexpected(with_position(fmt::format("duplicate field `{}`", key),
                                          NodeAccess::key_line(value),
                                          NodeAccess::key_column(value)));
    }
    found = &value;
  }
  return found;
}

namespace detail {

tl::expected<bool, std::string> read_bool(const Node& value) {
  if (value.kind() != Kind::Bool) return tl::unexpected(invalid_type(value, "a boolean"));
  return value.as_bool();
}

// Int is checked only against min and Uint only against max, which relies on Int nodes holding
// just negative numbers. With the range -128 to 127, an Int of -129 fails the first test and a
// Uint of 200 the second. max must not be negative, since it is cast to unsigned.
tl::expected<std::int64_t, std::string> read_signed(const Node& value, std::int64_t min,
                                                    std::int64_t max, const char* expected) {
  if (value.kind() == Kind::Int) {
    if (value.as_i64() < min) return tl::unexpected(invalid_value(value, expected));
    return value.as_i64();
  }
  if (value.kind() == Kind::Uint) {
    // Compared as unsigned before the cast: 18446744073709551615 turned into a signed value first
    // would become -1 and slip under max.
    if (value.as_u64() > static_cast<std::uint64_t>(max)) {
      return tl::unexpected(invalid_value(value, expected));
    }
    return static_cast<std::int64_t>(value.as_u64());
  }
  return tl::unexpected(invalid_type(value, expected));
}

tl::expected<std::uint64_t, std::string> read_unsigned(const Node& value, std::uint64_t max,
                                                       const char* expected) {
  if (value.kind() == Kind::Uint && value.as_u64() <= max) return value.as_u64();
  // An Int is still a number, so it is reported as a bad value and not as a bad type.
  if (value.kind() == Kind::Uint || value.kind() == Kind::Int) {
    return tl::unexpected(invalid_value(value, expected));
  }
  return tl::unexpected(invalid_type(value, expected));
}

// Integers are accepted too, and large ones can lose precision as a double.
tl::expected<double, std::string> read_float(const Node& value, const char* expected) {
  if (!value.is_number()) return tl::unexpected(invalid_type(value, expected));
  return value.as_f64();
}

tl::expected<std::string, std::string> read_string(const Node& value) {
  if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
  return value.as_string();
}

tl::expected<std::string, std::string> take_string(const Node& value) {
  if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
  // The move leaves the node's text unspecified, so a node that may be read again must not carry
  // kTemporary.
  if (NodeAccess::flags(value) & kTemporary) {
    // Read once and dropped after this read: its walk made it for us alone.
    return std::move(NodeAccess::string(const_cast<Node&>(value)));
  }
  return value.as_string();
}

// Looks at this container's own flag only. Nested containers are caught when they are read in
// turn, or by check_depth.
tl::expected<void, std::string> check_array(const Node& value, std::string_view expected) {
  if (!value.is_array()) return tl::unexpected(invalid_type(value, expected));
  if (NodeAccess::flags(value) & kTooDeep) return tl::unexpected(recursion_error(value));
  return {};
}

tl::expected<void, std::string> check_object(const Node& value, std::string_view expected) {
  if (!value.is_object()) return tl::unexpected(invalid_type(value, expected));
  if (NodeAccess::flags(value) & kTooDeep) return tl::unexpected(recursion_error(value));
  return {};
}

// Covers the whole subtree, for values whose nested containers will not each pass through
// check_array or check_object.
tl::expected<void, std::string> check_depth(const Node& value) {
  if (const Node* deep = first_too_deep(value)) return tl::unexpected(recursion_error(*deep));
  return {};
}

// Keeps one seen flag per field. Up to 64 fields use the inline array, so seen_ points into the
// object itself and the object must stay where it was built; 65 or more go to the heap.
RecordMembers::RecordMembers(const Field* fields, std::size_t count, bool deny_duplicates)
    : fields_(fields), count_(count), deny_(deny_duplicates), seen_(inline_seen_) {
  if (count > 64) {
    // make_unique value-initializes the array, so every flag starts as false.
    heap_seen_ = std::make_unique<bool[]>(count);
    seen_ = heap_seen_.get();
  }
}

// Has three outcomes: an error for a denied duplicate, null for an unknown key, or the matching
// field. The field is marked as seen before the caller reads its value.
tl::expected<const Field*, std::string> RecordMembers::field(std::string_view key,
                                                             const Node& member) {
  std::size_t i = 0;
  while (i < count_ && fields_[i].key != key) ++i;
  if (i == count_) return nullptr;  // not a field: skipped whatever it holds
  // Unknown keys have already returned, so repeating one is no error even when duplicates are
  // denied.
  if (seen_[i] && deny_) {
    return tl::unexpected(with_position(fmt::format("duplicate field `{}`", key),
                                        NodeAccess::key_line(member),
                                        NodeAccess::key_column(member)));
  }
  seen_[i] = true;
  return &fields_[i];
}

// Call only after every member has gone through field. The first missing required field in table
// order is reported, whatever the order in the input.
tl::expected<void, std::string> RecordMembers::finish(const Node& object) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (!seen_[i] && fields_[i].presence == Presence::Required) {
      return tl::unexpected(missing_field(object, fields_[i].key));
    }
  }
  return {};
}

// Checks the fields an array left unfilled. Unlike finish, which insists only on Required, this
// lets only Defaulted be absent. The reported length is the index of the first field that cannot
// be left out: with 3 fields, 1 item and only the second Defaulted, it says 2.
tl::expected<void, std::string> record_length(const Node& value, std::string_view name,
                                              const Field* fields, std::size_t count,
                                              std::size_t items) {
  for (std::size_t i = items; i < count; ++i) {
    if (fields[i].presence != Presence::Defaulted) {
      return tl::unexpected(
          with_position(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                    name, count, count == 1 ? "" : "s"),
                        value.line(), value.column()));
    }
  }
  return {};
}

// surplus is the first element beyond the fields. The total in items is used only when that node
// has no position to point at.
std::string record_surplus(const Node& surplus, std::size_t items) {
  if (surplus.has_position()) {
    return with_position("trailing characters", surplus.start_line(), surplus.start_column());
  }
  return fmt::format("invalid length {}, expected fewer elements in array", items);
}

// Fills the targets from an object by key or from an array by field order. Targets are written as
// the walk goes, so after an error the earlier ones may already hold new values.
tl::expected<void, std::string> read_record(const Node& value, std::string_view name,
                                            const Field* fields, std::size_t count) {
  // Must come first: a deferred value is handed over whole to stream_record, and none of the walk
  // below runs for it.
  if (is_deferred(value)) return stream_record(value, name, fields, count);
  if (value.is_object()) {
    if (NodeAccess::flags(value) & kTooDeep) return tl::unexpected(recursion_error(value));
    RecordMembers record(fields, count, NodeAccess::flags(value) & kDenyDuplicates);
    for (const auto& [key, member] : value.members()) {
      auto field = record.field(key, member);
      if (!field) return tl::unexpected(std::move(field.error()));
      if (*field == nullptr) continue;
      const Field& f = **field;
      if (auto ok = f.read(member, f.target, f.reader); !ok) return ok;
    }
    return record.finish(value);
  }
  if (value.is_array()) {
    if (NodeAccess::flags(value) & kTooDeep) return tl::unexpected(recursion_error(value));
    const auto& items = value.items();
    // Keeps the index inside both the items and the field table.
    const std::size_t given = std::min(items.size(), count);
    for (std::size_t i = 0; i < given; ++i) {
      if (auto ok = fields[i].read(items[i], fields[i].target, fields[i].reader); !ok) return ok;
    }
    // At most one of the two length checks can fail. With 2 fields and 4 items, given is 2,
    // record_length has nothing left to test, and items[2] is reported as surplus. Both come after
    // the reads, so a bad element is reported before a bad length.
    if (auto ok = record_length(value, name, fields, count, given); !ok) return ok;
    if (items.size() > count) return tl::unexpected(record_surplus(items[count], items.size()));
    return {};
  }
  return tl::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

}  // namespace detail

}  // namespace orvik::base::json
