// The words of the solver conversation: the solver program's options, message titles, header
// keys and the header values with a fixed meaning. The server, the bundled solver and the fake
// solver all spell them from here; docs/formats.md says what each message carries.
//
//   #include "solverproto/vocabulary.h"
//   namespace sp = orvane::solverproto;
//   if (title == sp::kTitleOk) ...
//   headers.emplace_back(sp::kKeyRes, sp::kResOk);       // codes: solverproto/codes.h
//   start += std::string(sp::kKeyStream) + ":" + sp::kStreamLog + "\n";
#pragma once

#include <cstddef>

namespace orvane::solverproto {

// The solver program's command-line options that the server passes, each followed by a whole
// number: bytes of the problem as read (after decompression), items (variables and
// constraints), nonzeros, bytes of memory, seconds of wall-clock time, seconds of CPU time.
inline constexpr char kOptLimitSize[] = "--limit-size";
inline constexpr char kOptLimitItems[] = "--limit-items";
inline constexpr char kOptLimitNonzeros[] = "--limit-nonzeros";
inline constexpr char kOptLimitMem[] = "--limit-mem";
inline constexpr char kOptLimitTime[] = "--limit-time";
inline constexpr char kOptLimitCpuTime[] = "--limit-cpu-time";
// Prints the version and exits.
inline constexpr char kOptVersion[] = "--version";
// "--connect HOST:PORT" (IPv6 hosts in brackets): instead of its standard input and output the
// solver speaks over a TCP connection to the server, which it opens by sending the ticket it
// finds in the environment variable kEnvTicket (kTicketSize bytes), before the greeting. Solver
// steps on a cluster use it: srun's own relay of the standard streams stalls small writes.
inline constexpr char kOptConnect[] = "--connect";
inline constexpr char kEnvTicket[] = "ORVANE_SOLVER_TICKET";
inline constexpr std::size_t kTicketSize = 64;

// Titles of the server's messages to the solver.
inline constexpr char kTitleData[] = "data";    // the problem file
inline constexpr char kTitleStart[] = "start";  // solve the loaded problem
inline constexpr char kTitleStop[] = "stop";    // end the running solve early

// Titles of the solver's messages. "ok" and "fail" also answer "data"; after "start" one of
// them is the final answer.
inline constexpr char kTitleOk[] = "ok";
inline constexpr char kTitleFail[] = "fail";
inline constexpr char kTitleLog[] = "log";
inline constexpr char kTitleStats[] = "stats";
inline constexpr char kTitleMsg[] = "msg";
inline constexpr char kTitleWrn[] = "wrn";
inline constexpr char kTitleErr[] = "err";
inline constexpr char kTitleCbMap[] = "cbmap";
inline constexpr char kTitleCbCode[] = "cb-code";
inline constexpr char kTitleCbInfo[] = "cb-info";
inline constexpr char kTitleCbWarn[] = "cb-warn";
inline constexpr char kTitleCbIntSol[] = "cb-intsol";

// Header keys of "data" and "start".
inline constexpr char kKeyContentType[] = "content-type";
inline constexpr char kKeyThreadLimit[] = "thread-limit";
inline constexpr char kKeyCallback[] = "callback";  // may repeat
inline constexpr char kKeyStream[] = "stream";      // may repeat
inline constexpr char kKeyWarning[] = "warning";
// Header key of "stop", and its value for a stop at the server's time limit: the solve then
// ends as its own time limit would end it (ZVX_RES_TRM_MAX_TIME). Without it: a break.
inline constexpr char kKeyReason[] = "reason";
inline constexpr char kReasonTime[] = "time";

// Values of "callback", "stream" and "warning".
inline constexpr char kCallbackStats[] = "STATS";
inline constexpr char kCallbackSimple[] = "SIMPLE";
inline constexpr char kCallbackValues[] = "VALUES";
inline constexpr char kStreamLog[] = "LOG";
inline constexpr char kStreamMsg[] = "MSG";
inline constexpr char kStreamWrn[] = "WRN";
inline constexpr char kStreamErr[] = "ERR";
inline constexpr char kWarningYes[] = "YES";

// Header keys of the final answer ("res", "trm": codes from solverproto/codes.h) and of
// "stats" (resident KiB, CPU percent over the last interval).
inline constexpr char kKeyRes[] = "res";
inline constexpr char kKeyTrm[] = "trm";
// Of a final "ok" whose solution carries a point: the solution checked against the problem, one
// line of "key=value" words (docs/formats.md). The server keeps it beside the solution.
inline constexpr char kKeyCheck[] = "check";
inline constexpr char kKeyMemUseKb[] = "memusekb";
inline constexpr char kKeyCpuLoadPct[] = "cpuloadpct";

// Header keys of the callback messages; "cbmap" uses the titles "cb-info" and "cb-intsol" as
// keys, each listing the keys that message carries.
inline constexpr char kKeyCode[] = "code";  // of "cb-code"
inline constexpr char kKeyObjective[] = "objective";
inline constexpr char kKeyTime[] = "time";
inline constexpr char kKeyNodes[] = "nodes";
inline constexpr char kKeyIterations[] = "iterations";
inline constexpr char kKeyPrimalBound[] = "primal-bound";
inline constexpr char kKeyDualBound[] = "dual-bound";

// Values of "code".
inline constexpr char kCodeSolveBegin[] = "SOLVE_BEGIN";
inline constexpr char kCodeSolveEnd[] = "SOLVE_END";

}  // namespace orvane::solverproto
