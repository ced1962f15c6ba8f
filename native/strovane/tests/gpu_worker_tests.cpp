// The receiver in its adapter shape (paths 1 to 3, frames posted to the GPU worker), driven by a
// scripted producer over the native transport, with a fake GPU in place of Direct3D.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <utility>

#include "connection.hpp"
#include "fake_gpu.hpp"
#include "peer.hpp"
#include "platform.hpp"
#include "receiver_host.hpp"
#include "test_support.hpp"

#include <vk/testing/steps.hpp>

namespace zyr_strovane {
namespace {

using namespace std::chrono_literals;
using test::FakeGpu;
using test::GpuAnswer;
using test::GpuOp;
using test::Host;
using test::packet_of;
using test::Peer;

constexpr const char* presentation = "0:1";
constexpr const char* other_adapter = "0:2";
constexpr uint32_t side = 16;
constexpr uint64_t frame_bytes = side * side * 4;

// Polls `done` every 2 ms for up to 5 s, so tests wait on the worker without fixed sleeps; returns
// true as soon as `done` holds.
bool eventually(const std::function<bool()>& done) { return vk::testing::eventually(done, 5s, 2ms); }

// One receiver host and one scripted producer connected to its endpoint. They share a FakeGpu that
// the host's options pass to the receiver, so each test can script GPU answers before or after
// connecting.
struct Rig {
  // The host is built first because the peer needs its endpoint text. `gpu` already holds its
  // FakeGpu here, since default member initializers run before the constructor body.
  explicit Rig(uint32_t frame_timeout_ms = 2000, bool latest_only = false, uint32_t max_frames = 4) {
    ReceiverOptions options = Host::defaults();
    options.frame_timeout_ms = frame_timeout_ms;
    options.relay_latest_only = latest_only;
    options.max_frames = max_frames;
    options.presentation_adapter_id = presentation;
    options.gpu = gpu;
    host = std::make_unique<Host>(options);
    peer = std::make_unique<Peer>(host->receiver->endpoint_text());
  }

  // A test that stops half-way still lets the worker finish, so the receiver can end.
  ~Rig() {
    // Lets any held or busy GPU work complete before the host is finished, so teardown does not
    // wait on the fake.
    gpu->finish_everything();
    host->finish();
  }

  // HELLO with the producer's adapter; the WELCOME's byte budget, 0 when refused.
  uint64_t connect(const std::string& adapter, uint32_t flags) {
    Packet hello = peer->hello(flags);
    set_text(hello, adapter);
    // Every failed step returns 0, the same value as a refusal, so callers only test for nonzero.
    if (!peer->send(hello)) return 0;
    auto received = std::make_unique<Received>();
    if (peer->next(*received) != Receipt::packet || received->packet.kind != WELCOME) return 0;
    // The channel is bound with the WELCOME's credential before the host's "connected" event is
    // awaited; the value returned is the WELCOME's bytes field, which the path test compares per
    // adapter.
    peer->channel->bind_connection(parse_connection(received->packet.credential));
    if (host->expect("connected").type != "connected") return 0;
    return received->packet.bytes;
  }

  // connect() on the copy path: the presentation adapter without the keyed-mutex flag, and every
  // texture without a keyed mutex.
  uint64_t connect_copying() {
    // Set as the default answer, so every dimensions query on this connection sees an unkeyed
    // texture, not just the first one.
    GpuAnswer legacy;
    legacy.keyed = false;
    gpu->answer_by_default(GpuOp::dimensions, legacy);
    return connect(presentation, 6);
  }

  // Sends FRAME for a 16x16 surface with a 64-byte stride, 1024 bytes in all (frame_bytes). The
  // tests announce `allocation_id` with peer->allocate before calling this.
  bool frame(uint64_t frame_id, uint64_t allocation_id, uint32_t flags = 0) {
    Packet packet = packet_of(FRAME);
    packet.frame_id = frame_id;
    packet.allocation_id = allocation_id;
    packet.width = side;
    packet.height = side;
    packet.stride = side * 4;
    packet.flags = flags;
    uintptr_t surface = test::make_surface(side, side, side * 4);
    bool sent = peer->send(packet, surface);
    // The local surface reference is dropped once send returns, whether or not the send succeeded.
    release_resource(surface);
    return sent;
  }

  // The next packet the producer gets: RELEASE's frame id, 0 for anything else or nothing.
  uint64_t released(uint32_t ms = 3000) {
    auto received = std::make_unique<Received>();
    // Waits up to `ms`; a packet of any other kind is consumed and also reported as 0.
    if (peer->next(*received, ms) != Receipt::packet || received->packet.kind != RELEASE) return 0;
    return received->packet.frame_id;
  }

  // Shared, so the test keeps scripting the same fake after the receiver holds it.
  std::shared_ptr<FakeGpu> gpu = std::make_shared<FakeGpu>();
  std::unique_ptr<Host> host;
  std::unique_ptr<Peer> peer;
};

// Shorthand for one scripted GPU step. The tests use 1 where a step succeeds, 0 for a step that is
// unfinished or (with an error text) refused, and -1 for a failure that carries an error.
GpuAnswer answer(int result, std::chrono::milliseconds delay = 0ms, const char* error = "", bool keyed = true) {
  GpuAnswer a;
  a.result = result;
  a.delay = delay;
  a.error = error;
  a.keyed = keyed;
  return a;
}

// Makes the texture report `adapter`, so it can differ from the adapter named in the handshake.
GpuAnswer on_adapter(const char* adapter) {
  GpuAnswer a;
  a.adapter = adapter;
  return a;
}

// A producer on `adapter` sends `frames` frames, each of its own allocation; the connection ends
// with `text` and gives every byte back.
struct FailureCase {
  const char* name;
  uint32_t flags;
  uint32_t frame_timeout_ms;
  std::function<void(FakeGpu&)> script;
  int frames;
  const char* text;
};

// The fake is scripted before the handshake, each frame gets its own allocation of frame_bytes
// with the same id, and the frames are sent back to back. The case passes only if the disconnect
// carries the expected text, the host drains, and the budget is back to 0 bytes.
void expect_failure(const FailureCase& c, const char* adapter) {
  SCOPED_TRACE(c.name);
  Rig rig(c.frame_timeout_ms);
  // Textures report the producer's own adapter unless a script overrides it, so only the scripted
  // fault ends the connection.
  rig.gpu->adapter = adapter;
  c.script(*rig.gpu);
  ASSERT_NE(0u, rig.connect(adapter, c.flags));
  for (int i = 1; i <= c.frames; ++i) ASSERT_TRUE(rig.peer->allocate(i, frame_bytes));
  for (int i = 1; i <= c.frames; ++i) ASSERT_TRUE(rig.frame(i, i));
  auto disconnected = rig.host->expect("disconnected");
  EXPECT_EQ("disconnected", disconnected.type);
  EXPECT_EQ(c.text, disconnected.text);
  EXPECT_EQ("drained", rig.host->expect("drained").type);
  EXPECT_EQ(0u, rig.host->budget->used_bytes());
}

TEST(AdapterPaths, ChosenFromTheProducersAdapterAndKeyedMutexFlag) {
  struct Case {
    const char* adapter;
    uint32_t flags;
    uint32_t path;
    uint64_t view_bytes;
  };
  // The WELCOME budget depends on the path: the full channel budget on path 1, half on path 2, and
  // budget/10*4 on path 3, where the integer division happens first.
  const uint64_t budget = Host::defaults().channel_budget;
  // Flags 7 declare keyed mutexes and 6 do not, as the next test's case names show. Only the
  // presentation adapter, matched as whole text, leads to path 1 or 2; any other adapter, the
  // empty one included, leads to path 3.
  const Case cases[] = {
      {presentation, 7, 1, budget},
      {presentation, 6, 2, budget / 2},
      {other_adapter, 7, 3, budget / 10 * 4},
      {"", 6, 3, budget / 10 * 4},
      {"0:10", 7, 3, budget / 10 * 4},  // a longer text with the same start is another adapter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.adapter) + " flags " + std::to_string(c.flags));
    Rig rig;
    EXPECT_EQ(c.view_bytes, rig.connect(c.adapter, c.flags));
    auto connection = rig.host->receiver->connection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(c.path, connection->path());
    // Path 2 reports two copies; paths 1 and 3 report one.
    EXPECT_EQ(c.path == 2 ? 2u : 1u, connection->copies());
  }
}

TEST(AdapterPaths, DeliveredTextureByPath) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool keyed;
    bool copied;
  };
  const Case cases[] = {
      {"keyed mutexes declared", 7, true, false},
      {"keyed texture without the flag", 6, true, false},
      {"texture without keyed mutex", 6, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    GpuAnswer texture;
    texture.keyed = c.keyed;
    rig.gpu->script(GpuOp::dimensions, {texture});
    ASSERT_NE(0u, rig.connect(presentation, c.flags));
    ASSERT_TRUE(rig.peer->allocate(1, frame_bytes));
    ASSERT_TRUE(rig.frame(1, 1));
    auto frame = rig.host->expect("frame");
    ASSERT_EQ("frame", frame.type);
    EXPECT_EQ(presentation, frame.adapter_id);
    EXPECT_EQ(presentation, frame.presentation_adapter_id);
    EXPECT_EQ(c.keyed, frame.keyed);
    // A copied frame arrives on the first copy target's handle, base+1, after one "open source"
    // call; a direct frame produces neither.
    EXPECT_EQ(c.copied, frame.handle == FakeGpu::shared_handle_base + 1);
    EXPECT_EQ(c.copied ? 1u : 0u, rig.gpu->count("open source"));
    // The producer gets its frame back when JavaScript lets go, copied or not.
    EXPECT_TRUE(rig.host->receiver->release_delivery(frame.delivery_id));
    EXPECT_EQ(1u, rig.released());
  }
}

TEST(AdapterPaths, CopiesKeepTheirOrderAndDirectFramesOvertakeThem) {
  Rig rig;
  // New textures start busy, so each copy stays unfinished until the test calls set_busy with that
  // texture's number.
  rig.gpu->set_new_textures_busy(true);
  GpuAnswer legacy;
  legacy.keyed = false;
  GpuAnswer keyed;
  // Frames 1 and 3 get unkeyed textures and are copied. Frame 2 is keyed and goes direct, so it is
  // delivered first while both copies wait.
  rig.gpu->script(GpuOp::dimensions, {legacy, keyed, legacy});
  ASSERT_NE(0u, rig.connect(presentation, 6));
  for (uint64_t allocation = 1; allocation <= 3; ++allocation) ASSERT_TRUE(rig.peer->allocate(allocation, frame_bytes));
  ASSERT_TRUE(rig.frame(1, 1));
  ASSERT_TRUE(rig.frame(2, 2));
  ASSERT_TRUE(rig.frame(3, 3));
  EXPECT_EQ(2u, rig.host->expect("frame").frame_id);
  // Waits until the second copy, frame 3's on target 2, has been submitted before freeing it.
  ASSERT_TRUE(eventually([&] { return rig.gpu->count("copy t2") > 0; }));
  rig.gpu->set_busy(2, false);  // the second copy finishes first and still waits for the first
  EXPECT_FALSE(rig.host->next(100ms));
  rig.gpu->set_busy(1, false);
  // Freeing target 1 releases both copies in frame order: frame 1 on handle base+1, then frame 3
  // on base+2.
  auto first = rig.host->expect("frame");
  auto second = rig.host->expect("frame");
  EXPECT_EQ(1u, first.frame_id);
  EXPECT_EQ(FakeGpu::shared_handle_base + 1, first.handle);
  EXPECT_EQ(3u, second.frame_id);
  EXPECT_EQ(FakeGpu::shared_handle_base + 2, second.handle);
}

TEST(AdapterPaths, FrameFailuresEndTheConnection) {
  // Each case runs on the presentation adapter: flags 7 exercise path 1 validation and 6 the copy
  // path. Frame timeouts of 300 or 500 ms keep the deadline cases short, and the scripted 300 and
  // 400 ms delays are sized to outlast them.
  const FailureCase cases[] = {
      {"legacy texture on the keyed path", 7, 2000,
       [&](FakeGpu& gpu) { gpu.script(GpuOp::dimensions, {answer(1, 0ms, "", false)}); }, 1,
       "Producer declared keyed mutex support but supplied a legacy texture"},
      {"texture refused", 7, 2000,
       [&](FakeGpu& gpu) {
         // A 0 result with an error refuses the texture, and that error becomes the disconnect
         // text unchanged.
         gpu.script(GpuOp::dimensions, {answer(0, 0ms, "Shared D3D11 texture format, dimensions or sharing flags "
                                                       "differ; adapter=0:1")});
       },
       1, "Shared D3D11 texture format, dimensions or sharing flags differ; adapter=0:1"},
      {"texture on another adapter", 7, 2000,
       [&](FakeGpu& gpu) { gpu.script(GpuOp::dimensions, {on_adapter("0:9")}); },
       1, "Strovane texture adapter differs from producer handshake"},
      {"copy source refused", 6, 2000,
       [&](FakeGpu& gpu) {
         gpu.answer_by_default(GpuOp::dimensions, answer(1, 0ms, "", false));
         gpu.script(GpuOp::open_source, {answer(0, 0ms, "Relay allocation changed without retirement")});
       },
       1, "Relay allocation changed without retirement"},
      {"copy failed", 6, 2000,
       [&](FakeGpu& gpu) {
         gpu.answer_by_default(GpuOp::dimensions, answer(1, 0ms, "", false));
         gpu.script(GpuOp::copy, {answer(-1, 0ms, "Cannot acquire relay target keyed mutex HRESULT=0x80004005")});
       },
       1, "Cannot acquire relay target keyed mutex HRESULT=0x80004005"},
      {"copy still running at the deadline", 6, 300,
       [&](FakeGpu& gpu) {
         gpu.answer_by_default(GpuOp::dimensions, answer(1, 0ms, "", false));
         // Every copy answers unfinished, so only the 300 ms deadline can end it.
         gpu.answer_by_default(GpuOp::copy, answer(0, 0ms, ""));
       },
       1, "Native texture relay timed out"},
      {"validation outlasting the deadline", 7, 300,
       [&](FakeGpu& gpu) { gpu.script(GpuOp::dimensions, {answer(1, 400ms, "")}); }, 1,
       "Strovane frame expired before delivery"},
      // The first frame's copy steps keep the worker past the second frame's deadline.
      {"frame left in the queue", 6, 500,
       [&](FakeGpu& gpu) {
         gpu.script(GpuOp::dimensions, {answer(1, 0ms, "", false)});
         // Two 300 ms copy steps keep the worker busy for 600 ms, past frame 2's 500 ms deadline.
         gpu.script(GpuOp::copy, {answer(0, 300ms, ""), answer(0, 300ms, "")});
       },
       2, "Strovane frame expired in GPU queue"},
  };
  for (const auto& c : cases) expect_failure(c, presentation);
}

TEST(AdapterPaths, StoppedWorkerWaitsForItsCopiesAndReportsTheStallOnce) {
  // A 200 ms frame timeout, which the copy outlives because its texture stays busy until the test
  // frees it.
  Rig rig(200);
  rig.gpu->set_new_textures_busy(true);
  ASSERT_NE(0u, rig.connect_copying());
  ASSERT_TRUE(rig.peer->allocate(1, frame_bytes));
  ASSERT_TRUE(rig.frame(1, 1));
  ASSERT_TRUE(eventually([&] { return rig.gpu->count("copy t1") > 0; }));
  // CLOSE arrives while the copy is still busy, so cleanup cannot complete and reports
  // drain-blocked instead.
  ASSERT_TRUE(rig.peer->send(packet_of(CLOSE)));
  auto stall = rig.host->expect("drain-blocked");
  EXPECT_EQ("drain-blocked", stall.type);
  // Connection id 1, since this is the only connection this host has had.
  EXPECT_EQ("Strovane GPU cleanup is stalled; resources and budget remain retained", stall.text);
  EXPECT_EQ(1u, stall.connection_id);
  // Still waiting well past the report; the next event comes only once the copy is done.
  ASSERT_TRUE(eventually([&] { return rig.gpu->count("done t1") >= 20; }));
  rig.gpu->set_busy(1, false);
  auto disconnected = rig.host->expect("disconnected");
  EXPECT_EQ("disconnected", disconnected.type);
  // A producer's own CLOSE ends the connection with an empty text.
  EXPECT_EQ("", disconnected.text);
  EXPECT_EQ("drained", rig.host->expect("drained").type);
  EXPECT_EQ(0u, rig.host->budget->used_bytes());
}

TEST(AdapterPaths, FailedWaitFallsBackToPollingAndFinishesTheCopies) {
  Rig rig;
  rig.gpu->set_new_textures_busy(true);
  rig.gpu->completion_handle = 1 << 20;  // no open descriptor: the wait itself fails
  ASSERT_NE(0u, rig.connect_copying());
  ASSERT_TRUE(rig.peer->allocate(1, frame_bytes));
  ASSERT_TRUE(rig.frame(1, 1));
  // Stopped by the failure, the worker keeps polling the copy it cannot wait for.
  ASSERT_TRUE(eventually([&] { return rig.gpu->count("done t1") >= 5; }));
  rig.gpu->set_busy(1, false);
  auto disconnected = rig.host->expect("disconnected");
  // The failed wait, not the copy, supplies the disconnect text, and the disconnect comes only
  // after the copy is done.
  EXPECT_EQ("Strovane GPU worker wait failed; retaining unfinished GPU resources", disconnected.text);
  EXPECT_EQ("drained", rig.host->expect("drained").type);
}

TEST(AdapterPaths, MoreCopiesThanOneWaitHoldsArePolled) {
  constexpr uint32_t copies = 70;  // beyond 63 events and the timer
  // max_frames is raised to 70 so the receiver accepts every copy at once.
  Rig rig(5000, false, copies);
  int event = eventfd(0, EFD_CLOEXEC);  // never signalled
  ASSERT_GE(event, 0);
  // The fake hands out this descriptor as its completion handle; since it is never signalled, only
  // polling can notice the copies finishing.
  rig.gpu->completion_handle = event;
  rig.gpu->set_new_textures_busy(true);
  ASSERT_NE(0u, rig.connect_copying());
  for (uint64_t i = 1; i <= copies; ++i) ASSERT_TRUE(rig.peer->allocate(i, frame_bytes));
  for (uint64_t i = 1; i <= copies; ++i) ASSERT_TRUE(rig.frame(i, i));
  ASSERT_TRUE(eventually([&] { return rig.gpu->count("copy t" + std::to_string(copies)) > 0; }));
  // Textures are freed from the last down to the first, yet frames arrive as 1 to 70: delivery
  // follows frame order, not completion order.
  for (int texture = copies; texture >= 1; --texture) rig.gpu->set_busy(texture, false);
  for (uint64_t i = 1; i <= copies; ++i) {
    auto frame = rig.host->expect("frame");
    ASSERT_EQ("frame", frame.type) << frame.type;
    EXPECT_EQ(i, frame.frame_id);
    rig.host->receiver->release_delivery(frame.delivery_id);
  }
  rig.host->finish();  // before the descriptor goes
  close(event);
}

TEST(AdapterPaths, TheJobQueueHoldsAtMost256Jobs) {
  constexpr uint64_t frames = 1 + 256 + 1;  // one in the worker, a full queue, one too many
  // The worker is held on the first frame until the queue has refused one; let go however the test
  // ends, before the rig goes.
  std::promise<void> release;
  // A 10 s frame timeout and max_frames of 258 keep expiry and the frame limit from ending the
  // connection before the queue does.
  Rig rig(10000, false, frames);
  // Sets the promise at most once: std::exchange flips `done` on the first call, so the explicit
  // now() and the destructor never both call set_value, which std::promise would reject on a
  // second call. Because let_go is declared after rig, it is destroyed first, so the held frame is
  // let go before the rig's destructor runs.
  struct LetGo {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~LetGo() { now(); }
  } let_go{release};
  GpuAnswer held = answer(1);
  // The first dimensions step blocks on this shared future, holding the worker on frame 1 while
  // the others queue.
  held.hold = release.get_future().share();
  rig.gpu->script(GpuOp::dimensions, {held});
  // Path 1 with keyed mutexes, so each frame becomes a worker job with no copy.
  ASSERT_NE(0u, rig.connect(presentation, 7));
  const auto connection = rig.host->receiver->connection();
  ASSERT_TRUE(connection);
  for (uint64_t i = 1; i <= frames; ++i) ASSERT_TRUE(rig.peer->allocate(i, frame_bytes));
  for (uint64_t i = 1; i <= frames; ++i) ASSERT_TRUE(rig.frame(i, i));
  // The refusal stops the connection at once; its notice waits behind the held frame.
  EXPECT_TRUE(vk::testing::eventually([&] { return connection->stopping(); }, 60s, 2ms));
  let_go.now();
  auto disconnected = rig.host->expect("disconnected");
  // The notice reaches the host only after the held frame is let go.
  EXPECT_EQ("Strovane GPU job queue rejected frame", disconnected.text);
  EXPECT_EQ("drained", rig.host->expect("drained").type);
  EXPECT_EQ(0u, rig.host->budget->used_bytes());
}

TEST(AdapterPaths, RetirementGivesBytesBackAndForgetsTheCopyTarget) {
  Rig rig;
  ASSERT_NE(0u, rig.connect_copying());
  ASSERT_TRUE(rig.peer->allocate(1, frame_bytes));
  // On the copy path each allocation costs twice its size: 1024 bytes for the frame plus 1024 for
  // its copy target, 2048 in all.
  EXPECT_EQ(2 * frame_bytes, rig.host->budget->used_bytes());
  ASSERT_TRUE(rig.frame(1, 1));
  auto frame = rig.host->expect("frame");
  ASSERT_TRUE(rig.host->receiver->release_delivery(frame.delivery_id));
  ASSERT_EQ(1u, rig.released());
  Packet retire = packet_of(RETIRE);
  retire.allocation_id = 1;
  ASSERT_TRUE(rig.peer->send(retire));
  // The bytes come back asynchronously after RETIRE, so the test polls until the budget reaches
  // zero.
  ASSERT_TRUE(eventually([&] { return rig.host->budget->used_bytes() == 0; }));
  // The same allocation id again gets a fresh copy target.
  ASSERT_TRUE(rig.peer->allocate(1, frame_bytes));
  ASSERT_TRUE(rig.frame(2, 1));
  // The fresh target gets the next handle, base+2, not base+1 again.
  EXPECT_EQ(FakeGpu::shared_handle_base + 2, rig.host->expect("frame").handle);
}

// ---- relay ---------------------------------------------------------------------------------------

TEST(Relay, SourceCreditComesBeforeDeliveryAndOnlyOnce) {
  Rig rig;
  rig.gpu->set_new_textures_busy(true);
  // Another adapter selects path 3. The fake is moved to that adapter right after the handshake,
  // before any texture is checked.
  ASSERT_NE(0u, rig.connect(other_adapter, 7));
  rig.gpu->adapter = other_adapter;
  ASSERT_TRUE(rig.peer->allocate(1, frame_bytes));
  ASSERT_TRUE(rig.frame(1, 1));
  // RELEASE for frame 1 arrives while the upload texture is still busy, so the source is credited
  // back before the upload finishes.
  EXPECT_EQ(1u, rig.released());
  EXPECT_FALSE(rig.host->next(100ms));  // the upload has not finished
  rig.gpu->set_busy(1, false);
  auto frame = rig.host->expect("frame");
  ASSERT_EQ("frame", frame.type);
  EXPECT_EQ(FakeGpu::shared_handle_base + 1, frame.handle);
  EXPECT_EQ(other_adapter, frame.adapter_id);
  EXPECT_EQ(presentation, frame.presentation_adapter_id);
  EXPECT_TRUE(rig.host->receiver->release_delivery(frame.delivery_id));
  // Releasing the delivery sends no second RELEASE within 200 ms.
  EXPECT_EQ(0u, rig.released(200));
  auto calls = rig.gpu->calls();
  std::vector<std::string> steps;
  // Skips "done" polls and collapses consecutive repeats, leaving one entry per step.
  for (auto& call : calls) {
    if (call.rfind("done", 0) != 0 && (steps.empty() || steps.back() != call)) steps.push_back(call);
  }
  EXPECT_EQ((std::vector<std::string>{"prepare", "readback r1", "map r1", "copy t1"}), steps);
}

TEST(Relay, LatestOnlyDropsWaitingUploads) {
  struct Case {
    const char* name;
    bool latest_only;
    uint32_t first_flags;
    uint32_t second_flags;
    std::vector<uint64_t> delivered;
  };
  // A waiting upload is dropped when relay_latest_only is set, or when both frames carry
  // latest_frame; a waiting frame without the flag always survives.
  const Case cases[] = {
      {"latest only drops whatever waits", true, 0, 0, {2}},
      {"a latest frame drops a waiting latest frame", false, latest_frame, latest_frame, {2}},
      {"a latest frame keeps a frame without the flag", false, 0, latest_frame, {1, 2}},
      {"a frame without the flag drops nothing", false, latest_frame, 0, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(2000, c.latest_only);
    rig.gpu->adapter = other_adapter;
    GpuAnswer not_yet;
    not_yet.result = 0;
    // Every map answers unfinished, so both uploads wait while their sources are credited back.
    rig.gpu->answer_by_default(GpuOp::map, not_yet);
    ASSERT_NE(0u, rig.connect(other_adapter, 7));
    ASSERT_TRUE(rig.peer->allocate(1, frame_bytes));
    ASSERT_TRUE(rig.peer->allocate(2, frame_bytes));
    ASSERT_TRUE(rig.frame(1, 1, c.first_flags));
    ASSERT_EQ(1u, rig.released());
    ASSERT_TRUE(rig.frame(2, 2, c.second_flags));
    ASSERT_EQ(2u, rig.released());
    // Mapping is allowed only once both frames are queued, so each case compares which waiting
    // frames survive.
    rig.gpu->answer_by_default(GpuOp::map, GpuAnswer{});
    std::vector<uint64_t> delivered;
    for (size_t i = 0; i < c.delivered.size(); ++i) delivered.push_back(rig.host->expect("frame").frame_id);
    EXPECT_EQ(c.delivered, delivered);
    // After the expected frames, nothing more may arrive within 100 ms.
    EXPECT_FALSE(rig.host->next(100ms));
  }
}

TEST(Relay, FailuresEndTheConnection) {
  // Each case runs on other_adapter, which selects path 3.
  const FailureCase cases[] = {
      {"staging never finishes", 7, 300, [&](FakeGpu& gpu) { gpu.answer_by_default(GpuOp::readback, answer(0)); }, 1,
       "Strovane source readback timed out"},
      {"no relay texture comes free", 7, 300, [&](FakeGpu& gpu) { gpu.answer_by_default(GpuOp::map, answer(0)); }, 1,
       "Strovane frame expired before upload"},
      {"upload finishing after the deadline", 7, 300,
       [&](FakeGpu& gpu) { gpu.script(GpuOp::copy, {answer(1, 400ms)}); }, 1,
       "Strovane frame expired before delivery"},
      // While the first frame uploads, the second one's slow staging poll keeps the worker past the
      // third frame's deadline.
      {"frame left in the source queue", 7, 300,
       [&](FakeGpu& gpu) {
         gpu.answer_by_default(GpuOp::copy, answer(0));
         // Uploads never finish, holding frame 1. Frame 2's readback poll takes 400 ms, more than
         // frame 3's 300 ms deadline.
         gpu.script(GpuOp::readback, {answer(1), answer(1, 400ms)});
       },
       3, "Strovane frame expired in source queue"},
      {"texture on an adapter the producer did not name", 7, 2000,
       [&](FakeGpu& gpu) { gpu.script(GpuOp::prepare, {on_adapter("0:9")}); },
       1, "Strovane texture adapter differs from producer handshake"},
      {"staging refused", 7, 2000,
       [&](FakeGpu& gpu) {
         gpu.script(GpuOp::prepare, {answer(0, 0ms, "Cannot allocate relay source staging HRESULT=0x8007000e")});
       },
       1, "Cannot allocate relay source staging HRESULT=0x8007000e"},
      {"staging device lost", 7, 2000,
       [&](FakeGpu& gpu) { gpu.script(GpuOp::readback, {answer(-1, 0ms, "GPU device removed HRESULT=0x887a0005")}); },
       1, "GPU device removed HRESULT=0x887a0005"},
      {"upload refused", 7, 2000,
       [&](FakeGpu& gpu) { gpu.script(GpuOp::map, {answer(-1, 0ms, "Cannot map staged relay HRESULT=0x80004005")}); },
       1, "Cannot map staged relay HRESULT=0x80004005"},
  };
  for (const auto& c : cases) expect_failure(c, other_adapter);
}

TEST(Relay, StoragesArePaidForAndGivenBackWhenNothingHoldsThem) {
  constexpr uint32_t max_frames = 2;
  Rig rig(2000, false, max_frames);
  rig.gpu->adapter = other_adapter;
  ASSERT_NE(0u, rig.connect(other_adapter, 7));
  // The first relay allocation also pays for every pooled texture and readback at its size.
  ASSERT_TRUE(rig.peer->allocate(1, frame_bytes));
  // With max_frames 2 the pool holds max_frames+2 = 4 textures and readbacks at this size: 1024 +
  // 4*1024 = 5120 bytes.
  EXPECT_EQ(frame_bytes + (max_frames + 2) * frame_bytes, rig.host->budget->used_bytes());
  ASSERT_TRUE(rig.peer->allocate(2, 2 * frame_bytes));
  // The larger allocation re-prices the pool at the larger size rather than adding a second pool:
  // 1024 + 2048 + 4*2048 = 11264 bytes.
  EXPECT_EQ(3 * frame_bytes + (max_frames + 2) * 2 * frame_bytes, rig.host->budget->used_bytes());
  ASSERT_TRUE(rig.frame(1, 1));
  auto frame = rig.host->expect("frame");
  ASSERT_EQ("frame", frame.type);
  ASSERT_EQ(1u, rig.released());
  ASSERT_TRUE(rig.peer->send(packet_of(CLOSE)));
  EXPECT_EQ("disconnected", rig.host->expect("disconnected").type);
  // JavaScript still holds the frame: its relay texture stays paid for, nothing else.
  ASSERT_TRUE(eventually([&] { return rig.host->budget->used_bytes() == 2 * frame_bytes; }));
  ASSERT_TRUE(rig.host->receiver->release_delivery(frame.delivery_id));
  EXPECT_EQ("drained", rig.host->expect("drained").type);
  EXPECT_EQ(0u, rig.host->budget->used_bytes());
}

// A forced poll that is not finished, or that fails, keeps the readback and its bytes until a
// later poll says finished; a failed poll's cause goes with the stall's report and the end.
TEST(Relay, StoppedWorkerEndsOnlyAfterItsStagingCopyFinished) {
  struct Case {
    const char* what;
    int forced;
    const char* cause;  // of the stall and the end
  };
  const std::string stall = "Strovane GPU cleanup is stalled; resources and budget remain retained";
  // Two forced-poll outcomes: 0, still unfinished, and -1, a failure with an error text.
  for (const Case& c : {Case{"not yet", 0, ""}, Case{"failed poll", -1, "Cannot poll relay readback"}}) {
    SCOPED_TRACE(c.what);
    Rig rig(200);
    rig.gpu->adapter = other_adapter;
    GpuAnswer not_yet;
    not_yet.result = 0;
    GpuAnswer unfinished;
    unfinished.result = c.forced;
    unfinished.error = c.forced < 0 ? "Cannot poll relay readback" : "";
    // Ordinary readback polls never finish, so the frame is still in readback when CLOSE arrives.
    rig.gpu->answer_by_default(GpuOp::readback, not_yet);
    rig.gpu->answer_by_default(GpuOp::forced_readback, unfinished);
    ASSERT_NE(0u, rig.connect(other_adapter, 7));
    ASSERT_TRUE(rig.peer->allocate(1, frame_bytes));
    ASSERT_TRUE(rig.frame(1, 1));
    ASSERT_TRUE(eventually([&] { return rig.gpu->count("readback r1") > 0; }));
    ASSERT_TRUE(rig.peer->send(packet_of(CLOSE)));
    auto blocked = rig.host->expect("drain-blocked");
    EXPECT_EQ("drain-blocked", blocked.type);
    // The stall text gains ": " and the cause only when the forced poll failed.
    EXPECT_EQ(*c.cause ? stall + ": " + c.cause : stall, blocked.text);
    ASSERT_TRUE(eventually([&] { return rig.gpu->count("readback r1 forced") >= 20; }));
    EXPECT_NE(0u, rig.host->budget->used_bytes());
    // A default answer lets the forced poll finish, which releases the readback and ends the
    // drain.
    rig.gpu->answer_by_default(GpuOp::forced_readback, GpuAnswer{});
    auto disconnected = rig.host->expect("disconnected");
    EXPECT_EQ("disconnected", disconnected.type);
    EXPECT_EQ(c.cause, disconnected.text);
    EXPECT_EQ("drained", rig.host->expect("drained").type);
    EXPECT_EQ(0u, rig.host->budget->used_bytes());
    EXPECT_EQ(0u, rig.released(100));  // the frame never reached its source credit
  }
}

}  // namespace
}  // namespace zyr_strovane
