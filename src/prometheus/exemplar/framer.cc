#include "prometheus/exemplar/framer.h"
