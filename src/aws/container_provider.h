// Credentials from a container credential endpoint (ECS tasks, EKS Pod Identity): the URL is
// http://169.254.170.2 followed by AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, or
// AWS_CONTAINER_CREDENTIALS_FULL_URI (loopback, the ECS/EKS link-local addresses or https
// only); the authorization token comes from the file AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE
// (read at every fetch) or AWS_CONTAINER_AUTHORIZATION_TOKEN. Thread-safe.
#pragma once

#include "aws/credentials.h"
#include "aws/environment.h"
#include "httpclient/client.h"

namespace tarnix::aws {

// Whether the environment names a container credential endpoint.
bool ContainerCredentialsConfigured(const Environment& env);

CredentialsProviderSharedPtr NewContainerCredentialsProvider(
    EnvironmentConstSharedPtr env, httpclient::ClientSharedPtr client, std::string user_agent,
    base::Duration timeout = std::chrono::seconds(5));

}  // namespace tarnix::aws
