/*
 * Supplies compile-time signatures and constants for a library that is found at run time, so
 * including it adds no link dependency on the Oracle client. Calls go through an Api whose
 * pointers must be filled first. EnvCreate and HandleAlloc yield the handles, SessionPoolCreate
 * fills a pool, and SessionGet borrows a session from it. On that session a statement is prepared,
 * executed, described with ParamGet and AttrGet, bound to buffers with DefineByPos and fetched,
 * and things are given back in reverse order. The compiler can't check these signatures against
 * the library: a wrong width or argument order still builds and then corrupts the call.
 */
#pragma once
// Our own declarations of the part of the Oracle client library's C interface (OCI) that the connector
// uses: opaque handle types, the scalar types of its signatures, the constants and one function pointer per
// call, resolved with dlsym from the library loaded at run time. Nothing here comes from the client's own
// headers; the names and values are those of the interface's reference documentation.

#include <cstddef>
#include <cstdint>

namespace oracle_source::oci {

using sword = int;
using sb4 = std::int32_t;
using ub4 = std::uint32_t;
using sb2 = std::int16_t;
using ub2 = std::uint16_t;
using ub1 = std::uint8_t;
using OraText = unsigned char;
using boolean = int;

// Opaque handles.
struct OCIEnv;
// Calls leave their diagnostics here for ErrorGet, and a later failing call overwrites them, so
// read the text before making another call and don't share one between threads working at the same
// time.
struct OCIError;
struct OCISvcCtx;
// Obtained from StmtPrepare2, so it goes back through StmtRelease and not HandleFree.
struct OCIStmt;
struct OCIDefine;
struct OCISPool;
struct OCIAuthInfo;
struct OCISnapshot;
// A descriptor, not a handle: what ParamGet returns is freed with DescriptorFree and
// OCI_DTYPE_PARAM.
struct OCIParam;

// Return codes.
inline constexpr sword OCI_SUCCESS = 0;
// The call did its work and left a diagnostic as well, so a plain test against OCI_SUCCESS would
// take it for a failure.
inline constexpr sword OCI_SUCCESS_WITH_INFO = 1;
// Positive, unlike the errors: a fetch reports the end of the rows with it, and an array fetch may
// still have delivered a last, partly filled batch.
inline constexpr sword OCI_NO_DATA = 100;
inline constexpr sword OCI_ERROR = -1;
inline constexpr sword OCI_INVALID_HANDLE = -2;

// Modes.
inline constexpr ub4 OCI_DEFAULT = 0x00000000;
// Mode values have a meaning just for the call they belong to: 1 is OCI_THREADED for EnvCreate,
// OCI_SESSGET_SPOOL for SessionGet and OCI_SPD_FORCE for SessionPoolDestroy, so the compiler won't
// notice a mix-up.
inline constexpr ub4 OCI_THREADED = 0x00000001;
// Sessions of such a pool share the user and password given to SessionPoolCreate.
inline constexpr ub4 OCI_SPC_HOMOGENEOUS = 0x00000002;
inline constexpr ub4 OCI_SESSGET_SPOOL = 0x00000001;
inline constexpr ub4 OCI_SPD_FORCE = 0x00000001;
inline constexpr ub4 OCI_NTV_SYNTAX = 1;
inline constexpr ub2 OCI_FETCH_NEXT = 0x00000002;

// Handle and descriptor types.
inline constexpr ub4 OCI_HTYPE_ENV = 1;
inline constexpr ub4 OCI_HTYPE_ERROR = 2;
inline constexpr ub4 OCI_HTYPE_SVCCTX = 3;
inline constexpr ub4 OCI_HTYPE_STMT = 4;
inline constexpr ub4 OCI_HTYPE_AUTHINFO = 9;
inline constexpr ub4 OCI_HTYPE_SPOOL = 27;
inline constexpr ub4 OCI_DTYPE_PARAM = 53;

// Attributes.
inline constexpr ub4 OCI_ATTR_DATA_SIZE = 1;
// AttrGet writes through an untyped pointer, so the variable must have the attribute's own width:
// ub2 for this one, ub4 for OCI_ATTR_PARAM_COUNT, and a text pointer plus a length through sizep
// for OCI_ATTR_NAME.
inline constexpr ub4 OCI_ATTR_DATA_TYPE = 2;
inline constexpr ub4 OCI_ATTR_NAME = 4;
inline constexpr ub4 OCI_ATTR_PARAM_COUNT = 18;
// In seconds, as is the maximum session lifetime: five minutes is 300.
inline constexpr ub4 OCI_ATTR_SPOOL_TIMEOUT = 308;
inline constexpr ub4 OCI_ATTR_SPOOL_GETMODE = 309;
inline constexpr ub4 OCI_ATTR_SPOOL_MAX_LIFETIME_SESSION = 490;
// In milliseconds, unlike the two timeouts above: 30 seconds is 30000. It takes effect with the
// get mode OCI_SPOOL_ATTRVAL_TIMEDWAIT.
inline constexpr ub4 OCI_ATTR_SPOOL_WAIT_TIMEOUT = 506;
// One byte wide because AttrSet reads the get mode through a pointer to ub1.
inline constexpr ub1 OCI_SPOOL_ATTRVAL_TIMEDWAIT = 3;

// External data types (the column types the server describes and the buffer types the connector asks for).
inline constexpr ub2 SQLT_CHR = 1;
inline constexpr ub2 SQLT_NUM = 2;
inline constexpr ub2 SQLT_STR = 5;
inline constexpr ub2 SQLT_LNG = 8;
inline constexpr ub2 SQLT_DAT = 12;
inline constexpr ub2 SQLT_BIN = 23;
inline constexpr ub2 SQLT_LBI = 24;
inline constexpr ub2 SQLT_AFC = 96;
inline constexpr ub2 SQLT_IBFLOAT = 100;
inline constexpr ub2 SQLT_IBDOUBLE = 101;
inline constexpr ub2 SQLT_RDD = 104;
inline constexpr ub2 SQLT_NTY = 108;
inline constexpr ub2 SQLT_CLOB = 112;
inline constexpr ub2 SQLT_BLOB = 113;
inline constexpr ub2 SQLT_BFILEE = 114;
inline constexpr ub2 SQLT_TIMESTAMP = 187;
inline constexpr ub2 SQLT_TIMESTAMP_TZ = 188;
inline constexpr ub2 SQLT_INTERVAL_YM = 189;
inline constexpr ub2 SQLT_INTERVAL_DS = 190;
// Stands apart from the other timestamps: a range test from 187 to 232 would also catch the
// intervals 189 and 190.
inline constexpr ub2 SQLT_TIMESTAMP_LTZ = 232;

// The calls, as the library exports them.
extern "C" {
using OCIEnvCreateFn = sword (*)(OCIEnv** envp, ub4 mode, void* ctxp, void* (*malocfp)(void*, size_t),
                                 void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*),
                                 size_t xtramem_sz, void** usrmempp);
using OCIHandleAllocFn = sword (*)(const void* parenth, void** hndlpp, ub4 type, size_t xtramem_sz, void** usrmempp);
using OCIHandleFreeFn = sword (*)(void* hndlp, ub4 type);
using OCIDescriptorFreeFn = sword (*)(void* descp, ub4 type);
using OCIErrorGetFn = sword (*)(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp, ub4 bufsiz,
                                ub4 type);
using OCIAttrGetFn = sword (*)(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep, ub4 attrtype,
                               OCIError* errhp);
using OCIAttrSetFn = sword (*)(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype,
                               OCIError* errhp);
using OCISessionPoolCreateFn = sword (*)(OCIEnv* envhp, OCIError* errhp, OCISPool* spoolhp, OraText** poolName,
                                         ub4* poolNameLen, const OraText* connStr, ub4 connStrLen, ub4 sessMin,
                                         ub4 sessMax, ub4 sessIncr, OraText* userid, ub4 useridLen, OraText* password,
                                         ub4 passwordLen, ub4 mode);
using OCISessionPoolDestroyFn = sword (*)(OCISPool* spoolhp, OCIError* errhp, ub4 mode);
using OCISessionGetFn = sword (*)(OCIEnv* envhp, OCIError* errhp, OCISvcCtx** svchp, OCIAuthInfo* authhp,
                                  OraText* poolName, ub4 poolName_len, const OraText* tagInfo, ub4 tagInfo_len,
                                  OraText** retTagInfo, ub4* retTagInfo_len, boolean* found, ub4 mode);
using OCISessionReleaseFn = sword (*)(OCISvcCtx* svchp, OCIError* errhp, OraText* tag, ub4 tag_len, ub4 mode);
using OCIPingFn = sword (*)(OCISvcCtx* svchp, OCIError* errhp, ub4 mode);
using OCIStmtPrepare2Fn = sword (*)(OCISvcCtx* svchp, OCIStmt** stmthp, OCIError* errhp, const OraText* stmttext,
                                    ub4 stmt_len, const OraText* key, ub4 keylen, ub4 language, ub4 mode);
using OCIStmtReleaseFn = sword (*)(OCIStmt* stmthp, OCIError* errhp, const OraText* key, ub4 keylen, ub4 mode);
using OCIStmtExecuteFn = sword (*)(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters, ub4 rowoff,
                                   const OCISnapshot* snap_in, OCISnapshot* snap_out, ub4 mode);
using OCIStmtFetch2Fn = sword (*)(OCIStmt* stmthp, OCIError* errhp, ub4 nrows, ub2 orientation, sb4 scrollOffset,
                                  ub4 mode);
using OCIParamGetFn = sword (*)(const void* hndlp, ub4 htype, OCIError* errhp, void** parmdpp, ub4 pos);
using OCIDefineByPosFn = sword (*)(OCIStmt* stmtp, OCIDefine** defnpp, OCIError* errhp, ub4 position, void* valuep,
                                   sb4 value_sz, ub2 dty, void* indp, ub2* rlenp, ub2* rcodep, ub4 mode);
}

// The calls of the loaded library.
struct Api {
  // Null until resolved, so a symbol that was not found can be told apart before it is called.
  OCIEnvCreateFn EnvCreate = nullptr;
  OCIHandleAllocFn HandleAlloc = nullptr;
  OCIHandleFreeFn HandleFree = nullptr;
  OCIDescriptorFreeFn DescriptorFree = nullptr;
  OCIErrorGetFn ErrorGet = nullptr;
  OCIAttrGetFn AttrGet = nullptr;
  OCIAttrSetFn AttrSet = nullptr;
  OCISessionPoolCreateFn SessionPoolCreate = nullptr;
  OCISessionPoolDestroyFn SessionPoolDestroy = nullptr;
  OCISessionGetFn SessionGet = nullptr;
  OCISessionReleaseFn SessionRelease = nullptr;
  OCIPingFn Ping = nullptr;
  OCIStmtPrepare2Fn StmtPrepare2 = nullptr;
  OCIStmtReleaseFn StmtRelease = nullptr;
  OCIStmtExecuteFn StmtExecute = nullptr;
  OCIStmtFetch2Fn StmtFetch2 = nullptr;
  OCIParamGetFn ParamGet = nullptr;
  // The library keeps the value, indicator and length pointers and writes through them at each
  // fetch, so the buffers must stay in place until fetching ends. Positions count from 1.
  OCIDefineByPosFn DefineByPos = nullptr;
};

}  // namespace oracle_source::oci
