// The endpoint label of the outgoing-request metrics, through the handler chain: a handler
// behind the default handler middlewares makes an HTTP request inside each kind of host call,
// and the request is counted under that call's endpoint.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "backend/handler_middlewares.h"
#include "backend/middleware.h"
#include "httpclient/provider.h"
#include "httpclient/test_server.h"
#include "metrics/registry.h"

namespace tarnix::httpclient {
namespace {

using testing::Reply;
using testing::ServerRequest;
using testing::TestServer;

// Answers every call by fetching `url` with a client labelled with a data source type.
class FetchingHandler : public backend::QueryDataHandler,
                        public backend::CallResourceHandler,
                        public backend::CheckHealthHandler {
 public:
  FetchingHandler(ClientSharedPtr client, std::string url)
      : client_(std::move(client)), url_(std::move(url)) {}

  base::Result<backend::QueryDataResponse> QueryData(const base::Context& ctx,
                                                     const backend::QueryDataRequest&) override {
    // A failed fetch becomes the error of the host call itself, so the test's check on the call's
    // result also covers the HTTP request behind it.
    TARNIX_RETURN_IF_ERROR(Fetch(ctx));
    return backend::QueryDataResponse();
  }
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest&,
                           backend::CallResourceResponseSender& sender) override {
    TARNIX_RETURN_IF_ERROR(Fetch(ctx));
    backend::CallResourceResponse resp;
    resp.status = 200;
    return sender.Send(resp);
  }
  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context& ctx, const backend::CheckHealthRequest&) override {
    TARNIX_RETURN_IF_ERROR(Fetch(ctx));
    backend::CheckHealthResult r;
    r.status = backend::HealthStatus::kOk;
    return r;
  }

 private:
  // Hands the context of the host call to the client unchanged. That context is what ties the
  // request to its call: a fetch made with a fresh base::Context() would be counted under the
  // empty endpoint.
  base::Error Fetch(const base::Context& ctx) {
    TARNIX_ASSIGN_OR_RETURN(ResponsePtr resp, client_->Get(ctx, url_));
    // The result is kept and examined after Close, so a read error doesn't leave the body open.
    auto body = ReadAll(*resp->body);
    resp->body->Close();
    return body.ok() ? base::Error() : body.error();
  }

  ClientSharedPtr client_;
  std::string url_;
};

// The value of plugins_datasource_request_total for the type and endpoint (-1 when absent).
double RequestCount(const std::string& type, const std::string& endpoint) {
  // Reads the default registry, not one made for the test, so the exact counts below hold as long
  // as no other test uses the same type label.
  auto families = metrics::DefaultRegistry().Gather();
  if (!families.ok()) return -1;
  for (const auto& f : *families) {
    if (f.name != "plugins_datasource_request_total") continue;
    for (const auto& m : f.metrics) {
      bool type_ok = false, endpoint_ok = false;
      // Labels may come in either order and the others are ignored. The first match is returned
      // and nothing is summed, so requests counted together must agree in their remaining labels.
      for (const auto& [k, v] : m.labels) {
        type_ok = type_ok || (k == "datasource_type" && v == type);
        endpoint_ok = endpoint_ok || (k == "endpoint" && v == endpoint);
      }
      if (type_ok && endpoint_ok) return m.value;
    }
  }
  return -1;
}

TEST(EndpointLabelTest, OutgoingRequestsCarryTheEndpointOfTheirHostCall) {
  TestServer server([](const ServerRequest&) { return Reply{}; });
  Options opts;
  // The metric shows this type as "endpointchain", without the hyphen, which is why the lookups
  // below use a different spelling.
  opts.labels = {{"datasource_type", "endpoint-chain"}};
  auto client = New(opts);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto fetching = std::make_shared<FetchingHandler>(*client, server.url() + "/api/v1/query");
  auto handlers = std::make_shared<backend::Handlers>();
  // One handler object fills three roles, so the host calls share a single client and differ just
  // in the path they take through the chain.
  handlers->query_data_handler = fetching;
  handlers->call_resource_handler = fetching;
  handlers->check_health_handler = fetching;
  // Neither the handler nor the test sets an endpoint; it has to come from these middlewares.
  // Calling `fetching` directly would bypass them.
  auto chain = backend::HandlerFromMiddlewares(handlers, backend::DefaultHandlerMiddlewares());
  ASSERT_TRUE(chain.ok()) << chain.error().Message();

  auto query = (*chain)->QueryData(base::Context(), backend::QueryDataRequest());
  ASSERT_TRUE(query.ok()) << query.error().Message();
  backend::CallResourceResponseSenderFunc sender(
      [](const backend::CallResourceResponse&) { return base::Error(); });
  // The calls are made 1, 2 and 3 times, so a count filed under the wrong endpoint shows up as a
  // wrong number.
  for (int i = 0; i < 2; ++i) {
    base::Error err =
        (*chain)->CallResource(base::Context(), backend::CallResourceRequest(), sender);
    ASSERT_TRUE(err.ok()) << err.Message();
  }
  for (int i = 0; i < 3; ++i) {
    auto health = (*chain)->CheckHealth(base::Context(), backend::CheckHealthRequest());
    ASSERT_TRUE(health.ok()) << health.error().Message();
  }
  // Outside a host call the label is empty.
  ASSERT_TRUE((*client)->Get(base::Context(), server.url() + "/").ok());

  EXPECT_EQ(RequestCount("endpointchain", "queryData"), 1);
  EXPECT_EQ(RequestCount("endpointchain", "callResource"), 2);
  EXPECT_EQ(RequestCount("endpointchain", "checkHealth"), 3);
  EXPECT_EQ(RequestCount("endpointchain", ""), 1);
  // 1 + 2 + 3 calls and the direct request make 7, so the server saw one request per call.
  EXPECT_EQ(server.requests(), 7);
}

}  // namespace
}  // namespace tarnix::httpclient
