// The peer of the strict typed read: simdjson's On-Demand API reading the same records into the
// same structs with the same checks. Its own unit, built for this machine's instruction set
// (CMakeLists.txt), since On-Demand picks its kernel when it is compiled.
#include <simdjson.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "session.hpp"

namespace bench {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

class Reader {
 public:
  std::string error;

  bool fail(error_code e) {
    error = simdjson::error_message(e);
    return false;
  }
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  bool string(od::value v, std::string& out) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return fail(e);
    out.assign(s);
    return true;
  }

  bool optional_string(od::value v, std::optional<std::string>& out) {
    bool null = false;
    if (auto e = v.is_null().get(null)) return fail(e);
    if (null) {
      out.reset();
      return true;
    }
    return string(v, out.emplace());
  }

  // Walks the members of an object: `member(index of the field in names, value)` for a known
  // key, once each; unknown keys are skipped; then every required field must have come.
  template <std::size_t N, class F>
  bool record(od::value v, const std::array<std::string_view, N>& names, unsigned required,
              F&& member) {
    od::object object;
    if (auto e = v.get_object().get(object)) return fail(e);
    unsigned seen = 0;
    for (auto field : object) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return fail(e);
      std::size_t i = 0;
      while (i < N && names[i] != key) ++i;
      if (i == N) continue;
      if (seen & (1u << i)) return fail("duplicate field " + std::string(key));
      seen |= 1u << i;
      od::value value;
      if (auto e = field.value().get(value)) return fail(e);
      if (!member(i, value)) return false;
    }
    if ((seen & required) != required) return fail("missing field");
    return true;
  }

  bool tool_call(od::value v, ToolCall& t) {
    static constexpr std::array<std::string_view, 3> names = {"id", "name", "arguments"};
    return record(v, names, 0b111, [&](std::size_t i, od::value x) {
      return string(x, i == 0 ? t.id : i == 1 ? t.name : t.arguments);
    });
  }

  bool usage(od::value v, Usage& u) {
    static constexpr std::array<std::string_view, 2> names = {"inputTokens", "outputTokens"};
    return record(v, names, 0b01, [&](std::size_t i, od::value x) {
      if (auto e = x.get_uint64().get(i == 0 ? u.input_tokens : u.output_tokens)) return fail(e);
      return true;
    });
  }

  bool role(od::value v, Role& out) {
    static constexpr std::array<std::string_view, 4> names = {"system", "user", "assistant",
                                                              "tool"};
    auto pick = [&](std::string_view name) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
          out = static_cast<Role>(i);
          return true;
        }
      }
      return fail("unknown variant " + std::string(name));
    };
    od::json_type type;
    if (auto e = v.type().get(type)) return fail(e);
    if (type == od::json_type::string) {
      std::string_view name;
      if (auto e = v.get_string().get(name)) return fail(e);
      return pick(name);
    }
    if (type != od::json_type::object) return fail("invalid type, expected string or map");
    // The object form of a unit variant: {"name": null}.
    od::object object;
    if (auto e = v.get_object().get(object)) return fail(e);
    int count = 0;
    for (auto field : object) {
      if (++count > 1) return fail("invalid value, expected map with a single key");
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return fail(e);
      if (!pick(key)) return false;
      bool null = false;
      if (auto e = field.value().is_null().get(null)) return fail(e);
      if (!null) return fail("invalid type, expected unit");
    }
    return count == 1 || fail("invalid value, expected map with a single key");
  }

  bool tool_calls(od::value v, std::optional<std::vector<ToolCall>>& out) {
    bool null = false;
    if (auto e = v.is_null().get(null)) return fail(e);
    if (null) {
      out.reset();
      return true;
    }
    od::array array;
    if (auto e = v.get_array().get(array)) return fail(e);
    auto& calls = out.emplace();
    for (auto item : array) {
      od::value x;
      if (auto e = std::move(item).get(x)) return fail(e);
      if (!tool_call(x, calls.emplace_back())) return false;
    }
    return true;
  }

  bool optional_usage(od::value v, std::optional<Usage>& out) {
    bool null = false;
    if (auto e = v.is_null().get(null)) return fail(e);
    if (null) {
      out.reset();
      return true;
    }
    return usage(v, out.emplace());
  }

  bool message(od::value v, ChatMessage& m) {
    static constexpr std::array<std::string_view, 9> names = {
        "role",         "content",   "toolCallId", "toolName", "reasoning",
        "finishReason", "toolCalls", "usage",      "error"};
    return record(v, names, 0b1, [&](std::size_t i, od::value x) {
      switch (i) {
        case 0:
          return role(x, m.role);
        case 1:
          return string(x, m.content);
        case 2:
          return optional_string(x, m.tool_call_id);
        case 3:
          return optional_string(x, m.tool_name);
        case 4:
          return optional_string(x, m.reasoning);
        case 5:
          return optional_string(x, m.finish_reason);
        case 6:
          return tool_calls(x, m.tool_calls);
        case 7:
          return optional_usage(x, m.usage);
        default:
          return optional_string(x, m.error);
      }
    });
  }

  bool meta(od::value v, SessionMeta& s) {
    static constexpr std::array<std::string_view, 6> names = {"id",        "cwd",       "model",
                                                              "createdAt", "updatedAt", "title"};
    return record(v, names, 0b1111, [&](std::size_t i, od::value x) {
      switch (i) {
        case 0:
          return string(x, s.id);
        case 1:
          return string(x, s.cwd);
        case 2:
          return string(x, s.model);
        case 3:
          return string(x, s.created_at);
        case 4:
          return string(x, s.updated_at);
        default:
          return optional_string(x, s.title);
      }
    });
  }

  bool messages(od::value v, std::vector<ChatMessage>& out) {
    od::array array;
    if (auto e = v.get_array().get(array)) return fail(e);
    for (auto item : array) {
      od::value x;
      if (auto e = std::move(item).get(x)) return fail(e);
      if (!message(x, out.emplace_back())) return false;
    }
    return true;
  }

  bool session(od::document& doc, Session& s) {
    static constexpr std::array<std::string_view, 2> names = {"meta", "messages"};
    od::value root;
    if (auto e = doc.get_value().get(root)) return fail(e);
    if (!record(root, names, 0b11, [&](std::size_t i, od::value x) {
          return i == 0 ? meta(x, s.meta) : messages(x, s.messages);
        })) {
      return false;
    }
    // Past the root value the location is out of bounds, unless something follows it.
    const char* rest = nullptr;
    return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS ||
           fail("trailing characters");
  }
};

}  // namespace

struct OnDemandReader::Impl {
  simdjson::padded_string doc;
  od::parser parser;
};

OnDemandReader::OnDemandReader(std::string_view doc)
    : impl_(new Impl{simdjson::padded_string(doc), od::parser()}) {
  // The strict reader's depth limit.
  if (impl_->parser.allocate(doc.size(), 128) != simdjson::SUCCESS) impl_->parser = od::parser();
}

OnDemandReader::~OnDemandReader() { delete impl_; }

tl::expected<Session, std::string> OnDemandReader::read() {
  Reader reader;
  od::document doc;
  if (auto e = impl_->parser.iterate(impl_->doc).get(doc)) {
    return tl::unexpected(std::string(simdjson::error_message(e)));
  }
  Session s;
  if (!reader.session(doc, s)) return tl::unexpected(std::move(reader.error));
  return s;
}

}  // namespace bench
