// Scripted producer process for the Node tests: strovane_test_peer <tx> <step>...
// Steps: hello:<flags> welcome refusal allocate:<id>:<bytes> frame:<frame>:<alloc>:<w>:<h>:<stride>[:<metadata>]
// expect-release expect-message message:<text> messages:<count> close wait-closed sleep:<ms> wait-stdin
// Each answer is one JSON-ish line on stdout; a failed step prints "error ..." and exits 1.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "peer.hpp"

using namespace zyr_strovane;

namespace {

// Splits at colons into at most `max_parts` pieces, and the last piece keeps any further colons.
// For example, "message:a:b:c" with 3 gives "message", "a", "b:c". The result always has at least
// one part.
std::vector<std::string> split(const std::string& text, size_t max_parts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Flushes so the error line reaches a piped reader before the process exits with the returned 1.
int fail(const std::string& step, const std::string& why) {
  std::printf("error %s: %s\n", step.c_str(), why.c_str());
  std::fflush(stdout);
  return 1;
}

// True when the next packet came in time and is of `kind`.
bool expect(test::Peer& peer, uint32_t kind, Received& received) {
  // A packet of another kind is consumed and lost, and the step fails.
  return peer.next(received, 5000) == Receipt::packet && received.packet.kind == kind;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage", "strovane_test_peer <tx> <step>...");
  try {
    test::Peer peer(argv[1]);
    for (int i = 2; i < argc; ++i) {
      std::string step = argv[i];
      // Frame steps split into up to 7 parts so the metadata (part 6) may hold colons; other steps
      // split into 3.
      auto parts = split(step, step.rfind("frame:", 0) == 0 ? 7 : 3);
      const std::string& name = parts[0];
      auto received = std::make_unique<Received>();
      if (name == "hello") {
        // A missing part makes at() throw, and a non-numeric one makes stoul throw; both end in
        // the catch below.
        if (!peer.send(peer.hello(static_cast<uint32_t>(std::stoul(parts.at(1)))))) return fail(step, "send");
      } else if (name == "welcome") {
        if (!expect(peer, WELCOME, *received)) return fail(step, "no WELCOME");
        uint64_t id = parse_connection(received->packet.credential);
        // Binds whatever id came back, 0 included, unlike Peer::handshake.
        peer.channel->bind_connection(id);
        std::printf("welcome %llu %u %u %llu\n", static_cast<unsigned long long>(id), received->packet.stride,
                    received->packet.flags, static_cast<unsigned long long>(received->packet.bytes));
      } else if (name == "refusal") {
        if (!expect(peer, REFUSE, *received)) return fail(step, "no REFUSE");
        std::printf("refused %s\n", packet_text(received->packet).c_str());
      } else if (name == "allocate") {
        if (!peer.allocate(std::stoull(parts.at(1)), std::stoull(parts.at(2)))) return fail(step, "no GRANT");
        std::printf("grant %s\n", parts[1].c_str());
      } else if (name == "frame") {
        std::string metadata = parts.size() > 6 ? parts[6] : "";
        if (!peer.frame(std::stoull(parts.at(1)), std::stoull(parts.at(2)), std::stoul(parts.at(3)),
                        std::stoul(parts.at(4)), std::stoul(parts.at(5)), metadata)) {
          return fail(step, "send");
        }
      } else if (name == "expect-release") {
        if (!expect(peer, RELEASE, *received)) return fail(step, "no RELEASE");
        std::printf("release %llu\n", static_cast<unsigned long long>(received->packet.frame_id));
      } else if (name == "expect-message") {
        if (!expect(peer, MESSAGE, *received)) return fail(step, "no MESSAGE");
        std::printf("message %s\n", packet_text(received->packet).c_str());
      } else if (name == "message") {
        Packet packet = test::packet_of(MESSAGE);
        // Rejoins the third part, so "message:a:b:c" sends the text "a:b:c".
        set_text(packet, parts.at(1) + (parts.size() > 2 ? ":" + parts[2] : ""));
        if (!peer.send(packet)) return fail(step, "send");
      } else if (name == "messages") {
        Packet packet = test::packet_of(MESSAGE);
        unsigned long count = std::stoul(parts.at(1));
        // Sends the same empty MESSAGE `count` times; a count of 0 sends nothing but still prints.
        for (unsigned long n = count; n > 0; --n) {
          if (!peer.send(packet)) return fail(step, "send");
        }
        std::printf("messages %lu\n", count);
      } else if (name == "close") {
        if (!peer.send(test::packet_of(CLOSE))) return fail(step, "send");
      } else if (name == "wait-closed") {
        Receipt result = Receipt::none;
        // Skips packets until a 10 s receive yields none or closed; only closed passes.
        while ((result = peer.next(*received, 10000)) == Receipt::packet) {
        }
        if (result != Receipt::closed) return fail(step, "still open");
        std::printf("closed\n");
      } else if (name == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(parts.at(1))));
      } else if (name == "wait-stdin") {
        std::string line;
        // Blocks until a line or end of input arrives on stdin, so the parent process decides when
        // the script goes on.
        std::getline(std::cin, line);
      } else {
        return fail(step, "unknown step");
      }
      // Flushes after each step so every answer line is seen at once through a pipe.
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    // Errors thrown by the constructor or by argument parsing are reported under the step name
    // "peer".
    return fail("peer", e.what());
  }
  return 0;
}
