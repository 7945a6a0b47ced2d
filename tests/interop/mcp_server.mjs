// The reference MCP server for our client: node tests/interop/mcp_server.mjs. Prints its port on
// the first line and serves until stdin closes. /json answers in JSON, /sse in event streams.
// Five tools on three pages; "forget" makes the server forget the caller's session, so its next
// request gets 404; "chatty" sends a log message before its answer; "calls" counts initializes.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const tools = ["echo", "forget", "chatty", "sessions", "last"].map((name) => ({
  name,
  description: `the ${name} tool`,
  inputSchema: { type: "object", properties: { text: { type: "string" } } },
  annotations: { readOnlyHint: name !== "forget" },
}));
const transports = new Map(); // session id -> transport
let initializes = 0;

function newServer() {
  const server = new Server(
    { name: "oracle", version: "2.0.0" },
    { capabilities: { tools: {}, logging: {} }, instructions: "oracle instructions" },
  );
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const start = Number(req.params?.cursor ?? 0);
    const page = tools.slice(start, start + 2);
    const next = start + 2 < tools.length ? String(start + 2) : undefined;
    return next ? { tools: page, nextCursor: next } : { tools: page };
  });
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const args = req.params.arguments ?? {};
    switch (req.params.name) {
      case "echo":
        return { content: [{ type: "text", text: `echo:${args.text ?? ""}` }] };
      case "forget":
        transports.delete(extra.sessionId);
        return { content: [{ type: "text", text: "forgotten" }] };
      case "chatty":
        await extra.sendNotification({
          method: "notifications/message",
          params: { level: "info", data: "working on it" },
        });
        return { content: [{ type: "text", text: "chatted" }] };
      case "sessions":
        return { content: [{ type: "text", text: String(initializes) }] };
      default:
        return { content: [{ type: "text", text: "no such tool" }], isError: true };
    }
  });
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString("utf8");
  const body = text ? JSON.parse(text) : undefined;
  const sid = req.headers["mcp-session-id"];
  if (sid) {
    const t = transports.get(sid);
    if (!t) {
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
      return;
    }
    await t.handleRequest(req, res, body);
    return;
  }
  if (req.method === "POST" && body?.method === "initialize") {
    initializes++;
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: req.url === "/json",
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    await newServer().connect(transport);
    await transport.handleRequest(req, res, body);
    return;
  }
  res.writeHead(400).end();
});

httpServer.listen(0, "127.0.0.1", () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
