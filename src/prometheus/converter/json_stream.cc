#include "prometheus/converter/json_stream.h"
