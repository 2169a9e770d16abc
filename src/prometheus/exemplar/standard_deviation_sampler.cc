#include "prometheus/exemplar/standard_deviation_sampler.h"
