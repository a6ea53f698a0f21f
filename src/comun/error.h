// Error values shared by every component: a message, an optional wrapped
// cause and, for sentinels, an identity that survives any wrapping.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace sellomar {

class Error {
 public:
  // A new error that carries a text and wraps nothing.
  explicit Error(std::string mensaje);

  // A sentinel: a fixed error value recognised by identity with Is().
  static Error Centinela(std::string mensaje);

  // "prefijo: " followed by the cause's message; the cause stays reachable.
  static Error Wrap(std::string_view prefijo, const Error& causa);

  // An error whose whole message is given by the caller (already containing the
  // cause's text where the format wanted it) and that keeps the cause reachable.
  static Error Envolver(std::string mensaje, const Error& causa);

  // This error, with its message and its causes unchanged, also recognised as
  // `marca` by Is(). The mark's message is not shown.
  Error Marcado(const Error& marca) const;

  const std::string& mensaje() const { return datos_->mensaje; }
  std::optional<Error> causa() const;

  // True when this error or any error it wraps is `objetivo` by identity.
  bool Es(const Error& objetivo) const;

  bool operator==(const Error& otro) const { return datos_ == otro.datos_; }

 private:
  struct Datos {
    std::string mensaje;
    std::shared_ptr<const Datos> causa;
    std::shared_ptr<const Datos> marca;
  };
  static bool Contiene(const Datos* d, const Datos* objetivo);
  explicit Error(std::shared_ptr<const Datos> d) : datos_(std::move(d)) {}
  std::shared_ptr<const Datos> datos_;
};

inline bool Is(const Error& err, const Error& objetivo) { return err.Es(objetivo); }

template <class T = void>
using Resultado = std::expected<T, Error>;

inline std::unexpected<Error> Fallo(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fallo(std::string mensaje) {
  return std::unexpected<Error>(Error(std::move(mensaje)));
}

}  // namespace sellomar
