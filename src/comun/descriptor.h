// A file descriptor owned by one value: closed when the value goes, on every
// way out.
#pragma once

#include <string_view>
#include <utility>

namespace sellomar {

class Descriptor {
 public:
  Descriptor() = default;
  // Takes `fd` (negative: none).
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Cerrar(); }
  Descriptor(Descriptor&& otro) noexcept : fd_(std::exchange(otro.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& otro) noexcept {
    if (this != &otro) {
      Cerrar();
      fd_ = std::exchange(otro.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int fd() const { return fd_; }
  bool valido() const { return fd_ >= 0; }
  // Gives the descriptor up: the caller owns it from now on.
  int Soltar() { return std::exchange(fd_, -1); }
  void Cerrar();

 private:
  int fd_ = -1;
};

// Writes the whole of `texto` to `fd`, taking a write up again where a signal
// or a short write left it. False when the descriptor takes no more (errno
// says why, unless a write took nothing). It calls only write(2), so a signal
// handler may use it.
bool EscribirTodo(int fd, std::string_view texto);

}  // namespace sellomar
