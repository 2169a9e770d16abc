#include "prometheus/exemplar/label_tracker.h"
