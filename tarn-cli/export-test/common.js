// What the export tests share: running the built programs, the report
// files the fixture tool writes (see tools/profile-fixtures for their
// layout), exported by the real tarn-cli, and whether the npm packages a
// test needs are installed.
//
// Environment: TARN_CLI_BINARY and TARN_PROFILE_FIXTURES name the two
// programs.
'use strict';

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const cli = process.env.TARN_CLI_BINARY;
const fixtureTool = process.env.TARN_PROFILE_FIXTURES;

function run(program, args) {
  const result = childProcess.spawnSync(program, args, {
    encoding: 'utf8',
    maxBuffer: 1 << 28,
    env: { ...process.env, NO_COLOR: '1', TARN_LOG: 'off' },
  });
  assert.equal(result.status, 0, `${program} ${args.join(' ')} failed:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

// Writes the fixture reports into a new folder; returns it.
function fixtureReports() {
  assert.ok(cli && fixtureTool, 'TARN_CLI_BINARY and TARN_PROFILE_FIXTURES must name the built programs');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-export-'));
  run(fixtureTool, [work]);
  return work;
}

// Exports `report` in `format` (extra filter arguments in `options`) to
// `output`; returns the exported sample count from the result line.
function exportReport(report, format, output, options = []) {
  const line = run(cli, ['profile-export', report, '-o', output, '--format', format, ...options]).trim();
  const match = /^profile=(.*) format=(\S+) samples=(\d+) output=(.*)$/.exec(line);
  assert.ok(match, `unexpected result line: ${line}`);
  assert.equal(match[1], report);
  assert.equal(match[2], format);
  assert.equal(match[4], output);
  return Number(match[3]);
}

// profile-query --json with every group.
function queryJson(report, options = []) {
  return JSON.parse(run(cli, ['profile-query', report, '--json', '--limit', '0', ...options]));
}

// The npm packages among `names` that are missing (scripts/bootstrap
// installs them), as the reason to skip the tests that need them, or false
// when all are there.
function missingPackages(names) {
  const missing = names.filter((name) => {
    try {
      require.resolve(`${name}/package.json`);
      return false;
    } catch {
      return true;
    }
  });
  if (missing.length === 0) return false;
  return `${missing.join(' and ')} ${missing.length === 1 ? 'is' : 'are'} not installed: run scripts/bootstrap to install the export tests' npm packages`;
}

module.exports = { run, fixtureReports, exportReport, queryJson, missingPackages };
