// The answers that a Node.js suite receives from the API, kept for the
// contract check as support/contract.h keeps those of the C++ suites: when
// CINDERVALE_CONTRACT_DIR names a folder, a JSON line per answer in a file
// of this process's own there.
import fs from 'node:fs';
import path from 'node:path';

const folder = process.env.CINDERVALE_CONTRACT_DIR || '';
const file = folder && path.join(folder, `node-${process.pid}.jsonl`);

export const recording = Boolean(folder);

// { test, method, target, status, contentType, contentEncoding, body,
//   requestBody } (requestBody: what was sent)
export function recordAnswer(answer) {
  if (!file) return;
  fs.appendFileSync(file, JSON.stringify({ test: '', contentEncoding: '', requestBody: '', ...answer }) + '\n');
}

// A fetch answer (a Response), read from a clone so that the caller can
// still read the body.
export async function recordResponse(method, target, res, test = '', requestBody = '') {
  if (!file) return;
  recordAnswer({
    test, method, target, status: res.status,
    contentType: res.headers.get('content-type') || '',
    body: await res.clone().text(),
    requestBody,
  });
}
