// Runs the JavaScript tokenizer over a job file and prints the results as JSON.
// usage: node tokenizer_oracle.mjs <deps dir> <job.json>
// job: {"tokenizer": <tokenizer.json>, "config": <tokenizer_config.json>,
//       "texts": [..], "ids": [[..], ..]}
// out: {"encode": [[..]], "encodePlain": [[..]], "decode": [..], "decodeSkip": [..]}
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [depsDir, jobPath] = process.argv.slice(2);
const { Tokenizer } = await import(
  pathToFileURL(`${depsDir}/node/node_modules/@huggingface/tokenizers/dist/tokenizers.mjs`).href
);
const job = JSON.parse(readFileSync(jobPath, "utf8"));
const load = (v) => (typeof v === "string" ? JSON.parse(readFileSync(v, "utf8")) : v);
const tokenizer = new Tokenizer(load(job.tokenizer), load(job.config) ?? {});
const out = { encode: [], encodePlain: [], decode: [], decodeSkip: [] };
for (const text of job.texts ?? []) {
  out.encode.push(tokenizer.encode(text).ids);
  out.encodePlain.push(tokenizer.encode(text, { add_special_tokens: false }).ids);
}
for (const ids of job.ids ?? []) {
  if (ids.length === 0) {  // the library refuses an empty list
    out.decode.push("");
    out.decodeSkip.push("");
    continue;
  }
  out.decode.push(tokenizer.decode(ids, { skip_special_tokens: false }));
  out.decodeSkip.push(tokenizer.decode(ids, { skip_special_tokens: true }));
}
process.stdout.write(JSON.stringify(out));
