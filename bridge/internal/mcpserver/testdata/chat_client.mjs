// The reference MCP client against a chat tool server:
//   node chat_client.mjs <url> <token> <channel id>
// Prints one JSON line: the server's record, the tool names and input schemas, and the results
// of whoami, list_channels, read_channel and a call the input check refuses.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, channel] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "oracle", version: "1.0.0" });
const out = {};
const call = async (name, args) => {
  const r = await client.callTool({ name, arguments: args });
  return { isError: !!r.isError, text: r.content.map((c) => c.text).join("\n") };
};
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions();
  const tools = await client.listTools();
  out.tools = tools.tools.map((t) => ({
    name: t.name,
    title: t.title,
    readOnly: t.annotations?.readOnlyHint === true,
    schema: t.inputSchema,
  }));
  out.whoami = await call("whoami", {});
  out.channels = await call("list_channels", { kind: "public" });
  out.read = await call("read_channel", { channel_id: channel, limit: 5 });
  out.refused = await call("whoami", { extra: 1 });
  await transport.terminateSession();
  await client.close();
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
process.stdout.write(JSON.stringify(out) + "\n");
