#pragma once
// A helper that reaches up into the network layer.
#include "net/b.h"
