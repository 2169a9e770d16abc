// Decodes an Arrow IPC file with the apache-arrow package and prints what it holds as JSON:
// the schema (fields, types, nullability, metadata), the number of record batches, and every
// column's values. Used by the tests to check the plugin's Arrow output with an independent
// reader. Usage: node arrow_dump.mjs FILE
import { readFileSync } from 'node:fs';
import { RecordBatchReader, Type, TimeUnit } from 'apache-arrow';

const bytes = readFileSync(process.argv[2]);
const reader = RecordBatchReader.from(bytes);
reader.open();

function mapToObject(m) {
  const o = {};
  if (m) for (const [k, v] of m) o[k] = v;
  return o;
}

function typeInfo(t) {
  const info = { name: String(t), typeId: Type[t.typeId] ?? t.typeId };
  if ('bitWidth' in t) info.bitWidth = t.bitWidth;
  if ('isSigned' in t) info.isSigned = t.isSigned;
  if ('precision' in t) info.precision = t.precision;
  if (t.typeId === Type.Timestamp) {
    info.unit = TimeUnit[t.unit];
    info.timezone = t.timezone ?? null;
  }
  return info;
}

function valueOf(type, data, vec, j) {
  if (!vec.isValid(j)) return null;
  if (type.typeId === Type.Timestamp) {
    return data.values[data.offset + j].toString();
  }
  const v = vec.get(j);
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number') {
    if (Number.isNaN(v)) return 'NaN';
    if (v === Infinity) return 'Inf';
    if (v === -Infinity) return '-Inf';
    return v;
  }
  if (v instanceof Uint8Array) return { binary: Buffer.from(v).toString('utf8'), length: v.length };
  return v;
}

const out = {
  isFile: reader.isFile(),
  // Record batches listed in the file footer (the iterator below yields an empty batch for a
  // file that holds none).
  numRecordBatches: reader.numRecordBatches,
  metadata: mapToObject(reader.schema.metadata),
  fields: reader.schema.fields.map((f) => ({
    name: f.name,
    nullable: f.nullable,
    type: typeInfo(f.type),
    metadata: mapToObject(f.metadata),
  })),
  batches: [],
};
for (const batch of reader) {
  const cols = [];
  for (let i = 0; i < batch.numCols; i++) {
    const vec = batch.getChildAt(i);
    const data = vec.data[0];
    const values = [];
    for (let j = 0; j < vec.length; j++) values.push(valueOf(vec.type, data, vec, j));
    cols.push({ length: vec.length, nullCount: vec.nullCount, values });
  }
  out.batches.push({ numRows: batch.numRows, columns: cols });
}
process.stdout.write(JSON.stringify(out));
