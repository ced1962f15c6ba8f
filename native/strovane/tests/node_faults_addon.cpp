// The add-on as the tests' fault-injection build: the add-on's own sources, every Node-API call
// they make routed through node_faults.hpp, and one more method, `faults`, by which a test says
// which call fails: faults(call, after, count) lets `after` calls of `call` pass and fails the
// next `count`; faults(call) answers how many calls of `call` were made; faults() clears all.
#include "node_faults.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace zyr_strovane::faults {
namespace {

struct Plan {
  uint64_t calls = 0;
  uint64_t fail_from = UINT64_MAX;
  uint64_t fail_until = UINT64_MAX;
};

std::mutex mutex;
std::map<std::string, Plan> plans;

}  // namespace

bool fail(const char* call) {
  std::lock_guard lock(mutex);
  Plan& plan = plans[call];
  uint64_t index = plan.calls++;
  return index >= plan.fail_from && index < plan.fail_until;
}

}  // namespace zyr_strovane::faults

// The add-on's own entry is renamed: the one below wraps it.
#define napi_register_module_v1 strovane_register_module
#include "../src/addon.cpp"
#include "../src/producer_node.cpp"
#include "../src/producer_worker.cpp"
#undef napi_register_module_v1

namespace {

// The calls here go round the fault macros (the parentheses), so that a planned fault cannot
// hit the test's own control.
napi_value faults_method(napi_env env, napi_callback_info info) {
  using namespace zyr_strovane::faults;
  size_t count = 3;
  napi_value args[3];
  char name[128] = {};
  size_t length = 0;
  double after = 0, fails = 0;
  if ((napi_get_cb_info)(env, info, &count, args, nullptr, nullptr) != napi_ok) return nullptr;
  std::lock_guard lock(mutex);
  if (count == 0) {
    plans.clear();
    return nullptr;
  }
  if ((napi_get_value_string_utf8)(env, args[0], name, sizeof name, &length) != napi_ok) return nullptr;
  Plan& plan = plans[name];
  if (count == 1) {
    napi_value calls;
    (napi_create_double)(env, static_cast<double>(plan.calls), &calls);
    return calls;
  }
  if ((napi_get_value_double)(env, args[1], &after) != napi_ok || (napi_get_value_double)(env, args[2], &fails) != napi_ok) {
    return nullptr;
  }
  plan.fail_from = plan.calls + static_cast<uint64_t>(after);
  plan.fail_until = plan.fail_from + static_cast<uint64_t>(fails);
  return nullptr;
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_value registered = strovane_register_module(env, exports);
  if (registered == nullptr) return nullptr;
  napi_property_descriptor method = {"faults", nullptr, faults_method, nullptr, nullptr, nullptr, napi_default, nullptr};
  if ((napi_define_properties)(env, exports, 1, &method) != napi_ok) return nullptr;
  return exports;
}
