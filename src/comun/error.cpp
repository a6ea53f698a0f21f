/*
 * Builds immutable error nodes linked by shared pointers, so copies of an Error share one identity
 * and wrapping shares the cause's chain.
 */
#include "comun/error.h"

namespace sellomar {

Error::Error(std::string mensaje)
    : datos_(std::make_shared<const Datos>(Datos{std::move(mensaje), nullptr, nullptr, nullptr})) {}

Error Error::Wrap(std::string_view prefijo, const Error& causa) {
  std::string m(prefijo);
  m += ": ";
  m += causa.mensaje();
  return Error(std::move(m), causa);
}

Error::Error(std::string mensaje, const Error& causa)
    : datos_(std::make_shared<const Datos>(Datos{std::move(mensaje), causa.datos_, nullptr, nullptr})) {}

Error Error::Marcado(const Error& marca) const {
  // The new node has its own address, so datos_ goes in as the original to keep Is() true for the
  // unmarked error.
  return Error(
      std::make_shared<const Datos>(Datos{datos_->mensaje, datos_->causa, marca.datos_, datos_}));
}

std::optional<Error> Error::causa() const {
  if (!datos_->causa) return std::nullopt;
  return Error(datos_->causa);
}

// The loop follows the causes and recursion takes the marks and originals; addresses are compared,
// never texts.
bool Error::contiene(const Datos* d, const Datos* objetivo) {
  for (; d != nullptr; d = d->causa.get()) {
    if (d == objetivo) return true;
    if (d->marca && contiene(d->marca.get(), objetivo)) return true;
    if (d->original && contiene(d->original.get(), objetivo)) return true;
  }
  return false;
}

}  // namespace sellomar
