// The query executor of a Prometheus data source: answers a host QueryDataRequest by running its
// queries concurrently (at most the host's configured concurrent query count at once, 10 when
// unset), and for each query its instant, range and exemplar requests concurrently; every reply
// is converted into frames, the series are named and annotated, exemplars are sampled, and one
// DataResponse per refId is returned. All work of a call finishes before Execute returns;
// cancelling the call's context stops its outgoing requests.
//
// Thread-safety: a QueryData is immutable after construction and shared by all concurrent calls
// of its data source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend/records.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "httpclient/client.h"
#include "log/log.h"
#include "prometheus/client/client.h"
#include "prometheus/models/interval.h"
#include "prometheus/models/query.h"
#include "tracing/trace.h"

namespace tarnix::prometheus::querydata {

// Queries of one request that run at once when the host configuration does not say.
inline constexpr int64_t kDefaultConcurrentQueryCount = 10;
// Bytes of an unexpected reply's body put into the query's error.
inline constexpr size_t kMaxUnexpectedBodyBytes = 1024;

class QueryData {
 public:
  // An executor for the data source `settings` sending through `http_client`. Fails with the
  // error of the data source options parser.
  static base::Result<std::shared_ptr<QueryData>> New(
      httpclient::ClientSharedPtr http_client, config::FeatureToggles feature_toggles,
      const config::DataSourceInstanceSettings& settings, log::LoggerSharedPtr logger);

  // Runs every query of the request. Failures are reported per query; queries not started when
  // the context ends get no entry.
  backend::QueryDataResponse Execute(const base::Context& ctx,
                                     const backend::QueryDataRequest& req) const;

  const client::Client& client() const { return *client_; }
  int64_t id() const { return id_; }
  const std::string& url() const { return url_; }
  const std::string& time_interval() const { return time_interval_; }

  QueryData(client::ClientConstSharedPtr client, config::FeatureToggles feature_toggles, int64_t id,
            std::string url, std::string time_interval, log::LoggerSharedPtr logger);

 private:
  // One query: parse, then fetch.
  backend::DataResponse HandleQuery(const base::Context& ctx, const backend::DataQuery& query,
                                    bool from_alert) const;
  backend::DataResponse Fetch(const base::Context& ctx, const models::Query& q) const;
  backend::DataResponse RangeQuery(const base::Context& ctx, const models::Query& q) const;
  backend::DataResponse InstantQuery(const base::Context& ctx, const models::Query& q) const;
  backend::DataResponse ExemplarQuery(const base::Context& ctx, const models::Query& q) const;
  backend::DataResponse ParseResponse(const base::Context& ctx, const models::Query& q,
                                      httpclient::Response& res, bool exemplar) const;

  std::shared_ptr<const models::IntervalCalculator> interval_calculator_;
  tracing::TracerSharedPtr tracer_;
  client::ClientConstSharedPtr client_;
  log::LoggerSharedPtr log_;
  int64_t id_ = 0;
  std::string url_;
  std::string time_interval_;
  config::FeatureToggles feature_toggles_;  // stored, not consulted
};
using QueryDataSharedPtr = std::shared_ptr<QueryData>;

}  // namespace tarnix::prometheus::querydata
