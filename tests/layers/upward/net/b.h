#pragma once
#include "app/a.h"
