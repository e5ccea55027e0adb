// An A2A server built on the JavaScript SDK, standing in for a deployment of
// the assistant that was not written against this program: the interop test
// runs the real `prompt` command against it.
//
//   node server.mjs [--sdk 0.3|1.3] [--port N] [--token T] [--lifetime SECONDS]
//
// --sdk picks the SDK line: 0.3 (the default) is @a2a-js/sdk 0.3.x, which
// speaks this protocol version natively; 1.3 is @a2a-js/sdk 1.3.x with its
// compatibility layer for version 0.3 peers switched on. A line whose package
// needs a newer Node prints "skip: <why>" instead and exits with status 0.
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
import { fstatSync, readFileSync } from "node:fs";
import { isatty } from "node:tty";

import express from "express";

const BASE = "/api/plugins/tesmiro-assistant-app/resources/api/v1";
const AGENT_PATH = `${BASE}/a2a/agents/tesmiro_assistant_cli`;
const APPROVAL_WAIT_MS = 20000;

function parseArgs(argv) {
  const options = { sdk: "0.3", port: 0, token: "interop-token", lifetime: 300 };
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${name} needs a value`);
    if (name === "--sdk") options.sdk = value;
    else if (name === "--port") options.port = Number.parseInt(value, 10);
    else if (name === "--token") options.token = value;
    else if (name === "--lifetime") options.lifetime = Number.parseInt(value, 10);
    else throw new Error(`unknown option ${name}`);
  }
  if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) throw new Error("bad --port");
  if (!Number.isInteger(options.lifetime) || options.lifetime <= 0) throw new Error("bad --lifetime");
  if (!(options.sdk in sdkLines)) throw new Error(`unknown --sdk ${options.sdk}`);
  return options;
}

// The scenario is the first word of the first text part (in either line's
// shape of a part).
function scenarioOf(message) {
  for (const part of message?.parts ?? []) {
    const text = part?.kind === "text" ? part.text : part?.content?.$case === "text" ? part.content.value : undefined;
    if (typeof text === "string") return text.trim().split(/\s+/, 1)[0];
  }
  return "";
}

// Conversations this server has answered in, with the number of turns.
const conversations = new Map();
// Approval requests waiting for their answer, by approval id.
const pendingApprovals = new Map();

const CARD = {
  name: "Interop assistant",
  description: "Answers the interoperability test's scenarios.",
  version: "1.0.0",
  defaultInputModes: ["text/plain"],
  defaultOutputModes: ["text/plain"],
  skills: [{ id: "interop", name: "Interop", description: "Test scenarios", tags: ["test"] }],
};
const now = () => new Date().toISOString();

// Publishes the events of one exchange in the 0.3 line's shapes; every
// helper stamps the task's ids. Parts are given as {kind, text} or {kind, data}.
class Exchange {
  constructor(context, bus) {
    this.taskId = context.taskId;
    this.contextId = context.contextId;
    this.bus = bus;
  }
  agentMessage(text) {
    return {
      kind: "message",
      role: "agent",
      messageId: randomUUID(),
      parts: [{ kind: "text", text }],
      taskId: this.taskId,
      contextId: this.contextId,
    };
  }
  task(state, userMessage) {
    this.bus.publish({
      kind: "task",
      id: this.taskId,
      contextId: this.contextId,
      status: { state, timestamp: now() },
      history: [userMessage],
    });
  }
  // `final` marks the last status of the task; the 1.3 line derives it from the state.
  status(state, { text, final = false } = {}) {
    const status = { state, timestamp: now() };
    if (text !== undefined) status.message = this.agentMessage(text);
    this.bus.publish({ kind: "status-update", taskId: this.taskId, contextId: this.contextId, status, final });
  }
  artifact(name, parts, { artifactId = randomUUID(), append = false, lastChunk = false } = {}) {
    this.bus.publish({
      kind: "artifact-update",
      taskId: this.taskId,
      contextId: this.contextId,
      artifact: { artifactId, name, parts },
      append,
      lastChunk,
    });
  }
  message(text) {
    this.artifact("step.message", [{ kind: "text", text }]);
  }
  // The reply streamed as chunks of one artifact, each after the first appended.
  chunks(texts) {
    const artifactId = randomUUID();
    texts.forEach((text, i) =>
      this.artifact("step.message", [{ kind: "text", text }], {
        artifactId,
        append: i > 0,
        lastChunk: i === texts.length - 1,
      }),
    );
  }
  // The whole reply as one message, without a task (the simplest answer an
  // agent can give).
  reply(text) {
    const { taskId, ...message } = this.agentMessage(text);
    this.bus.publish(message);
  }
}

// The same in the 1.3 line's own shapes, which its compatibility layer
// turns into the 0.3 wire format.
const TASK_STATE_V1 = {
  submitted: 1,
  working: 2,
  completed: 3,
  failed: 4,
  canceled: 5,
  "input-required": 6,
  rejected: 7,
  "auth-required": 8,
};
const ROLE_AGENT_V1 = 2;

class ExchangeV1 extends Exchange {
  constructor(context, bus, AgentEvent) {
    super(context, bus);
    this.AgentEvent = AgentEvent;
  }
  static part(part) {
    const content = part.kind === "text" ? { $case: "text", value: part.text } : { $case: "data", value: part.data };
    return { content, metadata: undefined, filename: "", mediaType: "" };
  }
  agentMessage(text) {
    return {
      messageId: randomUUID(),
      contextId: this.contextId,
      taskId: this.taskId,
      role: ROLE_AGENT_V1,
      parts: [ExchangeV1.part({ kind: "text", text })],
      metadata: undefined,
      extensions: [],
      referenceTaskIds: [],
    };
  }
  task(state, userMessage) {
    this.bus.publish(
      this.AgentEvent.task({
        id: this.taskId,
        contextId: this.contextId,
        status: { state: TASK_STATE_V1[state], message: undefined, timestamp: now() },
        artifacts: [],
        history: [userMessage],
        metadata: undefined,
      }),
    );
  }
  status(state, { text } = {}) {
    const status = {
      state: TASK_STATE_V1[state],
      message: text === undefined ? undefined : this.agentMessage(text),
      timestamp: now(),
    };
    this.bus.publish(
      this.AgentEvent.statusUpdate({ taskId: this.taskId, contextId: this.contextId, status, metadata: undefined }),
    );
  }
  artifact(name, parts, { artifactId = randomUUID(), append = false, lastChunk = false } = {}) {
    this.bus.publish(
      this.AgentEvent.artifactUpdate({
        taskId: this.taskId,
        contextId: this.contextId,
        artifact: {
          artifactId,
          name,
          description: "",
          parts: parts.map(ExchangeV1.part),
          metadata: undefined,
          extensions: [],
        },
        append,
        lastChunk,
        metadata: undefined,
      }),
    );
  }
  reply(text) {
    this.bus.publish(this.AgentEvent.message({ ...this.agentMessage(text), taskId: "" }));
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
// status (or answers with a message instead of a task); the SDK then closes
// the stream.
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
  // The agent answers with a message of its own instead of a task.
  "direct-message": async (x) => {
    x.reply("Hello from a message");
  },
  // The agent refuses: a terminal state of its own, with the reason.
  "rejected": async (x) => {
    x.status("rejected", { text: "I will not do that", final: true });
  },
  // The reply streamed as chunks of one artifact.
  "chunks": async (x) => {
    x.chunks(["Hel", "lo ", "world"]);
    x.status("completed", { final: true });
  },
  // The same, and the final status repeats the whole reply.
  "chunks-repeated": async (x) => {
    x.chunks(["Hel", "lo ", "world"]);
    x.status("completed", { text: "Hello world", final: true });
  },
  // The agent stops to ask the user a question.
  "input-required": async (x) => {
    x.status("input-required", { text: "Which dashboard do you mean?", final: true });
  },
  // Answers within the conversation the message names.
  "converse": async (x) => {
    const turn = conversations.get(x.contextId) ?? 0;
    x.message(`${turn > 0 ? "Continuing" : "Starting"} conversation ${x.contextId}`);
    x.status("completed", { final: true });
  },
};

// Scenarios that answer without a task.
const WITHOUT_TASK = new Set(["direct-message"]);

class ScenarioExecutor {
  // `exchange(context, bus)` makes the line's Exchange.
  constructor(exchange) {
    this.exchange = exchange;
  }
  async execute(context, bus) {
    const x = this.exchange(context, bus);
    const name = scenarioOf(context.userMessage);
    const run = scenarios[name];
    if (!WITHOUT_TASK.has(name)) {
      if (!context.task) x.task("submitted", context.userMessage);
      x.status("working");
    }
    if (run) await run(x);
    else x.status("failed", { text: `unknown scenario "${name}"`, final: true });
    conversations.set(x.contextId, (conversations.get(x.contextId) ?? 0) + 1);
    bus.finished();
  }
  async cancelTask(taskId, bus) {
    this.exchange({ taskId, contextId: "" }, bus).status("canceled", { final: true });
    bus.finished();
  }
}

// A handler that rejects a message whose parts it cannot take with a list of
// the problems, the way a validating deployment reports them.
const PART_PROBLEMS = [
  { part: 0, problem: "unsupported content" },
  { part: 1, problem: "missing text" },
];
function validating(RequestHandler, invalidParts) {
  return class extends RequestHandler {
    async *sendMessageStream(params, context) {
      if (scenarioOf(params?.message) === "array-data") throw invalidParts();
      yield* super.sendMessageStream(params, context);
    }
  };
}

const SDK_PACKAGES = { "0.3": "@a2a-js/sdk", "1.3": "a2a-sdk-1.3" };

// Each SDK line builds the JSON-RPC routers of its deployments, by scenario:
// "streaming" serves every scenario without a router of its own.
const sdkLines = {
  "0.3": async () => {
    const { A2AError, DefaultRequestHandler, InMemoryTaskStore } = await import("@a2a-js/sdk/server");
    const { jsonRpcHandler, UserBuilder } = await import("@a2a-js/sdk/server/express");
    const card = (streaming) => ({
      ...CARD,
      url: `http://127.0.0.1${AGENT_PATH}`,
      protocolVersion: "0.3.0",
      capabilities: { streaming, pushNotifications: false },
    });
    const executor = new ScenarioExecutor((context, bus) => new Exchange(context, bus));
    const store = new InMemoryTaskStore();
    const Validating = validating(DefaultRequestHandler, () => new A2AError(-32602, "Invalid message parts", PART_PROBLEMS));
    const mount = (requestHandler) => jsonRpcHandler({ requestHandler, userBuilder: UserBuilder.noAuthentication });
    return {
      streaming: mount(new Validating(card(true), store, executor)),
      // A deployment that does not stream: the SDK answers a streaming
      // request with a plain JSON-RPC error before any event.
      "no-streaming": mount(new DefaultRequestHandler(card(false), store, executor)),
    };
  },
  "1.3": async () => {
    const { AgentEvent, DefaultRequestHandler, InMemoryTaskStore } = await import("a2a-sdk-1.3/server");
    const { jsonRpcHandler, UserBuilder } = await import("a2a-sdk-1.3/server/express");
    const { JsonRpcRequestMalformedError } = await import("a2a-sdk-1.3/errors");
    const card = (streaming, versions) => ({
      ...CARD,
      supportedInterfaces: versions.map((protocolVersion) => ({
        url: `http://127.0.0.1${AGENT_PATH}`,
        protocolBinding: "JSONRPC",
        protocolVersion,
        tenant: "",
      })),
      capabilities: { streaming, pushNotifications: false, extensions: [] },
    });
    const executor = new ScenarioExecutor((context, bus) => new ExchangeV1(context, bus, AgentEvent));
    const store = new InMemoryTaskStore();
    const Validating = validating(
      DefaultRequestHandler,
      () => new JsonRpcRequestMalformedError({ message: "Invalid message parts", envelopeCode: -32602, data: PART_PROBLEMS }),
    );
    const mount = (requestHandler) =>
      jsonRpcHandler({ requestHandler, userBuilder: UserBuilder.noAuthentication, legacyCompat: { enabled: true } });
    return {
      streaming: mount(new Validating(card(true, ["0.3", "1.0"]), store, executor)),
      "no-streaming": mount(new DefaultRequestHandler(card(false, ["0.3", "1.0"]), store, executor)),
      // A deployment that no longer speaks 0.3: the SDK refuses the request's
      // protocol version before any event.
      "version-refused": mount(new DefaultRequestHandler(card(true, ["1.0"]), store, executor)),
    };
  },
};

async function buildApp(options) {
  const routers = await sdkLines[options.sdk]();

  const app = express();
  app.use(BASE, (req, res, next) => {
    if (req.get("Authorization") !== `Bearer ${options.token}`) {
      res.status(401).json({ error: "unauthorized" });
      return;
    }
    next();
  });
  app.post(AGENT_PATH, express.json({ limit: "1mb" }), (req, res, next) => {
    const scenario = scenarioOf(req.body?.params?.message);
    if (scenario === "html-page") {
      // A gateway in front of the deployment that answers with a page.
      res.status(200).type("html").send("<html><body>Please sign in</body></html>");
      return;
    }
    const handler = routers[scenario] ?? routers.streaming;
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
// An SDK line that does not support this Node is declined with one line.
const required = JSON.parse(
  readFileSync(new URL(`node_modules/${SDK_PACKAGES[options.sdk]}/package.json`, import.meta.url), "utf8"),
).engines?.node;
const minimum = /^>=\s*(\d+)/.exec(required ?? "");
if (minimum && Number.parseInt(process.versions.node, 10) < Number.parseInt(minimum[1], 10)) {
  process.stdout.write(`skip: the SDK line ${options.sdk} needs Node ${required}, this is ${process.version}\n`);
  process.exit(0);
}
stopWhenOrphaned(options.lifetime);
const server = (await buildApp(options)).listen(options.port, "127.0.0.1", () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
server.on("error", (err) => {
  process.stderr.write(`server.mjs: ${err.message}\n`);
  process.exit(1);
});
