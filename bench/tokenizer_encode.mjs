// Times the JavaScript tokenizer's encode of a text file: the reference for TokenizerBench.
// usage: node tokenizer_encode.mjs <deps dir> <tokenizer folder> <text file>
// prints {"seconds": s, "tokens": n, "ids": [first ids]}
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [depsDir, folder, textPath] = process.argv.slice(2);
const { Tokenizer } = await import(
  pathToFileURL(`${depsDir}/node/node_modules/@huggingface/tokenizers/dist/tokenizers.mjs`).href
);
const tokenizer = new Tokenizer(
  JSON.parse(readFileSync(`${folder}/tokenizer.json`, "utf8")),
  JSON.parse(readFileSync(`${folder}/tokenizer_config.json`, "utf8")),
);
const text = readFileSync(textPath, "utf8");
tokenizer.encode(text.slice(0, 10000));  // warm up the JIT
const start = process.hrtime.bigint();
const ids = tokenizer.encode(text, { add_special_tokens: false }).ids;
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ seconds, tokens: ids.length, checksum: ids.reduce((a, b) => (a * 31 + b) % 1000000007, 0) }));
