// Seams for tests that must land exactly between two steps of a primitive.
#pragma once

#include <functional>

namespace fenn::transfers::testing {

// Runs in `regular` after the name's status was taken and before it is
// opened; tests use it to swap the name. Empty in the product.
extern std::function<void()> betweenRegularSteps;

}  // namespace fenn::transfers::testing
