#include "prometheus/exemplar/process.h"
