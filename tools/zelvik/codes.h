// Response and termination code names sent in the "res" and "trm" header lines and stored in
// solutions. They are defined once, with the server's own, in solverproto/codes.h (their meaning
// is listed in docs/formats.md); the solver's code names them without the namespace.
#pragma once

#include "solverproto/codes.h"

namespace orvane::zelvik {

using solverproto::kResErrDecompress;
using solverproto::kResErrFormat;
using solverproto::kResErrLimitItems;
using solverproto::kResErrLimitNonzeros;
using solverproto::kResErrLimitSize;
using solverproto::kResErrProtocol;
using solverproto::kResErrRead;
using solverproto::kResErrSolver;
using solverproto::kResErrUnknown;
using solverproto::kResOk;
using solverproto::kTrmMaxCpuTime;
using solverproto::kTrmMaxMemory;
using solverproto::kTrmMaxTime;
using solverproto::kTrmNumerical;
using solverproto::kTrmStopped;

}  // namespace orvane::zelvik
