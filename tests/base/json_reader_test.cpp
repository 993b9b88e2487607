#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace {

namespace json = orvik::base::json;
using orvik::base::Json;

// One field of each presence.
struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;

  static tl::expected<Sample, std::string> from_json(const json::Node& node) {
    Sample s;
    auto ok = json::read_record(node, "Sample", json::required("name", s.name),
                                json::required("count", s.count), json::optional("note", s.note),
                                json::defaulted("tags", s.tags));
    if (!ok) return tl::unexpected(std::move(ok.error()));
    return s;
  }
  bool operator==(const Sample&) const = default;
};

// An internally tagged message: the tag selects the alternative and its fields.
struct Message {
  std::size_t type = 0;
  std::optional<std::string> request_id, id, cwd, model;  // open_session
  std::string session_id, text, new_model;                // the others

  static tl::expected<Message, std::string> from_json(const json::Node& node) {
    const json::Node* tag = node.find("type");
    if (tag == nullptr) return tl::unexpected(json::missing_field(node, "type"));
    Message m;
    auto type = json::read_tag(*tag, {"open_session", "forget_session", "prompt", "permission",
                                      "abort", "set_permission_mode", "set_model",
                                      "revoke_permissions", "undo_last_change", "set_auth"});
    if (!type) return tl::unexpected(std::move(type.error()));
    m.type = *type;
    auto ok =
        m.type == 0
            ? json::read_record(node, "OpenSession", json::optional("requestId", m.request_id),
                                json::optional("id", m.id), json::optional("cwd", m.cwd),
                                json::optional("model", m.model))
            : json::read_record(node, "Message", json::defaulted("sessionId", m.session_id),
                                json::defaulted("text", m.text),
                                json::defaulted("model", m.new_model));
    if (!ok) return tl::unexpected(std::move(ok.error()));
    return m;
  }
  bool operator==(const Message&) const = default;
};

enum class As {
  Json,
  U8,
  U32,
  U64,
  I8,
  I64,
  F64,
  Bool,
  String,
  Strings,
  Map,
  Sample,
  Channel,
  Letters,
  Message
};

template <class T>
std::string error_of(const json::Node& node) {
  auto v = json::read_as<T>(node);
  return v ? "" : v.error();
}

std::string variant_error(const json::Node& node, std::initializer_list<std::string_view> names) {
  auto v = json::read_variant(node, names);
  return v ? "" : v.error();
}

// "" when the value reads.
std::string read_error(const json::Node& node, As as) {
  switch (as) {
    case As::Json:
      return error_of<Json>(node);
    case As::U8:
      return error_of<std::uint8_t>(node);
    case As::U32:
      return error_of<std::uint32_t>(node);
    case As::U64:
      return error_of<std::uint64_t>(node);
    case As::I8:
      return error_of<std::int8_t>(node);
    case As::I64:
      return error_of<std::int64_t>(node);
    case As::F64:
      return error_of<double>(node);
    case As::Bool:
      return error_of<bool>(node);
    case As::String:
      return error_of<std::string>(node);
    case As::Strings:
      return error_of<std::vector<std::string>>(node);
    case As::Map:
      return error_of<std::map<std::string, std::uint32_t>>(node);
    case As::Sample:
      return error_of<Sample>(node);
    case As::Channel:
      return variant_error(node, {"stable", "nightly"});
    case As::Letters:
      return variant_error(node, {"a", "b", "c"});
    case As::Message:
      return error_of<Message>(node);
  }
  return "unreachable";
}

struct TextCase {
  std::string text;
  As as;
  std::string error;  // "" for a document that reads
};

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, ErrorTextsWithPositions) {
  const std::vector<TextCase> cases = {
      // syntax
      {"", As::Json, "EOF while parsing a value at line 1 column 0"},
      {"  \n ", As::Json, "EOF while parsing a value at line 2 column 1"},
      {"x", As::Json, "expected value at line 1 column 1"},
      {"[1] x", As::Json, "trailing characters at line 1 column 5"},
      {"{}\n\n]", As::Json, "trailing characters at line 3 column 1"},
      {"{\"a\": 1", As::Json, "EOF while parsing an object at line 1 column 7"},
      {"[1, 2", As::Json, "EOF while parsing a list at line 1 column 5"},
      {"[1,\n", As::Json, "EOF while parsing a value at line 2 column 0"},
      {"[1,]", As::Json, "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", As::Json, "trailing comma at line 1 column 8"},
      {"[1 2]", As::Json, "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", As::Json, "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", As::Json, "expected `:` at line 1 column 6"},
      {"{1:2}", As::Json, "key must be a string at line 1 column 2"},
      {"[,1]", As::Json, "expected value at line 1 column 2"},
      {"{\n  \"a\": 1,\n  \"b\": x\n}", As::Json, "expected value at line 3 column 8"},
      {"nul", As::Json, "EOF while parsing a value at line 1 column 3"},
      {"tru ", As::Json, "expected ident at line 1 column 4"},
      {"\"abc", As::Json, "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", As::Json, "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", As::Json, "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", As::Json, "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", As::Json, "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", As::Json, "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\nb\"", As::Json,
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", As::Json, "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", As::Json, "invalid unicode code point at line 1 column 5"},
      {"01", As::Json, "invalid number at line 1 column 2"},
      {"-", As::Json, "EOF while parsing a value at line 1 column 1"},
      {"-x", As::Json, "invalid number at line 1 column 2"},
      {"1.", As::Json, "EOF while parsing a value at line 1 column 2"},
      {"[1.x]", As::Json, "invalid number at line 1 column 4"},
      {"1e+", As::Json, "EOF while parsing a value at line 1 column 3"},
      {"1e400", As::Json, "number out of range at line 1 column 5"},
      {"\xef\xbb\xbf{}", As::Json, "expected value at line 1 column 1"},
      {nested(128), As::Json, ""},
      {nested(129), As::Json, "recursion limit exceeded at line 1 column 129"},
      {"{\"a\": " + nested(200) + "}", As::Json, "recursion limit exceeded at line 1 column 134"},
      // scalars and containers of the wrong kind or range
      {"300", As::U8, "invalid value: integer `300`, expected u8 at line 1 column 3"},
      {"255", As::U8, ""},
      {"-1", As::U64, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-0", As::U64, ""},
      {"18446744073709551615", As::U64, ""},
      {"18446744073709551616", As::U64,
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column "
       "20"},
      {"-129", As::I8, "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {"9223372036854775808", As::I64,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775808", As::I64, ""},
      {"1.5", As::U32, "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"5.0", As::U32, "invalid type: floating point `5.0`, expected u32 at line 1 column 3"},
      {"1e3", As::U32, "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {"1.5e-10", As::U32,
       "invalid type: floating point `0.00000000015`, expected u32 at line 1 column 7"},
      {"-0.0", As::U32, "invalid type: floating point `-0.0`, expected u32 at line 1 column 4"},
      {"{\"x\": \"a\"}", As::Map, "invalid type: string \"a\", expected u32 at line 1 column 9"},
      {"\"1\"", As::F64, "invalid type: string \"1\", expected f64 at line 1 column 3"},
      {"7", As::F64, ""},
      {"null", As::Bool, "invalid type: null, expected a boolean at line 1 column 4"},
      {"\"a\\\"b\\n\"", As::U8,
       "invalid type: string \"a\\\"b\\n\", expected u8 at line 1 column 8"},
      {"true", As::String, "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"[\"a\", 1]", As::Strings,
       "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"{}", As::Strings, "invalid type: map, expected a sequence at line 1 column 0"},
      {"[]", As::Map, "invalid type: sequence, expected a map at line 1 column 0"},
      // records
      {"{\"name\": null}", As::Sample, "invalid type: null, expected a string at line 1 column 13"},
      {"{\"name\": [1]}", As::Sample,
       "invalid type: sequence, expected a string at line 1 column 9"},
      {"{\"name\":{}}", As::Sample, "invalid type: map, expected a string at line 1 column 8"},
      {"{\"name\": \"n\", \"count\": -1}", As::Sample,
       "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {"{\"count\": 1}", As::Sample, "missing field `name` at line 1 column 12"},
      {"{\n  \"count\": 1\n}", As::Sample, "missing field `name` at line 3 column 1"},
      {"{\"name\": \"a\", \"name\": \"b\", \"count\": 1}", As::Sample,
       "duplicate field `name` at line 1 column 20"},
      {"{\"x\": 1, \"x\": 2, \"name\": \"a\", \"count\": 1}", As::Sample, ""},
      {"{\"count\": \"z\", \"name\": 5}", As::Sample,
       "invalid type: string \"z\", expected u32 at line 1 column 13"},
      {"{\"name\": \"a\", \"count\": 1, \"skip\": " + nested(300) + "}", As::Sample, ""},
      {"[\"a\"]", As::Sample,
       "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
      {"[\"a\", 1, null]", As::Sample, ""},
      {"[\"a\", 1, null, [], 2]", As::Sample, "trailing characters at line 1 column 20"},
      {"\"a\"", As::Sample,
       "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
      {"[" + nested(200) + "]", As::Sample,
       "invalid type: sequence, expected a string at line 1 column 1"},
      // variants
      {"\"nightly\"", As::Channel, ""},
      {"{\"nightly\": null}", As::Channel, ""},
      {"\"Nightly\"", As::Channel,
       "unknown variant `Nightly`, expected `stable` or `nightly` at line 1 column 9"},
      {"\"x\"", As::Letters,
       "unknown variant `x`, expected one of `a`, `b`, `c` at line 1 column 3"},
      {"1", As::Channel, "invalid type: integer `1`, expected string or map at line 1 column 1"},
      {"{\"nightly\": 1}", As::Channel,
       "invalid type: integer `1`, expected unit at line 1 column 13"},
      {"{\"d\": null}", As::Letters,
       "unknown variant `d`, expected one of `a`, `b`, `c` at line 1 column 4"},
  };
  for (const TextCase& c : cases) {
    auto node = json::parse(c.text);
    const std::string error = node ? read_error(*node, c.as) : node.error();
    EXPECT_EQ(error, c.error) << "document: " << c.text;
  }
}

struct ValueCase {
  std::string json;  // parsed by nlohmann: members come sorted, values carry no position
  As as;
  std::string error;
};

TEST(JsonReader, ErrorTextsOfJsonValues) {
  const std::vector<ValueCase> cases = {
      {R"({"type":"prompt","text":null,"model":null})", As::Message,
       "invalid type: null, expected a string"},
      {R"({"type":"set_model","model":7})", As::Message,
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"open_session","requestId":-3})", As::Message,
       "invalid type: integer `-3`, expected a string"},
      {R"({"type":"open_session","cwd":[1]})", As::Message,
       "invalid type: sequence, expected a string"},
      {R"({"type":"open_session","cwd":{}})", As::Message, "invalid type: map, expected a string"},
      {R"({"type":"open_session","model":5,"cwd":true})", As::Message,
       "invalid type: boolean `true`, expected a string"},
      {R"({"type":"open_session","sessionId":[[{}]]})", As::Message, ""},
      {R"({"cwd":"x"})", As::Message, "missing field `type`"},
      {R"({"type":5})", As::Message, "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"close"})", As::Message,
       "unknown variant `close`, expected one of `open_session`, `forget_session`, `prompt`, "
       "`permission`, `abort`, `set_permission_mode`, `set_model`, `revoke_permissions`, "
       "`undo_last_change`, `set_auth`"},
      {"1", As::Channel, "invalid type: integer `1`, expected string or map"},
      {R"({"nightly":1})", As::Channel, "invalid type: integer `1`, expected unit"},
      {R"({"stable":null,"nightly":null})", As::Channel,
       "invalid value: map, expected map with a single key"},
      {R"(["a"])", As::Sample, "invalid length 1, expected struct Sample with 4 elements"},
      {R"(["a",1,null,[],2])", As::Sample, "invalid length 5, expected fewer elements in array"},
      {R"({"name":"a"})", As::Sample, "missing field `count`"},
      {"5.0", As::U64, "invalid type: floating point `5.0`, expected u64"},
      {"70000", As::U8, "invalid value: integer `70000`, expected u8"},
  };
  for (const ValueCase& c : cases) {
    const json::Node node = json::to_node(Json::parse(c.json));
    EXPECT_EQ(read_error(node, c.as), c.error) << "value: " << c.json;
  }
}

TEST(JsonReader, KeepsNumberKindsApart) {
  auto node = json::parse(
      "[-1, 0, 18446744073709551615, 1.0, -0, 1e2, -9223372036854775808, 18446744073709551616]");
  ASSERT_TRUE(node) << node.error();
  const std::vector<json::Kind> kinds = {json::Kind::Int,   json::Kind::Uint, json::Kind::Uint,
                                         json::Kind::Float, json::Kind::Uint, json::Kind::Float,
                                         json::Kind::Int,   json::Kind::Float};
  ASSERT_EQ(node->items().size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(node->items()[i].kind(), kinds[i]) << i;
  const Json j = node->to_json();
  EXPECT_TRUE(j[0].is_number_integer() && !j[0].is_number_unsigned());
  EXPECT_TRUE(j[2].is_number_unsigned());
  EXPECT_EQ(j[2].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(j[3].is_number_float());
  EXPECT_EQ(j[6].get<std::int64_t>(), INT64_MIN);
}

TEST(JsonReader, RecordsFromObjectsAndArrays) {
  auto full = json::read_document<Sample>(
      R"({"tags": ["x", "y"], "note": "n", "extra": {"deep": [1]}, "count": 3, "name": "é"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, "é");
  EXPECT_EQ(full->count, 3u);
  EXPECT_EQ(full->note, "n");
  EXPECT_EQ(full->tags, (std::vector<std::string>{"x", "y"}));

  auto minimal = json::read_document<Sample>(R"({"name": "", "count": 0, "note": null})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->note, std::nullopt);
  EXPECT_TRUE(minimal->tags.empty());

  auto positional =
      json::read_document<std::vector<Sample>>(R"([["a", 1, null], ["b", 2, "n", ["t"]]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ((*positional)[1].note, "n");
  EXPECT_EQ((*positional)[1].tags, std::vector<std::string>{"t"});
}

enum class Mode { Ask, Edits, Auto };

tl::expected<Mode, std::string> read_mode(const json::Node& node) {
  auto index = json::read_variant_index(node, {"ask", "edits", "auto"});
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<Mode>(*index);
}

TEST(JsonReader, FieldsWithReadersOfTheirOwn) {
  struct Prefs {
    Mode mode = Mode::Ask;
    bool allow = false;
  };
  auto read = [](std::string_view text) -> tl::expected<Prefs, std::string> {
    Prefs p;
    auto node = json::parse(text);
    if (!node) return tl::unexpected(node.error());
    // A lenient reader that never fails, as a lambda; a strict one as a function.
    auto ok = json::read_record(*node, "Prefs", json::required("mode", p.mode, read_mode),
                                json::defaulted("allow", p.allow, [](const json::Node& n) {
                                  return n.as_bool() || n.as_string() == "always";
                                }));
    if (!ok) return tl::unexpected(ok.error());
    return p;
  };
  auto edits = read(R"({"mode": "edits", "allow": "always"})");
  ASSERT_TRUE(edits) << edits.error();
  EXPECT_EQ(edits->mode, Mode::Edits);
  EXPECT_TRUE(edits->allow);
  auto odd = read(R"({"mode": {"auto": null}, "allow": 1})");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->mode, Mode::Auto);
  EXPECT_FALSE(odd->allow);
  EXPECT_EQ(read(R"({"mode": "Ask"})").error(),
            "unknown variant `Ask`, expected one of `ask`, `edits`, `auto` at line 1 column 14");
}

TEST(JsonReader, OptionsForDuplicatesAndByteOrderMark) {
  json::ReadOptions lenient;
  lenient.deny_duplicates = false;
  lenient.allow_bom = true;
  auto last = json::read_document<Sample>(
      "\xef\xbb\xbf{\"name\": \"a\", \"count\": 1, \"name\": \"b\"}", lenient);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->name, "b");
  // Positions count from after the mark.
  EXPECT_EQ(json::parse("\xef\xbb\xbf[1,]", lenient).error(), "trailing comma at line 1 column 4");
  // Maps and generic values keep the last of repeated keys in any case.
  auto map = json::read_document<std::map<std::string, std::uint32_t>>(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("a"), 2u);
}

TEST(JsonReader, ObjectReaderFields) {
  auto node = json::parse(R"({"port": 8080, "host": null, "host2": "h", "port": 1})");
  ASSERT_TRUE(node);
  auto reader = json::ObjectReader::open(*node, "Config");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->field<std::string>("host2").value(), "h");
  EXPECT_EQ(reader->optional<std::string>("host").value(), std::nullopt);
  EXPECT_EQ(reader->optional<std::string>("absent").value(), std::nullopt);
  EXPECT_EQ(reader->field_or<std::uint16_t>("absent", 7).value(), 7);
  EXPECT_EQ(reader->field<std::string>("user").error(), "missing field `user` at line 1 column 53");
  EXPECT_EQ(reader->field<std::uint16_t>("port").error(),
            "duplicate field `port` at line 1 column 49");
  EXPECT_EQ(json::ObjectReader::open(json::to_node(Json(true)), "Config").error(),
            "invalid type: boolean `true`, expected struct Config");
}

TEST(JsonReader, NodeAccessAndPositions) {
  auto node = json::parse("{\n  \"a\": [true, \"x\"],\n  \"b\": 2\n}");
  ASSERT_TRUE(node);
  const json::Node* a = node->find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->start_line(), 2u);
  EXPECT_EQ(a->start_column(), 8u);
  EXPECT_EQ(a->column(), 18u);
  EXPECT_TRUE(a->items()[0].as_bool());
  EXPECT_EQ(a->items()[1].as_string(), "x");
  EXPECT_EQ(node->find("b")->as_u64(), 2u);
  EXPECT_EQ(node->find("c"), nullptr);
  EXPECT_EQ(node->line(), 4u);
  EXPECT_EQ(node->members().size(), 2u);
}

// Readers that take a value in other ways than read_record alone: a member read twice by a
// reader of its own, a member looked at as a whole (ObjectReader, Node, Json), the end of the
// record asked for before its members, and a second record read from the same object.
struct Wide {
  Sample inner;
  std::optional<std::vector<Sample>> list;
  std::map<std::string, std::vector<std::uint8_t>> bytes;
  Json any;
  Json node;  // read as a Node, kept as its Json
  std::string twice;
  std::string host;
  std::uint32_t end_line = 0;
  std::string label, again;

  static tl::expected<Wide, std::string> from_json(const json::Node& node) {
    Wide w;
    w.end_line = node.line();
    json::Node kept;
    auto ok = json::read_record(
        node, "Wide", json::defaulted("inner", w.inner), json::optional("list", w.list),
        json::defaulted("bytes", w.bytes), json::defaulted("any", w.any),
        json::defaulted("node", kept), json::defaulted("label", w.label),
        json::defaulted("twice", w.twice,
                        [](const json::Node& n) -> tl::expected<std::string, std::string> {
                          auto a = json::read_as<std::string>(n);
                          auto b = json::read_as<std::string>(n);
                          if (!a || !b) return tl::unexpected(std::string("not a string"));
                          return *a + "|" + *b;
                        }),
        json::defaulted("server", w.host,
                        [](const json::Node& n) -> tl::expected<std::string, std::string> {
                          auto reader = json::ObjectReader::open(n, "Server");
                          if (!reader) return tl::unexpected(std::move(reader.error()));
                          return reader->field_or<std::string>("host", "none");
                        }));
    if (!ok) return tl::unexpected(std::move(ok.error()));
    w.node = kept.to_json();
    auto second = json::read_record(node, "Again", json::defaulted("label", w.again));
    if (!second) return tl::unexpected(std::move(second.error()));
    return w;
  }
  bool operator==(const Wide&) const = default;
};

// read_document's one pass against the tree it stands for (parse, then read_as): where the tree
// reads the document, the one pass reads the same value; where it does not, neither does the
// one pass; and read_document gives the tree's answer either way.
template <class T>
void expect_one_pass_agrees(const std::string& text, const json::ReadOptions& options = {}) {
  std::optional<T> one_pass;
  {
    json::detail::DocumentStream stream(text, options);
    if (const json::Node* root = stream.root()) {
      auto v = json::detail::take_as<T>(*root);
      if (v && stream.sound()) one_pass = std::move(*v);
    }
  }
  const auto node = json::parse(text, options);
  const tl::expected<T, std::string> tree =
      node ? json::read_as<T>(*node) : tl::expected<T, std::string>(tl::unexpect, node.error());
  const auto read = json::read_document<T>(text, options);
  ASSERT_EQ(one_pass.has_value(), tree.has_value()) << text << "\n" << (tree ? "" : tree.error());
  ASSERT_EQ(read.has_value(), tree.has_value()) << text;
  if (tree) {
    EXPECT_TRUE(*one_pass == *tree) << text;
    EXPECT_TRUE(*read == *tree) << text;
  } else {
    EXPECT_EQ(read.error(), tree.error()) << text;
  }
}

void expect_every_reader_agrees(const std::string& text, const json::ReadOptions& options = {}) {
  expect_one_pass_agrees<Wide>(text, options);
  expect_one_pass_agrees<std::vector<Wide>>(text, options);
  expect_one_pass_agrees<std::map<std::string, Sample>>(text, options);
  expect_one_pass_agrees<std::optional<Sample>>(text, options);
  expect_one_pass_agrees<std::vector<Sample>>(text, options);
  expect_one_pass_agrees<Message>(text, options);
  expect_one_pass_agrees<std::vector<std::string>>(text, options);
  expect_one_pass_agrees<std::string>(text, options);
}

TEST(JsonReader, OnePassReadAgreesWithTheTree) {
  const std::string sample = R"({"name": "n\u00e9\"", "count": 2, "note": null, "tags": ["a"]})";
  const std::vector<std::string> texts = {
      sample,
      "[" + sample + ", [\"b\", 3], [\"c\", 4, \"n\", [], 5]]",
      R"({"inner": )" + sample + R"(, "list": [[ "x", 1 ], )" + sample +
          R"(], "bytes": {"k": [1, 2, 255], "j": []}, "any": {"z": [1.5, -2, "s"]},
          "node": [true, {"q": null}], "twice": "t", "server": {"host": "h", "port": 1},
          "unknown": {"deep": )" +
          nested(300) + "}}",
      R"({"twice": "a\nb", "label": "a label long enough to be allocated", "server": {"host": "x", "host": "y"}})",
      R"({"server": {"port": 2}, "node": )" + nested(127) + "}",
      R"({"node": )" + nested(128) + "}",
      R"({"list": [)" + nested(130) + "]}",
      R"({"inner": {"name": "a", "count": 1, "name": "b"}})",
      R"({"inner": ["a"]})",
      R"({"inner": {"count": 1}})",
      R"({"any": 1, "any": 2})",
      R"({"n\u0061me": "escaped key", "count": 1})",
      R"({"bytes": {"k": [256]}})",
      R"({"twice": 5})",
      R"({"list": [["a", 1], ["b", "x"]]} )",
      R"({"list": [["a", 1], ["b", 2]], "list": null})",
      R"({"inner": {"name": 1}, "x": [1 2]})",
      R"({"type": "prompt", "text": "hi", "extra": [[[]]]})",
      R"({"type": "open_session", "id": "s", "type": "abort"})",
      "{\n  \"name\": \"a\",\n  \"count\": 7\n}\n",
      "{\"name\": \"a\", \"count\": 7} x",
      "{\"name\": \"a\", \"count\": 7,}",
      "{\"name\": \"\xff\", \"count\": 7}",
      "{\"skip\": \"\xff\", \"name\": \"a\", \"count\": 7}",
      "{\"name\": \"a\", \"count\": 1e400}",
      "[\"a\", \"b\\u0000\", \"\\ud83d\\ude00\"]",
      "\"just a string\"",
      "[]",
      "{}",
      "null",
      "",
      "[1,",
  };
  for (const std::string& text : texts) expect_every_reader_agrees(text);
  json::ReadOptions lenient;
  lenient.deny_duplicates = false;
  lenient.allow_bom = true;
  lenient.max_depth = 3;
  for (const std::string& text : texts) expect_every_reader_agrees(text, lenient);
  expect_every_reader_agrees("\xef\xbb\xbf" + sample, lenient);

  // Random documents of the records' own keys, cut or spoiled now and then.
  std::uint32_t seed = 7;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8 & 0xffff) % n;
  };
  const char* keys[] = {"name", "count", "note",   "tags", "inner", "list", "bytes", "any",
                        "node", "twice", "server", "host", "type",  "text", "x"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (next(depth > 4 ? 5 : 8)) {
      case 0:
        return std::to_string(next(300));
      case 1:
        return "\"s" + std::to_string(next(9)) + (next(4) == 0 ? "\\n\\u00e9" : "") + "\"";
      case 2:
        return next(2) ? "null" : "true";
      case 3:
        return "-1.5";
      case 4:
        return "\"prompt\"";
      case 5:
      case 6: {
        std::string out = "{";
        for (int i = next(5); i > 0; --i) {
          out += std::string("\"") + keys[next(15)] + "\": " + value(depth + 1);
          if (i > 1) out += ", ";
        }
        return out + "}";
      }
      default: {
        std::string out = "[";
        for (int i = next(4); i > 0; --i) out += value(depth + 1) + (i > 1 ? "," : "");
        return out + "]";
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = value(0);
    if (next(8) == 0 && !text.empty()) text.erase(next(static_cast<std::uint32_t>(text.size())), 1);
    if (next(8) == 0) text.insert(next(static_cast<std::uint32_t>(text.size() + 1)), ",");
    expect_every_reader_agrees(text, round % 2 ? lenient : json::ReadOptions{});
  }
}

}  // namespace
