// Misbehaving peer process for the Node tests: strovane_hostile_peer <tx> <attack>...
// Attacks: oversized, descriptors, idle:<count> (holds them until stdin closes), geometry (a
// handshake, then a frame whose surface claims more rows than its memory holds).
// Prints one line per attack: "<attack> sent", "idle <n>", "geometry <answer>".
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "hostile.hpp"
#include "peer.hpp"
#include "platform.hpp"

using namespace zyr_strovane;

namespace {

int geometry(const std::string& tx) {
  test::Peer peer(tx);
  if (peer.handshake() == 0 || !peer.allocate(1, 4096)) return std::printf("geometry no-handshake\n"), 1;
  Packet frame = test::packet_of(FRAME);
  frame.frame_id = 1;
  frame.allocation_id = 1;
  frame.width = 64;
  frame.height = 16384;
  frame.stride = 256;
  uintptr_t surface = test::forged_surface(64, 16384, 256, 4096);
  bool sent = surface != 0 && peer.send(frame, surface);
  release_resource(surface);
  auto received = std::make_unique<Received>();
  Receipt result = Receipt::none;
  while (sent && (result = peer.next(*received, 5000)) == Receipt::packet) {
  }
  std::printf("geometry %s\n", !sent ? "not-sent" : result == Receipt::closed ? "closed" : "open");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return std::fputs("strovane_hostile_peer <tx> <attack>...\n", stderr), 2;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::string tx = argv[1];
  std::string name = parse_endpoint(tx).value().name;
  std::vector<int> idle;
  for (int i = 2; i < argc; ++i) {
    std::string attack = argv[i];
    if (attack == "oversized") {
      std::printf("oversized %s\n", test::send_oversized(name) ? "sent" : "failed");
    } else if (attack == "descriptors") {
      std::printf("descriptors %s\n", test::send_descriptors(name, 12) ? "sent" : "failed");
    } else if (attack.rfind("idle:", 0) == 0) {
      auto more = test::idle_connections(name, std::stoul(attack.substr(5)));
      idle.insert(idle.end(), more.begin(), more.end());
      std::printf("idle %zu\n", idle.size());
    } else if (attack == "geometry") {
      geometry(tx);
    } else {
      std::printf("unknown %s\n", attack.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  if (!idle.empty()) {
    std::string line;
    std::getline(std::cin, line);
    for (int fd : idle) close(fd);
  }
  return 0;
}
