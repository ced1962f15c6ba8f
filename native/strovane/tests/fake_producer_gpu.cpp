/*
 * Backs open_producer_gpu with a fake that acts on the FakeDevice it is given, or on
 * FakeDevice::system_default when given none. Every call and every object appends to the device's
 * log. held counts the open producer plus each object not yet destroyed, so a test can check that
 * everything was given back. Results are the device's HRESULT fields; a negative one logs "
 * failed" and yields no object.
 */
#include "fake_producer_gpu.hpp"

#include "producer_gpu.hpp"

namespace zyr_strovane {

// Null until a test sets it, so a producer given no device gets no GPU.
test::FakeDevice* test::FakeDevice::system_default = nullptr;

namespace {

using test::FakeDevice;

// A texture, keyed mutex or handle named by its letter and its texture's number.
class FakeObject final : public GpuObject {
 public:
  FakeObject(FakeDevice& device, char kind, int number) : device(device), kind(kind), number(number) {
    // Only handles carry a value: from make_handle when it is set, otherwise handle_value(n), so
    // h1 is 0x1004.
    if (kind == 'h') handle = device.make_handle ? device.make_handle(number) : FakeDevice::handle_value(number);
    ++device.held;
  }
  ~FakeObject() override {
    // Destruction logs "close" for a handle and "release" for anything else, and gives a made
    // handle back through close_handle.
    device.log.push_back((kind == 'h' ? "close " : "release ") + name());
    if (kind == 'h' && device.close_handle) device.close_handle(handle);
    --device.held;
  }
  void* native() const override {
    // A handle exposes its value as the native pointer; textures and mutexes expose the object
    // itself.
    if (kind == 'h') return reinterpret_cast<void*>(handle);
    return const_cast<FakeObject*>(this);
  }
  std::string name() const { return kind + std::to_string(number); }
  int texture_number() const { return number; }

 private:
  FakeDevice& device;
  char kind;
  int number;
  uintptr_t handle = 0;
};

FakeObject& fake(GpuObject& object) { return static_cast<FakeObject&>(object); }

class FakeProducerGpu final : public ProducerGpu {
 public:
  explicit FakeProducerGpu(FakeDevice& device) : script(device) {
    script.log.push_back("open device");
    ++script.held;
  }
  ~FakeProducerGpu() override {
    script.log.push_back("close device");
    --script.held;
  }

  void* device() const override { return &script; }
  std::string adapter() const override { return script.adapter; }

  int32_t create_texture(uint32_t width, uint32_t height, std::unique_ptr<GpuObject>& texture) override {
    std::string call = "create texture " + std::to_string(width) + "x" + std::to_string(height);
    if (script.create_texture < 0) {
      script.log.push_back(call + " failed");
      // On failure the out slot is left as it was.
      return script.create_texture;
    }
    auto made = std::make_unique<FakeObject>(script, 't', ++script.textures);
    script.log.push_back(call + " -> " + made->name());
    texture = std::move(made);
    // A positive result still yields a texture, and that result is returned.
    return script.create_texture;
  }
  int32_t keyed_mutex(GpuObject& texture, std::unique_ptr<GpuObject>& mutex) override {
    return derive(texture, 'm', "keyed mutex ", script.keyed_mutex, mutex);
  }
  int32_t share(GpuObject& texture, std::unique_ptr<GpuObject>& handle) override {
    return derive(texture, 'h', "share ", script.share, handle);
  }

  int32_t acquire_sync(GpuObject& mutex, uint32_t timeout_ms) override {
    script.log.push_back("acquire " + fake(mutex).name() + " " + std::to_string(timeout_ms));
    return script.acquire_sync;
  }
  int32_t release_sync(GpuObject& mutex) override {
    // Failure is logged, but the scripted result is returned either way.
    script.log.push_back("release " + fake(mutex).name() + (script.release_sync < 0 ? " failed" : ""));
    return script.release_sync;
  }
  void update(GpuObject& texture, const uint8_t* pixels, size_t stride) override {
    script.log.push_back("update " + fake(texture).name() + " stride " + std::to_string(stride));
    // Only the pointer is kept, not the pixels.
    script.updated = pixels;
  }
  void flush() override { script.log.push_back("flush"); }

 private:
  int32_t derive(GpuObject& texture, char kind, const char* what, int32_t result, std::unique_ptr<GpuObject>& out) {
    std::string call = what + fake(texture).name();
    if (result < 0) {
      script.log.push_back(call + " failed");
      return result;
    }
    // Derived objects take their texture's number, so t1 yields m1 and h1.
    auto made = std::make_unique<FakeObject>(script, kind, fake(texture).texture_number());
    script.log.push_back(call + " -> " + made->name());
    out = std::move(made);
    return result;
  }

  FakeDevice& script;
};

}  // namespace

std::unique_ptr<ProducerGpu> open_producer_gpu(void* device) {
  auto* given = static_cast<FakeDevice*>(device);
  if (given == nullptr) given = FakeDevice::system_default;
  if (given == nullptr) return nullptr;
  // The opening hook runs before the fake is built, so its effects come before "open device" in
  // the log.
  if (given->opening) given->opening();
  return std::make_unique<FakeProducerGpu>(*given);
}

}  // namespace zyr_strovane
