// (being written)
#include "cluster.h"
