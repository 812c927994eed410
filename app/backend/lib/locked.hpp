#pragma once
// The app's name for the core's value-behind-an-async-mutex.
#include "util/locked.hpp"

namespace quorvel::app {

using core::util::Locked;

}  // namespace quorvel::app
