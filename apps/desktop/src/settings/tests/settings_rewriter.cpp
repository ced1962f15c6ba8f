// Rewrites one settings file with two large texts in turn until it is killed.
// Usage: settings_rewriter <file> <private|plain>
#include <settings/settings.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: settings_rewriter <file> <private|plain>\n");
    return 2;
  }
  const vorkel::settings::SettingsFile file{argv[1], std::string(argv[2]) == "private"};
  const std::string a = std::string(300000, 'a') + "\nend-A";
  const std::string b = std::string(200000, 'b') + "\nend-B";
  for (unsigned long i = 0;; ++i) {
    if (auto r = vorkel::settings::write_settings_file(file, i % 2 == 0 ? b : a); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
}
