// The HTTP request/response model of the outgoing client in one include: header maps, query
// values and escaping, URLs, streaming bodies, requests, responses and the RoundTripper
// interface. Each piece lives in its own header (and says there how it may be shared).
#pragma once

#include "httpclient/body.h"
#include "httpclient/escape.h"
#include "httpclient/header.h"
#include "httpclient/query_values.h"
#include "httpclient/request.h"
#include "httpclient/response.h"
#include "httpclient/round_tripper.h"
#include "httpclient/round_tripper_func.h"
#include "httpclient/url.h"
