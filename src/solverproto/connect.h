// The solver's side of a conversation over TCP (the "--connect HOST:PORT" option, see
// vocabulary.h), shared by the bundled solver and the fake.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace orvane::solverproto {

// Connects to HOST:PORT (a numeric address; IPv6 in brackets), presents the ticket from the environment
// variable kEnvTicket (which leaves the environment, so that nothing the solver starts inherits
// it), and puts the connection in place of standard input and output.
Result<void> ConnectBack(const std::string& where);

// Takes "--connect HOST:PORT" out of a solver's arguments: its value, empty when absent.
std::string TakeConnectOption(std::vector<std::string>& args);

}  // namespace orvane::solverproto
