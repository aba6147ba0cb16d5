// Response and termination code names sent in the "res" and "trm" header lines and stored in
// solutions. The server stores them as text; their meaning is listed in docs/formats.md.
#pragma once

namespace orvane::zelvik {

// Response codes: did the request succeed, and if not, why.
inline constexpr char kResOk[] = "ZVX_RES_OK";
inline constexpr char kResErrFormat[] = "ZVX_RES_ERR_FORMAT";          // unsupported content type
inline constexpr char kResErrRead[] = "ZVX_RES_ERR_READ";              // malformed problem data
inline constexpr char kResErrDecompress[] = "ZVX_RES_ERR_DECOMPRESS";  // damaged gzip/zstd data
inline constexpr char kResErrLimitSize[] = "ZVX_RES_ERR_LIMIT_SIZE";  // beyond --limit-size
inline constexpr char kResErrLimitItems[] = "ZVX_RES_ERR_LIMIT_ITEMS";
inline constexpr char kResErrLimitNonzeros[] = "ZVX_RES_ERR_LIMIT_NONZEROS";
inline constexpr char kResErrProtocol[] = "ZVX_RES_ERR_PROTOCOL";  // message out of order
inline constexpr char kResErrSolver[] = "ZVX_RES_ERR_SOLVER";      // the solver library failed
inline constexpr char kResErrUnknown[] = "ZVX_RES_ERR_UNKNOWN";

// Termination codes: why the solver stopped. kResOk means it ran to its natural end (the
// solution status then says optimal, infeasible or unbounded).
inline constexpr char kTrmStopped[] = "ZVX_RES_TRM_STOPPED";  // "stop" message received
inline constexpr char kTrmMaxTime[] = "ZVX_RES_TRM_MAX_TIME";
inline constexpr char kTrmMaxCpuTime[] = "ZVX_RES_TRM_MAX_CPU_TIME";
inline constexpr char kTrmMaxMemory[] = "ZVX_RES_TRM_MAX_MEMORY";
inline constexpr char kTrmNumerical[] = "ZVX_RES_TRM_NUMERICAL";  // gave up on numerical trouble

}  // namespace orvane::zelvik
