// Progress of a MIP solve read from the bundled solver's log: the incumbent objective (the
// best integer solution so far) and the best bound, each with the solve time of the line that
// reported it. The log arrives in pieces while the job runs, so the reader keeps the unfinished
// last line until the next piece. Loaded by the job page, and by node for its tests.
'use strict';

(function (root) {
  // The solver prints 1e+50 for "no solution yet".
  const kNoValue = 1e49;
  const kNumber = '([-+]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][-+]?\\d+)?)';
  const kTime = `\\(${kNumber} seconds\\)`;

  // Each pattern names what its numbers are; a line matches at most one.
  const kPatterns = [
    // "After 1000 nodes, 8 on tree, 18 best solution, best possible 13 (0.72 seconds)"
    {
      re: new RegExp(`After \\d+ nodes, \\d+ on tree, ${kNumber} best solution, best possible ${kNumber} ${kTime}`),
      take: (m) => ({ incumbent: +m[1], bound: +m[2], time: +m[3] }),
    },
    // "Integer solution of 3089 found after 501 iterations and 9 nodes (0.09 seconds)"
    {
      re: new RegExp(`Integer solution of ${kNumber} found .*${kTime}`),
      take: (m) => ({ incumbent: +m[1], time: +m[2] }),
    },
    // "Partial search - best objective 18 (best possible 13), took ... (1.2 seconds)"
    {
      re: new RegExp(`best objective ${kNumber} \\(best possible ${kNumber}\\).*${kTime}`),
      take: (m) => ({ incumbent: +m[1], bound: +m[2], time: +m[3] }),
    },
    // "Search completed - best objective 18, took 25778 iterations and 1636 nodes (1.28 seconds)"
    // A completed search has proven its incumbent, so the bound meets it.
    {
      re: new RegExp(`Search completed - best objective ${kNumber},.*${kTime}`),
      take: (m) => ({ incumbent: +m[1], bound: +m[1], time: +m[2] }),
    },
    // "At root node, 15 cuts changed objective from 2520.5717 to 3080.9953 in 20 passes":
    // no time of its own; it belongs to the last time seen.
    {
      re: new RegExp(`At root node, .* changed objective from ${kNumber} to ${kNumber}`),
      take: (m) => ({ bound: +m[2] }),
    },
  ];

  function parseLine(line) {
    for (const { re, take } of kPatterns) {
      const m = re.exec(line);
      if (m) return take(m);
    }
    return null;
  }

  class ProgressReader {
    constructor() {
      this.rest = '';
      this.lastTime = 0;
      this.incumbent = null;
      this.bound = null;
      // Parallel arrays, one entry per distinct time: [times, incumbents, bounds].
      this.times = [];
      this.incumbents = [];
      this.bounds = [];
    }

    // Reads a piece of the log; returns whether it added a point.
    add(text) {
      const lines = (this.rest + text).split('\n');
      this.rest = lines.pop();
      let added = false;
      for (const line of lines) added = this.addLine(line) || added;
      return added;
    }

    addLine(line) {
      const p = parseLine(line);
      if (!p) return false;
      const time = p.time ?? this.lastTime;
      this.lastTime = Math.max(this.lastTime, time);
      if (p.incumbent !== undefined && Math.abs(p.incumbent) < kNoValue) this.incumbent = p.incumbent;
      if (p.bound !== undefined && Math.abs(p.bound) < kNoValue) this.bound = p.bound;
      if (this.incumbent === null && this.bound === null) return false;
      const n = this.times.length;
      if (n > 0 && this.times[n - 1] >= this.lastTime) {
        this.incumbents[n - 1] = this.incumbent;
        this.bounds[n - 1] = this.bound;
      } else {
        this.times.push(this.lastTime);
        this.incumbents.push(this.incumbent);
        this.bounds.push(this.bound);
      }
      return true;
    }

    hasPoints() {
      return this.times.length > 0;
    }

    // The data in uPlot's layout.
    series() {
      return [this.times.slice(), this.incumbents.slice(), this.bounds.slice()];
    }
  }

  // Draws the reader's points into element with uPlot, and keeps the chart as wide as its
  // container. Returns a function that redraws after more points came in.
  function drawProgress(element, reader) {
    const uPlot = root.uPlot;
    const stepped = uPlot.paths && uPlot.paths.stepped ? uPlot.paths.stepped({ align: 1 }) : undefined;
    const width = () => Math.max(280, element.clientWidth);
    const plot = new uPlot({
      width: width(),
      height: 260,
      scales: { x: { time: false } },
      axes: [
        { label: 'Solve time (s)' },
        { label: 'Objective', size: 70 },
      ],
      series: [
        { label: 'Time (s)' },
        { label: 'Incumbent', stroke: '#1c5fb8', width: 2, paths: stepped, spanGaps: true,
          points: { show: true, size: 5 } },
        { label: 'Best bound', stroke: '#b8551c', width: 2, dash: [6, 4], paths: stepped,
          spanGaps: true },
      ],
    }, reader.series(), element);
    let pending = false;
    window.addEventListener('resize', () => {
      if (pending) return;
      pending = true;
      requestAnimationFrame(() => {
        pending = false;
        plot.setSize({ width: width(), height: 260 });
      });
    });
    return () => plot.setData(reader.series());
  }

  const api = { ProgressReader, parseLine, drawProgress };
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else {
    root.OrvaneLogChart = api;
  }
})(typeof window !== 'undefined' ? window : globalThis);
