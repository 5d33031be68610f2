// A stand-in for the Oracle client library: the calls the connector uses, answering as the interface
// documents them, over one table held in memory. Only for the oracle-source tests.
//
// The server it pretends to be knows the user scott with the password tiger and one table, ITEMS (25 rows:
// ID NUMBER, NAME VARCHAR2, PRICE NUMBER with a NULL in the last row, SPAN INTERVAL DAY TO SECOND, BIN RAW,
// DOC BLOB, AT TIMESTAMP WITH TIME ZONE, DAY DATE). It runs "ALTER SESSION" (the date formats: until they
// are set, dates come in the server's default "DD-MON-RR" form) and the connector's wrappers around
// "select * from items": "select * from (q) t [where 1 = 0] [order by "C" asc|desc] [OFFSET n ROWS FETCH
// NEXT m ROWS ONLY]" and "select count(*) from (q) t". Anything else fails with the server's error text.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/plugins/oracle-source/oci.hpp"

using namespace oracle_source::oci;

namespace {

// Common base of the objects handed out as handles. OCIHandleFree deletes through it, so the
// destructor has to be virtual for the strings and vectors of the derived types to be released.
struct Handle {
  ub4 type = 0;
  explicit Handle(ub4 t) : type(t) {}
  virtual ~Handle() = default;
};

struct Env : Handle {
  Env() : Handle(OCI_HTYPE_ENV) {}
};

// Keeps the last failure written by fail(). A later success does not clear it, so the text means
// something only right after a call that returned OCI_ERROR.
struct Err : Handle {
  Err() : Handle(OCI_HTYPE_ERROR) {}
  std::string message;
  sb4 code = 0;
};

struct Pool : Handle {
  Pool() : Handle(OCI_HTYPE_SPOOL) {}
  // OCISessionPoolCreate hands out a pointer into this string and OCISessionGet compares against
  // the same literal, so the two must be changed together.
  std::string name = "kvfakepool";
  bool created = false;
};

// One session. Each OCISessionGet makes a new one with formats off, so the date formats have to be
// set again on every session taken.
struct Svc : Handle {
  Svc() : Handle(OCI_HTYPE_SVCCTX) {}
  bool formats = false;
};

struct Col {
  std::string name;
  ub2 type;
  ub2 size;
};

// The caller's buffers for one column. They are borrowed, not copied, and must stay valid until
// the last fetch; a null value marks a column that was never defined.
struct Define {
  void* value = nullptr;
  sb4 size = 0;
  ub2 type = 0;
  sb2* ind = nullptr;
  ub2* len = nullptr;
};

using Cell = std::optional<std::string>;

// Filled in stages: prepare sets sql, execute sets cols and rows, the define calls fill defines
// (index is position - 1), and each fetch moves next on by one row.
struct Stmt : Handle {
  Stmt() : Handle(OCI_HTYPE_STMT) {}
  std::string sql;
  std::vector<Col> cols;
  std::vector<std::vector<Cell>> rows;
  std::size_t next = 0;
  std::vector<Define> defines;
};

// Holds a copy of the column, so it does not depend on the statement it came from. It has no
// Handle base and must go to OCIDescriptorFree, never to OCIHandleFree.
struct Param {
  Col col;
};

// The order here is the column position and must match the order of the cells built in items_rows.
const std::vector<Col>& items_columns() {
  static const std::vector<Col> c = {
      {"ID", SQLT_NUM, 22}, {"NAME", SQLT_CHR, 20},   {"PRICE", SQLT_NUM, 22},       {"SPAN", SQLT_INTERVAL_DS, 11},
      {"BIN", SQLT_BIN, 4}, {"DOC", SQLT_BLOB, 4000}, {"AT", SQLT_TIMESTAMP_TZ, 13}, {"DAY", SQLT_DAT, 7},
  };
  return c;
}

// Builds the rows in ascending ID order, which the sort in run() relies on. Row 3 is "3", "n3",
// "3.5" and so on. With formats on, AT reads 05:04:05.25 at +02:00, which is 03:04:05.25 UTC.
std::vector<std::vector<Cell>> items_rows(bool formats) {
  std::vector<std::vector<Cell>> rows;
  for (int i = 1; i <= 25; ++i) {
    rows.push_back({std::to_string(i), "n" + std::to_string(i), i == 25 ? Cell() : Cell(std::to_string(i) + ".5"),
                    "+01 02:00:00.000000", std::string("ab"), std::string("blob"),
                    formats ? "2024-01-02 05:04:05.250000000 +02:00" : "02-JAN-24 05.04.05.250000000 AM +02:00",
                    formats ? "2024-01-02 03:04:05" : "02-JAN-24"});
  }
  return rows;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the detour through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto a = s.find_first_not_of(" \t\n");
  if (a == std::string::npos) return "";
  auto b = s.find_last_not_of(" \t\n");
  return s.substr(a, b - a + 1);
}

// Records the error and returns OCI_ERROR, so a caller can fail in one statement. The code is
// padded to five digits: 942 gives "ORA-00942: ". A null handle loses the text but not the result.
sword fail(Err* e, sb4 code, const std::string& text) {
  if (e) {
    e->code = code;
    char num[16];
    std::snprintf(num, sizeof num, "ORA-%05d: ", code);
    e->message = num + text;
  }
  return OCI_ERROR;
}

// Runs the statement's text against ITEMS.
sword run(Stmt* s, Svc* svc, Err* e) {
  // Keywords are matched in the lowered copy and the pieces cut from the original. Lowering keeps
  // the length, so offsets agree, and quoted column names keep their case.
  const std::string sql = trim(s->sql);
  const std::string l = lower(sql);
  // The setting itself is not looked at: this prefix alone turns the formats on for the session.
  // The statement has no columns and no rows.
  if (l.rfind("alter session set ", 0) == 0) {
    svc->formats = true;
    return OCI_SUCCESS;
  }
  bool count = false;
  std::string rest;
  if (l.rfind("select count(*) from (", 0) == 0) {
    count = true;
    rest = sql.substr(std::strlen("select count(*) from ("));
  } else if (l.rfind("select * from (", 0) == 0) {
    rest = sql.substr(std::strlen("select * from ("));
  } else {
    return fail(e, 900, "invalid SQL statement");
  }
  // The last ") t" is taken, so one inside the wrapped query does not end it early. For "select *
  // from items) t where 1 = 0" close is 19 and the tail is "where 1 = 0".
  const auto close = rest.rfind(") t");
  if (close == std::string::npos) return fail(e, 907, "missing right parenthesis");
  const std::string inner = lower(trim(rest.substr(0, close)));
  std::string tail = trim(rest.substr(close + 3));
  // Case is ignored, but inner spacing must match exactly. "select 1" gives error 923, "select *
  // from nope" 942.
  if (inner != "select * from items") {
    if (inner.find("from ") == std::string::npos) return fail(e, 923, "FROM keyword not found where expected");
    return fail(e, 942, "table or view does not exist");
  }
  // The date text is fixed here, at execution; changing the session afterwards does not alter rows
  // already produced.
  auto rows = items_rows(svc->formats);
  if (count) {
    if (!tail.empty()) return fail(e, 933, "SQL command not properly ended");
    s->cols = {{"COUNT(*)", SQLT_NUM, 22}};
    s->rows = {{std::to_string(rows.size())}};
    return OCI_SUCCESS;
  }
  s->cols = items_columns();
  std::string lt = lower(tail);
  // The columns stay set while the rows go, so a query can be described without fetching. The
  // clauses are consumed in the order where, order by, offset; one out of place is left in the
  // tail and fails below.
  if (lt.rfind("where 1 = 0", 0) == 0) {
    rows.clear();
    tail = trim(tail.substr(11));
    lt = lower(tail);
  }
  if (lt.rfind("order by \"", 0) == 0) {
    const auto end = tail.find('"', 10);
    if (end == std::string::npos) return fail(e, 1740, "missing double quote in identifier");
    const std::string column = tail.substr(10, end - 10);
    // The comparison is case-sensitive, as for a quoted identifier: "ID" is found, "id" gives
    // error 904.
    auto it = std::find_if(s->cols.begin(), s->cols.end(), [&](const Col& c) { return c.name == column; });
    if (it == s->cols.end()) return fail(e, 904, "\"" + column + "\": invalid identifier");
    tail = trim(tail.substr(end + 1));
    lt = lower(tail);
    bool desc = false;
    if (lt.rfind("desc", 0) == 0) desc = true, tail = trim(tail.substr(4));
    else if (lt.rfind("asc", 0) == 0) tail = trim(tail.substr(3));
    lt = lower(tail);
    // Rows are already ascending by ID, so reversing them is enough for a descending sort. Sorting
    // by another column is checked for its name but leaves the rows in ID order.
    if (it->name == "ID" && desc) std::reverse(rows.begin(), rows.end());
  }
  if (lt.rfind("offset ", 0) == 0) {
    long offset = 0, limit = 0;
    // sscanf reads the original text, so these keywords must be in upper case although the test
    // above ignores case.
    if (std::sscanf(tail.c_str(), "OFFSET %ld ROWS FETCH NEXT %ld ROWS ONLY", &offset, &limit) != 2)
      return fail(e, 933, "SQL command not properly ended");
    std::vector<std::vector<Cell>> page;
    // Cut after the sort, so a page comes from the ordered rows. Offset 20 with limit 10 gives the
    // five rows at indexes 20 to 24; an offset of 25 or more gives an empty page.
    for (long i = offset; i < offset + limit && i < static_cast<long>(rows.size()); ++i) page.push_back(rows[i]);
    rows = std::move(page);
    tail.clear();
  }
  if (!tail.empty()) return fail(e, 933, "SQL command not properly ended");
  s->rows = std::move(rows);
  return OCI_SUCCESS;
}

}  // namespace

extern "C" {

sword OCIEnvCreate(OCIEnv** envp, ub4, void*, void* (*)(void*, size_t), void* (*)(void*, void*, size_t),
                   void (*)(void*, void*), size_t, void**) {
  *envp = reinterpret_cast<OCIEnv*>(new Env());
  return OCI_SUCCESS;
}

// Makes error and pool handles; environments, sessions and statements come from their own calls.
// The parent is checked for null but not remembered, so freeing it does not free the child.
sword OCIHandleAlloc(const void* parent, void** out, ub4 type, size_t, void**) {
  if (!parent) return OCI_INVALID_HANDLE;
  Handle* h = nullptr;
  switch (type) {
    case OCI_HTYPE_ERROR: h = new Err(); break;
    case OCI_HTYPE_SPOOL: h = new Pool(); break;
    default: return OCI_INVALID_HANDLE;
  }
  *out = h;
  return OCI_SUCCESS;
}

sword OCIHandleFree(void* h, ub4) {
  if (!h) return OCI_INVALID_HANDLE;
  delete static_cast<Handle*>(h);
  return OCI_SUCCESS;
}

sword OCIDescriptorFree(void* d, ub4 type) {
  if (!d || type != OCI_DTYPE_PARAM) return OCI_INVALID_HANDLE;
  delete static_cast<Param*>(d);
  return OCI_SUCCESS;
}

sword OCIErrorGet(void* h, ub4 record, OraText* sqlstate, sb4* code, OraText* buf, ub4 size, ub4 type) {
  if (!h || type != OCI_HTYPE_ERROR) return OCI_INVALID_HANDLE;
  auto* e = static_cast<Err*>(h);
  // There is one record per handle, so a caller looping over records stops at the second with
  // OCI_NO_DATA.
  if (record != 1 || e->message.empty()) return OCI_NO_DATA;
  if (sqlstate) sqlstate[0] = 0;
  if (code) *code = e->code;
  // Long text is cut to leave room for the terminator, so size must be at least 1. A buffer of 10
  // bytes receives "ORA-00942" and the zero.
  const std::size_t n = std::min<std::size_t>(e->message.size(), size - 1);
  std::memcpy(buf, e->message.data(), n);
  buf[n] = 0;
  return OCI_SUCCESS;
}

// The width written depends on the attribute: ub4 for the column count, ub2 for type and size. The
// name is a pointer into the Param, valid until OCIDescriptorFree.
sword OCIAttrGet(const void* target, ub4 type, void* value, ub4* size, ub4 attr, OCIError* errhp) {
  auto* e = reinterpret_cast<Err*>(errhp);
  if (type == OCI_HTYPE_STMT && attr == OCI_ATTR_PARAM_COUNT) {
    *static_cast<ub4*>(value) = static_cast<ub4>(static_cast<const Stmt*>(target)->cols.size());
    return OCI_SUCCESS;
  }
  if (type == OCI_DTYPE_PARAM) {
    const auto* p = static_cast<const Param*>(target);
    switch (attr) {
      case OCI_ATTR_NAME:
        *static_cast<const OraText**>(value) = reinterpret_cast<const OraText*>(p->col.name.data());
        if (size) *size = static_cast<ub4>(p->col.name.size());
        return OCI_SUCCESS;
      case OCI_ATTR_DATA_TYPE: *static_cast<ub2*>(value) = p->col.type; return OCI_SUCCESS;
      case OCI_ATTR_DATA_SIZE: *static_cast<ub2*>(value) = p->col.size; return OCI_SUCCESS;
      default: break;
    }
  }
  return fail(e, 24315, "illegal attribute type");
}

sword OCIAttrSet(void* target, ub4 type, void*, ub4, ub4 attr, OCIError* errhp) {
  // These attributes are accepted once OCISessionPoolCreate has succeeded; set earlier, they fail.
  // The value passed is ignored.
  if (type == OCI_HTYPE_SPOOL && static_cast<Pool*>(target)->created &&
      (attr == OCI_ATTR_SPOOL_TIMEOUT || attr == OCI_ATTR_SPOOL_GETMODE ||
       attr == OCI_ATTR_SPOOL_MAX_LIFETIME_SESSION || attr == OCI_ATTR_SPOOL_WAIT_TIMEOUT))
    return OCI_SUCCESS;
  return fail(reinterpret_cast<Err*>(errhp), 24315, "illegal attribute type");
}

sword OCISessionPoolCreate(OCIEnv* env, OCIError* errhp, OCISPool* spool, OraText** name, ub4* name_len,
                           const OraText* conn, ub4 conn_len, ub4 min, ub4 max, ub4 incr, OraText* user, ub4 user_len,
                           OraText* password, ub4 password_len, ub4) {
  auto* e = reinterpret_cast<Err*>(errhp);
  auto* p = reinterpret_cast<Pool*>(spool);
  if (!env || !e || !p) return OCI_INVALID_HANDLE;
  const std::string c(reinterpret_cast<const char*>(conn), conn_len);
  // The slash is searched from index 2 to skip the leading pair: "//h:1/s" passes, "//h:1" and
  // "h:1/s" do not. This comes before the login check, so a bad address is reported first.
  if (c.rfind("//", 0) != 0 || c.find(':') == std::string::npos || c.find('/', 2) == std::string::npos)
    return fail(e, 12154, "TNS:could not resolve the connect identifier specified");
  if (min > max || incr == 0) return fail(e, 24413, "Invalid number of sessions specified");
  if (std::string(reinterpret_cast<const char*>(user), user_len) != "scott" ||
      std::string(reinterpret_cast<const char*>(password), password_len) != "tiger")
    return fail(e, 1017, "invalid username/password; logon denied");
  p->created = true;
  *name = reinterpret_cast<OraText*>(p->name.data());
  *name_len = static_cast<ub4>(p->name.size());
  return OCI_SUCCESS;
}

// Marks the pool as gone but keeps its memory, which OCIHandleFree releases. A second destroy
// returns OCI_INVALID_HANDLE.
sword OCISessionPoolDestroy(OCISPool* spool, OCIError*, ub4) {
  auto* p = reinterpret_cast<Pool*>(spool);
  if (!p || !p->created) return OCI_INVALID_HANDLE;
  p->created = false;
  return OCI_SUCCESS;
}

// Sessions are not counted, so the pool's maximum is never reached here and a call does not wait.
sword OCISessionGet(OCIEnv* env, OCIError* errhp, OCISvcCtx** svc, OCIAuthInfo*, OraText* pool, ub4 pool_len,
                    const OraText*, ub4, OraText**, ub4*, boolean* found, ub4 mode) {
  auto* e = reinterpret_cast<Err*>(errhp);
  if (!env || !e) return OCI_INVALID_HANDLE;
  if (!(mode & OCI_SESSGET_SPOOL) || std::string(reinterpret_cast<const char*>(pool), pool_len) != "kvfakepool")
    return fail(e, 24404, "connection pool does not exist");
  *svc = reinterpret_cast<OCISvcCtx*>(new Svc());
  if (found) *found = 0;
  return OCI_SUCCESS;
}

sword OCISessionRelease(OCISvcCtx* svc, OCIError*, OraText*, ub4, ub4) {
  if (!svc) return OCI_INVALID_HANDLE;
  delete reinterpret_cast<Svc*>(svc);
  return OCI_SUCCESS;
}

sword OCIPing(OCISvcCtx* svc, OCIError*, ub4) { return svc ? OCI_SUCCESS : OCI_INVALID_HANDLE; }

// Copies the text without looking at it; errors in the SQL appear at execution.
sword OCIStmtPrepare2(OCISvcCtx* svc, OCIStmt** stmt, OCIError* errhp, const OraText* text, ub4 len, const OraText*,
                      ub4, ub4 language, ub4) {
  if (!svc || !errhp) return OCI_INVALID_HANDLE;
  if (language != OCI_NTV_SYNTAX) return fail(reinterpret_cast<Err*>(errhp), 1, "unsupported syntax");
  auto* s = new Stmt();
  s->sql.assign(reinterpret_cast<const char*>(text), len);
  *stmt = reinterpret_cast<OCIStmt*>(s);
  return OCI_SUCCESS;
}

sword OCIStmtRelease(OCIStmt* stmt, OCIError*, const OraText*, ub4, ub4) {
  if (!stmt) return OCI_INVALID_HANDLE;
  delete reinterpret_cast<Stmt*>(stmt);
  return OCI_SUCCESS;
}

// Fetches nothing itself, whatever row count is passed; the first row comes with the first
// OCIStmtFetch2.
sword OCIStmtExecute(OCISvcCtx* svc, OCIStmt* stmt, OCIError* errhp, ub4, ub4, const OCISnapshot*, OCISnapshot*, ub4) {
  if (!svc || !stmt || !errhp) return OCI_INVALID_HANDLE;
  return run(reinterpret_cast<Stmt*>(stmt), reinterpret_cast<Svc*>(svc), reinterpret_cast<Err*>(errhp));
}

sword OCIParamGet(const void* h, ub4 type, OCIError* errhp, void** param, ub4 pos) {
  if (!h || type != OCI_HTYPE_STMT) return OCI_INVALID_HANDLE;
  const auto* s = static_cast<const Stmt*>(h);
  // Positions start at 1. Before execution there are no columns, so each position fails.
  if (pos < 1 || pos > s->cols.size())
    return fail(reinterpret_cast<Err*>(errhp), 24334, "no descriptor for this position");
  *param = new Param{s->cols[pos - 1]};
  return OCI_SUCCESS;
}

sword OCIDefineByPos(OCIStmt* stmt, OCIDefine** def, OCIError* errhp, ub4 pos, void* value, sb4 size, ub2 type,
                     void* ind, ub2* len, ub2*, ub4) {
  auto* s = reinterpret_cast<Stmt*>(stmt);
  if (!s) return OCI_INVALID_HANDLE;
  if (pos < 1 || pos > s->cols.size()) return fail(reinterpret_cast<Err*>(errhp), 1007, "variable not in select list");
  if (type != SQLT_STR && type != SQLT_BIN) return fail(reinterpret_cast<Err*>(errhp), 932, "inconsistent datatypes");
  // Sized once for all columns, so the addresses returned through def stay valid while further
  // columns are defined. Columns skipped by the caller keep a null value.
  if (s->defines.size() < s->cols.size()) s->defines.resize(s->cols.size());
  s->defines[pos - 1] = {value, size, type, static_cast<sb2*>(ind), len};
  *def = reinterpret_cast<OCIDefine*>(&s->defines[pos - 1]);
  return OCI_SUCCESS;
}

sword OCIStmtFetch2(OCIStmt* stmt, OCIError*, ub4 nrows, ub2, sb4, ub4) {
  auto* s = reinterpret_cast<Stmt*>(stmt);
  if (!s || nrows != 1) return OCI_INVALID_HANDLE;
  if (s->next >= s->rows.size()) return OCI_NO_DATA;
  const auto& row = s->rows[s->next++];
  for (std::size_t i = 0; i < s->defines.size() && i < row.size(); ++i) {
    const auto& d = s->defines[i];
    if (!d.value) continue;  // not defined: not fetched
    // For a NULL the buffer and the length keep what the previous row left there, so the indicator
    // must be checked first.
    if (!row[i]) {
      if (d.ind) *d.ind = -1;
      continue;
    }
    if (d.ind) *d.ind = 0;
    const std::string& v = *row[i];
    // Text needs one byte for the terminator: the 19 characters of a DATE take a buffer of 20. A
    // longer value is cut, the call still succeeds, and the length reported is the cut one without
    // the terminator.
    const std::size_t room = static_cast<std::size_t>(d.size) - (d.type == SQLT_STR ? 1 : 0);
    const std::size_t n = std::min(v.size(), room);
    std::memcpy(d.value, v.data(), n);
    if (d.type == SQLT_STR) static_cast<char*>(d.value)[n] = 0;
    if (d.len) *d.len = static_cast<ub2>(n);
  }
  return OCI_SUCCESS;
}

}  // extern "C"
