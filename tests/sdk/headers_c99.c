#include "gauge/helpers.h"
