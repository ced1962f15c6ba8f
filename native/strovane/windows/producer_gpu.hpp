// The graphics calls of the Windows producer, one interface so that the producer's surface logic
// (windows/producer_surface.cpp) is written once: its Direct3D 11 form is producer_d3d11.cpp, and
// the native tests script a fake. Free of Win32: results are HRESULT values as plain numbers, and
// textures, keyed mutexes and shared handles are opaque objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zyr_strovane {

// A texture, a keyed mutex or a shared handle that a producer surface owns; destroying it gives
// it back (one COM reference released, or the handle closed). It never needs the device that
// made it, so a client may let its device go before its surfaces.
class GpuObject {
 public:
  GpuObject() = default;
  GpuObject(const GpuObject&) = delete;
  GpuObject& operator=(const GpuObject&) = delete;
  virtual ~GpuObject() = default;
  // The system's pointer or handle value, without a new reference.
  virtual void* native() const = 0;
};

// One producer client's device and its immediate context. Its methods run under the client mutex.
class ProducerGpu {
 public:
  ProducerGpu() = default;
  ProducerGpu(const ProducerGpu&) = delete;
  ProducerGpu& operator=(const ProducerGpu&) = delete;
  // Releases the context and the device.
  virtual ~ProducerGpu() = default;

  virtual void* device() const = 0;
  // Adapter id text of the device; "" when it cannot be told.
  virtual std::string adapter() const = 0;

  // A width x height B8G8R8A8 texture, 1 mip, 1 sample, shader resource and render target,
  // shared by NT handle with a keyed mutex.
  virtual int32_t create_texture(uint32_t width, uint32_t height, std::unique_ptr<GpuObject>& texture) = 0;
  virtual int32_t keyed_mutex(GpuObject& texture, std::unique_ptr<GpuObject>& mutex) = 0;
  // An NT handle with read and write access, no name and no security attributes.
  virtual int32_t share(GpuObject& texture, std::unique_ptr<GpuObject>& handle) = 0;

  // Key 0 both ways.
  virtual int32_t acquire_sync(GpuObject& mutex, uint32_t timeout_ms) = 0;
  virtual int32_t release_sync(GpuObject& mutex) = 0;
  // The whole of subresource 0 from rows `stride` bytes apart.
  virtual void update(GpuObject& texture, const uint8_t* pixels, size_t stride) = 0;
  virtual void flush() = 0;
};

// The caller's device (one reference taken) or, for null, a new hardware device on the default
// adapter; null when none can be made.
std::unique_ptr<ProducerGpu> open_producer_gpu(void* device);

}  // namespace zyr_strovane
