/*
 * Exercises the admission handlers by building protobuf-encoded datasource settings, wrapping them
 * in a request and passing that same request to both mutation and validation. Two kinds of failure
 * are kept apart: a rejected object is still a successful call whose response says it is not
 * allowed, while bytes that cannot be decoded make the call itself fail. Conversion is expected to
 * fail with a fixed message.
 */
#include "prometheus/models/admission.h"

#include <gtest/gtest.h>

#include "backend.pb.h"

namespace tarnix::prometheus::models {
namespace {

std::string SettingsBytes(const std::string& url, const std::string& api_version) {
  pluginv2::DataSourceInstanceSettings m;
  m.set_id(3);
  m.set_uid("prom");
  m.set_name("Prometheus");
  m.set_url(url);
  m.set_jsondata(R"({"httpMethod":"GET"})");
  m.set_apiversion(api_version);
  m.set_lastupdatedms(1700000000123);
  return m.SerializeAsString();
}

// The defaults match the expected kind and group, so a case overrides only what it tests. The
// version here stays v0alpha1, so a version mismatch such as "found: v1" can come only from the
// settings bytes.
backend::AdmissionRequest Request(std::string bytes,
                                  std::string kind = "DataSourceInstanceSettings",
                                  std::string group = std::string(config::kPluginGroup)) {
  backend::AdmissionRequest req;
  req.plugin_context.plugin_id = "orvella-tarnix-datasource";
  req.kind = config::GroupVersionKind{std::move(group), "v0alpha1", std::move(kind)};
  req.object_bytes = std::move(bytes);
  return req;
}

TEST(AdmissionTest, BadRequests) {
  struct Case {
    const char* name;
    backend::AdmissionRequest req;
    const char* message;
  };
  const Case cases[] = {
      {"no URL", Request(SettingsBytes("", "")), "missing URL value"},
      {"API version v1", Request(SettingsBytes("http://p:9090", "v1")),
       "expected apiVersion: v0alpha1, found: v1"},
      {"no settings", Request(""), "missing datasource settings"},
      {"other kind and group", Request(SettingsBytes("http://p:9090", ""), "Pod", "core"),
       "expected DataSourceInstanceSettings protobuf payload"},
  };
  for (const Case& c : cases) {
    base::Result<backend::MutationResponse> m = MutateAdmission(base::Context(), c.req);
    // Stops before the response is dereferenced below. The streamed error text is evaluated only
    // when the assertion fails, so error() is not called on a good result.
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().Message();
    EXPECT_FALSE(m->allowed) << c.name;
    ASSERT_TRUE(m->result.has_value()) << c.name;
    EXPECT_EQ(*m->result, (backend::StatusResult{"Failure", c.message, "BadRequest", 400}))
        << c.name;
    EXPECT_TRUE(m->object_bytes.empty());

    base::Result<backend::ValidationResponse> v = ValidateAdmission(base::Context(), c.req);
    ASSERT_TRUE(v.ok()) << c.name;
    EXPECT_FALSE(v->allowed);
    // Compares the whole optional status, so validation must reject with the same message, reason
    // and code as mutation.
    EXPECT_EQ(v->result, m->result) << c.name;
  }
}

TEST(AdmissionTest, AllowsValidSettingsAndEncodesThemAgain) {
  // Only one of kind and group needs to match.
  for (const auto& req :
       {Request(SettingsBytes("http://p:9090", "v0alpha1")),
        Request(SettingsBytes("http://p:9090", ""), "Other"),
        Request(SettingsBytes("http://p:9090", ""), "DataSourceInstanceSettings", "elsewhere")}) {
    base::Result<backend::MutationResponse> m = MutateAdmission(base::Context(), req);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_TRUE(m->allowed);
    EXPECT_FALSE(m->result.has_value());
    pluginv2::DataSourceInstanceSettings back;
    // Compares decoded fields, not raw bytes, because protobuf does not promise one canonical
    // encoding.
    ASSERT_TRUE(back.ParseFromString(m->object_bytes));
    EXPECT_EQ(back.url(), "http://p:9090");
    EXPECT_EQ(back.uid(), "prom");
    EXPECT_EQ(back.jsondata(), R"({"httpMethod":"GET"})");
    EXPECT_EQ(back.lastupdatedms(), 1700000000123);

    base::Result<backend::ValidationResponse> v = ValidateAdmission(base::Context(), req);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->allowed);
  }
}

TEST(AdmissionTest, UndecodableBytesAreTheCallsError) {
  base::Result<backend::MutationResponse> m =
      MutateAdmission(base::Context(), Request(std::string("\xff\xff\xff", 3)));
  EXPECT_FALSE(m.ok());
  EXPECT_FALSE(ValidateAdmission(base::Context(), Request(std::string("\xff\xff\xff", 3))).ok());
}

TEST(AdmissionTest, ConversionIsNotImplemented) {
  base::Result<backend::ConversionResponse> r =
      ConvertObjects(base::Context(), backend::ConversionRequest{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "not implemented");
}

}  // namespace
}  // namespace tarnix::prometheus::models
