// Pivot table engine.
//
// Arranges a flat table of rows into a cross table: the distinct values of the row dimensions become row
// headers, those of the column dimensions become column headers, and every (row, column) pair shows its
// aggregated values. The result is a list of rows of cells laid out like an HTML table (header and content
// cells with colspan and rowspan); the positions covered by a span are left empty (holes, which
// JSON.stringify writes as null).
//
// Run as a plain script, it defines one global, `pivotTableEngine`:
//
//   var table = pivotTableEngine.Table.create([pivotTableEngine.Schema.String, pivotTableEngine.Schema.Number]);
//   table.addRows([["north", 3], ["south", 5]]);
//   var pivot = pivotTableEngine.PivotTable.createFor(table);
//   pivot.setup({columns: [], rows: [0], values: [{column: 1, aggregateFunction: pivotTableEngine.first, label: "n"}]});
//   var cells = pivot.aggregate();
//
// The script is plain standard JavaScript with no host objects, so it runs the same in the manager's
// embedded engine and under Node.js for its tests.

var pivotTableEngine = (function () {
  "use strict";

  // ---------------------------------------------------------------------------------------------------
  // Schemas: how the values of one table column are parsed.

  function toText(value) {
    // Every value JavaScript counts as false (null, undefined, "", 0, NaN, false) becomes "".
    return value ? String(value) : "";
  }

  function toNumber(value) {
    // ToNumber, with 0 for NaN (and for -0).
    var n = Number(value);
    return n || 0;
  }

  function ColumnSchema(name, parse, defaultValue) {
    this.name = name;
    this.parse = parse;
    this.defaultValue = defaultValue;
  }

  var Schema = {
    String: new ColumnSchema("String", toText, ""),
    Number: new ColumnSchema("Number", toNumber, 0)
  };

  // The formatter of every column: the value's string form.
  function formatValue(value) {
    return String(value);
  }

  // ---------------------------------------------------------------------------------------------------
  // Tables.

  function Table(schemas) {
    if (!Array.isArray(schemas)) {
      throw new TypeError("Table.create: the schemas must be a list");
    }
    for (var i = 0; i < schemas.length; i++) {
      var s = schemas[i];
      if (!s || typeof s.parse !== "function") {
        throw new TypeError("Table.create: column " + i + " has no schema");
      }
    }
    this.schemas = schemas.slice();
    this.formatters = this.schemas.map(function () { return formatValue; });
    this.rows = [];
  }

  Table.create = function (schemas) {
    return new Table(schemas);
  };

  Table.prototype.columnCount = function () {
    return this.schemas.length;
  };

  // Parses every row by the column schemas and appends it. A position the row lacks is parsed like an
  // absent value, which gives the schema's default.
  Table.prototype.addRows = function (rows) {
    if (!Array.isArray(rows)) {
      throw new TypeError("Table.addRows: the rows must be a list");
    }
    var schemas = this.schemas;
    var n = schemas.length;
    for (var r = 0; r < rows.length; r++) {
      var source = rows[r];
      if (!Array.isArray(source)) {
        throw new TypeError("Table.addRows: row " + r + " is not a list");
      }
      var row = new Array(n);
      for (var c = 0; c < n; c++) {
        row[c] = schemas[c].parse(source[c]);
      }
      this.rows.push(row);
    }
    return this;
  };

  // ---------------------------------------------------------------------------------------------------
  // Aggregate functions: factories; every aggregator they make takes values by push() and gives its
  // result by value().

  function FirstAggregator() {
    this.seen = false;
    this.result = undefined;
  }
  FirstAggregator.prototype.push = function (value) {
    if (!this.seen) {
      this.seen = true;
      this.result = value;
    }
  };
  FirstAggregator.prototype.value = function () {
    return this.result;
  };

  // Keeps the first value it is given.
  function first() {
    return new FirstAggregator();
  }

  var aggregateFunctions = { first: first };

  // A value descriptor's aggregate function: the factory itself, or the name of one of the engine's
  // own ("first" or "pivotTableEngine.first"); none at all means `first`.
  function resolveAggregate(fn, index) {
    if (fn === undefined || fn === null) return first;
    if (typeof fn === "function") return fn;
    if (typeof fn === "string") {
      var name = fn.indexOf("pivotTableEngine.") === 0 ? fn.slice("pivotTableEngine.".length) : fn;
      if (Object.prototype.hasOwnProperty.call(aggregateFunctions, name)) return aggregateFunctions[name];
    }
    throw new TypeError("PivotTable.setup: value " + index + " has an unknown aggregate function");
  }

  // ---------------------------------------------------------------------------------------------------
  // Cells.

  var CellType = { Header: "th", Content: "td" };

  function Cell(type, label, colspan, rowspan) {
    this.type = type;
    this.label = label;
    this.colspan = colspan;
    this.rowspan = rowspan;
  }
  Cell.Type = CellType;

  function header(label, colspan, rowspan) {
    return new Cell(CellType.Header, label, colspan, rowspan);
  }
  function content(label) {
    return new Cell(CellType.Content, label, 1, 1);
  }

  // ---------------------------------------------------------------------------------------------------
  // Path trees: every level maps a label to a child; children keep the order in which their labels first
  // appeared. A node reached by a full path is a leaf.

  function PathNode() {
    this.children = new Map();
    this.leafIndex = -1;  // the leaf's number in order of creation
    this.pairs = null;     // row leaves: column leaf number -> aggregators
  }

  function PathTree(depth) {
    this.depth = depth;
    this.root = new PathNode();
    this.leafCount = 0;
  }

  // Enters the path; returns its leaf.
  PathTree.prototype.enter = function (path) {
    var node = this.root;
    for (var d = 0; d < path.length; d++) {
      var child = node.children.get(path[d]);
      if (child === undefined) {
        child = new PathNode();
        node.children.set(path[d], child);
      }
      node = child;
    }
    if (node.leafIndex < 0) {
      node.leafIndex = this.leafCount++;
      node.pairs = new Map();
    }
    return node;
  };

  // The leaves in tree order (depth first, children in order of first appearance), each with its labels.
  PathTree.prototype.leaves = function () {
    var out = [];
    var labels = [];
    var depth = this.depth;
    function walk(node, d) {
      if (d === depth) {
        if (node.leafIndex >= 0) out.push({ node: node, labels: labels.slice() });
        return;
      }
      node.children.forEach(function (child, label) {
        labels.push(label);
        walk(child, d + 1);
        labels.pop();
      });
    }
    walk(this.root, 0);
    return out;
  };

  // ---------------------------------------------------------------------------------------------------
  // Pivot tables.

  function checkPositions(list, what, columnCount) {
    if (!Array.isArray(list)) {
      throw new TypeError("PivotTable.setup: " + what + " must be a list of column positions");
    }
    for (var i = 0; i < list.length; i++) {
      var p = list[i];
      if (typeof p !== "number" || p % 1 !== 0 || p < 0 || p >= columnCount) {
        throw new RangeError("PivotTable.setup: " + what + " names column " + p + ", which the table lacks");
      }
    }
    return list.slice();
  }

  function PivotTable(table) {
    if (!(table instanceof Table)) {
      throw new TypeError("PivotTable.createFor: not a table");
    }
    this.table = table;
    this.columns = [];
    this.rows = [];
    this.values = [];
    this.built = null;
  }

  PivotTable.createFor = function (table) {
    return new PivotTable(table);
  };

  // Sets (or replaces) the dimensions and the values; the next aggregate() builds anew.
  PivotTable.prototype.setup = function (setup) {
    var s = setup || {};
    var n = this.table.columnCount();
    var columns = checkPositions(s.columns || [], "columns", n);
    var rows = checkPositions(s.rows || [], "rows", n);
    var values = checkPositions((s.values || []).map(function (v) { return v && v.column; }), "values", n);
    this.columns = columns;
    this.rows = rows;
    this.values = (s.values || []).map(function (v, i) {
      return {
        column: values[i],
        aggregateFunction: resolveAggregate(v.aggregateFunction, i),
        label: v.label === undefined || v.label === null ? "" : String(v.label)
      };
    });
    this.built = null;
    return this;
  };

  // Builds the cross table (once per setup) and returns its rows of cells.
  PivotTable.prototype.aggregate = function () {
    if (this.built === null) this.built = build(this);
    return this.built;
  };

  function build(pivot) {
    var table = pivot.table;
    var formatters = table.formatters;
    var colDims = pivot.columns;
    var rowDims = pivot.rows;
    var values = pivot.values;
    var nc = colDims.length;
    var nr = rowDims.length;
    var nv = values.length;

    // The value labels are shown when every value has a label, and also when there are no values.
    var showLabels = values.every(function (v) { return v.label !== ""; });
    var L = showLabels ? 1 : 0;

    // Building: enter every kept row into both trees and feed the aggregators of its pair.
    var rowTree = new PathTree(nr);
    var colTree = new PathTree(nc);
    var rows = table.rows;
    // The labels of the current table row, reused from row to row.
    var rowLabels = new Array(nr);
    var colLabels = new Array(nc);
    var rowFormat = rowDims.map(function (p) { return formatters[p]; });
    var colFormat = colDims.map(function (p) { return formatters[p]; });
    var valueColumns = values.map(function (v) { return v.column; });
    // A table row with an empty label in either path is left out entirely.
    rowLoop:
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i];
      var k, label;
      for (k = 0; k < nr; k++) {
        label = rowFormat[k](row[rowDims[k]]);
        if (label === "") continue rowLoop;
        rowLabels[k] = label;
      }
      for (k = 0; k < nc; k++) {
        label = colFormat[k](row[colDims[k]]);
        if (label === "") continue rowLoop;
        colLabels[k] = label;
      }
      var rowLeaf = rowTree.enter(rowLabels);
      var colLeaf = colTree.enter(colLabels);
      var pairs = rowLeaf.pairs;
      var aggregators = pairs.get(colLeaf.leafIndex);
      if (aggregators === undefined) {
        aggregators = new Array(nv);
        for (var v = 0; v < nv; v++) aggregators[v] = values[v].aggregateFunction();
        pairs.set(colLeaf.leafIndex, aggregators);
      }
      for (var w = 0; w < nv; w++) aggregators[w].push(row[valueColumns[w]]);
    }

    var colLeaves = colTree.leaves();
    var rowLeaves = rowTree.leaves();
    var C = colLeaves.length;
    var out = [];
    var a, d, x, cell, last;

    // Header rows: one per column level, then the row of value labels.
    if (nc > 0) {
      for (d = 0; d < nc; d++) out.push([]);
      last = new Array(nc);
      for (a = 0; a < C; a++) {
        var leafLabels = colLeaves[a].labels;
        for (d = 0; d < nc; d++) {
          x = leafLabels[d];
          if (last[d] && last[d].label === x) {
            last[d].colspan += nv;
          } else {
            cell = header(x, nv, 1);
            out[d][nr + a * nv] = cell;
            last[d] = cell;
            for (var e = d + 1; e < nc; e++) last[e] = null;
          }
        }
      }
    }
    if (L === 1) {
      var labelRow = [];
      for (a = 0; a < C; a++) {
        for (var lv = 0; lv < nv; lv++) labelRow[nr + a * nv + lv] = header(values[lv].label, 1, 1);
      }
      if (labelRow.length < nr) labelRow.length = nr;
      out.push(labelRow);
    }

    // Corner over the row-header area.
    if (nc + L > 0 && nr > 0) out[0][0] = header("", nr, nc + L);

    // Body: one row per row leaf.
    var width = nv * C + nr;
    last = new Array(nr);
    for (var r = 0; r < rowLeaves.length; r++) {
      var leaf = rowLeaves[r];
      var body = new Array(width);
      for (d = 0; d < nr; d++) {
        x = leaf.labels[d];
        if (last[d] && last[d].label === x) {
          last[d].rowspan += 1;
        } else {
          cell = header(x, 1, 1);
          body[d] = cell;
          last[d] = cell;
          for (var f = d + 1; f < nr; f++) last[f] = null;
        }
      }
      // Content cells: the aggregators' results where the pair exists, else empty.
      var leafPairs = leaf.node.pairs;
      for (a = 0; a < C; a++) {
        var aggs = leafPairs.get(colLeaves[a].node.leafIndex);
        for (var bv = 0; bv < nv; bv++) {
          body[nr + a * nv + bv] = content(aggs === undefined ? "" : String(aggs[bv].value()));
        }
      }
      out.push(body);
    }
    return out;
  }

  return {
    Schema: Schema,
    Table: Table,
    PivotTable: PivotTable,
    Cell: Cell,
    first: first
  };
})();
