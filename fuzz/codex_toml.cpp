// Codex's config.toml as the installer reads it: the input is an existing
// file, rewritten by install (old table out, fresh table in, refused when
// that would break a file that parsed) and by uninstall. Checks, beyond not
// crashing: when install writes over a file that parsed, Codex finds exactly
// our server there (command "sh", the pinned command line), and uninstall
// then takes the table out again, leaving TOML with no server of ours under
// any spelling of its keys; the doctor's view (holdsCodexServer) agrees at
// each step. A file that did not parse is edited as it stands, and uninstall
// still finds the table.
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
  const auto original = install::parseToml(text);
  if (!original) {
    auto removed = install::removeCodexConfig(path);
    FUZZ_CHECK(removed.ok() && *removed, "uninstall finds the table install appended");
    return 0;
  }
  // A server Codex would see in the file, install found and replaced: keys
  // compare as TOML reads them, however the file spells them.
  if ((*original)["mcp_servers"]["agent-vantrel"])
    FUZZ_CHECK(install::holdsCodexServer(text), "install finds the server Codex sees");
  std::string written = fuzz::readWhole(path);
  FUZZ_CHECK(install::holdsCodexServer(written), "the doctor finds what install wrote");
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
  const std::string left = fuzz::readWhole(path);
  auto after = install::parseToml(left);
  FUZZ_CHECK(after.has_value(), "uninstall leaves TOML");
  FUZZ_CHECK(!(*after)["mcp_servers"]["agent-vantrel"], "uninstall leaves no server of ours");
  FUZZ_CHECK(!install::holdsCodexServer(left), "nor anything the doctor takes for it");
  return 0;
}
