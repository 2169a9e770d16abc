// Placeholder until the PromQL parser is available: filters cannot be merged yet.
#include "prometheus/models/filters.h"

namespace tarnix::prometheus::models {

base::Result<std::string> ApplyFiltersAndGroupBy(std::string_view, const std::vector<ScopeFilter>&,
                                                 const std::vector<ScopeFilter>&,
                                                 const std::vector<std::string>&) {
  return errors::New("ad-hoc filters, scopes and group-by keys are not supported yet");
}

}  // namespace tarnix::prometheus::models
