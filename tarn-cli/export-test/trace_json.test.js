// The trace-json export read by node's own JSON parser: the document parses
// (bytes valid UTF-8 included), and every event carries the fields the
// trace event format requires for its phase.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { fixtureReports, exportReport, queryJson } = require('./common.js');

let work;
before(() => {
  work = fixtureReports();
});
after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

function parseStrict(file) {
  const bytes = fs.readFileSync(file);
  const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);  // throws on invalid UTF-8
  return JSON.parse(text);
}

function checkEvents(document, samples) {
  assert.ok(Array.isArray(document.traceEvents));
  assert.equal(typeof document.displayTimeUnit, 'string');
  let complete = 0;
  for (const event of document.traceEvents) {
    assert.equal(typeof event.name, 'string');
    assert.ok(Number.isInteger(event.pid) && Number.isInteger(event.tid), JSON.stringify(event));
    if (event.ph === 'M') {
      assert.ok(['process_name', 'thread_name'].includes(event.name));
      assert.equal(typeof event.args.name, 'string');
    } else {
      assert.equal(event.ph, 'X');
      assert.equal(typeof event.cat, 'string');
      assert.ok(Number.isFinite(event.ts) && event.ts >= 0, JSON.stringify(event));
      assert.ok(Number.isFinite(event.dur) && event.dur >= 0, JSON.stringify(event));
      for (const field of ['operation', 'phase', 'epoch', 'metadata'])
        assert.ok(field in event.args, `${field} missing in ${JSON.stringify(event)}`);
      complete++;
    }
  }
  assert.equal(complete, samples);
}

for (const name of ['basic', 'hostile', 'empty', 'many-tiles']) {
  test(`trace-json of the ${name} report parses and has the required fields`, () => {
    const report = path.join(work, `${name}.tprof`);
    const output = path.join(work, `${name}.trace.json`);
    const samples = exportReport(report, 'trace-json', output);
    assert.equal(samples, queryJson(report).sampleCount);
    const document = parseStrict(output);
    checkEvents(document, samples);
    const threads = document.traceEvents.filter((e) => e.name === 'thread_name');
    assert.equal(threads.length, queryJson(report).tileCount);
    for (const thread of threads) assert.equal(thread.args.name, `tile ${thread.tid}`);
  });
}

test('trace-json of the basic report: events agree with profile-query', () => {
  const report = path.join(work, 'basic.tprof');
  const output = path.join(work, 'compute.trace.json');
  const samples = exportReport(report, 'trace-json', output, ['--kind', 'compute']);
  const document = parseStrict(output);
  checkEvents(document, samples);
  const query = queryJson(report, ['--kind', 'compute', '--samples', String(samples)]);
  assert.equal(samples, query.matchedSampleCount);
  // Events by tile and start in cycles (times are exact to far below a cycle).
  const cycles = (microseconds) => Math.round((microseconds * query.clockHz) / 1e6);
  const key = (tile, offset) => `${tile}@${offset}`;
  const events = new Map(document.traceEvents.filter((e) => e.ph === 'X').map((e) => [key(e.tid, cycles(e.ts)), e]));
  for (const sample of query.samples) {
    const event = events.get(key(sample.physicalTile, sample.offset));
    assert.ok(event, `no event for ${JSON.stringify(sample)}`);
    assert.equal(cycles(event.dur), sample.duration);
    assert.equal(event.name, sample.kernel || sample.operation);
    assert.equal(event.cat, sample.kind);
    assert.ok(Math.abs(event.ts - (sample.offset * 1e6) / query.clockHz) < 1e-5);
    assert.ok(Math.abs(event.dur - (sample.duration * 1e6) / query.clockHz) < 1e-5);
    assert.equal(event.args.operation, sample.operation);
    assert.equal(event.args.phase, sample.phase);
    assert.equal(event.args.epoch, sample.epoch);
    assert.deepEqual(event.args.metadata, Object.fromEntries(sample.metadata.map((m) => [m.name, m.value])));
  }
});
