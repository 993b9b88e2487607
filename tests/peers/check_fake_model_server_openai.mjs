// Checks that the fake model server speaks what a real OpenAI client accepts: the `openai` npm
// package must parse its streams (text, reasoning, split tool-call deltas, a usage-only last
// event, [DONE]) and its /models reply. Fails when the client cannot be loaded. ctest runs it
// through openai_client.sh, which names the folder that scripts/deps.sh installs the client in:
//
//   bash tests/peers/openai_client.sh check
//
// or by hand, with a folder that holds node_modules/openai:
//
//   OPENAI_CLIENT_DIR=/tmp/oai-client node tests/peers/check_fake_model_server_openai.mjs
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const clientDir = process.env.OPENAI_CLIENT_DIR;
let OpenAI;
try {
  const require = createRequire(join(clientDir ?? "/nonexistent", "package.json"));
  OpenAI = require("openai").default ?? require("openai");
} catch (e) {
  console.log(`FAIL the openai client does not load from OPENAI_CLIENT_DIR (${clientDir}): ${e}`);
  console.log("install it with: bash tests/peers/openai_client.sh install");
  process.exit(1);
}

const chunk = (delta, extra = {}) => ({
  id: "c1", object: "chat.completion.chunk", created: 0, model: "m",
  choices: [{ index: 0, delta, finish_reason: null, ...extra }],
});
const script = {
  chat: [
    {
      events: [
        chunk({ role: "assistant", content: "" }),
        chunk({ reasoning_content: "think " }),
        chunk({ content: "Hello, " }),
        chunk({ content: "wörld \u{1F600}" }),
        chunk({ tool_calls: [{ index: 0, id: "call_a", type: "function", function: { name: "read_", arguments: "" } }] }),
        chunk({ tool_calls: [{ index: 0, function: { name: "file", arguments: "{\"path\":" } }] }),
        chunk({ tool_calls: [{ index: 0, function: { arguments: "\"a.txt\"}" } }] }),
        { ...chunk({}), choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] },
        { id: "c1", object: "chat.completion.chunk", created: 0, model: "m", choices: [],
          usage: { prompt_tokens: 12, completion_tokens: 3, total_tokens: 15 } },
      ],
      done: true,
      piece_bytes: 7,
      crlf: true,
    },
  ],
  models: [{ json: { object: "list", data: [{ id: "m", object: "model", created: 0, owned_by: "x", context_window: 1000 }] } }],
};

const dir = mkdtempSync(join(tmpdir(), "fake-model-check-"));
const scriptPath = join(dir, "script.json");
writeFileSync(scriptPath, JSON.stringify(script));
const server = spawn("/usr/bin/python3", [join(here, "fake_model_server.py"), "--script", scriptPath],
  { stdio: ["pipe", "pipe", "inherit"] });
const port = await new Promise((resolve, reject) => {
  let out = "";
  server.stdout.on("data", (d) => {
    out += d;
    const m = out.match(/PORT (\d+)/);
    if (m) resolve(Number(m[1]));
  });
  server.on("exit", () => reject(new Error("server exited")));
});

let failed = 0;
const expect = (what, got, want) => {
  const ok = JSON.stringify(got) === JSON.stringify(want);
  if (!ok) failed++;
  console.log(`${ok ? "ok  " : "FAIL"} ${what}: ${JSON.stringify(got)}`);
};

try {
  const client = new OpenAI({ apiKey: "k", baseURL: `http://127.0.0.1:${port}/v1` });
  const stream = await client.chat.completions.create({
    model: "m", messages: [{ role: "user", content: "hi" }], stream: true,
    stream_options: { include_usage: true },
  });
  let text = "", reasoning = "", name = "", args = "", id = "", finish = null, usage = null, n = 0;
  for await (const c of stream) {
    n++;
    const choice = c.choices[0];
    if (c.usage) usage = c.usage.prompt_tokens;
    if (!choice) continue;
    if (choice.finish_reason) finish = choice.finish_reason;
    const d = choice.delta ?? {};
    text += d.content ?? "";
    reasoning += d.reasoning_content ?? "";
    for (const t of d.tool_calls ?? []) {
      id += t.id ?? "";
      name += t.function?.name ?? "";
      args += t.function?.arguments ?? "";
    }
  }
  expect("events", n, 9);
  expect("text", text, "Hello, wörld \u{1F600}");
  expect("reasoning", reasoning, "think ");
  expect("tool call", [id, name, args], ["call_a", "read_file", "{\"path\":\"a.txt\"}"]);
  expect("finish reason", finish, "tool_calls");
  expect("usage", usage, 12);
  const models = await client.models.list();
  expect("models", models.data.map((m) => m.id), ["m"]);
} catch (e) {
  failed++;
  console.log(`FAIL ${e}`);
} finally {
  server.stdin.end();
  server.kill();
}
console.log(failed ? `${failed} check(s) failed` : "all checks passed");
process.exit(failed ? 1 : 0);
