// A text that holds a secret (the PIN). It lives in pages of its own, locked
// in memory so that it never reaches swap, left out of core dumps where the
// system allows it; its bytes are wiped when it is destroyed or overwritten.
// It cannot be copied, only moved.
#pragma once

#include <cstddef>
#include <string_view>

namespace sellomar {

class Secreto {
 public:
  Secreto() = default;
  explicit Secreto(std::string_view s);
  Secreto(const Secreto&) = delete;
  Secreto& operator=(const Secreto&) = delete;
  // Moving hands over the buffer itself: no copy of the bytes is made.
  Secreto(Secreto&& o) noexcept;
  Secreto& operator=(Secreto&& o) noexcept;
  ~Secreto();

  std::string_view ver() const { return {p_, n_}; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

  // Wipes the whole buffer, not only the current length; the (now empty)
  // buffer stays until the secret is destroyed.
  void Borrar();

  // Whether the buffer is locked in memory (a failed lock is not an error:
  // the secret still works, it only may reach swap).
  bool Bloqueado() const { return bloqueado_; }

 private:
  void liberar();

  char* p_ = nullptr;
  size_t n_ = 0;
  size_t capacidad_ = 0;
  bool bloqueado_ = false;
};

// Zeroes `n` bytes in a way the compiler may not leave out.
void BorrarMemoria(void* p, size_t n);

// Zeroes the whole heap block `p` (from malloc), whatever it holds, NUL bytes
// included, up to the end of its allocation. Does not free it.
void BorrarBloque(void* p);

}  // namespace sellomar
