// The job page's reading of MIP progress from the bundled solver's log (site/assets/logchart.js):
// the lines it takes points from, and a log that arrives in pieces cut anywhere.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { ProgressReader, parseLine } = createRequire(import.meta.url)(
  path.join(here, '../../site/assets/logchart.js'));

// Lines as the solver writes them for p0033 and for a stopped search.
const kLog = `Cbc0038I Pass 100: suminf.    0.25000 (1) obj. 4055 iterations 5
Cbc0013I At root node, 15 cuts changed objective from 2520.5717 to 3080.9953 in 20 passes
Cbc0010I After 0 nodes, 1 on tree, 1e+50 best solution, best possible 3080.9953 (0.02 seconds)
Cbc0016I Integer solution of 3095 found by strong branching after 484 iterations and 8 nodes (0.06 seconds)
Cbc0010I After 1000 nodes, 8 on tree, 3095 best solution, best possible 3082.5 (0.72 seconds)
Cbc0004I Integer solution of 3089 found after 501 iterations and 9 nodes (0.80 seconds)
Cbc0001I Search completed - best objective 3089, took 510 iterations and 10 nodes (0.90 seconds)
`;

describe('log progress', () => {
  it('takes values from the lines that carry them', () => {
    const cases = [
      ['Cbc0010I After 1000 nodes, 8 on tree, 18 best solution, best possible 13 (0.72 seconds)',
        { incumbent: 18, bound: 13, time: 0.72 }],
      ['Cbc0012I Integer solution of 633.54317 found by Unknown after 0 iterations and 0 nodes (0.00 seconds)',
        { incumbent: 633.54317, time: 0 }],
      ['Cbc0004I Integer solution of -1.5e+3 found after 501 iterations and 9 nodes (12.5 seconds)',
        { incumbent: -1500, time: 12.5 }],
      ['Cbc0005I Partial search - best objective 18 (best possible 13), took 9 iterations and 1 nodes (3.10 seconds)',
        { incumbent: 18, bound: 13, time: 3.1 }],
      ['Cbc0001I Search completed - best objective 18, took 25778 iterations and 1636 nodes (1.28 seconds)',
        { incumbent: 18, bound: 18, time: 1.28 }],
      ['Cbc0013I At root node, 5 cuts changed objective from 13 to 13.5 in 10 passes',
        { bound: 13.5 }],
      ['Cbc0038I Pass   1: suminf.    7.00000 (21) obj. 13 iterations 4', null],
      ['Clp0006I 5  Obj -464.75314', null],
      ['', null],
    ];
    for (const [line, want] of cases) assert.deepEqual(parseLine(line), want, line);
  });

  it('keeps the last values per time and skips the solver\'s "no solution" value', () => {
    const reader = new ProgressReader();
    assert.equal(reader.add(kLog), true);
    assert.deepEqual(reader.series(), [
      [0, 0.02, 0.06, 0.72, 0.8, 0.9],
      [null, null, 3095, 3095, 3089, 3089],
      [3080.9953, 3080.9953, 3080.9953, 3082.5, 3082.5, 3089],
    ]);
  });

  it('reads a log that arrives in pieces the same as at once', () => {
    const whole = new ProgressReader();
    whole.add(kLog);
    for (const size of [1, 7, 64]) {
      const pieces = new ProgressReader();
      for (let i = 0; i < kLog.length; i += size) pieces.add(kLog.slice(i, i + size));
      assert.deepEqual(pieces.series(), whole.series(), `pieces of ${size}`);
    }
  });

  it('has no points for a linear program', () => {
    const reader = new ProgressReader();
    reader.add('Clp0006I 0  Obj 0 Dual inf 2.199997 (3)\nClp0000I Optimal - objective value -464.75314\n');
    assert.equal(reader.hasPoints(), false);
  });
});
