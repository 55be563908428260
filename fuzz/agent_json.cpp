// The agents' JSON configuration files as the installer reads them: the
// input is an existing Claude Code / Codex hooks file or Claude MCP file,
// merged and then taken out again through the real file functions. Checks,
// beyond not crashing: whatever the installer writes reads back as JSON,
// with this program's hook group last in each event and its MCP entry in
// place, where the doctor finds it; and uninstalling leaves none of it behind.
#include <string>

#include "common/json.h"
#include "fuzz_util.h"
#include "harness/agent_config.h"
#include "harness/pyjson.h"

using namespace vantrel;

namespace {

const install::StateLocations kLoc{"/p/.agent-vantrel/agent-vantrel-state.json",
                                   "/p/.agent-vantrel/agent-vantrel.sock", "/p/.agent-vantrel"};
constexpr std::string_view kExe = "/opt/bin/agent-vantrel";

json::Value reread(const std::string& path) {
  auto v = json::parse(fuzz::readWhole(path));
  FUZZ_CHECK(v.ok(), "the installer's file reads back as JSON");
  return std::move(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  const std::string path = fuzz::workDir() + "/settings.json";
  if (auto doc = json::parse(text)) {
    auto again = json::parse(pyjson::dump(*doc));
    FUZZ_CHECK(again.ok(), "json.dumps form reads back");
  }

  // Hooks: install, then uninstall.
  fuzz::writeWhole(path, text);
  (void)install::removeHooks(path);
  fuzz::writeWhole(path, text);
  if (install::mergeHooks(path, kExe, kLoc)) {
    json::Value root = reread(path);
    const json::Value* hooks = root.find("hooks");
    FUZZ_CHECK(hooks && hooks->isObject(), "a hooks object");
    for (std::string_view event : install::kHookEvents) {
      const json::Value* groups = hooks->find(event);
      FUZZ_CHECK(groups && groups->isArray() && !groups->items.empty() &&
                     install::isOwnHookGroup(groups->items.back()),
                 "this program's group ends each event");
    }
    FUZZ_CHECK(install::holdsOwnHooks(fuzz::readWhole(path)) == true, "the doctor finds what install wrote");
    auto removed = install::removeHooks(path);
    FUZZ_CHECK(removed.ok() && *removed, "uninstall finds what install wrote");
    (void)reread(path);
    FUZZ_CHECK(install::holdsOwnHooks(fuzz::readWhole(path)) == false,
               "uninstall leaves no group of ours the doctor would find");
  }

  // Claude's MCP file: install, then uninstall.
  fuzz::writeWhole(path, text);
  if (install::mergeClaudeMcp(path, kExe, kLoc)) {
    json::Value root = reread(path);
    const json::Value* servers = root.find("mcpServers");
    FUZZ_CHECK(servers && servers->find(install::kServerName), "the MCP entry is in place");
    auto removed = install::removeClaudeMcp(path);
    FUZZ_CHECK(removed.ok() && *removed, "uninstall finds the MCP entry");
    json::Value after = reread(path);
    const json::Value* left = after.find("mcpServers");
    FUZZ_CHECK(!left || !left->find(install::kServerName), "uninstall leaves no MCP entry");
  }
  return 0;
}
