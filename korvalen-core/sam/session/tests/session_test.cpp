#include <gtest/gtest.h>
#include "korvalen-core/sam/session/session.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
template class korvalen_core::sam::session::SamSession<korvalen_runtime::sim::SimRuntime>;
TEST(SamSession, Placeholder) {}
