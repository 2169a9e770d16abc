/*
 * Runs the queries of a host request against a Prometheus server and gathers the answers by refId.
 * Execute spreads the queries over RunJobs; for each one HandleQuery parses it and Fetch starts up
 * to three sub-requests in parallel. Each reply normally passes through ParseResponse, which
 * converts the body, annotates the frames and closes the body, and Fetch merges the parts into one
 * response. The executor's members are only read during a call; the mutable results live in local
 * variables guarded by local mutexes, and all threads are joined before those variables go away.
 */
#include "prometheus/querydata/querydata.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/net_error.h"
#include "config/error_source.h"
#include "prometheus/client/utils.h"
#include "prometheus/converter/converter.h"
#include "prometheus/exemplar/process.h"
#include "prometheus/models/options.h"
#include "prometheus/querydata/naming.h"
#include "prometheus/querydata/runner.h"
#include "tracing/setup.h"

namespace tarnix::prometheus::querydata {

namespace {

using backend::DataResponse;

// InstantQuery treats a query with this refId specially: a status other than 200 becomes its error
// without the body being decoded.
constexpr std::string_view kHealthCheckRefId = "__healthcheck__";

// Replies whose body is decoded as a Prometheus JSON envelope.
bool IsDecodedStatus(int code) {
  // Prometheus also sends its JSON envelope with 400, 422 and 503, so the converter can extract
  // the server's own error message from them.
  return (code >= 200 && code <= 299) || code == 400 || code == 422 || code == 503;
}

// The error source that a failed sub-request's status implies: the statuses that mean the
// plugin sent something the server could not take are the plugin's; everything else, also no
// status at all, lies downstream.
config::ErrorSource SourceFromStatus(int code) {
  switch (code) {
    case 405:
    case 406:
    case 412:
    case 413:
    case 414:
    case 416:
    case 417:
    case 426:
    case 431:
    case 501:
      return config::kErrorSourcePlugin;
    default:
      return config::kErrorSourceDownstream;
  }
}

// Merges a sub-request's result `r` into the query's result `d`.
void AddDataResponse(DataResponse& r, DataResponse& d) {
  // The first error is kept as it is and a later one is appended to its text, so "a" followed by
  // "b" reads "a b". Status and error source are overwritten by each failure, so they belong to
  // the sub-request merged last, and that order depends on which finishes first. Frames are added
  // even when the sub-request failed.
  if (!r.error.ok()) {
    if (d.error.ok()) {
      d.error = r.error;
    } else {
      d.error = errors::Errorf("%v %w", d.error.Message(), r.error);
    }
    d.error_source = SourceFromStatus(r.status.code());
    d.status = r.status;
  }
  for (auto& f : r.frames) d.frames.push_back(std::move(f));
}

// Reads at most `limit` bytes of the body (less at its end or on a read error).
std::string ReadPrefix(httpclient::Body& body, size_t limit) {
  std::string out(limit, '\0');
  size_t n = 0;
  while (n < limit) {
    httpclient::ReadResult r = body.Read(out.data() + n, limit - n);
    // Bytes are counted before the error is checked, so data delivered together with an error or
    // the end of the body is kept.
    n += r.n;
    if (!r.err.ok() || r.n == 0) break;
  }
  out.resize(n);
  return out;
}

// Builds the result of a request that brought no reply. Instant and range queries ask for the 502
// status because AddDataResponse derives the error source from it, which gives downstream;
// exemplar queries do without, as Fetch ignores their status.
DataResponse SendFailure(const base::Error& err, bool with_status) {
  DataResponse r;
  r.error = err;
  if (with_status) r.status = config::kStatusBadGateway;
  if (config::IsDownstreamHTTPError(err)) r.error_source = config::kErrorSourceDownstream;
  return r;
}

}  // namespace

// A null logger is replaced by the default one, since the methods use `log_` unchecked. `client`
// has no such fallback and must not be null.
QueryData::QueryData(client::ClientConstSharedPtr client, config::FeatureToggles feature_toggles,
                     int64_t id, std::string url, std::string time_interval,
                     log::LoggerSharedPtr logger)
    : interval_calculator_(models::NewIntervalCalculator()),
      tracer_(tracing::DefaultTracer()),
      client_(std::move(client)),
      log_(logger ? std::move(logger) : log::DefaultLogger()),
      id_(id),
      url_(std::move(url)),
      time_interval_(std::move(time_interval)),
      feature_toggles_(std::move(feature_toggles)) {}

base::Result<std::shared_ptr<QueryData>> QueryData::New(
    httpclient::ClientSharedPtr http_client, config::FeatureToggles feature_toggles,
    const config::DataSourceInstanceSettings& settings, log::LoggerSharedPtr logger) {
  // The options come first, so a data source with invalid options fails before a client is built.
  // Their time interval is kept as text and handed to models::Parse with each query as the scrape
  // interval.
  auto opts = models::ParsePromOptions(settings);
  if (!opts.ok()) return opts.error();
  auto c = std::make_shared<const client::Client>(std::move(http_client), opts->http_method,
                                                  settings.url, opts->query_timeout);
  return std::make_shared<QueryData>(std::move(c), std::move(feature_toggles), settings.id,
                                     settings.url, opts->time_interval, std::move(logger));
}

backend::QueryDataResponse QueryData::Execute(const base::Context& ctx,
                                              const backend::QueryDataRequest& req) const {
  auto it = req.headers.find("FromAlert");
  // Only the exact value "true" marks an alerting request; a missing header or another value
  // counts as false.
  const bool from_alert = it != req.headers.end() && it->second == "true";
  log::LoggerSharedPtr logger = log_->FromContext(ctx);
  logger->Debug("Begin query execution", "fromAlert", from_alert);

  backend::QueryDataResponse result;
  std::mutex mu;  // guards result.responses

  int64_t limit = kDefaultConcurrentQueryCount;
  auto count = req.plugin_context.orvella_config.ConcurrentQueryCount();
  // When the count cannot be read, the default of 10 stays and the cause is logged at debug level
  // only. A configured count of zero or less makes RunJobs start all queries at once.
  if (count.ok()) {
    limit = *count;
  } else {
    logger->Debug(base::Sprintf("Concurrent Query Count read/parse error: %v", count.error()),
                  "prometheusRunQueriesInParallel");
  }

  // Jobs never fail: a query's failure is its own DataResponse.
  (void)RunJobs(ctx, req.queries.size(), limit,
                [&](const base::Context& job_ctx, size_t i) -> base::Error {
                  const backend::DataQuery& q = req.queries[i];
                  DataResponse r = HandleQuery(job_ctx, q, from_alert);
                  // The lock covers just the store, so queries do not wait for each other's
                  // requests. If two queries share a refId, the one that finishes last replaces
                  // the other's response.
                  std::lock_guard<std::mutex> lock(mu);
                  result.responses[q.ref_id] = std::move(r);
                  return {};
                });
  return result;
}

// A query that fails to parse sends nothing and returns only its error. The span must stay open
// until Parse has set its attributes and Fetch has finished its child spans.
DataResponse QueryData::HandleQuery(const base::Context& ctx, const backend::DataQuery& query,
                                    bool from_alert) const {
  auto [span_ctx, end_span] = client::StartTrace(ctx, tracer_, "datasource.prometheus");
  tracing::SpanSharedPtr span = tracing::SpanFromContext(span_ctx);
  log::LoggerSharedPtr logger = log_->FromContext(ctx);
  auto q = models::Parse(span_ctx, *span, query, time_interval_, *interval_calculator_, *logger,
                         from_alert);
  DataResponse r;
  if (!q.ok()) {
    r.error = q.error();
  } else {
    r = Fetch(span_ctx, *q);
  }
  end_span();
  return r;
}

// Collects one task per requested kind and runs them in parallel. A query with no kind set has no
// tasks and returns an empty response.
DataResponse QueryData::Fetch(const base::Context& ctx, const models::Query& q) const {
  log::LoggerSharedPtr logger = log_->FromContext(ctx);
  models::StepTimeRange tr = q.TimeRange();
  logger->Debug("Sending query", "start", tr.start, "end", tr.end, "step", tr.step, "query",
                q.expr);

  DataResponse d;
  std::mutex mu;  // guards d

  std::vector<std::function<void()>> tasks;
  if (q.instant_query) {
    tasks.emplace_back([&] {
      DataResponse r = InstantQuery(ctx, q);
      std::lock_guard<std::mutex> lock(mu);
      AddDataResponse(r, d);
    });
  }
  if (q.range_query) {
    tasks.emplace_back([&] {
      DataResponse r = RangeQuery(ctx, q);
      std::lock_guard<std::mutex> lock(mu);
      AddDataResponse(r, d);
    });
  }
  if (q.exemplar_query) {
    tasks.emplace_back([&] {
      DataResponse r = ExemplarQuery(ctx, q);
      std::lock_guard<std::mutex> lock(mu);
      // An exemplar failure is logged but not merged into `d`, so it cannot turn successful
      // instant or range results into an error.
      if (!r.error.ok()) {
        logger->Error("Exemplar query failed", "query", q.expr, "err", r.error);
      }
      for (auto& f : r.frames) d.frames.push_back(std::move(f));
    });
  }
  // Every task but the last runs on a thread of its own; the last one runs here. All finish
  // before the query's result is returned.
  std::vector<std::thread> threads;
  // An exception leaving a thread's function would terminate the process, so the first one is
  // stored here and rethrown on the calling thread.
  std::exception_ptr exception;
  std::mutex ex_mu;
  // Written as `i + 1 < size` because `size - 1` would wrap around for an empty list. With three
  // tasks, two threads are started and the third task runs on the caller.
  for (size_t i = 0; i + 1 < tasks.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        tasks[i]();
      } catch (...) {
        std::lock_guard<std::mutex> lock(ex_mu);
        if (!exception) exception = std::current_exception();
      }
    });
  }
  if (!tasks.empty()) {
    try {
      tasks.back()();
    } catch (...) {
      std::lock_guard<std::mutex> lock(ex_mu);
      if (!exception) exception = std::current_exception();
    }
  }
  // Joining must precede the rethrow: the tasks refer to `d` and `mu` on this stack, and
  // destroying a joinable thread terminates the process.
  for (auto& t : threads) t.join();
  if (exception) std::rethrow_exception(exception);
  return d;
}

DataResponse QueryData::RangeQuery(const base::Context& ctx, const models::Query& q) const {
  auto res = client_->QueryRange(ctx, q);
  if (!res.ok()) return SendFailure(res.error(), true);
  return ParseResponse(ctx, q, **res, false);
}

DataResponse QueryData::InstantQuery(const base::Context& ctx, const models::Query& q) const {
  auto res = client_->QueryInstant(ctx, q);
  if (!res.ok()) return SendFailure(res.error(), true);
  httpclient::Response& reply = **res;
  if (reply.status_code != 200 && q.ref_id == kHealthCheckRefId) {
    DataResponse r;
    r.error = errors::New(reply.status);
    if (reply.body) {
      // This path skips ParseResponse, which otherwise closes the body, so it has to be closed
      // here.
      base::Error err = reply.body->Close();
      if (!err.ok()) log_->FromContext(ctx)->Warn("Failed to close response body", "error", err);
    }
    return r;
  }
  return ParseResponse(ctx, q, reply, false);
}

DataResponse QueryData::ExemplarQuery(const base::Context& ctx, const models::Query& q) const {
  auto res = client_->QueryExemplars(ctx, q);
  if (!res.ok()) return SendFailure(res.error(), false);
  return ParseResponse(ctx, q, **res, true);
}

// Converts one reply and closes its body on both branches. An error status is not a failed call
// here: it arrives as a normal reply and is sorted by its code.
DataResponse QueryData::ParseResponse(const base::Context& ctx, const models::Query& q,
                                      httpclient::Response& res, bool exemplar) const {
  auto [span_ctx, end_span] =
      client::StartTrace(ctx, tracer_, "datasource.prometheus.parseResponse");
  log::LoggerSharedPtr logger = log_->FromContext(ctx);
  if (!res.body) res.body = httpclient::StringBody("");
  DataResponse r;
  if (IsDecodedStatus(res.status_code)) {
    converter::Options copts;
    copts.buffer_size = 1024;
    r = converter::ReadPrometheusStyleResult(*res.body, copts);
    r.status = config::Status(res.status_code);
    // An empty result still gets one frame, so there is something to carry the executed query text
    // and the step. Exemplar replies stay empty.
    if (r.frames.empty() && !exemplar) r.frames.push_back(std::make_shared<data::Frame>());
    for (size_t i = 0; i < r.frames.size(); ++i) {
      if (!r.frames[i]) continue;
      data::Frame& f = *r.frames[i];
      AddMetadataToMultiFrame(q, f);
      if (i == 0) {
        f.meta->executed_query_string = ExecutedQueryString(q);
        // A null value becomes an object so that the key can be added; custom data of another
        // non-object type is left alone. A step of one minute is stored as 60000.
        if (f.meta->custom.is_null()) f.meta->custom = base::JSON::object();
        if (f.meta->custom.is_object()) {
          f.meta->custom["calculatedMinStep"] =
              std::chrono::duration_cast<std::chrono::milliseconds>(q.step).count();
        }
      }
    }
    // Runs for instant and range replies too, not only for exemplars. The response is rebuilt from
    // the frames or the error alone, so the status set above survives only when the converter
    // reported an error.
    if (r.error.ok()) {
      auto frames = exemplar::ProcessExemplars(span_ctx, q, std::move(r.frames));
      DataResponse out;
      if (frames.ok()) {
        out.frames = std::move(frames).value();
      } else {
        out.error = frames.error();
      }
      r = std::move(out);
    }
  } else {
    std::string body = ReadPrefix(*res.body, kMaxUnexpectedBodyBytes);
    logger->Error("Unexpected response received", "status", res.status_code, "body", body);
    r.error = errors::Errorf("unexpected response with status code %d: %s", res.status_code, body);
    auto frame = std::make_shared<data::Frame>();
    // The frame has no fields, so this call merely creates the meta that the next line writes to.
    AddMetadataToMultiFrame(q, *frame);
    frame->meta->executed_query_string = ExecutedQueryString(q);
    r.frames.push_back(std::move(frame));
  }
  // Closing comes after all reading, and a failure to close is only logged: the converted result
  // stays valid.
  base::Error err = res.body->Close();
  if (!err.ok()) logger->Error("Failed to close response body", "err", err);
  end_span();
  return r;
}

}  // namespace tarnix::prometheus::querydata
