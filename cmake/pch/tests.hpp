// The test programs' precompiled headers (cmake/kv.cmake, KV_PCH): the libraries' set and the test
// framework.
#pragma once

#include "libraries.hpp"

#include <gtest/gtest.h>
