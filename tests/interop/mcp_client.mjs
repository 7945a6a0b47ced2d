// The reference MCP client against our server: node tests/interop/mcp_client.mjs <url> <token>.
// Prints one JSON line with what it saw: the tool pages, a call, a validation error and a call
// it cancelled.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "oracle", version: "1.0.0" });
const out = {};
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions();

  out.pages = [];
  let cursor;
  do {
    const page = await client.listTools(cursor ? { cursor } : {});
    out.pages.push(page.tools.map((t) => t.name));
    if (!out.echoSchema) out.echoSchema = page.tools.find((t) => t.name === "echo")?.inputSchema;
    cursor = page.nextCursor;
  } while (cursor);

  const echo = await client.callTool({ name: "echo", arguments: { text: "hi", times: 2 } });
  out.echo = { isError: !!echo.isError, text: echo.content[0].text };
  const bad = await client.callTool({ name: "echo", arguments: { times: 2 } });
  out.invalid = { isError: !!bad.isError, text: bad.content[0].text };
  const pic = await client.callTool({ name: "picture", arguments: {} });
  out.picture = pic.content.find((c) => c.type === "image");

  // Start a call that only ends when cancelled, wait until the server runs it, then abort it.
  const abort = new AbortController();
  const waiting = client.callTool({ name: "wait", arguments: {} }, undefined, {
    signal: abort.signal,
    timeout: 60000,
  });
  waiting.catch(() => {});
  for (;;) {
    const r = await client.callTool({ name: "entered", arguments: {} });
    if (r.content[0].text === "yes") break;
    await new Promise((res) => setTimeout(res, 10));
  }
  abort.abort("test is done with it");
  try {
    await waiting;
    out.cancelled = false;
  } catch (e) {
    out.cancelled = true;
  }
  await transport.terminateSession();
  await client.close();
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
process.stdout.write(JSON.stringify(out) + "\n");
