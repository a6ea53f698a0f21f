/*
 * Cuts a URL into its parts and decodes query strings, checking characters as it goes. PartirURL
 * peels the text in a fixed order: fragment, scheme, query, authority, and what remains is the
 * path. partirAutoridad then splits user information, host and port. The first failure ends the
 * split, and the caller gets an error instead of a half-filled URL. PrimerosValores works apart
 * from this, on the raw query that PartirURL leaves undecoded.
 */
#include "url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "comun/formato.h"
#include "comun/texto.h"

namespace sellomar::uri {
namespace {

bool esLetra(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool esDigito(char c) { return c >= '0' && c <= '9'; }
bool esHex(char c) { return texto::ValorHex(c) >= 0; }
bool noReservado(char c) {
  return esLetra(c) || esDigito(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// Neither this set nor noReservado holds '%', ':' or '@'. User information admits the first two
// explicitly; a host name admits none of them.
bool subDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
// Without the cast, bytes from 0x80 up would be negative where char is signed, and the comparison
// would fail.
bool noASCII(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// True when every '%' of s starts a two-hex-digit escape.
bool escapesBienFormados(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so that a cut escape such as "%4" is refused without reading
    // past the end.
    if (i + 2 >= s.size() || !esHex(s[i + 1]) || !esHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

Resultado<std::string> validarEsquema(std::string_view s) {
  if (s.empty()) return Fallo("falta el esquema");
  if (!esLetra(s[0])) return Fallo(fmt::format("esquema inválido: {}", Citar(s)));
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!(esLetra(c) || esDigito(c) || c == '+' || c == '-' || c == '.')) {
      return Fallo(fmt::format("esquema inválido: {}", Citar(s)));
    }
    out += texto::MinusculaASCII(c);
  }
  return out;
}

// An empty port passes, so "host:" is accepted, and so are leading zeros.
Resultado<> validarPuerto(std::string_view p) {
  unsigned long valor = 0;
  for (char c : p) {
    if (!esDigito(c)) return Fallo(fmt::format("puerto inválido: {}", Citar(p)));
    valor = valor * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, which keeps valor at 655359 or less however long the text is, so
    // it cannot overflow.
    if (valor > 65535) return Fallo(fmt::format("puerto fuera de rango: {}", Citar(p)));
  }
  return {};
}

Resultado<> partirAutoridad(std::string_view autoridad, URL& u) {
  std::string_view hp = autoridad;
  // Splitting at the last '@' leaves an earlier one in the user part, where the loop refuses it:
  // "a@b@host" gives "a@b".
  if (const size_t arroba = autoridad.rfind('@'); arroba != std::string_view::npos) {
    const std::string_view usuario = autoridad.substr(0, arroba);
    for (char c : usuario) {
      if (!(noReservado(c) || subDelim(c) || c == ':' || c == '%')) {
        return Fallo(fmt::format("datos de usuario inválidos en {}", Citar(autoridad)));
      }
    }
    // The loop let '%' through as a character; this checks the two digits after it.
    if (!escapesBienFormados(usuario)) {
      return Fallo(fmt::format("datos de usuario inválidos en {}", Citar(autoridad)));
    }
    u.usuario = std::string(usuario);
    hp = autoridad.substr(arroba + 1);
  }
  u.hostPuerto = std::string(hp);

  std::string_view nombre;
  std::string_view puerto;
  if (!hp.empty() && hp[0] == '[') {
    const size_t cierre = hp.find(']');
    if (cierre == std::string_view::npos) {
      return Fallo(fmt::format("falta ']' en el host {}", Citar(hp)));
    }
    // For "[::1]:8080" the bracket closes at index 4, so nombre is "::1", resto is ":8080" and
    // puerto becomes "8080".
    nombre = hp.substr(1, cierre - 1);
    for (char c : nombre) {
      if (!(esHex(c) || c == ':' || c == '.')) {
        return Fallo(fmt::format("dirección IPv6 inválida: {}", Citar(hp)));
      }
    }
    // Brackets hold an IPv6 address and nothing else ("[127.0.0.1]" is not one).
    if (in6_addr a{}; inet_pton(AF_INET6, std::string(nombre).c_str(), &a) != 1) {
      return Fallo(fmt::format("dirección IPv6 inválida: {}", Citar(hp)));
    }
    const std::string_view resto = hp.substr(cierre + 1);
    if (!resto.empty()) {
      if (resto[0] != ':') {
        return Fallo(fmt::format("puerto inválido {} después del host", Citar(resto)));
      }
      puerto = resto.substr(1);
    }
  } else {
    nombre = hp;
    // Cutting at the last ':' leaves an earlier one in nombre, where the loop refuses it; so
    // "a:b:80" and an IPv6 address without brackets both fail.
    if (const size_t dos = hp.rfind(':'); dos != std::string_view::npos) {
      nombre = hp.substr(0, dos);
      puerto = hp.substr(dos + 1);
    }
    for (char c : nombre) {
      if (!(noReservado(c) || subDelim(c) || noASCII(c))) {
        return Fallo(fmt::format("carácter inválido en el host {}", Citar(hp)));
      }
    }
  }
  if (auto r = validarPuerto(puerto); !r) return r;
  // An empty host is not an error here; callers that need one test host.empty() themselves.
  u.host = std::string(nombre);
  u.puerto = std::string(puerto);
  return {};
}

}  // namespace

Resultado<URL> PartirURL(std::string_view texto) {
  for (char c : texto) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return Fallo("la URL tiene un carácter de control");
    if (c == ' ') return Fallo("la URL tiene un espacio");
  }

  URL u;
  std::string_view resto = texto;
  // The fragment goes first because it may hold ':', '/' and '?', which would mislead the searches
  // below.
  if (const size_t numeral = resto.find('#'); numeral != std::string_view::npos) {
    const std::string_view fragmento = resto.substr(numeral + 1);
    if (!escapesBienFormados(fragmento)) {
      return Fallo(fmt::format("escape inválido en el fragmento {}", Citar(fragmento)));
    }
    u.fragmento = std::string(fragmento);
    resto = resto.substr(0, numeral);
  }

  // A ':' counts as the end of a scheme only when it precedes any '/' or '?'. "localhost:8080/x"
  // therefore has scheme "localhost", path "8080/x" and no host.
  if (const size_t corte = resto.find_first_of(":/?"); corte != std::string_view::npos &&
                                                        resto[corte] == ':') {
    auto esquema = validarEsquema(resto.substr(0, corte));
    if (!esquema) return Fallo(esquema.error());
    u.esquema = std::move(*esquema);
    resto = resto.substr(corte + 1);
  }

  if (const size_t pregunta = resto.find('?'); pregunta != std::string_view::npos) {
    u.consulta = std::string(resto.substr(pregunta + 1));
    resto = resto.substr(0, pregunta);
  }

  if (resto.starts_with("//")) {
    u.conAutoridad = true;
    resto = resto.substr(2);
    const size_t barra = resto.find('/');
    // Without a '/', barra is npos and substr takes the whole rest as authority; the path is then
    // empty.
    const std::string_view autoridad = resto.substr(0, barra);
    resto = barra == std::string_view::npos ? std::string_view{} : resto.substr(barra);
    if (auto r = partirAutoridad(autoridad, u); !r) return Fallo(r.error());
  }

  if (!escapesBienFormados(resto)) {
    return Fallo(fmt::format("escape inválido en la ruta {}", Citar(resto)));
  }
  u.ruta = std::string(resto);
  return u;
}

std::unordered_map<std::string, std::string> PrimerosValores(std::string_view consulta) {
  std::unordered_map<std::string, std::string> valores;
  // Starts at 1 because n separators make n + 1 pieces. Counting before decoding means that an
  // oversized query yields an empty map, not a partial one.
  size_t piezas = 1;
  for (char c : consulta) {
    if (c == '&' && ++piezas > kMaxPiezasConsulta) return valores;
  }
  size_t inicio = 0;
  // The loop ends because the last piece sets inicio to size + 1; an empty query is a single empty
  // piece, which is skipped.
  while (inicio <= consulta.size()) {
    size_t fin = consulta.find('&', inicio);
    if (fin == std::string_view::npos) fin = consulta.size();
    const std::string_view pieza = consulta.substr(inicio, fin - inicio);
    inicio = fin + 1;
    if (pieza.empty() || pieza.find(';') != std::string_view::npos) continue;
    // The first '=' divides the piece, so "a=b=c" gives key "a" and value "b=c".
    const size_t igual = pieza.find('=');
    auto clave = texto::DesescaparConsulta(pieza.substr(0, igual));
    if (!clave) continue;
    auto valor = texto::DesescaparConsulta(
        igual == std::string_view::npos ? std::string_view{} : pieza.substr(igual + 1));
    if (!valor) continue;
    // try_emplace keeps the value already stored, so "id=1&id=2" gives "1". Keys are compared
    // after decoding, and a skipped piece does not claim its key: "id=%zz&id=2" gives "2".
    valores.try_emplace(std::move(*clave), std::move(*valor));
  }
  return valores;
}

}  // namespace sellomar::uri
