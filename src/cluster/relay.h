// Relaying a job's request to the node that stores the job, with the response (status,
// headers, body) passed back as it arrives, so that a streamed solve streams through.
#pragma once

#include <string_view>

#include "cluster/node.h"
#include "http/http.h"

namespace orvane::models {
struct Job;
}

namespace orvane::cluster {

class Relay {
 public:
  // db and options must outlive the relay.
  Relay(database::Connection& db, const NodeOptions& options) : db_(db), options_(options) {}

  const NodeOptions& options() const { return options_; }
  database::Connection& db() const { return db_; }

  // For a job of another node, answers the request by relaying it to that node and returns
  // true; the caller then does nothing more. False for this node's jobs, for requests that
  // another node relayed here, and for finished jobs of a lost node, which this node answers
  // from the database. body: the request body that the caller has already read (the client's
  // unread body is not relayed). The relay goes only to the URL that the owner registered;
  // when the owner is silent or cannot be reached the answer is 503 with Retry-After, and the
  // request is never tried twice.
  bool Forward(http::Context& c, const models::Job& job, std::string_view body = {}) const;

 private:
  database::Connection& db_;
  const NodeOptions& options_;
};

}  // namespace orvane::cluster
