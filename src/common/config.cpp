/*
 * Builds the environment map from envp and reads the daemon settings from it. Each variable, when
 * present, replaces a built-in default.
 */
#include "common/config.h"

#include "common/json.h"

namespace vantrel {

Env Env::fromEnviron(char** envp) {
  Env env;
  // Splits at the first '=', so a value may itself hold '='. Entries without '=' are skipped, and
  // a null envp yields an empty map.
  for (char** p = envp; p && *p; ++p) {
    std::string_view kv(*p);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string_view> Env::get(std::string_view name) const {
  auto it = vars.find(std::string(name));
  if (it == vars.end()) return std::nullopt;
  return std::string_view(it->second);
}

static std::string setting(const Env& env, std::string_view name, std::string_view def) {
  auto v = env.get(name);
  return std::string(v ? *v : def);
}

DaemonConfig readConfig(const Env& env) {
  DaemonConfig c;
  // A variable set to the empty string counts as set, so the value becomes empty rather than the
  // default.
  c.socket_path = setting(env, "AGENT_VANTREL_SOCKET", kDefaultSocket);
  c.store_path = setting(env, "AGENT_VANTREL_STORE", kDefaultStore);
  if (auto m = env.get("AGENT_VANTREL_MODEL_DIR")) c.model_dir = std::string(*m);
  c.extract_url = setting(env, "AGENT_VANTREL_EXTRACT_URL", kDefaultExtractUrl);
  c.extract_model = setting(env, "AGENT_VANTREL_EXTRACT_MODEL", kDefaultExtractModel);
  c.sweep_dedup = 0.8f;
  // A value that fails to parse leaves the default of 0.8 in place.
  if (auto d = env.get("AGENT_VANTREL_SWEEP_DEDUP"))
    if (auto f = parseFloatSetting(*d)) c.sweep_dedup = *f;
  return c;
}

std::optional<float> parseFloatSetting(std::string_view text) {
  // "+1.5" is a decimal number as people write one; from_chars alone takes
  // only "-". One sign, not two.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // "+1.5" is read as "1.5", but "+-1" is rejected rather than passed on as negative.
    if (text.starts_with('-')) return std::nullopt;
  }
  Result<float> f = json::parseF32Literal(text);
  if (!f) return std::nullopt;
  return *f;
}

}  // namespace vantrel
