// Drives `agent-vantrel mcp` with the official MCP TypeScript SDK client, the
// way a coding agent does: connect over stdio, list the tools, record, recall,
// supersede and read the handoff. Exits 0 when every check holds.
//
// usage: node client.mjs <agent-vantrel binary> <state directory>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, dir] = process.argv.slice(2);
if (!binary || !dir) {
  console.error("usage: node client.mjs <agent-vantrel binary> <state directory>");
  process.exit(2);
}

function check(cond, what, detail) {
  if (!cond) {
    console.error(`FAIL: ${what}${detail === undefined ? "" : `: ${JSON.stringify(detail)}`}`);
    process.exit(1);
  }
  console.log(`ok: ${what}`);
}

function text(result) {
  return result.content.map((b) => b.text).join("\n---\n");
}

const transport = new StdioClientTransport({
  command: binary,
  args: ["mcp"],
  cwd: dir,
  env: {
    ...process.env,
    AGENT_VANTREL_SOCKET: `${dir}/agent-vantrel.sock`,
    AGENT_VANTREL_STORE: `${dir}/agent-vantrel-state.json`,
    AGENT_VANTREL_SCOPE: "repo:/sdk-test",
    AGENT_VANTREL_AUTHOR: "sdk-client",
  },
  stderr: "inherit",
});
const client = new Client({ name: "agent-vantrel-sdk-test", version: "1.0.0" });
await client.connect(transport);

const info = client.getServerVersion();
check(info?.name === "agent-vantrel" && info?.version === "0.4.3", "server info", info);
check((client.getInstructions() ?? "").startsWith("Shared working-state for this project"), "instructions");

const { tools } = await client.listTools();
const names = tools.map((t) => t.name);
check(
  JSON.stringify(names) ===
    JSON.stringify(["record", "recall", "timeline", "supersede", "done", "touch", "pin", "refs", "handoff"]),
  "nine tools in order",
  names,
);
check(tools.find((t) => t.name === "recall")?.annotations?.readOnlyHint === true, "recall is read-only");

const body = "Store the session cache in SQLite under .cache/sessions.db, not in flat JSON files.";
const recorded = await client.callTool({ name: "record", arguments: { kind: "decision", body } });
const rec = /^Recorded #(\d+)\.$/.exec(text(recorded).split("\n")[0]);
check(!recorded.isError && rec, "record", text(recorded));
const firstId = Number(rec[1]);

const recalled = await client.callTool({ name: "recall", arguments: { query: "where is the session cache stored", limit: 3 } });
check(!recalled.isError && text(recalled).includes(`#${firstId} [decision]`) && text(recalled).includes(body), "recall finds it", text(recalled));
check(/\(score -?\d+\.\d{3}\)/.test(text(recalled)), "recall shows a score", text(recalled));

const newBody = "Store the session cache in SQLite with WAL mode enabled at .cache/sessions.db.";
const superseded = await client.callTool({
  name: "supersede",
  arguments: { supersedes: firstId, kind: "decision", body: newBody },
});
const sup = /^Recorded #(\d+) \(supersedes #(\d+)\)\.$/.exec(text(superseded).split("\n")[0]);
check(!superseded.isError && sup && Number(sup[2]) === firstId, "supersede", text(superseded));
const secondId = Number(sup[1]);

const timeline = await client.callTool({ name: "timeline", arguments: {} });
check(text(timeline).includes(`#${secondId} [decision]`) && !text(timeline).includes(`#${firstId} [decision]`), "timeline shows only the live entry", text(timeline));

const handoff = await client.callTool({ name: "handoff", arguments: {} });
check(!handoff.isError && text(handoff).includes(`#${secondId}`), "handoff names the new decision", text(handoff));

const bad = await client.callTool({ name: "recall", arguments: { query: "x", limit: "3" } });
check(bad.isError === true && text(bad) === "invalid arguments for tool 'recall'", "invalid arguments are a tool error", text(bad));

const unknown = await client.callTool({ name: "Record", arguments: {} });
check(unknown.isError === true && text(unknown) === "unknown tool: Record", "unknown tool is a tool error", text(unknown));

await client.ping();
check(true, "ping");
await client.close();
process.exit(0);
