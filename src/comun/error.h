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
  // A new error that carries a text and wraps nothing. Kept as a constant it
  // is a sentinel: recognised by identity with Is(), never by its text.
  explicit Error(std::string mensaje);

  // An error whose whole message is given by the caller (already holding the
  // cause's text where the format wants it) and that keeps the cause reachable.
  Error(std::string mensaje, const Error& causa);

  // The usual wrapping: "prefijo: " followed by the cause's message.
  static Error Wrap(std::string_view prefijo, const Error& causa);

  // This error, with its message and its causes unchanged, also recognised as
  // `marca` by Is(). The mark's message is not shown.
  Error Marcado(const Error& marca) const;

  const std::string& mensaje() const { return datos_->mensaje; }
  std::optional<Error> causa() const;

  // True when `err` or any error it wraps or is marked with is `objetivo` by
  // identity.
  friend bool Is(const Error& err, const Error& objetivo) {
    return contiene(err.datos_.get(), objetivo.datos_.get());
  }

  bool operator==(const Error& otro) const { return datos_ == otro.datos_; }

 private:
  struct Datos {
    std::string mensaje;
    std::shared_ptr<const Datos> causa;
    std::shared_ptr<const Datos> marca;
    // For a marked error: the error it stands for, recognised by Is() as
    // itself; it is not a cause.
    std::shared_ptr<const Datos> original;
  };
  static bool contiene(const Datos* d, const Datos* objetivo);
  explicit Error(std::shared_ptr<const Datos> d) : datos_(std::move(d)) {}
  std::shared_ptr<const Datos> datos_;
};

template <class T = void>
using Resultado = std::expected<T, Error>;

inline std::unexpected<Error> Fallo(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fallo(std::string mensaje) {
  return std::unexpected<Error>(Error(std::move(mensaje)));
}

}  // namespace sellomar
