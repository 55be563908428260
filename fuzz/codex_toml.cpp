// Codex's config.toml as the installer reads it: the input is an existing
// file, rewritten by install (old table out, fresh table in, refused when
// that would break a file that parsed) and by uninstall. Checks, beyond not
// crashing: when install writes over a file that parsed, Codex finds exactly
// our server there (command "sh", the pinned command line), and uninstall
// then takes the table out again, leaving TOML. A file that did not parse is
// edited as it stands, and uninstall still finds the table.
#include <string>

#include "fuzz_util.h"
#include "harness/agent_config.h"
#include "harness/install.h"
#include "harness/toml.h"

using namespace vantrel;

namespace {

const install::StateLocations kLoc{"/p/.agent-vantrel/agent-vantrel-state.json",
                                   "/p/.agent-vantrel/agent-vantrel.sock", "/p/.agent-vantrel"};
constexpr std::string_view kExe = "/opt/bin/agent-vantrel";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  const std::string path = fuzz::workDir() + "/config.toml";

  (void)install::removeTomlTable(text);
  fuzz::writeWhole(path, text);
  (void)install::removeCodexConfig(path);

  fuzz::writeWhole(path, text);
  if (!install::mergeCodexConfig(path, kExe, kLoc)) return 0;
  if (!install::parseToml(text)) {
    auto removed = install::removeCodexConfig(path);
    FUZZ_CHECK(removed.ok() && *removed, "uninstall finds the table install appended");
    return 0;
  }
  std::string written = fuzz::readWhole(path);
  auto table = install::parseToml(written);
  FUZZ_CHECK(table.has_value(), "install writes TOML");
  const toml::node_view server = (*table)["mcp_servers"]["agent-vantrel"];
  FUZZ_CHECK(server.is_table(), "Codex finds our server table");
  FUZZ_CHECK(server["command"].value_or(std::string()) == "sh", "our command");
  const toml::array* args = server["args"].as_array();
  FUZZ_CHECK(args && args->size() == 2, "our two arguments");
  FUZZ_CHECK((*args)[1].value_or(std::string()) == install::stateShellCommand(kExe, "mcp", kLoc),
             "the pinned command line");

  auto removed = install::removeCodexConfig(path);
  FUZZ_CHECK(removed.ok() && *removed, "uninstall finds the table install wrote");
  auto after = install::parseToml(fuzz::readWhole(path));
  FUZZ_CHECK(after.has_value(), "uninstall leaves TOML");
  FUZZ_CHECK(!(*after)["mcp_servers"]["agent-vantrel"], "uninstall leaves no server of ours");
  return 0;
}
