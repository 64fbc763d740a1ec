#include "proto/errors.h"
