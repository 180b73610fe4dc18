#pragma once
// The streaming protocol's listener and stream manager on the simulated runtime, with the
// streams of sim_active_stream.hpp, for the tests of SAM streams. Every member is instantiated
// once, in the korvalen_sam_sim library, instead of in each test source; include this header and
// link that library.

#include "korvalen-core/sam/protocol/streaming/listener/listener.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/stream_manager.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/stream_tasks.hpp"
#include "korvalen-core/sam/testing/sim_active_stream.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::sam::protocol::streaming {

extern template class StreamListener<korvalen_runtime::sim::SimRuntime>;
extern template class StreamManager<korvalen_runtime::sim::SimRuntime>;
extern template class StreamTask<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::sam::protocol::streaming
