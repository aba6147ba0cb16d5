// Job look-ups by number and state.
#pragma once

#include <cstdint>

#include "database/models/job_model.h"

namespace orvane::taskman {

inline models::JobQueryAttributes JobWithID(std::uint64_t id) {
  models::JobQueryAttributes q;
  q.ID = id;
  // Marks the one field filled in here; the bits and the assigned fields have to change together.
  q.AttrBits = models::JobQueryAttrID;
  return q;
}

inline models::JobQueryAttributes JobInState(models::JobState state) {
  models::JobQueryAttributes q;
  q.State = state;
  q.AttrBits = models::JobQueryAttrState;
  return q;
}

inline models::JobQueryAttributes JobWithIDInState(std::uint64_t id, models::JobState state) {
  models::JobQueryAttributes q = JobWithID(id);
  q.State = state;
  // Adds to the bit that JobWithID set; a plain assignment would leave just the state marked.
  q.AttrBits |= models::JobQueryAttrState;
  return q;
}

}  // namespace orvane::taskman
