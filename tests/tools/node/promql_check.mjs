// Reads a JSON array of PromQL expressions from the file named by the first argument (or from
// standard input) and parses each with the Prometheus project's PromQL grammar
// (@prometheus-io/lezer-promql). Writes a JSON array to standard output, one entry per
// expression: {"ok": true} when the syntax tree has no error node, otherwise
// {"ok": false, "at": <byte offset of the first error node>}.
import { readFileSync } from 'node:fs';
import { parser } from '@prometheus-io/lezer-promql';

const input = readFileSync(process.argv[2] ?? 0, 'utf8');
const exprs = JSON.parse(input);
const results = exprs.map((text) => {
  const tree = parser.parse(text);
  let at = -1;
  tree.iterate({
    enter(node) {
      if (at >= 0) return false;
      if (node.type.isError) {
        at = Buffer.byteLength(text.slice(0, node.from), 'utf8');
        return false;
      }
      return undefined;
    },
  });
  return at < 0 ? { ok: true } : { ok: false, at };
});
process.stdout.write(JSON.stringify(results) + '\n');
