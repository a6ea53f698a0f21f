/*
 * Keeps a secret in page-aligned memory that is locked, filled, wiped and released in that order.
 * A move passes the buffer on and leaves the source empty, so one object frees it.
 */
#ifdef __APPLE__
// Has to come before the system headers, or memset_s is not declared.
#define __STDC_WANT_LIB_EXT1__ 1  // memset_s
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "comun/secreto.h"

namespace sellomar {

void BorrarMemoria(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
#ifdef __APPLE__
  memset_s(p, n, 0, n);
#else
  explicit_bzero(p, n);
#endif
}

void BorrarBloque(void* p) {
  if (p == nullptr) return;
#ifdef __APPLE__
  BorrarMemoria(p, malloc_size(p));
#else
  BorrarMemoria(p, malloc_usable_size(p));
#endif
}

Secreto::Secreto(std::string_view s) {
  // Whole pages, so that unlocking this buffer never unlocks another's.
  const auto pagina = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The extra page gives an empty secret a buffer too. With 4096-byte pages, 4095 bytes take one
  // page and 4096 take two.
  capacidad_ = (s.size() / pagina + 1) * pagina;
  void* p = nullptr;
  if (posix_memalign(&p, pagina, capacidad_) != 0) std::abort();
  p_ = static_cast<char*>(p);
  // Locking comes before the copy, so with a successful lock the bytes never sit in an unlocked
  // page.
  bloqueado_ = mlock(p_, capacidad_) == 0;
#ifdef MADV_DONTDUMP
  madvise(p_, capacidad_, MADV_DONTDUMP);
#endif
  if (!s.empty()) memcpy(p_, s.data(), s.size());
  n_ = s.size();
}

Secreto::Secreto(Secreto&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)),
      n_(std::exchange(o.n_, 0)),
      capacidad_(std::exchange(o.capacidad_, 0)),
      bloqueado_(std::exchange(o.bloqueado_, false)) {}

Secreto& Secreto::operator=(Secreto&& o) noexcept {
  if (this != &o) {
    liberar();
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
    capacidad_ = std::exchange(o.capacidad_, 0);
    bloqueado_ = std::exchange(o.bloqueado_, false);
  }
  return *this;
}

Secreto::~Secreto() { liberar(); }

void Secreto::Borrar() {
  BorrarMemoria(p_, capacidad_);
  n_ = 0;
}

void Secreto::liberar() {
  if (p_ == nullptr) return;
  // Wiping comes before munlock, since an unlocked page could reach swap with the bytes still in
  // it.
  Borrar();
  if (bloqueado_) munlock(p_, capacidad_);
#ifdef MADV_DODUMP
  // The pages go back to the allocator, so later users get normal dump behaviour.
  madvise(p_, capacidad_, MADV_DODUMP);
#endif
  std::free(p_);
  p_ = nullptr;
  capacidad_ = 0;
  bloqueado_ = false;
}

}  // namespace sellomar
