// Runs the engine script as a plain script in a fresh context (as the manager does) with Node's test runner:
//   node --test pivot_engine.test.js
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const source = fs.readFileSync(path.join(__dirname, "pivot_engine.js"), "utf8");
const { cases } = JSON.parse(fs.readFileSync(path.join(__dirname, "pivot_engine_cases.json"), "utf8"));

// A fresh context with the engine loaded, as the manager's "table.js".
function engineContext() {
  const context = vm.createContext({});
  vm.runInContext(source, context, { filename: "table.js" });
  return context;
}

// Runs JavaScript in the context and returns its value through JSON, as the manager receives it.
function evalJson(context, code) {
  return JSON.parse(vm.runInContext(`JSON.stringify(${code})`, context, { filename: "main.js" }));
}

function compact(rows) {
  return rows.map((row) => row.map((c) => (c === null ? null : [c.type, c.label, c.colspan, c.rowspan])));
}

function runCase(context, c) {
  context.pivotCase = c;
  return evalJson(context, `(function (c) {
    var E = pivotTableEngine;
    var table = E.Table.create(c.schemas.map(function (n) { return E.Schema[n]; }));
    table.addRows(c.rows);
    var pivot = E.PivotTable.createFor(table);
    pivot.setup({
      columns: c.setup.columns,
      rows: c.setup.rows,
      values: c.setup.values.map(function (v) {
        return { column: v.column, aggregateFunction: E.first, label: v.label };
      })
    });
    return pivot.aggregate();
  })(pivotCase)`);
}

test("the script defines only the global pivotTableEngine", () => {
  const context = vm.createContext({});
  vm.runInContext(source, context);
  assert.deepEqual(Object.keys(context), ["pivotTableEngine"]);
  assert.deepEqual(
    evalJson(context, "Object.keys(pivotTableEngine).sort()"),
    ["Cell", "PivotTable", "Schema", "Table", "first"]);
});

test("layout cases", async (t) => {
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.deepEqual(compact(runCase(engineContext(), c)), c.expected);
    });
  }
});

test("schemas parse values", () => {
  const context = engineContext();
  const got = evalJson(context, `(function () {
    var S = pivotTableEngine.Schema, inputs = [null, undefined, "", 0, NaN, false, true, "7", " 2 ", "x", 3.5, [], {}];
    return inputs.map(function (v) { return [S.String.parse(v), S.Number.parse(v)]; })
      .concat([[S.String.defaultValue, S.Number.defaultValue]]);
  })()`);
  assert.deepEqual(got, [
    ["", 0], ["", 0], ["", 0], ["", 0], ["", 0], ["", 0], ["true", 1], ["7", 7], [" 2 ", 2], ["x", 0],
    ["3.5", 3.5], ["", 0], ["[object Object]", 0], ["", 0],
  ]);
});

test("a later setup builds anew, and short rows take the schema defaults", () => {
  const context = engineContext();
  const got = evalJson(context, `(function () {
    var E = pivotTableEngine;
    var t = E.Table.create([E.Schema.String, E.Schema.String, E.Schema.Number]);
    t.addRows([["a", "x", 1], ["b"]]);
    var p = E.PivotTable.createFor(t);
    p.setup({ columns: [], rows: [0], values: [{ column: 2, aggregateFunction: E.first, label: "n" }] });
    var before = p.aggregate();
    var same = p.aggregate() === before;
    p.setup({ columns: [], rows: [1], values: [{ column: 2, aggregateFunction: "pivotTableEngine.first", label: "m" }] });
    return { before: before, same: same, after: p.aggregate() };
  })()`);
  assert.equal(got.same, true);
  assert.deepEqual(compact(got.before), [
    [["th", "", 1, 1], ["th", "n", 1, 1]],
    [["th", "a", 1, 1], ["td", "1", 1, 1]],
    [["th", "b", 1, 1], ["td", "0", 1, 1]],
  ]);
  // The second row has no value in column 1, so it is left out by the new setup.
  assert.deepEqual(compact(got.after), [
    [["th", "", 1, 1], ["th", "m", 1, 1]],
    [["th", "x", 1, 1], ["td", "1", 1, 1]],
  ]);
});

test("bad input fails with a clear error", () => {
  const context = engineContext();
  const cases = [
    ["pivotTableEngine.Table.create([pivotTableEngine.Schema.Date])", /column 0 has no schema/],
    ["pivotTableEngine.Table.create([pivotTableEngine.Schema.String]).addRows([1])", /row 0 is not a list/],
    ["pivotTableEngine.PivotTable.createFor({})", /not a table/],
    [`pivotTableEngine.PivotTable.createFor(pivotTableEngine.Table.create([pivotTableEngine.Schema.String]))
        .setup({ columns: [1], rows: [], values: [] })`, /columns names column 1/],
    [`pivotTableEngine.PivotTable.createFor(pivotTableEngine.Table.create([pivotTableEngine.Schema.String]))
        .setup({ columns: [], rows: [0], values: [{ column: 0, aggregateFunction: "sum" }] })`,
      /unknown aggregate function/],
  ];
  for (const [code, message] of cases) {
    assert.throws(() => vm.runInContext(code, context), message, code);
  }
});
