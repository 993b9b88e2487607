// The reference for the model stream: the `openai` npm client streaming the same chat reply
// from the same loopback server, keeping its text as a program does (the deltas joined into
// one string). Its calls run in one process, timed from the request to the last delta, as the
// C++ side's are.
//
//   node openai_reference.mjs CLIENT_DIR BASE_URL ROUNDS
//
// CLIENT_DIR holds node_modules/openai. Prints "<content bytes> <best seconds> <first call's
// seconds> <sha256 of the content> <peak resident bytes>".
import { createHash } from "node:crypto";
import { createRequire } from "node:module";
import { join } from "node:path";

const [clientDir, baseURL, roundsText] = process.argv.slice(2);
const require = createRequire(join(clientDir, "package.json"));
const openai = require("openai");
const OpenAI = openai.default ?? openai;
const client = new OpenAI({ baseURL, apiKey: "bench", maxRetries: 0 });

async function once() {
  const start = process.hrtime.bigint();
  const stream = await client.chat.completions.create({
    model: "bench",
    messages: [{ role: "user", content: "go" }],
    stream: true,
  });
  let content = "";
  for await (const chunk of stream) {
    const delta = chunk.choices[0]?.delta?.content;
    if (delta) content += delta;
  }
  const bytes = Buffer.byteLength(content);  // flattens the joined string, as using it would
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  return { secs, bytes, content };
}

const rounds = Number(roundsText) || 1;
let first = 0;
let best = Infinity;
let last;
for (let i = 0; i < rounds; ++i) {
  last = await once();
  if (i === 0) first = last.secs;
  best = Math.min(best, last.secs);
}
const digest = createHash("sha256").update(last.content).digest("hex");
const peak = process.resourceUsage().maxRSS * 1024;
console.log(`${last.bytes} ${best.toFixed(4)} ${first.toFixed(4)} ${digest} ${peak}`);
