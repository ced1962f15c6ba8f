// The JavaScript producer: createProducer, producerCommand and closeProducer.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

namespace zyr_strovane {

// Defines the three producer methods on `exports`; on the JavaScript thread at module load. False
// when Node-API refused.
bool register_node_producer(napi_env env, napi_value exports);

}  // namespace zyr_strovane
