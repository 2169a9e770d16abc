/*
 * Provides two middlewares for the Prometheus client: one adds configured parameters to each
 * request's URL, the other answers POST requests locally with a 405. The parameters are worked out
 * once, when the middleware is built, and the round trippers then share them read-only, so
 * concurrent requests need no lock.
 */
#include "prometheus/client/middlewares.h"

#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "httpclient/http.h"

namespace tarnix::prometheus::client {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What the custom query parameters middleware adds to every request.
struct AddedParameters {
  httpclient::QueryValues values;
  bool query_stats = false;
};

}  // namespace

httpclient::MiddlewareConstSharedPtr CustomQueryParameters(const models::PromOptions& options,
                                                           log::LoggerSharedPtr logger) {
  // Stays null when there is nothing to add or the configured text does not parse; the middleware
  // then hands back the next round tripper unwrapped.
  std::shared_ptr<const AddedParameters> added;
  const bool active = !options.custom_query_parameters.empty() ||
                      options.max_samples_processed_warning_threshold != 0 ||
                      options.max_samples_processed_error_threshold != 0 ||
                      options.query_stats_enabled;
  if (active) {
    auto parsed = httpclient::ParseQuery(options.custom_query_parameters);
    if (!parsed.ok()) {
      if (logger) {
        logger->Error("Failed to parse custom query parameters, skipping middleware", "error",
                      parsed.error());
      }
    } else {
      auto a = std::make_shared<AddedParameters>();
      a->values = std::move(parsed).value();
      if (options.max_samples_processed_warning_threshold > 0) {
        // Set runs after the custom parameters are stored, so a positive threshold replaces a
        // custom parameter of the same name. A threshold of 0 adds nothing and leaves the custom
        // one in place.
        a->values.Set("max_samples_processed_warning_threshold",
                      base::FormatFloat(options.max_samples_processed_warning_threshold, 'f', -1));
      }
      if (options.max_samples_processed_error_threshold > 0) {
        a->values.Set("max_samples_processed_error_threshold",
                      base::FormatFloat(options.max_samples_processed_error_threshold, 'f', -1));
      }
      a->query_stats = options.query_stats_enabled;
      added = std::move(a);
    }
  }
  return httpclient::NamedMiddlewareFunc(
      std::string(kCustomQueryParametersMiddlewareName),
      [added](const httpclient::Options&, httpclient::RoundTripperSharedPtr next) {
        if (!added) return next;
        return httpclient::MakeRoundTripper(
            [added, next](httpclient::Request& req) -> base::Result<httpclient::ResponsePtr> {
              // Works on the URL whatever the method, so a POST gets these parameters in its query
              // string and its form body is untouched. Add keeps values that the request already
              // has under the same name.
              httpclient::QueryValues q = req.url.Query();
              for (const auto& [name, values] : added->values.map()) {
                for (const auto& v : values) q.Add(name, v);
              }
              // Matching the end of the path allows for a base path: "/prom/api/v1/query_range"
              // qualifies, while "/api/v1/query_exemplars" does not. Set comes after the loop, so
              // "all" replaces a custom "stats" value.
              if (added->query_stats && (EndsWith(req.url.path, "/api/v1/query") ||
                                         EndsWith(req.url.path, "/api/v1/query_range"))) {
                q.Set("stats", "all");
              }
              req.url.raw_query = q.Encode();
              return next->RoundTrip(req);
            });
      });
}

httpclient::MiddlewareConstSharedPtr ForceHttpGet() {
  return httpclient::NamedMiddlewareFunc(
      std::string(kForceHttpGetMiddlewareName),
      [](const httpclient::Options&, httpclient::RoundTripperSharedPtr next) {
        return httpclient::MakeRoundTripper(
            [next](httpclient::Request& req) -> base::Result<httpclient::ResponsePtr> {
              // The comparison is exact, and every method other than "POST" passes through
              // unchanged.
              if (req.method != "POST") return next->RoundTrip(req);
              // The next round tripper is not called, so nothing reaches the network. The caller
              // gets an ordinary response, not an error, with an empty body that it can read and
              // close as usual.
              auto res = std::make_unique<httpclient::Response>();
              res->status_code = 405;
              res->status = "405 Method Not Allowed";
              res->content_length = 0;
              res->body = httpclient::StringBody("");
              // The response holds its own copy of the request, because req is only a reference
              // that may end before the response does.
              res->request = std::make_shared<const httpclient::Request>(req);
              return httpclient::ResponsePtr(std::move(res));
            });
      });
}

}  // namespace tarnix::prometheus::client
