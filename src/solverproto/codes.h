// The response and termination codes of a job: the solver sends them in the "res" and "trm"
// header lines and stores them in solutions; the server records them as text, adding its own
// for runs that ended without the solver's final answer. docs/formats.md lists their meaning.
//
//   #include "solverproto/codes.h"
//   if (response == orvane::solverproto::kResOk) ...
#pragma once

namespace orvane::solverproto {

// Response codes sent by the solver: did the request succeed, and if not, why.
inline constexpr char kResOk[] = "ZVX_RES_OK";
inline constexpr char kResErrFormat[] = "ZVX_RES_ERR_FORMAT";          // unsupported content type
inline constexpr char kResErrRead[] = "ZVX_RES_ERR_READ";              // malformed problem data
inline constexpr char kResErrDecompress[] = "ZVX_RES_ERR_DECOMPRESS";  // damaged gzip/zstd data
inline constexpr char kResErrLimitSize[] = "ZVX_RES_ERR_LIMIT_SIZE";   // beyond --limit-size
inline constexpr char kResErrLimitItems[] = "ZVX_RES_ERR_LIMIT_ITEMS";
inline constexpr char kResErrLimitNonzeros[] = "ZVX_RES_ERR_LIMIT_NONZEROS";
inline constexpr char kResErrProtocol[] = "ZVX_RES_ERR_PROTOCOL";  // message out of order
inline constexpr char kResErrSolver[] = "ZVX_RES_ERR_SOLVER";      // the solver library failed
// Failures without a better code; the solver and the server both use it.
inline constexpr char kResErrUnknown[] = "ZVX_RES_ERR_UNKNOWN";

// Response codes that only the server records, for a job that ended without the solver's
// final answer.
inline constexpr char kResErrSolverProcess[] = "ZVX_RES_ERR_SOLVER_PROCESS";
inline constexpr char kResErrServerIo[] = "ZVX_RES_ERR_SERVER_IO";
inline constexpr char kResErrServerStopped[] = "ZVX_RES_ERR_SERVER_STOPPED";
inline constexpr char kResErrServerHardTimeout[] = "ZVX_RES_ERR_SERVER_HARD_TIMEOUT";

// Termination codes: why the solver stopped. kResOk means it ran to its natural end (the
// solution status then says optimal, infeasible or unbounded).
inline constexpr char kTrmStopped[] = "ZVX_RES_TRM_STOPPED";  // "stop" message received
inline constexpr char kTrmMaxTime[] = "ZVX_RES_TRM_MAX_TIME";
inline constexpr char kTrmMaxCpuTime[] = "ZVX_RES_TRM_MAX_CPU_TIME";
inline constexpr char kTrmMaxMemory[] = "ZVX_RES_TRM_MAX_MEMORY";
inline constexpr char kTrmNumerical[] = "ZVX_RES_TRM_NUMERICAL";  // gave up on numerical trouble

// Every response code above, and every termination code (kResOk among them): the fixed sets
// that may label counts of outcomes.
inline constexpr const char* kResponseCodes[] = {kResOk,
                                                 kResErrFormat,
                                                 kResErrRead,
                                                 kResErrDecompress,
                                                 kResErrLimitSize,
                                                 kResErrLimitItems,
                                                 kResErrLimitNonzeros,
                                                 kResErrProtocol,
                                                 kResErrSolver,
                                                 kResErrUnknown,
                                                 kResErrSolverProcess,
                                                 kResErrServerIo,
                                                 kResErrServerStopped,
                                                 kResErrServerHardTimeout};
inline constexpr const char* kTerminationCodes[] = {kResOk,         kTrmStopped,   kTrmMaxTime,
                                                    kTrmMaxCpuTime, kTrmMaxMemory, kTrmNumerical};

}  // namespace orvane::solverproto
