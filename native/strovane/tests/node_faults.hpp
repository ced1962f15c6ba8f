// The tests' fault-injection build of the add-on (node_faults_addon.cpp): every Node-API call that
// answers with a status goes through `fault`, so that a test can make any of them fail, as the
// fake GPU makes GPU calls fail. A call made to fail answers napi_generic_failure without running.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

namespace zyr_strovane::faults {
// Counts the call; true when the test asked this call to fail.
bool fail(const char* call);
}  // namespace zyr_strovane::faults

#define ZYR_FAULTY(call, ...) (::zyr_strovane::faults::fail(#call) ? napi_generic_failure : call(__VA_ARGS__))
#define napi_add_async_cleanup_hook(...) ZYR_FAULTY(napi_add_async_cleanup_hook, __VA_ARGS__)
#define napi_async_destroy(...) ZYR_FAULTY(napi_async_destroy, __VA_ARGS__)
#define napi_async_init(...) ZYR_FAULTY(napi_async_init, __VA_ARGS__)
#define napi_call_function(...) ZYR_FAULTY(napi_call_function, __VA_ARGS__)
#define napi_call_threadsafe_function(...) ZYR_FAULTY(napi_call_threadsafe_function, __VA_ARGS__)
#define napi_close_callback_scope(...) ZYR_FAULTY(napi_close_callback_scope, __VA_ARGS__)
#define napi_close_handle_scope(...) ZYR_FAULTY(napi_close_handle_scope, __VA_ARGS__)
#define napi_create_buffer_copy(...) ZYR_FAULTY(napi_create_buffer_copy, __VA_ARGS__)
#define napi_create_double(...) ZYR_FAULTY(napi_create_double, __VA_ARGS__)
#define napi_create_error(...) ZYR_FAULTY(napi_create_error, __VA_ARGS__)
#define napi_create_external(...) ZYR_FAULTY(napi_create_external, __VA_ARGS__)
#define napi_create_object(...) ZYR_FAULTY(napi_create_object, __VA_ARGS__)
#define napi_create_promise(...) ZYR_FAULTY(napi_create_promise, __VA_ARGS__)
#define napi_create_reference(...) ZYR_FAULTY(napi_create_reference, __VA_ARGS__)
#define napi_create_string_utf8(...) ZYR_FAULTY(napi_create_string_utf8, __VA_ARGS__)
#define napi_create_threadsafe_function(...) ZYR_FAULTY(napi_create_threadsafe_function, __VA_ARGS__)
#define napi_delete_reference(...) ZYR_FAULTY(napi_delete_reference, __VA_ARGS__)
#define napi_get_global(...) ZYR_FAULTY(napi_get_global, __VA_ARGS__)
#define napi_get_reference_value(...) ZYR_FAULTY(napi_get_reference_value, __VA_ARGS__)
#define napi_get_undefined(...) ZYR_FAULTY(napi_get_undefined, __VA_ARGS__)
#define napi_open_callback_scope(...) ZYR_FAULTY(napi_open_callback_scope, __VA_ARGS__)
#define napi_open_handle_scope(...) ZYR_FAULTY(napi_open_handle_scope, __VA_ARGS__)
#define napi_reject_deferred(...) ZYR_FAULTY(napi_reject_deferred, __VA_ARGS__)
#define napi_release_threadsafe_function(...) ZYR_FAULTY(napi_release_threadsafe_function, __VA_ARGS__)
#define napi_remove_async_cleanup_hook(...) ZYR_FAULTY(napi_remove_async_cleanup_hook, __VA_ARGS__)
#define napi_resolve_deferred(...) ZYR_FAULTY(napi_resolve_deferred, __VA_ARGS__)
#define napi_set_named_property(...) ZYR_FAULTY(napi_set_named_property, __VA_ARGS__)
#define napi_type_tag_object(...) ZYR_FAULTY(napi_type_tag_object, __VA_ARGS__)
