// An A2A server built on the JavaScript SDK, standing in for a deployment of
// the assistant that was not written against this program: the interop test
// runs the real `prompt` command against it.
//
//   node server.mjs [--port N] [--token T] [--lifetime SECONDS]
//
// Listens on 127.0.0.1 only (port 0: any free port) and prints "port N" on
// standard output once it accepts connections. It stops by itself after
// --lifetime seconds (default 300), when its standard input is a pipe or a
// terminal that closes, and on SIGTERM or SIGINT.
//
// Served under the assistant API base of a service-account sign-in:
//   POST <base>/a2a/agents/tesmiro_assistant_cli   the SDK's JSON-RPC handler
//   POST <base>/a2a/approval/<id>                   tool-approval answers
//   GET  <base>/chats/<id>                          conversations it has seen
// Every call must carry "Authorization: Bearer <token>".
//
// The first word of the user's message picks the scenario; see `scenarios`.
import { randomUUID } from "node:crypto";
import { fstatSync } from "node:fs";
import { isatty } from "node:tty";

import express from "express";
import { A2AError, DefaultRequestHandler, InMemoryTaskStore } from "@a2a-js/sdk/server";
import { jsonRpcHandler, UserBuilder } from "@a2a-js/sdk/server/express";

const BASE = "/api/plugins/tesmiro-assistant-app/resources/api/v1";
const AGENT_PATH = `${BASE}/a2a/agents/tesmiro_assistant_cli`;
const APPROVAL_WAIT_MS = 20000;

function parseArgs(argv) {
  const options = { port: 0, token: "interop-token", lifetime: 300 };
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${name} needs a value`);
    if (name === "--port") options.port = Number.parseInt(value, 10);
    else if (name === "--token") options.token = value;
    else if (name === "--lifetime") options.lifetime = Number.parseInt(value, 10);
    else throw new Error(`unknown option ${name}`);
  }
  if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) throw new Error("bad --port");
  if (!Number.isInteger(options.lifetime) || options.lifetime <= 0) throw new Error("bad --lifetime");
  return options;
}

// The scenario is the first word of the first text part.
function scenarioOf(message) {
  const part = (message?.parts ?? []).find((p) => p?.kind === "text" && typeof p.text === "string");
  return part ? part.text.trim().split(/\s+/, 1)[0] : "";
}

// Conversations this server has answered in, with the number of turns.
const conversations = new Map();
// Approval requests waiting for their answer, by approval id.
const pendingApprovals = new Map();

const agentCard = (streaming) => ({
  name: "Interop assistant",
  description: "Answers the interoperability test's scenarios.",
  url: `http://127.0.0.1${AGENT_PATH}`,
  version: "1.0.0",
  protocolVersion: "0.3.0",
  capabilities: { streaming, pushNotifications: false },
  defaultInputModes: ["text/plain"],
  defaultOutputModes: ["text/plain"],
  skills: [{ id: "interop", name: "Interop", description: "Test scenarios", tags: ["test"] }],
});

// Publishes the events of one exchange. Every helper stamps the task's ids.
class Exchange {
  constructor(context, bus) {
    this.taskId = context.taskId;
    this.contextId = context.contextId;
    this.bus = bus;
  }
  task(state, userMessage) {
    this.bus.publish({
      kind: "task",
      id: this.taskId,
      contextId: this.contextId,
      status: { state, timestamp: new Date().toISOString() },
      history: [userMessage],
    });
  }
  status(state, { text, final = false } = {}) {
    const status = { state, timestamp: new Date().toISOString() };
    if (text !== undefined) {
      status.message = {
        kind: "message",
        role: "agent",
        messageId: randomUUID(),
        parts: [{ kind: "text", text }],
        taskId: this.taskId,
        contextId: this.contextId,
      };
    }
    this.bus.publish({ kind: "status-update", taskId: this.taskId, contextId: this.contextId, status, final });
  }
  artifact(name, parts) {
    this.bus.publish({
      kind: "artifact-update",
      taskId: this.taskId,
      contextId: this.contextId,
      artifact: { artifactId: randomUUID(), name, parts },
    });
  }
  message(text) {
    this.artifact("step.message", [{ kind: "text", text }]);
  }
}

// Waits for the answer to an approval request, at most APPROVAL_WAIT_MS.
function awaitApproval(request) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      pendingApprovals.delete(request.id);
      resolve("no answer");
    }, APPROVAL_WAIT_MS);
    pendingApprovals.set(request.id, {
      request,
      resolve: (answer) => {
        clearTimeout(timer);
        pendingApprovals.delete(request.id);
        resolve(answer);
      },
    });
  });
}

// Scenario name -> async (exchange) => void. Each ends its task with a final
// status; the SDK then closes the stream.
const scenarios = {
  // A reply in two chunks, then a final status without text.
  "two-chunks": async (x) => {
    x.message("Hello");
    x.message("world");
    x.status("completed", { final: true });
  },
  "fail": async (x) => {
    x.status("failed", { text: "model quota exceeded", final: true });
  },
  "cancel": async (x) => {
    x.status("canceled", { final: true });
  },
  "tool-call": async (x) => {
    x.artifact("step.toolCall", [{ kind: "data", data: { toolName: "list_dashboards", toolInput: { limit: 3 } } }]);
    x.message("Found 3 dashboards.");
    x.status("completed", { final: true });
  },
  // The whole reply arrives in the final status.
  "final-text": async (x) => {
    x.status("completed", { text: "The answer is 42.", final: true });
  },
  // Asks before running a tool and goes on once the answer came in through
  // the approval endpoint.
  "approval": async (x) => {
    const request = {
      id: randomUUID(),
      chatId: x.contextId,
      tenantId: "tenant-7",
      userId: "user-3",
      toolName: "run_command",
      toolInput: { command: "ls" },
      description: "List the project files",
    };
    x.artifact("step.approval", [{ kind: "data", data: request }]);
    const answer = await awaitApproval(request);
    x.message(answer === "approved" ? "Approved: run_command ran" : `Not run: run_command (${answer})`);
    x.status("completed", { final: true });
  },
  // Answers within the conversation the message names.
  "converse": async (x) => {
    const turn = conversations.get(x.contextId) ?? 0;
    x.message(`${turn > 0 ? "Continuing" : "Starting"} conversation ${x.contextId}`);
    x.status("completed", { final: true });
  },
};

class ScenarioExecutor {
  async execute(context, bus) {
    const x = new Exchange(context, bus);
    const name = scenarioOf(context.userMessage);
    const run = scenarios[name];
    if (!context.task) x.task("submitted", context.userMessage);
    x.status("working");
    if (run) await run(x);
    else x.status("failed", { text: `unknown scenario "${name}"`, final: true });
    conversations.set(x.contextId, (conversations.get(x.contextId) ?? 0) + 1);
    bus.finished();
  }
  async cancelTask(taskId, bus) {
    bus.publish({
      kind: "status-update",
      taskId,
      contextId: "",
      status: { state: "canceled", timestamp: new Date().toISOString() },
      final: true,
    });
    bus.finished();
  }
}

// Rejects a message whose parts it cannot take with a list of the problems,
// the way a validating deployment reports them.
class ValidatingRequestHandler extends DefaultRequestHandler {
  async *sendMessageStream(params, context) {
    if (scenarioOf(params?.message) === "array-data") {
      throw new A2AError(-32602, "Invalid message parts", [
        { part: 0, problem: "unsupported content" },
        { part: 1, problem: "missing text" },
      ]);
    }
    yield* super.sendMessageStream(params, context);
  }
}

function buildApp(options) {
  const executor = new ScenarioExecutor();
  const taskStore = new InMemoryTaskStore();
  const streaming = jsonRpcHandler({
    requestHandler: new ValidatingRequestHandler(agentCard(true), taskStore, executor),
    userBuilder: UserBuilder.noAuthentication,
  });
  // The same agent as a deployment that does not stream: the SDK answers a
  // streaming request with a plain JSON-RPC error before any event.
  const plain = jsonRpcHandler({
    requestHandler: new DefaultRequestHandler(agentCard(false), taskStore, executor),
    userBuilder: UserBuilder.noAuthentication,
  });

  const app = express();
  app.use(BASE, (req, res, next) => {
    if (req.get("Authorization") !== `Bearer ${options.token}`) {
      res.status(401).json({ error: "unauthorized" });
      return;
    }
    next();
  });
  app.post(AGENT_PATH, express.json({ limit: "1mb" }), (req, res, next) => {
    const handler = scenarioOf(req.body?.params?.message) === "no-streaming" ? plain : streaming;
    // The SDK router serves its own root; hand the request over as mounted there.
    req.url = "/";
    handler(req, res, next);
  });
  app.post(`${BASE}/a2a/approval/:id`, express.json(), (req, res) => {
    const pending = pendingApprovals.get(req.params.id);
    if (!pending) {
      res.status(404).json({ error: "no such approval" });
      return;
    }
    const { request } = pending;
    const body = req.body ?? {};
    const wrong = ["id", "chatId", "tenantId", "userId"].filter((key) => body[key] !== request[key]);
    if (typeof body.approved !== "boolean") wrong.push("approved");
    if (wrong.length > 0) {
      pending.resolve(`bad answer: ${wrong.join(", ")}`);
      res.status(400).json({ error: `wrong members: ${wrong.join(", ")}` });
      return;
    }
    pending.resolve(body.approved ? "approved" : "denied");
    res.status(204).end();
  });
  app.get(`${BASE}/chats/:id`, (req, res) => {
    if (!conversations.has(req.params.id)) {
      res.status(404).json({ error: "chat not found" });
      return;
    }
    res.json({ data: { id: req.params.id, name: "Interop conversation", source: "a2a" } });
  });
  return app;
}

function stopWhenOrphaned(lifetimeSeconds) {
  setTimeout(() => process.exit(0), lifetimeSeconds * 1000);
  const stdin = fstatSync(0);
  if (stdin.isFIFO() || isatty(0)) {
    process.stdin.on("end", () => process.exit(0));
    process.stdin.on("error", () => process.exit(0));
    process.stdin.resume();
  }
  for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => process.exit(0));
}

let options;
try {
  options = parseArgs(process.argv.slice(2));
} catch (err) {
  process.stderr.write(`server.mjs: ${err.message}\n`);
  process.exit(2);
}
stopWhenOrphaned(options.lifetime);
const server = buildApp(options).listen(options.port, "127.0.0.1", () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
server.on("error", (err) => {
  process.stderr.write(`server.mjs: ${err.message}\n`);
  process.exit(1);
});
