// Removal of old inactive jobs, so that the database and the task directory stay bounded.
#include <condition_variable>
#include <mutex>

#include "database/connection.h"
#include "database/models/job_model.h"
#include "logging/serverlog.h"
#include "taskman/taskman.h"
#include "utils/deadline.h"

namespace orvane::taskman {

void TaskManager::StartHouseKeeping() {
  if (housekeeper_.joinable()) return;
  housekeeper_ = std::jthread([this](std::stop_token stop) { housekeeping(stop); });
}

void TaskManager::housekeeping(std::stop_token stop) {
  using namespace std::chrono_literals;
  const Duration pause = std::max<Duration>(tasks_.HousekeepingDelay, 60s);
  // A job whose failure waits for the database still looks active to its owner.
  const Duration retry_pause = std::min<Duration>(pause, 10s);
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    HousekeepingPass();
    std::unique_lock lock(mu);
    const auto until = utils::SaturatingAdd(std::chrono::steady_clock::now(),
                                            PendingFailures() > 0 ? retry_pause : pause);
    cv.wait_until(lock, stop, until, [] { return false; });
  }
}

void TaskManager::HousekeepingPass() {
  retryFailures();
  const std::int64_t keep = tasks_.KeepJobNumLimit;
  if (keep <= 0) return;
  auto count = models::JobCount(db_);
  if (!count || *count <= keep) return;
  // Every inactive job, oldest first: there cannot be more of them than jobs in all.
  // In a cluster only this node may remove a job: the job's directory is here.
  auto inactive = models::FindInactiveJobs(db_, *count, node_);
  if (!inactive) return;
  // However fast jobs come in, a job stays for KeepJobMinAge after its last change, so that its
  // owner can still fetch the result.
  const database::Time young =
      database::Now() - std::chrono::duration_cast<database::Time::duration>(tasks_.KeepJobMinAge);
  const std::int64_t n = static_cast<std::int64_t>(inactive->size());
  for (std::int64_t i = 0; i < n - keep; ++i) {
    const models::InactiveJob& job = (*inactive)[static_cast<size_t>(i)];
    if (job.UpdatedAt > young) break;  // the rest are younger still
    const std::uint64_t id = job.ID;
    if (auto d = Delete(id); !d) {
      logging::Debugf("Housekeeping could not delete job %d: %v", id, d.error());
    }
  }
}

}  // namespace orvane::taskman
