#include "xvfb.hpp"

#include <unistd.h>

#include <stdexcept>

namespace test_support {

Xvfb::Xvfb() {
  // -displayfd lets the server pick a free display and write its number to the pipe.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  server_ = std::make_unique<Process>(Process::Options{
      {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {}, {}, {}, "/dev/null"});
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
}

}  // namespace test_support
