// Small pieces shared by the walks over a folder tree (removal, flushing): an owned
// descriptor, a folder's identity, and the names a folder holds.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace disk::folders {

// An open descriptor, closed when the value goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Identity {
  dev_t device;
  ino_t inode;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The names in an open folder, "." and ".." left out; the descriptor stays open.
std::expected<std::vector<std::string>, int> names_in(int folder);

}  // namespace disk::folders
