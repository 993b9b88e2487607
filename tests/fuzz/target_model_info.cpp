// The model server's /models reply: the limits of the session's model, which may only ever lower
// the session's own context window and output budget.
#include <cmath>
#include <string>

#include "agent/engine/model_settings.hpp"
#include "base/json.hpp"
#include "fuzz_target.hpp"

namespace {

namespace engine = orvik::agent::engine;

void check_lowered(const std::optional<double>& before, const std::optional<double>& after) {
  if (!before || *before == 0 || std::isnan(*before)) return;
  ORVIK_FUZZ_CHECK(after && *after <= *before);
}

}  // namespace

ORVIK_FUZZ_TARGET(model_info) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t limits = in.byte();
  const std::string model(in.piece());
  const auto reply = orvik::base::parse_json(in.rest());
  if (!reply) return 0;

  const engine::ModelInfo info = engine::parse_model_info(*reply, model);
  ORVIK_FUZZ_CHECK(info == engine::parse_model_info(*reply, model));
  engine::ModelSettings settings;
  settings.model = model;
  if ((limits & 1) != 0) settings.context_window = 32768;
  if ((limits & 2) != 0) settings.max_tokens = 4096;
  const engine::ModelSettings limited = engine::apply_model_limits(settings, info);
  check_lowered(settings.context_window, limited.context_window);
  check_lowered(settings.max_tokens, limited.max_tokens);
  ORVIK_FUZZ_CHECK(limited.model == model && limited.base_url == settings.base_url);
  return 0;
}
